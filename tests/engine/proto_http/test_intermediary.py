"""The proxy as an HTTP/1.1 intermediary, seen on the wire: what a raw origin
receives from it and what a raw client gets back, for hop-by-hop headers,
Via, repeated lines, Date, persistence, Max-Forwards, and heads whose
framing is ambiguous (request smuggling shapes, hostile server lengths)."""
import socket
import threading
import time

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)


class RawOrigin:
    """Records the raw bytes of every request head it gets and answers each
    with the canned bytes in `answer`, then closes."""

    def __init__(self, answer=b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"):
        self.answer = answer
        self.linger = False
        self.heads = []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                got = c.recv(65536)
                if not got:
                    return
                data += got
            self.heads.append(data.split(b"\r\n\r\n", 1)[0] + b"\r\n\r\n")
            c.sendall(self.answer)
            if self.linger:
                # As servers do after an early answer: no more sending, the
                # rest of the upload read and dropped for a moment, then
                # closed (an unread upload would reset the answer away).
                c.shutdown(socket.SHUT_WR)
                end = time.monotonic() + 2
                while time.monotonic() < end and c.recv(65536):
                    pass
        except OSError:
            pass
        finally:
            c.close()

    def stop(self):
        self.stopping = True
        self.sock.close()


@pytest.fixture
def raw_origin():
    o = RawOrigin()
    yield o
    o.stop()


def daemon(tmpdir, **general):
    settings = {"ctimeout": "3", "timeout": "5"}
    settings.update(general)
    return ProxyDaemon(tmpdir, general=settings)


def head_of(reply):
    return reply.split(b"\r\n\r\n", 1)[0]


def test_hop_by_hop_via_and_repeated_lines(tmpdir, raw_origin):
    raw_origin.answer = (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                         b"Cache-Control: private\r\nCache-Control: max-age=60\r\n"
                         b"Connection: x-back\r\nX-Back: hop\r\nVia: 1.0 upstream\r\n\r\nok")
    with daemon(tmpdir, via="true") as d:
        reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close, x-secret\r\n"
                                     b"X-Secret: hop\r\nCache-Control: no-cache\r\nVia: 1.1 client-side\r\n\r\n"
                                     % raw_origin.url("/a").encode())
        sent = raw_origin.heads[0]
        # Named in Connection: removed, both ways.
        assert b"X-Secret" not in sent and b"X-Back" not in reply
        # Repeated lines go on as received; the request's Cache-Control too.
        assert b"Cache-Control: no-cache\r\n" in sent
        assert b"Cache-Control: private\r\nCache-Control: max-age=60\r\n" in reply
        # Via appended after what was there, in the RFC's form.
        assert b"Via: 1.1 client-side, 1.1 localhost (Korvane/" in sent, sent
        assert b"Via: 1.0 upstream, 1.1 localhost (Korvane/" in reply, reply
        # A response without Date gets one.
        assert b"\r\nDate: " in head_of(reply)


def test_http11_client_stays_persistent_without_connection_header(tmpdir, raw_origin):
    with daemon(tmpdir) as d:
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
        try:
            for _ in range(2):
                s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % raw_origin.url("/p").encode())
                got = b""
                while not got.endswith(b"ok"):
                    chunk = s.recv(65536)
                    assert chunk, "the proxy closed a persistent connection"
                    got += chunk
                assert b"Connection: keep-alive" in got
        finally:
            s.close()


def test_max_forwards(tmpdir, raw_origin):
    with daemon(tmpdir) as d:
        url = raw_origin.url("/t").encode()
        reply = raw_exchange(d.port, b"TRACE %s HTTP/1.1\r\nHost: x\r\nMax-Forwards: 0\r\n"
                                     b"Proxy-Authorization: Basic c2VjcmV0\r\nX-Mark: 1\r\n\r\n" % url)
        assert reply.startswith(b"HTTP/1.1 200"), reply
        assert b"message/http" in head_of(reply)
        body = reply.split(b"\r\n\r\n", 1)[1]
        assert body.startswith(b"TRACE ") and b"X-Mark: 1" in body and b"c2VjcmV0" not in body
        reply = raw_exchange(d.port, b"OPTIONS %s HTTP/1.1\r\nHost: x\r\nMax-Forwards: 0\r\n\r\n" % url)
        assert reply.startswith(b"HTTP/1.1 200") and b"Allow: " in reply
        assert raw_origin.heads == []
        # Above zero: one hop less, and on it goes.
        raw_exchange(d.port, b"OPTIONS %s HTTP/1.1\r\nHost: x\r\nMax-Forwards: 5\r\n\r\n" % url)
        assert b"Max-Forwards: 4\r\n" in raw_origin.heads[0]


@pytest.mark.parametrize("request_head,status", [
    # A Content-Length line past the line limit: never cut and read as 0.
    (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: " + b"0" * 16400 + b"44\r\n\r\n" + b"G" * 44, 431),
    (b"GET %s HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", 400),
    (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400),
    (b"GET %s HTTP/2.0\r\nHost: x\r\n\r\n", 505),
    (b"GET %s FOO/1.1\r\nHost: x\r\n\r\n", 505),
    (b"G\x01T %s HTTP/1.1\r\nHost: x\r\n\r\n", 400),
])
def test_ambiguous_request_heads_are_refused(tmpdir, raw_origin, request_head, status):
    with daemon(tmpdir) as d:
        reply = raw_exchange(d.port, request_head.replace(b"%s", raw_origin.url("/s").encode(), 1))
        assert reply.startswith(b"HTTP/1.1 %d" % status), reply[:200]
        assert raw_origin.heads == []


def test_port_with_trailing_text_is_refused(tmpdir, raw_origin):
    with daemon(tmpdir) as d:
        for target in (b"http://127.0.0.1:%dabc/" % raw_origin.port, b"http://127.0.0.1:+%d/" % raw_origin.port):
            reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target)
            assert reply.startswith(b"HTTP/1.1 400"), reply[:200]
        reply = raw_exchange(d.port, b"CONNECT 127.0.0.1:%dabc HTTP/1.1\r\n\r\n" % raw_origin.port)
        assert reply.startswith(b"HTTP/1.1 400"), reply[:200]
        assert raw_origin.heads == []


@pytest.mark.parametrize("answer,check", [
    # Read as chunked, sent on with one framing.
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 51\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     lambda r: b"Content-Length" not in head_of(r) and r.endswith(b"5\r\nhello\r\n0\r\n\r\n")),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello",
     lambda r: r.startswith(b"HTTP/1.1 502")),
    (b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello",
     lambda r: r.startswith(b"HTTP/1.1 502")),
    (b"HTTP/1.1 99999 Odd\r\nContent-Length: 5\r\n\r\nhello",
     lambda r: r.startswith(b"HTTP/1.1 502")),
    (b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
     lambda r: r.startswith(b"HTTP/1.1 204") and b"Content-Length" not in head_of(r) and r.endswith(b"\r\n\r\n")),
])
def test_server_framing(tmpdir, raw_origin, answer, check):
    raw_origin.answer = answer
    with daemon(tmpdir) as d:
        reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     % raw_origin.url("/f").encode())
        assert check(reply), reply[:400]


def test_long_targets_are_accepted(tmpdir, raw_origin):
    with daemon(tmpdir) as d:
        path = b"/" + b"p" * 7900
        reply = raw_exchange(d.port, b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     % (raw_origin.port, path))
        assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
        assert raw_origin.heads[0].startswith(b"GET %s HTTP/1.1" % path)


def test_eight_bit_target_bytes_reach_server_and_log_percent_encoded(tmpdir, raw_origin):
    # Raw UTF-8 as some clients send it: the server and the access log see
    # the same resource a browser would ask for, never "/caf".
    with daemon(tmpdir) as d:
        reply = raw_exchange(d.port, b"GET http://127.0.0.1:%d/caf\xc3\xa9?q=\xe9 HTTP/1.1\r\nHost: x\r\n"
                                     b"Connection: close\r\n\r\n" % raw_origin.port)
        assert reply.startswith(b"HTTP/1.1 200"), reply[:200]
        assert raw_origin.heads[0].startswith(b"GET /caf%C3%A9?q=%E9 HTTP/1.1\r\n"), raw_origin.heads
        line = d.access_lines(1)[0]
        assert " http://127.0.0.1:%d/caf%%C3%%A9?q=%%E9 " % raw_origin.port in line, line


def test_interim_responses(tmpdir, raw_origin):
    # 103 reaches an HTTP/1.1 client before the response; a 100 it did not
    # ask for does not.
    raw_origin.answer = (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                         b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    with daemon(tmpdir) as d:
        reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     % raw_origin.url("/i").encode())
        assert reply.startswith(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 200"), reply
        assert b"100 Continue" not in reply and reply.endswith(b"ok")
        # An HTTP/1.0 client gets the response alone.
        reply = raw_exchange(d.port, b"GET %s HTTP/1.0\r\n\r\n" % raw_origin.url("/i").encode())
        assert reply.startswith(b"HTTP/1.1 200"), reply[:100]
        # A server that never stops sending interim heads fails the exchange.
        raw_origin.answer = b"HTTP/1.1 102 Processing\r\n\r\n" * 100
        reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     % raw_origin.url("/j").encode())
        assert b"HTTP/1.1 502" in reply, reply[:300]


def test_early_answer_during_an_upload_reaches_the_client(tmpdir, raw_origin):
    # The server refuses after the head; the client is still sending a body
    # too large to buffer. The refusal must reach it, not a 503 after the
    # whole upload.
    raw_origin.answer = b"HTTP/1.1 413 Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbig\n"
    raw_origin.linger = True
    with daemon(tmpdir, maxubuffer="4k") as d:
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
        try:
            total = 64 * 1048576
            s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (raw_origin.url("/u").encode(), total))
            block = b"x" * 65536
            got = b""
            s.setblocking(False)
            end = time.monotonic() + 20 * h.SLOW
            sent = 0
            while time.monotonic() < end and b"\r\n\r\n" not in got:
                try:
                    if sent < total:
                        sent += s.send(block)
                except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                    time.sleep(0.01)
                try:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
                except BlockingIOError:
                    pass
            assert got.startswith(b"HTTP/1.1 413"), (got[:200], sent)
            assert sent < total, "the answer came only after the whole upload"
        finally:
            s.close()
