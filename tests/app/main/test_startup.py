"""Starting as an admin would: relative paths, a daemon that reports whether
it started, start-up problems that end it, the check mode, and HUP reading
the configuration again."""
import os
import signal
import socket
import subprocess
import time

import pytest

import korvane_harness as kh
from http_peers import free_port


@pytest.fixture
def tmp():
    path = kh.make_tmpdir()
    yield path
    kh.shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def reaper():
    # The daemon double-forks; adopting orphans lets the test wait for it.
    kh.set_subreaper()
    kh.reap_adopted()
    yield
    kh.reap_adopted()


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def wait_connects(port, want=True, seconds=10):
    end = kh.deadline(seconds)
    while connects(port) != want and time.monotonic() < end:
        time.sleep(0.05)
    return connects(port) == want


def start(args, cwd):
    return subprocess.run([kh.BIN] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30 * kh.SLOW)


def test_daemon_with_relative_paths_starts_and_serves(tmp, reaper):
    port = free_port()
    kh.write_config(tmp, listen=[port])
    r = start(["-c", "korvane.xml", "-s", "section.xml", "-p", "k.pid", "-l", "k.log", "-a", "a.log",
               "-r", "performance.log"], tmp)
    assert r.returncode == 0, r.stderr
    pid = int(open(os.path.join(tmp, "k.pid")).read())
    try:
        # Started means listening: the command returned only once it was so.
        assert connects(port)
        assert os.path.exists(os.path.join(tmp, "a.log")), "the access log is opened at start-up"
    finally:
        os.kill(pid, signal.SIGTERM)
        assert kh.wait_pid(pid) == 0


@pytest.mark.parametrize("case", ["port-taken", "log-unwritable", "bad-config"])
def test_failed_start_says_why_and_leaves_no_pid_file(tmp, reaper, case):
    port = free_port()
    config, section = kh.write_config(tmp, listen=[port])
    args = ["-c", config, "-s", section, "-p", os.path.join(tmp, "k.pid")]
    holder = None
    if case == "port-taken":
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        expected = "cannot listen on 127.0.0.1:%d: Address already in use" % port
    elif case == "log-unwritable":
        args += ["-a", os.path.join(tmp, "missing", "a.log")]
        expected = "cannot open the access log %s: No such file or directory" % os.path.join(tmp, "missing", "a.log")
    else:
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("<url-filtering>", "<url-filterng>").replace("</url-filtering>", "</url-filterng>"))
        expected = "unknown section url-filterng"
    try:
        r = start(args, tmp)
        assert r.returncode == 1
        assert expected in r.stderr, r.stderr
        assert not os.path.exists(os.path.join(tmp, "k.pid"))
    finally:
        if holder:
            holder.close()


def test_check_mode(tmp):
    port = free_port()
    config, section = kh.write_config(tmp, listen=[port])
    r = start(["--check", "-c", config, "-s", section, "-a", os.path.join(tmp, "a.log"),
               "-l", os.path.join(tmp, "k.log")], tmp)
    assert (r.returncode, r.stdout) == (0, "%s: configuration OK\n" % config), r.stderr
    assert not os.path.exists(os.path.join(tmp, "a.log")), "a check creates nothing"
    assert not os.path.exists(os.path.join(tmp, "k.log")), "not even the diagnostic log"
    assert not connects(port), "a check serves nothing"
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    try:
        r = start(["--check", "-c", config, "-s", section, "-a", os.path.join(tmp, "no", "a.log")], tmp)
        assert r.returncode == 1
        assert "cannot listen on 127.0.0.1:%d: Address already in use" % port in r.stdout
        assert "cannot open the access log" in r.stdout
    finally:
        holder.close()


def test_hup_reads_the_configuration_again_and_listens_again(tmp):
    first, second = free_port(), free_port()
    with kh.Daemon(tmp, listen=[first]) as d:
        d.wait_ready()
        assert wait_connects(first)
        # The new file moves the listener; a flawed file later changes nothing.
        kh.write_config(tmp, listen=[second])
        d.send(signal.SIGHUP)
        d.wait_log(r"configuration %s reloaded" % d.config)
        # The accept loop lets go of a closed listener within its poll wait.
        end = kh.deadline(10)
        while (not connects(second) or connects(first)) and time.monotonic() < end:
            time.sleep(0.05)
        assert connects(second) and not connects(first)
        with open(d.config) as f:
            text = f.read()
        with open(d.config, "w") as f:
            f.write(text.replace("<url-filtering>", "<url-filterng>").replace("</url-filtering>", "</url-filterng>"))
        d.send(signal.SIGHUP)
        d.wait_log(r"not reloaded, the running one stays: .*unknown section url-filterng")
        end = kh.deadline(10)
        while not connects(second) and time.monotonic() < end:
            time.sleep(0.05)
        assert connects(second)
        assert d.stop() == 0


class TricklingOrigin:
    """Answers every request with a body of size bytes sent chunk by chunk,
    one every pause seconds (bounded by the size)."""

    def __init__(self, size, chunk, pause):
        import threading
        self.size, self.chunk, self.pause = size, chunk, pause
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        import threading
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(c,), daemon=True).start()

    def _answer(self, c):
        try:
            c.recv(65536)
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % self.size)
            sent = 0
            while sent < self.size:
                time.sleep(self.pause)
                n = min(self.chunk, self.size - sent)
                c.sendall(b"x" * n)
                sent += n
        except OSError:
            pass
        finally:
            c.close()

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("grace,size,cut", [(1, 400000, True), (5, 4000, False)], ids=["cut", "finishes"])
def test_term_lets_requests_finish_then_cuts_them_with_their_log_lines(tmp, grace, size, cut):
    """TERM stops accepting at once, lets a transfer in progress run for the
    grace period, and cuts it after that; either way its access-log line is
    written and the daemon ends with status 0."""
    origin = TricklingOrigin(size, 1000, 0.1)
    port = free_port()
    access = os.path.join(tmp, "access.log")
    d = kh.Daemon(tmp, listen=[port], extra=["-a", access])
    with open(d.config) as f:
        text = f.read()
    with open(d.config, "w") as f:
        f.write(text.replace("<stopgrace>5</stopgrace>", "<stopgrace>%d</stopgrace>" % grace))
    try:
        with d:
            d.wait_ready()
            assert wait_connects(port)
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"GET http://127.0.0.1:%d/big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % origin.port)
            got = s.recv(65536)
            assert got.startswith(b"HTTP/1.1 200")
            started = time.monotonic()
            d.send(signal.SIGTERM)
            assert wait_connects(port, want=False), "TERM stops accepting at once"
            while True:
                data = s.recv(65536)
                if not data:
                    break
                got += data
            s.close()
            assert d.wait(20) == 0
            took = time.monotonic() - started
            body = got.partition(b"\r\n\r\n")[2]
            if cut:
                assert len(body) < size and grace <= took < grace + 5, (len(body), took)
                assert "stopping: cutting 1 requests still in progress" in d.log_text()
            else:
                assert len(body) == size and took < grace, (len(body), took)
            with open(access) as f:
                lines = [l for l in f if "/big" in l]
            assert len(lines) == 1, lines
    finally:
        origin.close()
