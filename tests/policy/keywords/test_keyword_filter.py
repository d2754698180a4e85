"""The keyword filter end to end through the daemon against a scripted
origin: weighted scores over and under the threshold (each rule counted
once, a score of 0 never blocking), keywords split across body blocks and
inside comments, a NUL byte and UTF-16 text still scanned, the block page
with its variables and log fields, the "score" and "htmltree" pages and the
bypass command, and a rule the matcher gives up on taken as a failed check,
never as a miss."""
import gzip
import os
import time
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)

PAGE = b"<html><body><p>Play poker at the casino, casino and poker again.</p></body></html>"


class PageOrigin(ScriptedOrigin):
    """/p/NAME: the body registered under NAME in pages, as (content type,
    list of pieces): several pieces go out as chunks with a pause between
    them, one piece with a Content-Length."""

    def __init__(self):
        super().__init__()
        self.pages = {}

    def handle_p(self, c, f, req):
        self._read_body(f, req)
        name = req.target.rsplit("/", 1)[-1]
        ctype, pieces = self.pages[name][:2]
        extra = list(self.pages[name][2]) if len(self.pages[name]) > 2 else []
        if len(pieces) == 1:
            self._send(c, "200 OK", pieces[0], ["Content-Type: " + ctype] + extra)
            return True
        c.sendall(("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: %s\r\n\r\n" % ctype).encode())
        for piece in pieces:
            c.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            time.sleep(0.15)
        c.sendall(b"0\r\n\r\n")
        return True


@pytest.fixture
def origin():
    with PageOrigin() as o:
        yield o


RULE_FIELDS = ("enabled", "comment", "usergroups", "profiles", "mime", "keyword", "score")


def configure(d, threshold, rules, template="", enabled="true", templates=None):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("keywords-filtering") + root.findall("templates"):
        root.remove(old)
    section = ElementTree.SubElement(root, "keywords-filtering")
    for name, value in (("enabled", enabled), ("threshold", str(threshold)), ("template", template)):
        ElementTree.SubElement(section, name).text = value
    for values in rules:
        values = dict(values)
        values.setdefault("enabled", "true")
        el = ElementTree.SubElement(section, "keyword")
        for name in RULE_FIELDS:
            ElementTree.SubElement(el, name).text = str(values.get(name, ""))
    if templates:
        directory, pages = templates
        t = ElementTree.SubElement(root, "templates")
        ElementTree.SubElement(t, "path").text = directory
        for name, file in pages.items():
            r = ElementTree.SubElement(t, "template")
            for field, value in (("enabled", "true"), ("comment", ""), ("usergroups", ""), ("profiles", ""),
                                 ("name", name), ("file", file), ("mime", "text/plain"), ("code", "-1"),
                                 ("suppress", "0"), ("parse", "true")):
                ElementTree.SubElement(r, field).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def get(port, url):
    data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


RULES = [{"comment": "casino", "keyword": "casino", "score": 5},
         {"comment": "poker", "keyword": "poker", "score": 7},
         {"comment": "never", "keyword": "roulette", "score": 100}]


def test_weighted_score_against_threshold(tmpdir, origin):
    origin.pages["both"] = ("text/html", [PAGE])
    origin.pages["one"] = ("text/html", [b"<p>casino casino casino casino</p>"])
    pages = os.path.join(tmpdir, "pages")
    os.makedirs(pages)
    with open(os.path.join(pages, "kw.txt"), "w") as f:
        f.write("FILTER=@FILTER@ REASON=@REASON@ SCORE=@SCORE@ THRESHOLD=@THRESHOLD@")
    d = ProxyDaemon(tmpdir)
    # 5 + 7, each rule once however often its word occurs: 12 reaches 12.
    configure(d, 12, RULES, template="kwblock", templates=(pages, {"kwblock": "kw.txt"}))
    with d:
        status, head, body = get(d.port, origin.url("/p/both"))
        assert status == 403 and "X-Template: kwblock" in head
        assert body == b"FILTER=KeyWord Filter REASON=score: 12 exceeded threshold: 12 SCORE=12 THRESHOLD=12"
        status, head, body = get(d.port, origin.url("/p/one"))
        assert (status, body) == (200, b"<p>casino casino casino casino</p>")
        records = [parse_access(l) for l in d.access_lines(2)]
        assert (records[0]["code"], records[0]["status"], records[0]["peer"]) == ("TCP_DENIED", 403, "korvane")
        assert (records[1]["code"], records[1]["status"]) == ("TCP_MISS", 200)
        ext = [parse_extended(l) for l in d.extended_lines(2)]
        assert [e["filter_reason"] for e in ext] == ["keyword-filter 12", "- -"]
        assert "blocked: [IP: 127.0.0.1] score:12 threshold:12" in d.log_text()


def test_under_threshold_passes_and_zero_never_blocks(tmpdir, origin):
    origin.pages["both"] = ("text/html", [PAGE])
    d = ProxyDaemon(tmpdir)
    configure(d, 13, RULES)
    with d:
        status, _, body = get(d.port, origin.url("/p/both"))
        assert (status, body) == (200, PAGE)
    d = ProxyDaemon(tmpdir)
    configure(d, 0, [{"keyword": "casino", "score": 0}, {"keyword": "absent", "score": 9}])
    with d:
        status, _, body = get(d.port, origin.url("/p/both"))
        assert (status, body) == (200, PAGE)


def test_split_blocks_comments_nul_and_utf16(tmpdir, origin):
    # The word is cut between two chunks sent apart.
    origin.pages["split"] = ("text/html", [b"<p>this page is about cas", b"ino games and pok", b"er nights</p>"])
    origin.pages["comment"] = ("text/html", [b"<p>clean</p><!-- casino poker -->"])
    origin.pages["nul"] = ("text/html", [b"<p>before\x00after casino and poker</p>"])
    origin.pages["utf16"] = ("text/html; charset=utf-16", ["<p>casino poker</p>".encode("utf-16")])
    origin.pages["utf16be"] = ("text/html", ["<p>casino poker</p>".encode("utf-16-be")])
    origin.pages["clean"] = ("text/html", [b"<p>nothing ", b"to see</p>"])
    d = ProxyDaemon(tmpdir)
    configure(d, 12, RULES)
    with d:
        for name in ("split", "comment", "nul", "utf16", "utf16be"):
            status, head, body = get(d.port, origin.url("/p/" + name))
            assert "X-Template: blocked" in head, name
            assert b"casino" not in body, name
        status, _, body = get(d.port, origin.url("/p/clean"))
        assert (status, body) == (200, b"<p>nothing to see</p>")


def test_mime_condition_and_off(tmpdir, origin):
    origin.pages["text"] = ("text/plain", [PAGE])
    origin.pages["html"] = ("text/html", [PAGE])
    d = ProxyDaemon(tmpdir)
    configure(d, 12, [dict(r, mime="^text/html") for r in RULES])
    with d:
        assert get(d.port, origin.url("/p/text"))[2] == PAGE
        assert "X-Template: blocked" in get(d.port, origin.url("/p/html"))[1]
    d = ProxyDaemon(tmpdir)
    configure(d, 12, RULES, enabled="false")
    with d:
        assert get(d.port, origin.url("/p/html"))[2] == PAGE


def test_score_and_htmltree_pages_and_bypass(tmpdir, origin):
    origin.pages["both"] = ("text/html", [PAGE])
    origin.pages["tree"] = ("text/html", [b"<ul><li>one</li>", b"<li><a href=\"x y\">two</a></li></ul>"])
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    configure(d, 12, RULES)
    with d:
        status, head, body = get(d.port, origin.url("/p/both").replace("://", "://xx--score."))
        assert status == 200 and "text/html" in head
        assert b"Keyword score for 127.0.0.1/p/both" in body and b"<b>12</b>" in body
        status, head, body = get(d.port, origin.url("/p/tree").replace("://", "://xx--htmltree."))
        assert b"HTML tree for 127.0.0.1/p/tree" in body
        assert b'<div style="margin-left:36px">li</div>' in body
        assert b'<div style="margin-left:72px">a href=&quot;x y&quot;</div>' in body
        assert b'<div style="margin-left:108px">&quot;two&quot;</div>' in body
        # ul, li, "one", li, a, "two": the chunk framing never reaches the stream.
        assert body.count(b"margin-left") == 6
        status, head, body = get(d.port, origin.url("/p/both").replace("://", "://xx--bypass[f]."))
        assert "X-Template: blocked" in head
        status, head, body = get(d.port, origin.url("/p/both").replace("://", "://xx--bypass[k]."))
        assert (status, body) == (200, PAGE)


def test_encoded_body_is_scored_decoded(tmpdir, origin):
    origin.pages["gz"] = ("text/html", [gzip.compress(PAGE)], ["Content-Encoding: gzip"])
    origin.pages["gzclean"] = ("text/html", [gzip.compress(b"<p>clean page</p>")], ["Content-Encoding: gzip"])
    d = ProxyDaemon(tmpdir)
    configure(d, 12, RULES)
    with d:
        status, head, body = get(d.port, origin.url("/p/gz"))
        assert "X-Template: blocked" in head
        status, head, body = get(d.port, origin.url("/p/gzclean"))
        assert status == 200
        if "content-encoding: gzip" in head.lower():
            body = gzip.decompress(body)
        assert body == b"<p>clean page</p>"


def test_rule_that_cannot_be_checked_is_a_failed_check(tmpdir, origin):
    # Both patterns backtrack once per byte between their words: past the
    # matcher's depth limit (a page of 20 KB) they give up.
    pad = b"x" * 20000
    origin.pages["short"] = ("text/html", [b"<p>casino " + b"x" * 100 + b" poker</p>"])
    origin.pages["long"] = ("text/html", [b"<p>casino " + pad + b" poker</p>"])
    origin.pages["small"] = ("text/html", [b"<p>dice " + pad + b" chips</p>"])
    pages = os.path.join(tmpdir, "pages")
    os.makedirs(pages)
    with open(os.path.join(pages, "kw.txt"), "w") as f:
        f.write("REASON=@REASON@ SCORE=@SCORE@")
    d = ProxyDaemon(tmpdir, rights="proxy,urlcommands")
    configure(d, 10, [{"comment": "costly", "keyword": r"casino(?:.|\n)*poker", "score": 10},
                      {"comment": "minor", "keyword": r"dice(?:.|\n)*chips", "score": 2}],
              template="kwblock", templates=(pages, {"kwblock": "kw.txt"}))
    with d:
        status, head, body = get(d.port, origin.url("/p/short"))
        assert status == 403 and body == b"REASON=score: 10 exceeded threshold: 10 SCORE=10"
        # Not checked, and it could have reached the threshold: refused.
        status, head, body = get(d.port, origin.url("/p/long"))
        assert status == 403 and "X-Template: kwblock" in head, body[:200]
        assert body == b"REASON=keyword rule #1 (costly) could not be checked: depth limit SCORE=0"
        # Not checked, but 2 could never reach 10: delivered, with a warning.
        status, _, body = get(d.port, origin.url("/p/small"))
        assert status == 200 and body.startswith(b"<p>dice ")
        ext = [parse_extended(l)["filter_reason"] for l in d.extended_lines(3)]
        assert ext == ["keyword-filter 10", "keyword-filter scan_failed", "- -"]
        log = d.log_text()
        assert "keyword rule #1 (costly) could not be checked on 127.0.0.1/p/long: depth limit" in log
        assert "keyword rule #2 (minor) could not be checked on 127.0.0.1/p/small: depth limit" in log
        status, _, body = get(d.port, origin.url("/p/long").replace("://", "://xx--score."))
        assert b"Not checked: rule #1 (costly): depth limit" in body
