"""Connections are served on fibers over a couple of carrier threads: what
waits (a slow PAM module, a slow server, a client dripping its head, a
time-out) must hold only its own connection, and signals must be safe while
requests are in flight."""
import copy
import http.client
import os
import signal
import socket
import subprocess
import threading
import time
import uuid
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, ScriptedOrigin, curl, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)

PAM_SECONDS = 4  # each PAM call takes this long
QUICK_REQUESTS = 10


class SlowOrigin(ScriptedOrigin):
    def handle_slow(self, c, f, req):
        """Answers after PAM_SECONDS."""
        time.sleep(PAM_SECONDS * h.SLOW)
        self._send(c, "200 OK", b"slow\n")
        return True


def background_curl(proxy, url, *args):
    return subprocess.Popen(["curl", "-sS", "--max-time", str(int(60 * h.SLOW)), "-x", proxy, "-o", "/dev/null",
                             "-w", "%{http_code}", url] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


def finished(procs, seconds=60):
    end = h.deadline(seconds)
    out = []
    for p in procs:
        try:
            out.append(p.communicate(timeout=max(1, end - time.monotonic()))[0].decode())
        except subprocess.TimeoutExpired:
            p.kill()
            out.append("timeout")
    return out


def quick_requests(proxy, url, *args):
    """QUICK_REQUESTS requests one after another; their status codes."""
    return [curl(proxy, url, *args)[0] for _ in range(QUICK_REQUESTS)]


def pam_children(pid):
    out = subprocess.run(["pgrep", "-c", "-P", str(pid), "-x", "sleep"], capture_output=True, text=True)
    return int(out.stdout.strip() or 0)


@pytest.fixture
def slow_pam_service():
    """A PAM service that accepts anyone after PAM_SECONDS (pam_exec running
    sleep); removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("writing /etc/pam.d needs root")
    name = "kvtest-slow-" + uuid.uuid4().hex[:16]
    path = "/etc/pam.d/" + name
    with open(path, "w") as f:
        f.write("auth required pam_exec.so quiet /bin/sleep %d\naccount required pam_permit.so\n"
                % int(PAM_SECONDS * h.SLOW))
    try:
        yield name
    finally:
        os.unlink(path)


def test_slow_pam_calls_hold_no_carrier(tmpdir, slow_pam_service):
    # 127.0.0.1 must log in through the slow service; 127.0.0.2 is admitted
    # without. More logins wait in PAM at once than there are carriers.
    with SlowOrigin() as origin:
        d = ProxyDaemon(tmpdir, extra=["-x", slow_pam_service])
        tree = ElementTree.parse(d.config)
        access = tree.getroot().find("access")
        rule = access.find("allow")
        open_rule = copy.deepcopy(rule)
        rule.find("clients").text = "127.0.0.1"
        rule.find("authenticate").text = "true"
        open_rule.find("clients").text = "127.0.0.2"
        open_rule.find("authenticate").text = "false"
        access.append(open_rule)
        tree.write(d.config, encoding="UTF-8", xml_declaration=True)
        with d:
            logins = [background_curl(d.proxy, origin.url("/login%d" % i), "-U", "user%d:pw%d" % (i, i))
                      for i in range(6)]
            # pam_exec runs its command as a child of the daemon: wait until
            # every login is inside PAM.
            end = h.deadline(20)
            while pam_children(d.pid) < len(logins) and time.monotonic() < end:
                time.sleep(0.05)
            assert pam_children(d.pid) == len(logins)
            codes = quick_requests(d.proxy, origin.url("/quick"), "--interface", "127.0.0.2")
            still_waiting = sum(p.poll() is None for p in logins)
            assert codes == [200] * QUICK_REQUESTS
            # Every login was still in PAM while the others were served.
            assert still_waiting == len(logins)
            assert finished(logins) == ["200"] * len(logins)


def test_slow_servers_and_slow_clients_leave_others_served(tmpdir):
    with SlowOrigin() as origin, ProxyDaemon(tmpdir) as d:
        slow = [background_curl(d.proxy, origin.url("/slow/%d" % i)) for i in range(8)]
        # Clients that drip their heads a byte at a time.
        drip_answers = []

        def drip():
            s = socket.create_connection(("127.0.0.1", d.port), timeout=30 * h.SLOW)
            try:
                for b in ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/dripped")).encode():
                    s.sendall(bytes([b]))
                    time.sleep(0.02)
                drip_answers.append(s.recv(100))
            finally:
                s.close()
        drips = [threading.Thread(target=drip) for _ in range(2)]
        for t in drips:
            t.start()
        codes = quick_requests(d.proxy, origin.url("/quick"))
        assert codes == [200] * QUICK_REQUESTS
        assert all(p.poll() is None for p in slow)
        for t in drips:
            t.join(60 * h.SLOW)
        assert [a.split(b"\r\n")[0] for a in drip_answers] == [b"HTTP/1.1 200 OK"] * 2
        assert finished(slow) == ["200"] * len(slow)


def test_time_outs_fire_on_waiting_connections(tmpdir):
    # Twenty clients that never send a head and one server that never
    # answers: each is cut by its time-out while others are served.
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir, general={"timeout": 2, "ctimeout": 2}) as d:
        silent = [socket.create_connection(("127.0.0.1", d.port), timeout=30 * h.SLOW) for _ in range(20)]
        never = background_curl(d.proxy, origin.url("/never"))
        assert quick_requests(d.proxy, origin.url("/quick")) == [200] * QUICK_REQUESTS
        for s in silent:
            # The proxy closes the connection (or answers and closes).
            while s.recv(4096):
                pass
            s.close()
        assert finished([never]) != ["200"]


def test_signals_under_load(tmpdir):
    # Kept-alive clients keep asking while the daemon reloads (HUP) and
    # reopens its logs (USR1); none of their requests fails. TERM then ends
    # it cleanly with requests still coming.
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir) as d:
        d.wait_ready()
        failures, served = [], [0]
        stop = threading.Event()
        lock = threading.Lock()

        def client():
            conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30 * h.SLOW)
            for i in range(2000):
                if stop.is_set():
                    break
                try:
                    conn.request("GET", origin.url("/load/%d" % i))
                    r = conn.getresponse()
                    r.read()
                    with lock:
                        if r.status == 200:
                            served[0] += 1
                        else:
                            failures.append(r.status)
                except (OSError, http.client.HTTPException) as e:
                    if not stop.is_set():
                        failures.append(repr(e))
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", d.port, timeout=30 * h.SLOW)
            conn.close()
        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        end = h.deadline(20)
        for sig in (signal.SIGHUP, signal.SIGUSR1):
            before = served[0]
            while served[0] < before + 50 and time.monotonic() < end:
                time.sleep(0.01)
            d.send(sig)
        before = served[0]
        while served[0] < before + 50 and time.monotonic() < end:
            time.sleep(0.01)
        assert not failures, failures[:5]
        d.send(signal.SIGTERM)
        stop.set()  # what fails from here on is the stop, not a fault
        status = d.wait(30)
        for t in threads:
            t.join(60 * h.SLOW)
        assert status == 0, d.log_text()[-2000:]
        assert served[0] >= 150
        assert "assert" not in d.log_text().lower()
