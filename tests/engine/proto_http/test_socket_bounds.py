"""Time-outs and memory bounds on the sockets: a silent TLS server, a client
that stops reading, a head that trickles in, and a client that keeps sending
behind a request whose server never answers."""
import socket
import time

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, ScriptedOrigin, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)

BIG = 50 * 1024 * 1024


class BigOrigin(ScriptedOrigin):
    """/big: 50 MiB in one counted body, sent as fast as it is taken."""

    def handle_big(self, c, f, req):
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                  b"Content-Length: %d\r\n\r\n" % BIG)
        block = b"b" * 65536
        try:
            for _ in range(BIG // len(block)):
                c.sendall(block)
        except OSError:
            pass
        return False


    def handle_stream(self, c, f, req):
        """A body without length that ends at close, sent as fast as it is
        taken (a radio stream), at most BIG bytes."""
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n")
        block = b"s" * 65536
        try:
            for _ in range(BIG // len(block)):
                c.sendall(block)
        except OSError:
            pass
        return False


@pytest.fixture
def origin():
    with BigOrigin() as o:
        yield o


def test_https_command_to_a_server_that_accepts_and_stays_silent_fails_within_ctimeout(tmpdir):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # the kernel completes the connection; nobody speaks
    port = silent.getsockname()[1]
    d = ProxyDaemon(tmpdir, general={"ctimeout": 2}, rights="proxy,urlcommands")
    with d:
        start = time.monotonic()
        data = raw_exchange(d.port, b"GET http://xx--https.127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % port,
                            read_until_close=False,
                            seconds=20)
        took = time.monotonic() - start
        assert data.startswith(b"HTTP/1.1 503"), data[:200]
        assert took < 6 * h.SLOW, took
        assert "no answer within 2 seconds" in d.log_text()
    silent.close()


def test_a_client_that_stops_reading_a_large_body_is_dropped_after_the_time_out(tmpdir, origin):
    d = ProxyDaemon(tmpdir, general={"timeout": 2})
    with d:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", d.port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/big").encode())
        start = time.monotonic()
        # Never reads: the worker must give up and write its record.
        line = d.access_lines(1, seconds=20 * h.SLOW)[0]
        took = time.monotonic() - start
        s.close()
        assert "/big" in line
        assert took < 10 * h.SLOW, took


def test_the_header_time_out_bounds_the_whole_head(tmpdir):
    d = ProxyDaemon(tmpdir, general={"timeout": 3})
    with d:
        s = socket.create_connection(("127.0.0.1", d.port), timeout=20)
        s.sendall(b"GET http://127.0.0.1:1/ HTTP/1.1\r\n")
        start = time.monotonic()
        closed_after = None
        for i in range(12):  # one line a second, far past the time-out
            time.sleep(1)
            try:
                s.sendall(b"X-Slow-%d: 1\r\n" % i)
            except OSError:
                closed_after = time.monotonic() - start
                break
            s.setblocking(False)
            try:
                if s.recv(65536) == b"":
                    closed_after = time.monotonic() - start
                    break
            except BlockingIOError:
                pass
            except OSError:
                closed_after = time.monotonic() - start
                break
            s.setblocking(True)
        s.close()
        assert closed_after is not None, "the proxy waited for every line"
        assert closed_after < 6 * h.SLOW, closed_after


def vm_rss_kib(pid):
    return int(h.proc_status(pid).get("VmRSS", "0 kB").split()[0])


def test_a_client_pushing_behind_a_request_to_a_silent_server_is_not_buffered(tmpdir, origin):
    d = ProxyDaemon(tmpdir, general={"timeout": 20})
    with d:
        before = vm_rss_kib(d.proc.pid)
        s = socket.create_connection(("127.0.0.1", d.port), timeout=20)
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/never").encode())
        s.setblocking(False)
        block = b"p" * 65536
        pushed = 0
        peak = before
        end = time.monotonic() + 8
        while pushed < 100 * 1024 * 1024 and time.monotonic() < end:
            try:
                pushed += s.send(block)
            except BlockingIOError:
                time.sleep(0.01)
            except OSError:
                break
            peak = max(peak, vm_rss_kib(d.proc.pid)) if pushed % (1 << 22) < 65536 else peak
        time.sleep(0.5)
        peak = max(peak, vm_rss_kib(d.proc.pid))
        s.close()
        # The kernel's buffers hold a few MiB; the daemon keeps a bounded part.
        assert peak - before < 16 * 1024, (before, peak, pushed)


def test_a_slow_client_of_a_fast_close_delimited_body_holds_bounded_memory(tmpdir, origin):
    d = ProxyDaemon(tmpdir, general={"timeout": 20})
    with d:
        before = vm_rss_kib(d.proc.pid)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.settimeout(10)
        s.connect(("127.0.0.1", d.port))
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/stream").encode())
        # About 1 MiB a second for 6 seconds while the origin could send
        # its 50 MiB in well under one.
        taken = 0
        peak = before
        end = time.monotonic() + 6
        while time.monotonic() < end:
            got = s.recv(65536)
            if not got:
                break
            taken += len(got)
            time.sleep(0.06)
            peak = max(peak, vm_rss_kib(d.proc.pid))
        s.close()
        assert taken > 1024 * 1024, taken
        # The kernel's buffers hold a few MiB; the daemon keeps a bounded part.
        assert peak - before < 16 * 1024, (before, peak, taken)
