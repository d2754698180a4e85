"""CONNECT tunnels end to end: curl, raw sockets and (when installed) a
headless Chromium through the daemon to a TLS server and plain sinks on
loopback, with the refusals and the access-log records of each case."""
import hashlib
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, curl, free_port, parse_access, parse_extended, wait_port
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)

ESTABLISHED = (b"HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\n"
               b"Proxy-Connection: Keep-Alive\r\n\r\n")


class TlsServer:
    """openssl s_server answering every request with its status page."""

    def __init__(self, tmpdir):
        self.port = free_port()
        self.cert = os.path.join(tmpdir, "cert.pem")
        self.key = os.path.join(tmpdir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)
        self.out = open(os.path.join(tmpdir, "s_server.out"), "w")
        self.proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port,
                                      "-cert", self.cert, "-key", self.key, "-www", "-quiet"],
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, proc=self.proc)

    def url(self):
        return "https://127.0.0.1:%d/" % self.port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        self.out.close()


class Sink:
    """Plain TCP server for one connection. on_accept(conn) plays the
    server; what it received is kept in received."""

    def __init__(self, on_accept):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(20 * h.SLOW)
        self.port = self.listener.getsockname()[1]
        self.on_accept = on_accept
        self.received = b""
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(10 * h.SLOW)
            with conn:
                self.on_accept(self, conn)
        except Exception as e:  # reported by join()
            self.error = e

    def read_to_eof(self, conn):
        while True:
            data = conn.recv(65536)
            if not data:
                return
            self.received += data

    def join(self):
        self.thread.join(20 * h.SLOW)
        assert not self.thread.is_alive(), "the sink is still waiting"
        if self.error:
            raise self.error
        self.listener.close()


def daemon(tmpdir, ports, **kw):
    general = {"connectports": ",".join(str(p) for p in ports), "ctimeout": "3", "timeout": "5"}
    return ProxyDaemon(tmpdir, general=general, **kw)


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        more = s.recv(n - len(data))
        if not more:
            break
        data += more
    return data


def recv_to_eof(s):
    data = b""
    while True:
        try:
            more = s.recv(65536)
        except ConnectionResetError:
            break
        if not more:
            break
        data += more
    return data


def open_tunnel(d, port, early=b"", head_extra=b""):
    """A raw client connection with the tunnel confirmed."""
    s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n%s" % (port, port, head_extra, early))
    got = recv_exactly(s, len(ESTABLISHED))
    if got.startswith((b"HTTP/1.1 501", b"HTTP/1.1 405")):
        s.close()
        pytest.skip("the daemon does not serve CONNECT yet")
    assert got == ESTABLISHED
    return s


def connect_records(d, count):
    return [r for r in map(parse_access, d.access_lines(count)) if r["method"] == "CONNECT"]


def test_curl_fetches_an_https_page_through_the_tunnel(tmpdir):
    with TlsServer(tmpdir) as tls, daemon(tmpdir, [tls.port]) as d:
        code, body, err = curl(d.proxy, tls.url(), "-k")
        if code in (501, 405):
            pytest.skip("the daemon does not serve CONNECT yet")
        assert code == 200, err
        assert b"s_server" in body
        record = parse_access(d.access_lines(1)[0])
        assert (record["method"], record["status"], record["code"]) == ("CONNECT", 200, "TCP_MISS")
        assert "127.0.0.1:%d" % tls.port in record["url"]
        assert record["size"] > len(body), "handshake and page both counted"


def test_refused_connects(tmpdir):
    # Port 25 is outside the allowed range; the second daemon's access rule
    # gives proxy rights without CONNECT.
    with TlsServer(tmpdir) as tls:
        with daemon(tmpdir, [tls.port]) as d:
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
            s.sendall(b"CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n")
            page = recv_to_eof(s)
            s.close()
            if page.startswith((b"HTTP/1.1 501", b"HTTP/1.1 405")):
                pytest.skip("the daemon does not serve CONNECT yet")
            assert page.startswith(b"HTTP/1.1 403") and b"X-Template: noaccess" in page, page[:200]
            record = parse_access(d.access_lines(1)[0])
            assert (record["code"], record["status"], record["size"]) == ("TCP_DENIED", 403, 0)
            ext = parse_extended(d.extended_lines(1)[0])
            assert "security-restrictions" in ext["filter_reason"] and "CONNECT:25" in ext["filter_reason"]
        os.remove(d.access_log)
        os.remove(d.extended_log)
        with daemon(tmpdir, [tls.port], rights="proxy") as d:
            code, body, _ = curl(d.proxy, tls.url(), "-k", "-v")
            assert code in (0, 200)  # curl gives up on a page instead of a tunnel
            record = parse_access(d.access_lines(1)[0])
            assert (record["code"], record["status"]) == ("TCP_DENIED", 403)
            ext = parse_extended(d.extended_lines(1)[0])
            assert "security" in ext["filter_reason"] and "CONNECT Method" in ext["filter_reason"]


def test_early_data_and_half_close_client_first(tmpdir):
    def server(sink, conn):
        sink.read_to_eof(conn)          # the client's close comes through
        conn.sendall(b"reply after your close")
    sink = Sink(server)
    with daemon(tmpdir, [sink.port]) as d:
        # The first bytes ride with the head, before any confirmation.
        s = open_tunnel(d, sink.port, early=b"early bytes")
        s.sendall(b" and more")
        s.shutdown(socket.SHUT_WR)
        assert recv_to_eof(s) == b"reply after your close"
        s.close()
        sink.join()
        assert sink.received == b"early bytes and more"
        record = connect_records(d, 1)[0]
        assert (record["status"], record["size"]) == (200, 20 + 22)


def test_half_close_server_first(tmpdir):
    def server(sink, conn):
        conn.sendall(b"hello first")
        conn.shutdown(socket.SHUT_WR)
        sink.read_to_eof(conn)
    sink = Sink(server)
    with daemon(tmpdir, [sink.port]) as d:
        s = open_tunnel(d, sink.port)
        assert recv_to_eof(s) == b"hello first"
        s.sendall(b"answer after the server's close")
        s.shutdown(socket.SHUT_WR)
        sink.join()
        assert sink.received == b"answer after the server's close"
        assert recv_to_eof(s) == b""
        s.close()
        record = connect_records(d, 1)[0]
        assert (record["status"], record["size"]) == (200, 11 + 31)


def test_bulk_both_ways_arrives_whole_while_the_receivers_pause(tmpdir):
    # Megabytes each way at once, and each receiver starts late: the relay's
    # pipes fill (a full pipe is grown while it holds bytes) and wait on
    # the other side, and every byte must still arrive, in order.
    size = 8 << 20
    up, down = os.urandom(size), os.urandom(size)

    def server(sink, conn):
        writer = threading.Thread(target=conn.sendall, args=(down,))
        writer.start()
        time.sleep(0.5)
        got = bytearray()
        while len(got) < size:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            got += chunk
        writer.join()
        sink.received = bytes(got)
    sink = Sink(server)
    with daemon(tmpdir, [sink.port]) as d:
        s = open_tunnel(d, sink.port)
        sender = threading.Thread(target=s.sendall, args=(up,))
        sender.start()
        time.sleep(0.5)
        got = recv_exactly(s, size)
        sender.join()
        s.close()
        sink.join()
        assert len(got) == size and hashlib.sha256(got).digest() == hashlib.sha256(down).digest()
        assert len(sink.received) == size and hashlib.sha256(sink.received).digest() == hashlib.sha256(up).digest()
        record = connect_records(d, 1)[0]
        assert (record["status"], record["size"]) == (200, 2 * size)


def test_connection_closes_after_the_tunnel_even_with_keep_alive(tmpdir):
    def server(sink, conn):
        conn.sendall(b"bye")
    sink = Sink(server)
    with daemon(tmpdir, [sink.port]) as d:
        s = open_tunnel(d, sink.port, head_extra=b"Proxy-Connection: keep-alive\r\n")
        assert recv_to_eof(s) == b"bye"
        sink.join()
        # The server is gone: what the client sends now ends the tunnel, and
        # is never read as a next request on a kept-alive connection.
        try:
            s.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: x\r\n\r\n" % sink.port)
        except OSError:
            pass
        assert recv_to_eof(s) == b""
        s.close()
        records = [parse_access(l) for l in d.access_lines(1)]
        assert [(r["method"], r["status"]) for r in records] == [("CONNECT", 200)]


def test_headless_chromium_fetches_through_the_tunnel(tmpdir):
    browser = shutil.which("chromium")
    if not browser:
        pytest.skip("chromium is not installed")
    with TlsServer(tmpdir) as tls, daemon(tmpdir, [tls.port]) as d:
        r = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update", "--disable-sync",
                            "--user-data-dir=" + os.path.join(tmpdir, "chrome"), "--ignore-certificate-errors",
                            "--proxy-server=http://127.0.0.1:%d" % d.port, "--proxy-bypass-list=<-loopback>",
                            "--dump-dom", tls.url()], capture_output=True, timeout=120)
        assert b"s_server" in r.stdout, r.stderr.decode(errors="replace")[-2000:]
        assert any(parse_access(l)["method"] == "CONNECT" for l in d.access_lines(1))
