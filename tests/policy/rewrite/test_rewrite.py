"""Rewrite rules end to end: request and response heads and bodies rewritten
with captures, checked on what the origin and the client receive; variable
values inserted literally; a capture holding CR/LF that must not split a
head; the "diff" page; the bypass command."""
import time
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)


class RewriteOrigin(ScriptedOrigin):
    def handle_page(self, c, f, req):
        self._read_body(f, req)
        self._send(c, "200 OK", b"<p>hello world, old world</p>\n", ["Content-Type: text/html"])
        return True

    def handle_lines(self, c, f, req):
        self._read_body(f, req)
        self._send(c, "200 OK", b"one\ntwo\nthree old\nfour\nfive\nsix\n", ["Content-Type: text/plain"])
        return True

    def handle_split(self, c, f, req):
        """A head whose X-Data value a dot-all pattern could take across
        lines."""
        self._read_body(f, req)
        self._send(c, "200 OK", b"split\n", ["X-Data: v", "Set-Cookie: evil=1", "X-End: 1"])
        return True


@pytest.fixture
def origin():
    with RewriteOrigin() as o:
        yield o


FIELDS = ("enabled", "comment", "profiles", "mime", "pattern", "replace", "where")


def configure(d, rules):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("rewrite"):
        root.remove(old)
    section = ElementTree.SubElement(root, "rewrite")
    ElementTree.SubElement(section, "enabled").text = "true"
    for values in rules:
        values = dict(values)
        values.setdefault("enabled", "true")
        el = ElementTree.SubElement(section, "rewrite")
        for name in FIELDS:
            ElementTree.SubElement(el, name).text = str(values.get(name, ""))
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def request(port, method, url, headers=(), body=b""):
    head = "%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % (method, url)
    for line in headers:
        head += line + "\r\n"
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    data = raw_exchange(port, head.encode() + b"\r\n" + body)
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def test_heads_and_bodies_with_captures(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, [
        {"comment": "agent", "pattern": r"^User-Agent: \s* (\w+)", "replace": "User-Agent: rewritten-$1", "where": 1},
        {"comment": "variable", "pattern": r"^X-Client: \s* [^\r\n]*", "replace": "X-Client: @IP@ \\$1", "where": 1},
        {"comment": "server tag", "pattern": r"^Server-Tag: \s* (\w+)", "replace": "Server-Tag: beta-$1", "where": 2},
        {"comment": "body", "pattern": r"(world)", "replace": "[$1]", "where": 4, "mime": "^text/html"},
        {"comment": "client value", "pattern": r"hello", "replace": "hi(@CLIENT[x-evil]@)", "where": 4},
        {"comment": "post", "pattern": r"secret=(\d+)", "replace": "secret=XXXX($0)", "where": 8},
    ])
    with d:
        status, head, body = request(d.port, "GET", origin.url("/echo-head"),
                                     ["User-Agent: curl/8", "X-Client: $1 \\r\\n @HTTP_HOST@"])
        assert status == 200
        assert b"User-Agent: rewritten-curl/8" in body
        # Variable values and the template's "\$" stay literal text.
        assert b"X-Client: 127.0.0.1 $1" in body
        status, head, body = request(d.port, "GET", origin.url("/respond?h=Server-Tag%3A%20alpha"))
        assert "Server-Tag: beta-alpha" in head
        status, head, body = request(d.port, "GET", origin.url("/page"), ["X-Evil: $1 \\r\\n @IP@"])
        # A client's value is inserted as it is: no "$1", escape or variable in it is expanded.
        assert body == b"<p>hi($1 \\r\\n @IP@) [world], old [world]</p>\n"
        assert "Content-Length: %d" % len(body) in head
        status, head, body = request(d.port, "POST", origin.url("/echo"), body=b"user=a&secret=1234&x=1")
        assert body == b"user=a&secret=XXXX(secret=1234)&x=1"
        end = time.monotonic() + 5
        while not any(r.target.endswith("/echo") for r in origin.requests) and time.monotonic() < end:
            time.sleep(0.02)
        assert [r.body for r in origin.requests if r.target.endswith("/echo")] == [body]
        assert "X-Got-Length: %d" % len(body) in head
        assert "[IP:127.0.0.1] (world) matched 2 times in body" in d.log_text()


def test_capture_across_head_lines_keeps_them_apart(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    # Dot-all: $1 runs across the line ends up to X-End; the lines it
    # spans stay lines, none merged into another and none added.
    configure(d, [{"pattern": r"X-Data:(.*)X-End", "replace": "X-Data: new$1X-End", "where": 2}])
    with d:
        status, head, body = request(d.port, "GET", origin.url("/split"))
        assert status == 200 and body == b"split\n"
        lines = head.split("\r\n")
        assert lines[1:4] == ["X-Data: new v", "Set-Cookie: evil=1", "X-End: 1"], lines


@pytest.mark.parametrize("replace, sent", [
    ("", b"a=1&b=2"),                     # shorter
    ("secret=[hidden]&", b"a=1&secret=[hidden]&b=2"),  # longer
])
def test_request_body_rewrites_send_the_new_length(tmpdir, origin, replace, sent):
    d = ProxyDaemon(tmpdir)
    configure(d, [{"pattern": r"secret=\d+&", "replace": replace, "where": 8},
                  {"pattern": r"^drop=me$", "replace": "", "where": 8}])
    with d:
        status, head, body = request(d.port, "POST", origin.url("/echo"), body=b"a=1&secret=1234&b=2")
        assert (status, body) == (200, sent), head
        assert "X-Got-Length: %d" % len(sent) in head
        # A body rewritten to nothing goes with a length of 0, and the
        # server answers at once.
        start = time.monotonic()
        status, head, body = request(d.port, "POST", origin.url("/echo"), body=b"drop=me")
        assert (status, body) == (200, b"") and "X-Got-Length: 0" in head, head
        assert time.monotonic() - start < 3


def test_diff_page_and_bypass(tmpdir, origin):
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    configure(d, [{"pattern": r"old", "replace": "new", "where": 4}])
    with d:
        status, head, body = request(d.port, "GET", origin.url("/lines").replace("://", "://xx--diff."))
        assert b"Rewrite diff for 127.0.0.1/lines" in body
        assert b'<tr class="diffremoved"><td><pre>three old</pre></td></tr>' in body
        assert b'<tr class="diffadded"><td><pre>three new</pre></td></tr>' in body
        assert b"Line 2" in body
        status, head, body = request(d.port, "GET", origin.url("/lines").replace("://", "://xx--bypass[w]."))
        assert body == b"one\ntwo\nthree old\nfour\nfive\nsix\n"
        status, head, body = request(d.port, "GET", origin.url("/lines"))
        assert body == b"one\ntwo\nthree new\nfour\nfive\nsix\n"
