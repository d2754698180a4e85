"""Redirect rules end to end: a 302 by rule with its Location and log
fields, with and without a request body (buffered or relayed) followed by a
second request on the same connection, internal redirects the origin sees,
the Location of a server's 302 rewritten, targets escaped where a byte may
not stand raw, and line ends in a target refused rather than dropped."""
import socket
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, ScriptedOrigin, parse_access, parse_extended, split_responses
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)


class MovingOrigin(ScriptedOrigin):
    def handle_moved(self, c, f, req):
        """A 302 to /target/abc on this origin."""
        self._read_body(f, req)
        self._send(c, "302 Found", b"", ["Location: http://127.0.0.1:%d/target/abc" % self.port])
        return True


@pytest.fixture
def origin():
    with MovingOrigin() as o:
        yield o


def origin_targets(origin, count, seconds=5):
    """The targets the origin recorded, once it has count (it records a
    request after answering it)."""
    end = time.monotonic() + seconds * h.SLOW
    while len(origin.requests) < count and time.monotonic() < end:
        time.sleep(0.02)
    return [r.target for r in origin.requests]


FIELDS = ("enabled", "comment", "usergroups", "profiles", "pattern", "replace", "port", "send302", "coding", "applies")


def configure(d, rules):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("redirect"):
        root.remove(old)
    section = ElementTree.SubElement(root, "redirect")
    ElementTree.SubElement(section, "enabled").text = "true"
    for values in rules:
        values = dict(values)
        for name, default in (("enabled", "true"), ("port", "-1"), ("send302", "1"), ("coding", "0"),
                              ("applies", "1")):
            values.setdefault(name, default)
        el = ElementTree.SubElement(section, "redirect")
        for name in FIELDS:
            ElementTree.SubElement(el, name).text = str(values.get(name, ""))
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def exchange(port, data, want, seconds=10):
    """Sends data on one connection and reads until want responses (framed
    by Content-Length) arrived or the proxy closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds * h.SLOW)
    s.sendall(data)
    out = b""
    end = h.deadline(seconds)
    try:
        while time.monotonic() < end and len(split_responses(out)) < want:
            got = s.recv(65536)
            if not got:
                break
            out += got
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    return split_responses(out)


def test_302_by_rule_then_next_request_on_the_connection(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, [{"comment": "old to new", "pattern": r"^http://127\.0\.0\.1/old/(.*)$",
                   "replace": "http://127.0.0.1:%d/new/$1" % origin.port}])
    url = origin.url("/old/page.html")
    with d:
        got = exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\nGET %s HTTP/1.1\r\nHost: x\r\n\r\n"
                                % (url, origin.url("/other"))).encode(), 2)
        assert [r[0] for r in got] == [302, 200]
        assert got[0][1]["location"] == "http://127.0.0.1:%d/new/page.html" % origin.port
        assert got[1][2] == b"origin /other\n"
        assert origin_targets(origin, 1) == ["/other"]
        records = [parse_access(l) for l in d.access_lines(2)]
        assert (records[0]["status"], records[0]["peer"]) == (302, "korvane")
        ext = parse_extended(d.extended_lines(1)[0])
        assert ext["filter_reason"] == "redirect http://127.0.0.1:%d/new/page.html" % origin.port
        assert "sent 302 redirect for request for http://127.0.0.1/old/page.html to" in d.log_text()


@pytest.mark.parametrize("size", [100, 5000])
def test_302_with_request_body_then_next_request(tmpdir, origin, size):
    # 5000 bytes exceed the upload buffer: the body is still unread when the
    # redirect is sent and must be dropped, not taken for a request.
    d = ProxyDaemon(tmpdir, general={"maxubuffer": "1k"})
    configure(d, [{"pattern": r"/old/", "replace": "http://127.0.0.1/new/"}])
    body = (b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n" * 200)[:size]
    first = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (origin.url("/old/form"), size)).encode()
    second = ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/after")).encode()
    with d:
        got = exchange(d.port, first + body + second, 2)
        assert [r[0] for r in got][:1] == [302]
        # The body was read and dropped: the next request is served, and
        # the old body is never read as a request.
        assert [r[0] for r in got] == [302, 200]
        assert got[1][2] == b"origin /after\n"
        assert all("smuggled" not in t for t in origin_targets(origin, 1))


def test_internal_redirect_and_applies_to(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, [
        {"comment": "only for Location", "pattern": r"/inside/", "replace": "http://127.0.0.1/never/",
         "applies": "0"},
        {"comment": "internal", "pattern": r"^http://127\.0\.0\.1/inside/(\w+)",
         "replace": "http://127.0.0.1:%d/moved-here/$1" % origin.port, "send302": "0"},
    ])
    with d:
        got = exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                % origin.url("/inside/abc")).encode(), 1)
        assert got[0][0] == 200 and got[0][2] == b"origin /moved-here/abc\n"
        assert origin_targets(origin, 1) == ["/moved-here/abc"]
        assert "[IP:127.0.0.1] request for http://127.0.0.1/inside/abc to http://127.0.0.1/moved-here/abc" \
            in d.log_text()


def test_location_of_a_server_redirect(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, [{"pattern": r"/target/(\w+)", "replace": "http://elsewhere.test/$1", "applies": "0"}])
    with d:
        got = exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                % origin.url("/moved")).encode(), 1)
        assert got[0][0] == 302 and got[0][1]["location"] == "http://elsewhere.test/abc"


def test_targets_go_on_escaped_and_line_ends_refuse(tmpdir, origin):
    """What the rule's target holds that may not stand raw in a request
    line (8-bit bytes, blanks) goes on %XX-encoded, decoded or captured;
    a target that would hold CR or LF is never sent altered: the request
    is refused (400 for the client's bytes, 500 for the rule's own) and a
    server's Location is left as the server sent it."""
    d = ProxyDaemon(tmpdir)
    configure(d, [
        {"comment": "decoded path", "pattern": r"^http://127\.0\.0\.1/dec/(.*)$",
         "replace": "http://127.0.0.1:%d/got/$1" % origin.port, "send302": "0", "coding": "4"},
        {"comment": "decoded subject", "pattern": r"^http://127\.0\.0\.1/sub/(.*)$",
         "replace": "http://127.0.0.1:%d/new/$1" % origin.port, "coding": "2"},
        {"comment": "crlf capture", "pattern": r"^http://127\.0\.0\.1/go/(.*)$",
         "replace": "http://example.test/$1", "coding": "2"},
        {"comment": "crlf rule", "pattern": r"/rulefault/", "replace": "http://example.test/x\\r\\nX-Rule: 1"},
        {"comment": "crlf location", "pattern": r"/target/(\w+)", "replace": "http://elsewhere.test/$1\\r\\nX: 1",
         "applies": "0"},
    ])
    cases = [
        # (path asked for, status, Location or None, what the origin is asked for or None)
        ("/dec/caf%C3%A9%20x%41+b", 200, None, "/got/caf%C3%A9%20xA+b"),
        ("/sub/%C3%A9%20y", 302, "http://127.0.0.1:%d/new/%%C3%%A9%%20y" % origin.port, None),
        ("/go/a%0d%0aSet-Cookie:%20evil=1", 400, None, None),
        ("/rulefault/", 500, None, None),
        ("/moved", 302, "http://127.0.0.1:%d/target/abc" % origin.port, "/moved"),
    ]
    with d:
        for i, (path, status, location, asked) in enumerate(cases):
            origin.requests.clear()
            [(got, headers, _)] = exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                                    % origin.url(path)).encode(), 1)
            assert (got, headers.get("location")) == (status, location), path
            assert "set-cookie" not in headers and "x-rule" not in headers and "x" not in headers
            assert origin_targets(origin, 1 if asked else 0) == ([asked] if asked else []), path
            # A record is written once its answer is out: one request's may
            # come after the next one's unless waited for.
            d.access_lines(i + 1)
        records = [parse_access(l) for l in d.access_lines(len(cases))]
        assert [(r["code"], r["status"]) for r in records[2:4]] == [("TCP_DENIED", 400), ("TCP_DENIED", 500)]
        log = d.log_text()
        for comment, outcome in (("crlf capture", "request refused"), ("crlf rule", "request refused"),
                                 ("crlf location", "Location left as the server sent it")):
            assert 'redirect rule "%s" for ' % comment in log and outcome in log, comment


def test_origin_form_request_and_url_commands(tmpdir, origin):
    # An intercepted (origin-form) request: its host comes from the Host
    # header, then the rules run again with the full URL; an internal
    # redirect of a path-only request to an absolute URL makes it a proxy
    # request to the new host.
    d = ProxyDaemon(tmpdir, rights="proxy,transparent,hostheader,urlcommands")
    configure(d, [
        {"comment": "path only", "pattern": r"^/inside/(\w+)$",
         "replace": "http://127.0.0.1:%d/from-path/$1" % origin.port, "send302": "0"},
        {"comment": "302 with commands", "pattern": r"^http://127\.0\.0\.1/cmd/(\w+)",
         "replace": "http://127.0.0.1:%d/landed/$1" % origin.port},
    ])
    with d:
        got = exchange(d.port, ("GET /inside/abc HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                                % origin.port).encode(), 1)
        assert got[0][0] == 200 and got[0][2] == b"origin /from-path/abc\n"
        assert "this was a HTTP request, it's now a proxy request" in d.log_text()
        # The 302 keeps the request's URL commands in front of the host.
        got = exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                % origin.url("/cmd/xyz").replace("://", "://xx--fresh.")).encode(), 1)
        assert got[0][0] == 302
        assert got[0][1]["location"] == "http://xx--fresh.127.0.0.1:%d/landed/xyz" % origin.port
