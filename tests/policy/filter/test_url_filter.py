"""The URL filter end to end: both modes with allow and deny rules on host,
path and destination address (names answered by a resolver of the test),
rule selection by the profiles the access rules give, the block page sent
with 200 and logged as 403 TCP_DENIED, the "filter" page, the bypass
command, and a pattern that gives up at a matcher limit taken as what keeps
the request out."""
from xml.etree import ElementTree

import pytest

from http_peers import Dnsmasq, ProxyDaemon, curl, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir, nginx  # noqa: F401 (fixtures)


RULE_FIELDS = ("enabled", "comment", "usergroups", "profiles", "host", "file", "destinations", "template")


def rule(kind, **values):
    values.setdefault("enabled", "true")
    el = ElementTree.Element(kind)
    for name in RULE_FIELDS:
        ElementTree.SubElement(el, name).text = values.get(name, "")
    return el


def url_filtering(d, mode, rules, template=""):
    """Replaces the url-filtering section of the daemon's configuration."""
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("url-filtering"):
        root.remove(old)
    section = ElementTree.SubElement(root, "url-filtering")
    for name, value in (("enabled", "true"), ("mode", mode), ("template", template)):
        ElementTree.SubElement(section, name).text = value
    section.extend(rules)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def get(port, url, source=None, extra=""):
    """One request on a raw socket (URLs with commands are not for curl);
    returns (status, head text, body bytes)."""
    data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (url, extra)).encode(),
                        source=source)
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def origin_paths(nginx):
    return [line[3] for line in nginx.log_lines()]


def test_deny_list_blocks_by_host_and_normalised_path(tmpdir, nginx):
    d = ProxyDaemon(tmpdir)
    url_filtering(d, "denylist", [
        rule("deny", comment="admin area", host=r"^127\.0\.0\.1$", file="^/admin"),
        rule("allow", comment="public part", file="^/admin/public/"),
    ])
    with d:
        # Blocked spellings of the same path, dotted ones sent as they are.
        for path in ("/admin/x", "/%61dmin/x", "/ADMIN", "/x/../admin/x", "/%2e%2e/admin/x"):
            code, body, err = curl(d.proxy, nginx.url(path), "--path-as-is", "-D", tmpdir + "/h")
            assert code == 403, (path, err)
            assert b"is blocked" in body, path
            assert "X-Template: blocked" in open(tmpdir + "/h").read(), path
        # The allow exception and unrelated paths reach the origin.
        code, _, _ = curl(d.proxy, nginx.url("/admin/public/x"))
        assert code == 404
        code, body, _ = curl(d.proxy, nginx.url("/index.html"))
        assert (code, body) == (200, b"hello-origin\n")

        records = [parse_access(l) for l in d.access_lines(7)]
        for r in records[:5]:
            assert (r["code"], r["status"], r["peercode"], r["peer"]) == ("TCP_DENIED", 403, "DIRECT", "korvane")
        assert [(r["code"], r["status"]) for r in records[5:]] == [("TCP_MISS", 404), ("TCP_MISS", 200)]
        ext = [parse_extended(l) for l in d.extended_lines(7)]
        assert [e["filter_reason"] for e in ext] == ["url-filter -"] * 5 + ["- -"] * 2
        assert "blocked: 127.0.0.1/admin/x" in d.log_text()
    assert origin_paths(nginx) == ["/admin/public/x", "/index.html"]


def test_allow_list_with_deny_exceptions_and_templates(tmpdir, nginx):
    d = ProxyDaemon(tmpdir)
    url_filtering(d, "allowlist", [
        rule("allow", comment="local", host=r"^127\.0\.0\.1$"),
        rule("deny", comment="binaries", file=r"\.bin$", template="noaccess"),
    ], template="nofile")
    with d:
        code, body, _ = curl(d.proxy, nginx.url("/index.html"))
        assert (code, body) == (200, b"hello-origin\n")
        # Allowed host, denied file: the deny rule's template.
        code, body, _ = curl(d.proxy, nginx.url("/a.bin"), "-D", tmpdir + "/h1")
        assert code == 403 and "X-Template: noaccess" in open(tmpdir + "/h1").read()
        # Not allowed at all: the section's template.
        code, body, _ = curl(d.proxy, "http://localhost:%d/index.html" % nginx.port, "-D", tmpdir + "/h2")
        assert code == 403 and "X-Template: nofile" in open(tmpdir + "/h2").read()
        # The web interface is never filtered.
        code, body, _ = curl(d.proxy, "http://korvane.admin/")
        assert code == 200 and b"web interface" in body
        records = [parse_access(l) for l in d.access_lines(4)]
        assert [(r["code"], r["status"]) for r in records] == [
            ("TCP_MISS", 200), ("TCP_DENIED", 403), ("TCP_DENIED", 403), ("TCP_MISS", 200)]
    assert origin_paths(nginx) == ["/index.html"]


def test_rules_apply_by_the_profiles_of_the_client(tmpdir, nginx):
    d = ProxyDaemon(tmpdir)
    tree = ElementTree.parse(d.config)
    access = tree.getroot().find("access")
    staff = access.find("allow")
    kids = ElementTree.fromstring(ElementTree.tostring(staff))
    staff.find("profiles").text = "staff"
    kids.find("clients").text = "127.0.0.2"
    kids.find("profiles").text = "kids"
    access.append(kids)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    url_filtering(d, "denylist", [rule("deny", comment="no large files for kids", profiles="kids", file="^/1")])
    with d:
        port = nginx.port
        assert get(d.port, "http://127.0.0.1:%d/1k" % port)[0] == 200
        status, head, body = get(d.port, "http://127.0.0.1:%d/1k" % port, source="127.0.0.2")
        assert status == 403 and "X-Template: blocked" in head
        status, _, body = get(d.port, "http://127.0.0.1:%d/index.html" % port, source="127.0.0.2")
        assert (status, body) == (200, b"hello-origin\n")
        ext = [parse_extended(l) for l in d.extended_lines(3)]
        assert [e["filter_reason"] for e in ext] == ["- -", "url-filter -", "- -"]
        # The extended log names the profiles each request ran under.
        assert [e["profiles"] for e in ext] == ["staff", "kids", "kids"]
    assert origin_paths(nginx) == ["/1k", "/index.html"]


def test_destination_addresses_from_the_test_resolver(tmpdir, nginx):
    records = {"inside.example.test": "127.0.0.1", "other.example.test": "127.0.0.2"}
    with Dnsmasq(tmpdir, records) as dns:
        d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf, rights="proxy,urlcommands")
        url_filtering(d, "denylist", [rule("deny", comment="second address", destinations="127.0.0.2")])
        with d:
            port = nginx.port
            status, _, body = get(d.port, "http://inside.example.test:%d/index.html" % port)
            assert (status, body) == (200, b"hello-origin\n")
            status, head, _ = get(d.port, "http://other.example.test:%d/index.html" % port)
            assert status == 403 and "X-Template: blocked" in head
            # A name that does not resolve cannot be shown to be elsewhere.
            status, head, _ = get(d.port, "http://missing.example.test:%d/index.html" % port)
            assert status == 403 and "X-Template: blocked" in head
            # Offline: the address condition holds without a lookup.
            status, head, _ = get(d.port, "http://xx--offline.inside.example.test:%d/index.html" % port)
            assert status == 403 and "X-Template: blocked" in head
            codes = [(r["code"], r["status"]) for r in map(parse_access, d.access_lines(4))]
            assert codes == [("TCP_MISS", 200)] + [("TCP_DENIED", 403)] * 3
    assert origin_paths(nginx) == ["/index.html"]


def test_filter_page_and_bypass_command(tmpdir, nginx):
    port = nginx.port
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    url_filtering(d, "denylist", [rule("deny", comment="no admin <here>", file="^/admin")])
    with d:
        status, head, body = get(d.port, "http://xx--filter.127.0.0.1:%d/admin" % port)
        assert status == 200 and "text/html" in head
        assert b"URL filter match for 127.0.0.1/admin" in body
        assert b"no admin &lt;here&gt;" in body
        status, _, body = get(d.port, "http://xx--filter.127.0.0.1:%d/index.html" % port)
        assert status == 200 and b"None" in body
        # Another filter's letter leaves the URL filter on; its own turns it off.
        status, head, _ = get(d.port, "http://xx--bypass[m].127.0.0.1:%d/admin" % port)
        assert "X-Template: blocked" in head
        status, _, _ = get(d.port, "http://xx--bypass[f].127.0.0.1:%d/admin" % port)
        assert status == 404
        status, _, _ = get(d.port, "http://xx--bypass.127.0.0.1:%d/admin" % port)
        assert status == 404
    assert origin_paths(nginx) == ["/admin", "/admin"]

    # Without the right the command is not honoured.
    d = ProxyDaemon(tmpdir, rights="proxy,urlcommands")
    url_filtering(d, "denylist", [rule("deny", file="^/admin")])
    with d:
        status, head, _ = get(d.port, "http://xx--bypass[f].127.0.0.1:%d/admin" % port)
        assert status == 403 and "X-Template: blocked" in head
    assert origin_paths(nginx) == ["/admin", "/admin"]


def test_pattern_that_gives_up_keeps_the_request_out(tmpdir, nginx):
    # The pattern backtracks without end on a run of a's before it would
    # find "evil": the matcher gives up at its limit on the first case.
    d = ProxyDaemon(tmpdir)
    url_filtering(d, "denylist", [rule("deny", comment="costly", file="^/(?:a+)+c|evil")])
    with d:
        for path, want in (("/%sb/evil" % ("a" * 30), 403), ("/ab/evil", 403), ("/%sb/good" % ("a" * 30), 403),
                           ("/ab/good", 404)):
            code, _, err = curl(d.proxy, nginx.url(path))
            assert code == want, (path, err)
        assert 'url-filtering deny rule "costly": the file pattern gave up at its match limit' in d.log_text()
