"""Forwarding HTTP end to end: curl and raw sockets through the daemon to
nginx and a scripted origin on loopback, with the access and extended log
records of each case."""
import hashlib
import os
import re
import socket
import threading
import time

import pytest

import korvane_harness as h
from http_peers import (Dnsmasq, ProxyDaemon, ScriptedOrigin, curl, parse_access, parse_extended,
                        raw_exchange, split_responses)
from peer_fixtures import tmpdir, origin, nginx  # noqa: F401 (fixtures)
from policy import set_section


def daemon(tmpdir, **kw):
    # Small buffers so that streaming is reached with small bodies; short
    # time-outs so that failures show quickly.
    general = {"maxubuffer": "4k", "ctimeout": "3", "timeout": "5"}
    general.update(kw.pop("general", {}))
    return ProxyDaemon(tmpdir, general=general, **kw)


def test_get_and_head_return_what_nginx_serves(tmpdir, nginx):
    with daemon(tmpdir) as d:
        for path, data in nginx.files.items():
            code, body, err = curl(d.proxy, nginx.url(path))
            assert (code, body) == (200, data), err
        code, body, err = curl(d.proxy, nginx.url("/1m"), "-I")
        assert code == 200 and b"Content-Length: 1048576" in body
        assert b"X-Cache: MISS" in body
        code, body, _ = curl(d.proxy, nginx.url("/missing"))
        assert code == 404

        records = [parse_access(l) for l in d.access_lines(5)]
        assert [(r["code"], r["status"], r["size"], r["method"]) for r in records] == [
            ("TCP_MISS", 200, 13, "GET"), ("TCP_MISS", 200, 1024, "GET"), ("TCP_MISS", 200, 1048576, "GET"),
            ("TCP_MISS", 200, 0, "HEAD"), ("TCP_MISS", 404, records[4]["size"], "GET")]
        assert all(r["peercode"] == "DIRECT" and r["peer"] == "127.0.0.1" for r in records)
        assert records[0]["url"] == "http://127.0.0.1:%d/index.html" % nginx.port
        assert records[0]["mime"] == "text/html" and records[0]["client"] == "127.0.0.1"
        ext = parse_extended(d.extended_lines(5)[0])
        assert ext["request"] == "GET http://127.0.0.1:%d/index.html" % nginx.port
        assert (ext["status"], ext["size"], ext["mime"]) == (200, 13, "text/html")
        assert ext["agent"].startswith("curl/")
        assert ext["interface"] == "127.0.0.1:%d" % d.port


def test_request_bodies_buffered_and_streamed(tmpdir, nginx, origin):
    small = os.urandom(1000)       # under the 4k upload buffer: buffered
    large = os.urandom(3 * 1048576)  # streamed
    src = os.path.join(tmpdir, "body")
    with daemon(tmpdir) as d:
        for data, method in ((small, "POST"), (large, "POST"), (small, "PUT"), (large, "PUT")):
            with open(src, "wb") as f:
                f.write(data)
            code, body, err = curl(d.proxy, origin.url("/echo"), "-X", method, "--data-binary", "@" + src,
                                   "-H", "Content-Type: application/octet-stream", "-D", tmpdir + "/h")
            assert code == 200, err
            assert body == data
            got = open(tmpdir + "/h").read()
            assert "X-Got-Length: %d" % len(data) in got and "X-Got-Method: %s" % method in got
        # PUT into nginx and read it back.
        for name, data in (("s.bin", small), ("l.bin", large)):
            with open(src, "wb") as f:
                f.write(data)
            code, _, err = curl(d.proxy, nginx.url("/dav/" + name), "-T", src)
            assert code in (201, 204), err
            code, body, _ = curl(d.proxy, nginx.url("/dav/" + name))
            assert (code, body) == (200, data)
        records = [parse_access(l) for l in d.access_lines(8)]
        assert [r["method"] for r in records[:4]] == ["POST", "POST", "PUT", "PUT"]
        assert all(r["status"] == 200 for r in records[:4])
        assert records[1]["size"] == len(large)


def test_expect_100_continue(tmpdir, origin):
    with daemon(tmpdir) as d:
        # Buffered body: the proxy itself invites it.
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
                  % origin.url("/echo").encode())
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"hello")
        data = b""
        while not data.endswith(b"hello"):
            more = s.recv(65536)
            assert more, data
            data += more
        assert data.startswith(b"HTTP/1.1 200") and b"100 Continue" not in data
        s.close()

        # A buffered body goes to the server complete, without the Expect
        # line (the header filter on, keeping every line).
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
                  % origin.url("/echo-head").encode())
        assert s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n")
        s.sendall(b"hello")
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < int(
                re.search(rb"(?i)\r\ncontent-length: *(\d+)", data).group(1)):
            more = s.recv(65536)
            assert more, data
            data += more
        s.close()
        head = data.split(b"\r\n\r\n", 1)[1].lower()
        assert b"content-length: 5" in head and b"expect" not in head, data

        # Streamed body, curl waiting for the invitation that the server
        # gives through the proxy.
        big = os.urandom(100000)
        with open(tmpdir + "/big", "wb") as f:
            f.write(big)
        code, body, err = curl(d.proxy, origin.url("/echo"), "--data-binary", "@" + tmpdir + "/big",
                               "-H", "Expect: 100-continue", "--expect100-timeout", "30")
        assert (code, body == big) == (200, True), err

        # A final status instead of 100 is honoured; the body is never sent.
        reply = raw_exchange(d.port, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                             b"Expect: 100-continue\r\n\r\n" % origin.url("/refuse-expect").encode())
        assert reply.startswith(b"HTTP/1.1 413")
        assert b"100 Continue" not in reply
        assert reply.endswith(b"too large\n")


def test_chunked_both_ways(tmpdir, origin):
    small, large = os.urandom(2000), os.urandom(200000)
    with daemon(tmpdir) as d:
        for data, relayed_chunked in ((small, False), (large, True)):
            with open(tmpdir + "/b", "wb") as f:
                f.write(data)
            code, body, err = curl(d.proxy, origin.url("/echo"), "--data-binary", "@" + tmpdir + "/b",
                                   "-H", "Transfer-Encoding: chunked", "-D", tmpdir + "/h")
            assert (code, body == data) == (200, True), err
            got = open(tmpdir + "/h").read()
            if relayed_chunked:
                assert "X-Got-TE: chunked" in got
            else:
                assert "X-Got-Length: %d" % len(data) in got
        # A chunked request body is never read as the next request.
        reply = raw_exchange(d.port, b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             b"Proxy-Connection: keep-alive\r\n\r\n"
                             b"5\r\nGET /\r\n0\r\n\r\n"
                             b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n"
                             % (origin.url("/echo").encode(), origin.url("/second").encode()))
        responses = split_responses(reply)
        assert [(s, b) for s, _, b in responses] == [(200, b"GET /"), (200, b"origin /second\n")]

        # Chunked response with a trailer: the body arrives whole, the
        # trailer is not passed on.
        code, body, err = curl(d.proxy, origin.url("/chunked"), "--raw", "-D", tmpdir + "/h")
        assert code == 200, err
        assert body == b"6\r\nhello \r\n7\r\nchunked\r\n1\r\n\n\r\n0\r\n\r\n"
        code, body, _ = curl(d.proxy, origin.url("/chunked"))
        assert body == b"hello chunked\n"
        # An HTTP/1.0 client cannot take chunks: buffered, sent with a length.
        reply = raw_exchange(d.port, b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/chunked").encode())
        (status, headers, body), = split_responses(reply)
        assert (status, headers["content-length"], body) == (200, "14", b"hello chunked\n")
        assert "transfer-encoding" not in headers


@pytest.mark.parametrize("held", [100, 8000])  # within and past the 4 KiB upload buffer
def test_a_bad_chunk_size_in_a_request_body_is_answered_400(tmpdir, origin, held):
    with daemon(tmpdir) as d:
        body = b"%x\r\n%s\r\n" % (held, b"b" * held) + b"zz\r\nmore\r\n0\r\n\r\n"
        reply = raw_exchange(d.port, b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n%s"
                             % (origin.url("/echo").encode(), body))
        assert reply.startswith(b"HTTP/1.1 400 ") and b"X-Template: badrequest" in reply, reply[:300]
        record = parse_access(d.access_lines(1)[0])
        assert (record["code"], record["status"]) == ("TCP_DENIED", 400)


def test_a_refused_chunked_upload_past_the_buffer_is_dropped_whole(tmpdir, origin):
    """The upload buffer stops in the middle of a chunked body, with the
    next chunk's size line read; a refusal then drops the rest from that
    chunk on, so the pipelined request after it is served as it came."""
    d = daemon(tmpdir)
    set_section(d.config, "url-filtering", {"enabled": "true", "mode": "denylist", "template": ""},
                [("deny", {"enabled": "true", "comment": "no uploads", "file": "^/refused"})])
    # 3000 + 3000 bytes: the second chunk does not fit the 4 KiB buffer.
    body = b"".join(b"%x\r\n%s\r\n" % (3000, part * 3000) for part in (b"x", b"y")) + b"0\r\n\r\n"
    with d:
        reply = raw_exchange(d.port, b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                             b"Proxy-Connection: keep-alive\r\n\r\n%s"
                             b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n"
                             % (origin.url("/refused").encode(), body, origin.url("/second").encode()))
        responses = split_responses(reply)
        assert [(s, h.get("x-template")) for s, h, _ in responses] == [(403, "blocked"), (200, None)], reply[:400]
        assert responses[1][2] == b"origin /second\n"
        assert [r.target.endswith("/second") for r in origin.requests] == [True]


def test_close_delimited_and_interim_responses(tmpdir, origin):
    with daemon(tmpdir) as d:
        reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n"
                             % origin.url("/close-delimited").encode())
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200") and b"Content-Length" not in head
        assert b"Proxy-Connection: close" in head
        assert body == b"piece 0\npiece 1\npiece 2\n"   # and the proxy closed after it

        reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/interim").encode())
        # The 103 goes on to the HTTP/1.1 client ahead of the response; the
        # 100 it did not ask for does not.
        assert reply.startswith(b"HTTP/1.1 103 Early Hints\r\n")
        assert b"100 Continue" not in reply and b"\r\n\r\nHTTP/1.1 200 OK\r\n" in reply
        assert reply.endswith(b"after interim\n")
        records = [parse_access(l) for l in d.access_lines(2)]
        assert [(r["status"], r["size"]) for r in records] == [(200, 24), (200, 14)]


class PieceOrigin(ScriptedOrigin):
    """/pieces/FRAMING: a small first piece of the body, then the rest only
    once the test says the client has the first (or after 5 s). FRAMING is
    "length" (Content-Length) or "close" (the body ends at close)."""

    def __init__(self):
        super().__init__()
        self.first_seen = threading.Event()

    def handle_pieces(self, c, f, req):
        first, rest = b"data: first\n\n", b"data: second\n\n"
        framing = req.target.rsplit("/", 1)[-1]
        head = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        head += b"Content-Length: %d\r\n" % (len(first) + len(rest)) if framing == "length" else b"Connection: close\r\n"
        c.sendall(head + b"\r\n" + first)
        self.first_seen.wait(5)
        c.sendall(rest)
        return False


@pytest.mark.parametrize("framing", ["length", "close"])
def test_a_body_sent_in_pieces_is_relayed_piece_by_piece(tmpdir, framing):
    with PieceOrigin() as o, daemon(tmpdir) as d:
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
        try:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % o.url("/pieces/" + framing).encode())
            got = b""
            end = h.deadline(3)
            while b"data: first\n\n" not in got and time.monotonic() < end:
                s.settimeout(max(0.05, end - time.monotonic()))
                try:
                    more = s.recv(65536)
                except socket.timeout:
                    break
                if not more:
                    break
                got += more
            # The first piece came while the origin still held the second.
            assert got.endswith(b"\r\n\r\ndata: first\n\n"), got
            o.first_seen.set()
            s.settimeout(10 * h.SLOW)
            while not got.endswith(b"data: second\n\n"):
                more = s.recv(65536)
                assert more, got
                got += more
        finally:
            s.close()


def test_pipelined_requests_in_order(tmpdir, nginx):
    with daemon(tmpdir) as d:
        req = b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: keep-alive\r\n\r\n"
        last = b"GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n"
        data = (req % nginx.url("/1k").encode() + req % nginx.url("/index.html").encode()
                + last % nginx.url("/1k").encode())
        responses = split_responses(raw_exchange(d.port, data))
        assert [(s, b) for s, _, b in responses] == [(200, nginx.files["/1k"]), (200, nginx.files["/index.html"]),
                                                     (200, nginx.files["/1k"])]
        assert [parse_access(l)["size"] for l in d.access_lines(3)] == [1024, 13, 1024]
        assert "Pipelined Request" in d.log_text()


def test_connection_failures(tmpdir, origin):
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()   # nothing listens there
    with daemon(tmpdir) as d:
        code, body, _ = curl(d.proxy, "http://127.0.0.1:%d/" % port, "-D", tmpdir + "/h")
        assert code == 503 and b"Connection to 127.0.0.1:%d failed" % port in body
        assert "X-Template: noconnect" in open(tmpdir + "/h").read()
        # A server that takes the request and never answers.
        code, body, _ = curl(d.proxy, origin.url("/never"), "-D", tmpdir + "/h")
        assert code == 504 and "X-Template: noconnect" in open(tmpdir + "/h").read()
        records = [parse_access(l) for l in d.access_lines(2)]
        # The page and the log agree: no connection, then no answer in time.
        for r, status in zip(records, (503, 504)):
            assert (r["code"], r["status"], r["peercode"], r["peer"]) == ("TCP_CONNECTION_FAILED", status, "DIRECT",
                                                                         "korvane")


def test_names_resolve_only_through_the_test_resolver(tmpdir, origin):
    with Dnsmasq(tmpdir, {"www.example.test": "127.0.0.1"}) as dns:
        with daemon(tmpdir, resolv_conf=dns.resolv_conf) as d:
            code, body, err = curl(d.proxy, "http://www.example.test:%d/named" % origin.port)
            assert (code, body) == (200, b"origin /named\n"), err
            code, body, _ = curl(d.proxy, "http://nohost.example.test/", "-D", tmpdir + "/h")
            assert code == 503 and b"DNS Lookup for nohost.example.test failed" in body
            assert "X-Template: nodns" in open(tmpdir + "/h").read()
            r = parse_access(d.access_lines(2)[1])
            assert (r["code"], r["status"], r["peer"]) == ("TCP_CONNECTION_FAILED", 503, "korvane")


REFUSALS = [
    # request bytes, status sent, template, logged status (always the same), logged filter and reason
    (b"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403, "noaccess", 403, "security Transparent"),
    (b"CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: 127.0.0.1:25\r\n\r\n", 403, "noaccess", 403,
     "security-restrictions CONNECT:25"),
    (b"GET gopher://127.0.0.1/ HTTP/1.1\r\n\r\n", 403, "badprotocol", 403, "security bad protocol"),
    (b"GET http://127.0.0.1/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     "badrequest", 400, "security-restrictions invalid headers"),
    (b"GET http://127.0.0.1/ HTTP/1.1\r\nX: " + b"y" * 90000 + b"\r\n\r\n", 431, "badrequest", 431,
     "security-restrictions invalid headers"),
]


@pytest.mark.parametrize("request_bytes,status,template,logged,filter_reason", REFUSALS,
                         ids=["transparent", "connect-port", "gopher", "smuggling-framing", "head-too-large"])
def test_admission_refusals(tmpdir, request_bytes, status, template, logged, filter_reason):
    with daemon(tmpdir) as d:
        reply = raw_exchange(d.port, request_bytes)
        (got, headers, _), = split_responses(reply)
        assert (got, headers.get("x-template")) == (status, template)
        r = parse_access(d.access_lines(1)[0])
        assert (r["code"], r["status"], r["peer"]) == ("TCP_DENIED", logged, "korvane")
        assert parse_extended(d.extended_lines(1)[0])["filter_reason"] == filter_reason


def test_unlisted_client_and_interface_host(tmpdir):
    with daemon(tmpdir) as d:
        # The shipped rules admit 127.0.0.1 only.
        reply = raw_exchange(d.port, b"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", source="127.0.0.2")
        assert b"Access denied" in reply
        r = parse_access(d.access_lines(1)[0])
        assert (r["code"], r["status"], r["client"]) == ("TCP_DENIED", 403, "127.0.0.2")
        code, body, _ = curl(d.proxy, "http://korvane.admin/")
        assert code == 200 and b"web interface" in body


def test_transparent_requests_take_the_host_header(tmpdir, origin):
    with daemon(tmpdir, rights="proxy,transparent,hostheader,connect") as d:
        reply = raw_exchange(d.port, b"GET /t HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                             % origin.port)
        (status, headers, body), = split_responses(reply)
        assert (status, body) == (200, b"origin /t\n")
        # A Host naming the proxy's own port would loop.
        reply = raw_exchange(d.port, b"GET /t HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % d.port)
        (status, headers, _), = split_responses(reply)
        assert headers.get("x-template") == "nofile"
        records = [parse_access(l) for l in d.access_lines(2)]
        assert (records[0]["status"], records[0]["url"]) == (200, "http://127.0.0.1:%d/t" % origin.port)
        assert (records[1]["code"], records[1]["status"]) == ("TCP_DENIED", 405)


def test_compression_towards_the_client(tmpdir, nginx):
    general = {"compressout": "true", "compressmime": "^text/"}
    with daemon(tmpdir, general=general) as d:
        code, body, err = curl(d.proxy, nginx.url("/echo-headers"), "--compressed", "-D", tmpdir + "/h")
        head = open(tmpdir + "/h").read()
        assert code == 200 and "Content-Encoding: gzip" in head, err + head
        assert body.startswith(b"host=127.0.0.1 ua=curl/")
        # Not a listed type, or a client that asks for no coding: as served.
        code, body, _ = curl(d.proxy, nginx.url("/1k"), "--compressed", "-D", tmpdir + "/h")
        assert body == nginx.files["/1k"] and "Content-Encoding" not in open(tmpdir + "/h").read()
        code, body, _ = curl(d.proxy, nginx.url("/echo-headers"), "-D", tmpdir + "/h")
        assert body.startswith(b"host=") and "Content-Encoding" not in open(tmpdir + "/h").read()
        # The Via header went to the origin; the proxy asked for no coding.
        assert b"via=1.1 localhost (Korvane/" in body


def test_client_ending_a_kept_alive_connection_is_no_warning(tmpdir, origin):
    """Closing a kept-alive connection between requests is how a browser ends
    it: nothing is logged at the default level, and the count is of the
    requests made."""
    with daemon(tmpdir) as d:
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
        for _ in range(2):
            s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % origin.url("/x").encode())
            got = b""
            while b"\r\n\r\n" not in got:
                got += s.recv(65536)
            assert got.startswith(b"HTTP/1.1 200")
        s.close()
        d.wait_log(r"127\.0\.0\.1 disconnected after making 2 requests")
        log = d.log_text()
        assert "timeout waiting for request #2" not in log
        assert "kept-alive connection closed by the client after 2 requests" in log
