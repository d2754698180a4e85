"""Reload (HUP) and upgrade (QUIT) while clients keep asking: no connection
refused or reset, no request lost; listeners that stay keep their socket,
new ones open, removed ones close; a refused file changes nothing; the
upgraded process takes over the listeners and the PID file."""
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, ScriptedOrigin, free_port
from peer_fixtures import tmpdir  # noqa: F401 (fixture)

REQUESTS_PER_CLIENT = 5000  # bounds each client loop besides its time


class Load:
    """Clients asking through the proxy until stopped (or their count or
    time is up): some open a new connection per request, the others keep
    one alive. Every failure (refused, reset, closed without an answer, a
    status other than 200) is kept."""

    def __init__(self, port, url, fresh=2, kept=2, seconds=30):
        self.port, self.url = port, url
        self.failures, self.served = [], [0, 0]  # new-connection, kept-alive
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        self.end = h.deadline(seconds)
        self.threads = [threading.Thread(target=self._client, args=(False,)) for _ in range(fresh)]
        self.threads += [threading.Thread(target=self._client, args=(True,)) for _ in range(kept)]

    def _result(self, kept, outcome):
        with self.lock:
            if outcome == 200:
                self.served[kept] += 1
            else:
                self.failures.append(outcome)

    def _client(self, kept):
        conn = None
        for i in range(REQUESTS_PER_CLIENT):
            if self.stop_flag.is_set() or time.monotonic() > self.end:
                break
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20 * h.SLOW)
                conn.request("GET", self.url + str(i), headers={} if kept else {"Connection": "close"})
                r = conn.getresponse()
                r.read()
                self._result(kept, r.status)
                if not kept or r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as e:
                self._result(kept, repr(e))
                conn.close()
                conn = None
            time.sleep(0.005)
        if conn:
            conn.close()

    def total(self):
        with self.lock:
            return sum(self.served)

    def wait_served(self, more, seconds=20):
        """Waits until more requests were served than now."""
        target = self.total() + more
        end = h.deadline(seconds)
        while self.total() < target and time.monotonic() < end:
            time.sleep(0.01)
        assert self.total() >= target, (self.served, self.failures[:5])

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60 * h.SLOW)


def listen_rules(config, listens):
    tree = ElementTree.parse(config)
    network = tree.getroot().find("network")
    for rule in network.findall("listen"):
        network.remove(rule)
    for port in listens:
        rule = ElementTree.SubElement(network, "listen")
        for name, value in (("enabled", "true"), ("comment", ""), ("port", str(port)), ("address", "127.0.0.1")):
            ElementTree.SubElement(rule, name).text = value
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def listening_sockets(pid):
    """The socket inodes of the process's listening TCP sockets, by port."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.fullmatch(r"socket:\[(\d+)\]", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    out = {}
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                out[int(fields[1].split(":")[1], 16)] = fields[9]
    return out


def reloads(d):
    return d.log_text().count("reloaded")


def hup_and_wait(d):
    done = reloads(d)
    d.send(signal.SIGHUP)
    end = h.deadline(20)
    while reloads(d) == done and time.monotonic() < end:
        time.sleep(0.02)
    assert reloads(d) > done, d.log_text()[-2000:]


def test_hups_under_load_refuse_nothing_and_keep_the_listener(tmpdir):
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir) as d:
        d.wait_ready()
        before = listening_sockets(d.pid)
        with Load(d.port, origin.url("/load/")) as load:
            load.wait_served(40)
            for _ in range(5):
                hup_and_wait(d)
                load.wait_served(20)
        assert not load.failures, (load.served, load.failures[:5])
        assert min(load.served) > 0, load.served
        # The same socket all along, and no error logged for a reload.
        assert listening_sockets(d.pid) == before
        log = d.log_text()
        assert log.count("listening on 127.0.0.1:%d" % d.port) == 1, log
        assert "failure opening file descriptor" not in log
        assert d.stop() == 0


def test_hup_adds_and_removes_listeners(tmpdir):
    extra, gone = free_port(), free_port()
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir) as d:
        listen_rules(d.config, [d.port, gone])
        hup_and_wait(d)
        first = listening_sockets(d.pid)
        assert set(first) == {d.port, gone}
        # One listener added, one removed, the third untouched.
        listen_rules(d.config, [extra, d.port])
        with Load(d.port, origin.url("/load/"), fresh=1, kept=1) as load:
            hup_and_wait(d)
            load.wait_served(20)
        end = h.deadline(10)
        while set(listening_sockets(d.pid)) != {d.port, extra} and time.monotonic() < end:
            time.sleep(0.05)
        now = listening_sockets(d.pid)
        assert set(now) == {d.port, extra}
        assert now[d.port] == first[d.port]
        assert not load.failures, load.failures[:5]
        for port in (d.port, extra):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10 * h.SLOW)
            c.request("GET", origin.url("/x"))
            assert c.getresponse().status == 200
            c.close()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", gone), timeout=5).close()
        assert d.stop() == 0


def test_refused_file_keeps_configuration_and_listeners(tmpdir):
    moved = free_port()
    with ProxyDaemon(tmpdir) as d:
        d.wait_ready()
        before = listening_sockets(d.pid)
        listen_rules(d.config, [moved])
        with open(d.config) as f:
            text = f.read()
        with open(d.config, "w") as f:
            f.write(text.replace("<url-filtering>", "<url-filterng>").replace("</url-filtering>", "</url-filterng>"))
        d.send(signal.SIGHUP)
        d.wait_log(r"not reloaded, the running one stays: .*unknown section url-filterng")
        assert listening_sockets(d.pid) == before
        d._err.flush()
        with open(d.stderr_path) as f:
            assert re.search(r"not reloaded, the running one stays: .*url-filterng", f.read())
        assert d.stop() == 0


def new_process(d):
    m = d.wait_log(r"upgrade: started \S+ as process (\d+)")
    return int(m.group(1))


def test_upgrade_under_load_hands_over_the_listener(tmpdir):
    h.set_subreaper()
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir) as d:
        d.wait_ready()
        socket_before = listening_sockets(d.pid)[d.port]
        successor = None
        try:
            with Load(d.port, origin.url("/load/")) as load:
                load.wait_served(40)
                hup_and_wait(d)
                d.send(signal.SIGQUIT)
                successor = new_process(d)
                assert d.wait(30) == 0, d.log_text()[-3000:]
                # The old process is gone: what is served now, the new one serves.
                load.wait_served(40)
            assert not load.failures, (load.served, load.failures[:5])
            assert min(load.served) > 0, load.served
            assert listening_sockets(successor)[d.port] == socket_before
            log = d.log_text()
            assert "listening on 127.0.0.1:%d (handed over)" % d.port in log
            assert "upgrade: the new process serves" in log
            os.kill(successor, signal.SIGTERM)
            assert h.wait_pid(successor, 30) == 0
        finally:
            if successor and h.pid_alive(successor):
                os.kill(successor, signal.SIGKILL)
                h.wait_pid(successor)


def test_failed_upgrade_leaves_the_old_process_serving(tmpdir):
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir) as d:
        d.wait_ready()
        # The new process cannot start: its configuration is refused.
        with open(d.config) as f:
            text = f.read()
        with open(d.config, "w") as f:
            f.write(text.replace("<url-filtering>", "<url-filterng>").replace("</url-filtering>", "</url-filterng>"))
        with Load(d.port, origin.url("/load/"), fresh=1, kept=1) as load:
            load.wait_served(20)
            d.send(signal.SIGQUIT)
            d.wait_log(r"upgrade: the new process exited with status 1: this process goes on serving", 60)
            load.wait_served(20)
        assert not load.failures, load.failures[:5]
        assert d.proc.poll() is None
        assert d.stop() == 0


def test_upgrade_of_a_daemon_rewrites_the_pid_file(tmpdir):
    h.set_subreaper()
    h.reap_adopted()
    port = free_port()
    config, section = h.write_config(tmpdir, listen=[port])
    pidfile = os.path.join(tmpdir, "korvane.pid")
    log = os.path.join(tmpdir, "korvane.log")
    # The performance log stays in the test's directory, never the system's.
    started = subprocess.run([h.BIN, "-c", config, "-s", section, "-l", log, "-p", pidfile,
                              "-r", os.path.join(tmpdir, "performance.log")],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30 * h.SLOW)
    assert started.returncode == 0, started.stderr
    old = int(h.wait_for_file(pidfile, predicate=lambda t: t.endswith("\n")))
    new = None
    try:
        with ScriptedOrigin() as origin:
            with Load(port, origin.url("/load/"), fresh=1, kept=1) as load:
                load.wait_served(20)
                os.kill(old, signal.SIGQUIT)
                text = h.wait_for_file(pidfile, 60, lambda t: t.endswith("\n") and t.strip() != str(old))
                assert text, open(log).read()[-3000:]
                new = int(text)
                assert h.wait_pid(old, 30) == 0
                load.wait_served(20)
            assert not load.failures, load.failures[:5]
        assert h.pid_alive(new)
        assert h.wait_for_file(pidfile) == "%d\n" % new
        os.kill(new, signal.SIGTERM)
        assert h.wait_pid(new, 30) == 0
        assert not os.path.exists(pidfile)
    finally:
        for pid in (old, new):
            if pid and h.pid_alive(pid):
                os.kill(pid, signal.SIGKILL)
                h.wait_pid(pid)
        h.reap_adopted()


def test_service_manager_is_told_ready_and_then_the_new_main_process(tmpdir):
    """Under a service manager that asked for notices, the start says READY
    once it serves, and an upgrade names the new process as the main one
    before the old one leaves, so the service is not taken for stopped."""
    h.set_subreaper()
    path = os.path.join(tmpdir, "notify")
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(path)
    manager.settimeout(30 * h.SLOW)
    successor = None
    try:
        d = ProxyDaemon(tmpdir)
        d.env = dict(os.environ, NOTIFY_SOCKET=path)
        with d:
            d.wait_ready()
            assert manager.recv(256) == b"READY=1"
            d.send(signal.SIGQUIT)
            successor = new_process(d)
            notice = manager.recv(256).decode()
            assert notice == "MAINPID=%d\nREADY=1" % successor, notice
            assert d.wait(30) == 0, d.log_text()[-3000:]
            assert h.pid_alive(successor)
            os.kill(successor, signal.SIGTERM)
            assert h.wait_pid(successor, 30) == 0
    finally:
        manager.close()
        if successor and h.pid_alive(successor):
            os.kill(successor, signal.SIGKILL)
            h.wait_pid(successor)


class CacheableOrigin(ScriptedOrigin):
    """Answers /cached/... with an object fresh for ten minutes."""

    def handle_cached(self, c, f, req):
        self._send(c, "200 OK", b"object " + req.target.encode(), ["Cache-Control: max-age=600"])
        return True

    def count(self, path):
        with self.lock:
            return sum(1 for r in self.requests if r.target.endswith(path))


def cache_on(d, store, icp_port):
    tree = ElementTree.parse(d.config)
    cache = tree.getroot().find("cache")
    for name, value in (("enabled", "true"), ("icpport", str(icp_port))):
        cache.find(name).text = value
    cache.find("store/directory").text = store
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def cached_get(port, url):
    """(status, X-Cache) of one request on its own connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20 * h.SLOW)
    try:
        conn.request("GET", url, headers={"Connection": "close"})
        r = conn.getresponse()
        r.read()
        return r.status, r.getheader("X-Cache", "")
    finally:
        conn.close()


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def udp_port_taken(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def test_upgrade_with_the_disk_cache_hands_the_store_over(tmpdir):
    """The store the old process holds is handed over, not a reason to
    refuse the upgrade: requests go on (uncached for a moment) while the
    old one writes its journal and lets the store go, and the new one then
    serves what was cached before. The ICP port follows too."""
    h.set_subreaper()
    icp_port = free_udp_port()
    store = os.path.join(tmpdir, "cache")
    d = ProxyDaemon(tmpdir)
    cache_on(d, store, icp_port)
    with CacheableOrigin() as origin, d:
        d.wait_ready()
        d.wait_log(r"listening on port \*:%d" % icp_port)
        before = origin.url("/cached/before")
        assert cached_get(d.port, before)[0] == 200
        assert cached_get(d.port, before)[1].startswith("HIT")
        successor = None
        try:
            # The clients' objects are cacheable: some are being written
            # into the store when it is handed over.
            with Load(d.port, origin.url("/cached/load/")) as load:
                load.wait_served(40)
                d.send(signal.SIGQUIT)
                successor = new_process(d)
                assert d.wait(30) == 0, d.log_text()[-3000:]
                load.wait_served(40)
            assert not load.failures, (load.served, load.failures[:5])
            assert min(load.served) > 0, load.served
            log = d.log_text()
            assert "stores handed over to the new process" in log
            assert re.search(r"store: \S+: held by process %d, which this one replaces" % d.pid, log)
            assert re.search(r"store: \S+: taken over, \d+ objects", log), log[-3000:]
            assert "is in use by another daemon" not in log
            # The journal came over: the object is served from the store.
            status, xcache = cached_get(d.port, before)
            assert status == 200 and xcache.startswith("HIT"), (status, xcache, log[-3000:])
            assert origin.count("/cached/before") == 1
            # And the new process stores what it fetches.
            after = origin.url("/cached/after")
            cached_get(d.port, after)
            assert cached_get(d.port, after)[1].startswith("HIT")
            # The old process let the ICP port go, the new one took it.
            end = h.deadline(10)
            while len(re.findall(r"network: listening on port \*:%d" % icp_port, d.log_text())) < 2 \
                    and time.monotonic() < end:
                time.sleep(0.05)
            assert len(re.findall(r"network: listening on port \*:%d" % icp_port, d.log_text())) == 2
            assert udp_port_taken(icp_port)
            os.kill(successor, signal.SIGTERM)
            assert h.wait_pid(successor, 30) == 0
        finally:
            if successor and h.pid_alive(successor):
                os.kill(successor, signal.SIGKILL)
                h.wait_pid(successor)
