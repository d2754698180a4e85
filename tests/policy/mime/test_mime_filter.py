"""The MIME filter end to end: responses blocked by their declared type
before any body byte reaches the client, both modes, the template variables
of a block, the "mime" page and the bypass command; a pattern that gives up
at a matcher limit is taken as what keeps the response out."""
import os
import time
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)

MARKER = b"ORIGIN-BODY-BYTES"


class TypedOrigin(ScriptedOrigin):
    """/exe: an executable type whose body follows the head after a pause;
    /notype: no Content-Type; /page: HTML."""

    def handle_exe(self, c, f, req):
        body = MARKER * 64
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body))
        time.sleep(0.3)
        c.sendall(body)
        return True

    def handle_notype(self, c, f, req):
        self._send(c, "200 OK", MARKER)
        return True

    def handle_page(self, c, f, req):
        self._send(c, "200 OK", b"<p>page</p>", ["Content-Type: text/html; charset=utf-8"])
        return True


@pytest.fixture
def origin():
    with TypedOrigin() as o:
        yield o


RULE_FIELDS = ("enabled", "comment", "usergroups", "profiles", "host", "file", "mime", "template")


def rule(kind, **values):
    values.setdefault("enabled", "true")
    el = ElementTree.Element(kind)
    for name in RULE_FIELDS:
        ElementTree.SubElement(el, name).text = values.get(name, "")
    return el


def configure(d, mode, rules, template="", templates=None):
    """Replaces the mime-filtering section; templates: (directory, {name:
    file}) for a templates section."""
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("mime-filtering") + root.findall("templates"):
        root.remove(old)
    section = ElementTree.SubElement(root, "mime-filtering")
    for name, value in (("enabled", "true"), ("mode", mode), ("template", template)):
        ElementTree.SubElement(section, name).text = value
    section.extend(rules)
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
    """(status, head text, body bytes): everything the proxy sent until it
    closed."""
    data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def test_deny_rule_blocks_by_type_before_any_body_byte(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, "denylist", [rule("deny", comment="executables", mime="^application/x-msdownload")])
    with d:
        status, head, body = get(d.port, origin.url("/exe"))
        assert status == 403 and "X-Template: blocked" in head
        assert MARKER not in body and b"is blocked" in body
        # A response without Content-Type never meets a type pattern.
        status, _, body = get(d.port, origin.url("/notype"))
        assert (status, body) == (200, MARKER)
        status, _, body = get(d.port, origin.url("/page"))
        assert (status, body) == (200, b"<p>page</p>")

        records = [parse_access(l) for l in d.access_lines(3)]
        r = records[0]
        assert (r["code"], r["status"], r["peercode"], r["peer"]) == ("TCP_DENIED", 403, "DIRECT", "korvane")
        assert r["mime"] == "application/x-msdownload"
        assert [(r["code"], r["status"]) for r in records[1:]] == [("TCP_MISS", 200)] * 2
        ext = [parse_extended(l) for l in d.extended_lines(3)]
        assert [e["filter_reason"] for e in ext] == ["mime-filter application/x-msdownload", "- -", "- -"]
        assert "blocked: mime-type application/x-msdownload from 127.0.0.1/exe" in d.log_text()


def test_allow_list_blocks_the_rest_with_the_type_in_the_page(tmpdir, origin):
    pages = os.path.join(tmpdir, "pages")
    os.makedirs(pages)
    with open(os.path.join(pages, "mime.txt"), "w") as f:
        f.write("FILTER=@FILTER@ MIME=@MIME@ REASON=@REASON@")
    d = ProxyDaemon(tmpdir)
    configure(d, "allowlist", [rule("allow", comment="text", mime="^text/")], template="mimeblock",
              templates=(pages, {"mimeblock": "mime.txt"}))
    with d:
        status, _, body = get(d.port, origin.url("/page"))
        assert (status, body) == (200, b"<p>page</p>")
        status, head, body = get(d.port, origin.url("/notype"))
        assert status == 403 and "X-Template: mimeblock" in head
        assert body == b"FILTER=MiMe Filter MIME=(UNKNOWN) REASON=(none)"
        status, head, body = get(d.port, origin.url("/exe"))
        assert body == b"FILTER=MiMe Filter MIME=application/x-msdownload REASON=application/x-msdownload"
        ext = [parse_extended(l) for l in d.extended_lines(3)]
        assert [(e["status"], e["filter_reason"]) for e in ext] == [
            (200, "- -"), (403, "mime-filter (none)"), (403, "mime-filter application/x-msdownload")]


def test_mime_page_and_bypass_command(tmpdir, origin):
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    configure(d, "denylist", [rule("deny", comment="no executables", mime="msdownload")])
    with d:
        status, head, body = get(d.port, origin.url("/exe").replace("://", "://xx--mime."))
        assert status == 200 and "text/html" in head
        assert b"MIME filter match for 127.0.0.1/exe" in body and b"no executables" in body
        assert MARKER not in body
        status, _, body = get(d.port, origin.url("/page").replace("://", "://xx--mime."))
        assert b"None" in body
        # Another filter's letter leaves the MIME filter on; its own turns it off.
        status, head, body = get(d.port, origin.url("/exe").replace("://", "://xx--bypass[f]."))
        assert "X-Template: blocked" in head and MARKER not in body
        status, _, body = get(d.port, origin.url("/exe").replace("://", "://xx--bypass[m]."))
        assert (status, body) == (200, MARKER * 64)


def test_pattern_that_gives_up_keeps_the_response_out(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, "denylist", [rule("deny", comment="costly", file="^/(?:a+)+c|exe")])
    with d:
        status, head, body = get(d.port, origin.url("/%sb/exe" % ("a" * 30)))
        assert status == 403 and "X-Template: blocked" in head and MARKER not in body
        status, _, body = get(d.port, origin.url("/page"))
        assert (status, body) == (200, b"<p>page</p>")
        assert 'mime-filtering deny rule "costly": the file pattern gave up at its match limit' in d.log_text()
