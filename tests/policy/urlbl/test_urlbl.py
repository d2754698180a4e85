"""The URL blacklist end to end: category directories with domains and
urls files blocking by category and profile in both modes, the page naming
the (escaped) category, the log fields, the bypass bit, and lists read
again when they change on a configuration reload or an edit, without
holding back the requests meanwhile."""
import os
import re
import signal
import threading
import time
import urllib.parse
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import Dnsmasq, ProxyDaemon, parse_access, parse_extended, raw_exchange
from peer_fixtures import origin, tmpdir  # noqa: F401 (fixtures)


def write_lists(base, lists):
    """lists: {category: {"domains": text, "urls": text}}."""
    for category, files in lists.items():
        os.makedirs(os.path.join(base, category), exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(base, category, name), "w") as f:
                f.write(text)


def rule(kind, categories, profiles="", template=""):
    el = ElementTree.Element(kind)
    for name, value in (("enabled", "true"), ("comment", ""), ("usergroups", ""), ("profiles", profiles),
                        ("categories", categories), ("template", template)):
        ElementTree.SubElement(el, name).text = value
    return el


def configure(d, directory, rules, default_deny="false", access_profiles=""):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("urlblacklist"):
        root.remove(old)
    section = ElementTree.SubElement(root, "urlblacklist")
    for name, value in (("enabled", "true"), ("defaultdeny", default_deny), ("directory", directory),
                        ("template", "")):
        ElementTree.SubElement(section, name).text = value
    section.extend(rules)
    if access_profiles:
        for allow in root.findall("access/allow"):
            allow.find("profiles").text = access_profiles
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def get(port, url):
    data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


LISTS = {
    "ads": {"domains": "Tracker.EXAMPLE.test\n", "urls": "news.example.test/ADS\nnews.example.test/%74rack\n"},
    "bad<script>": {"domains": "evil.example.test.\n"},
    "games": {"domains": "play.example.test\n"},
}


# Names the tests request; the daemon resolves them through its own
# resolver on loopback.
NAMES = ["tracker.example.test", "a.b.tracker.example.test", "news.example.test", "evil.example.test",
         "play.example.test", "elsewhere.example.test", "new.example.test"]


@pytest.fixture
def dns(tmpdir):
    with Dnsmasq(tmpdir, {name: "127.0.0.1" for name in NAMES}) as server:
        yield server


def blocked(port, origin_port, host, path="/"):
    """Whether the request for host and path got the blacklist page (with
    the status the access log records)."""
    status, head, body = get(port, "http://%s:%d%s" % (host, origin_port, path))
    page = "X-Template: blacklisted" in head
    assert status == (403 if page else 200), head
    return page, body


def test_deny_rules_block_listed_hosts_and_paths(tmpdir, origin, dns):
    base = os.path.join(tmpdir, "bl")
    write_lists(base, LISTS)
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands", resolv_conf=dns.resolv_conf)
    configure(d, base, [rule("deny", "ads,bad<script>"), rule("deny", "games", profiles="kids")])
    with d:
        cases = [
            ("tracker.example.test", "/", True),       # upper case in the list
            ("a.b.TRACKER.example.test.", "/x", True),  # subdomain, upper case, trailing dot
            ("news.example.test", "/ads/banner.gif", True),
            ("news.example.test", "/ADS", True),
            ("news.example.test", "/news", False),
            # Encoded and dotted spellings of a listed path.
            ("news.example.test", "/%61ds/banner.gif", True),
            ("news.example.test", "/news/../ads", True),
            ("news.example.test", "/ads%2F..%2Fnews", True),
            ("news.example.test", "/%2561ds", False),
            ("news.example.test", "/track/x", True),  # an entry written encoded
            ("evil.example.test", "/", True),           # trailing dot in the list
            ("play.example.test", "/", False),          # the games rule needs the profile kids
        ]
        for host, path, want in cases:
            got, body = blocked(d.port, origin.port, host, path)
            assert got == want, (host, path)
        # The category reaches the page escaped.
        got, body = blocked(d.port, origin.port, "evil.example.test")
        assert b"bad&lt;script&gt; category" in body and b"bad<script>" not in body
        records = [parse_access(l) for l in d.access_lines(len(cases) + 1)]
        assert (records[0]["code"], records[0]["status"], records[0]["peer"]) == ("TCP_DENIED", 403, "korvane")
        ext = [parse_extended(l)["filter_reason"] for l in d.extended_lines(len(cases) + 1)]
        assert ext[0] == "urlbl ads"
        assert "match found in ads category" in d.log_text()
        assert "blocked tracker.example.test/" in d.log_text()
        # The bypass command (every filter, the URL blacklist with them).
        status, head, _ = get(d.port, "http://xx--bypass.tracker.example.test:%d/" % origin.port)
        assert "X-Template: blacklisted" not in head


def test_profiles_default_deny_and_reload(tmpdir, origin, dns):
    base = os.path.join(tmpdir, "bl")
    write_lists(base, LISTS)
    d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf)
    # Default deny: only what an allow rule lists passes, unless a deny
    # rule lists it too.
    configure(d, base, [rule("allow", "games,ads", profiles="kids"), rule("deny", "ads", profiles="kids")],
              default_deny="true", access_profiles="kids")
    with d:
        assert not blocked(d.port, origin.port, "play.example.test")[0]
        assert blocked(d.port, origin.port, "tracker.example.test")[0]  # allowed and denied
        assert blocked(d.port, origin.port, "elsewhere.example.test")[0]  # in no allow list
        # A new list file is read on a configuration reload.
        write_lists(base, {"games": {"domains": "play.example.test\nnew.example.test\n"}})
        d.send(signal.SIGHUP)
        end = time.monotonic() + 20
        while time.monotonic() < end and d.log_text().count("loaded 3 categories") < 2:
            time.sleep(0.2)
        assert d.log_text().count("loaded 3 categories") >= 2
        assert not blocked(d.port, origin.port, "new.example.test")[0]


BIG_LIST = 600000  # hosts: a reload that takes a good fraction of a second


def interface(port, path, body=None, session=None):
    """A page of the web interface; (text, session, token)."""
    method = "POST" if body is not None else "GET"
    head = "%s http://korvane.admin%s HTTP/1.1\r\nHost: korvane.admin\r\nConnection: close\r\n" % (method, path)
    if session:
        head += "Cookie: korvane_session=%s\r\n" % session
    if body is not None:
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    text = raw_exchange(port, (head + "\r\n" + (body or "")).encode(), seconds=120).decode("utf-8", "replace")
    cookie = re.search(r"korvane_session=([0-9a-f]+)", text)
    token = re.search(r'name="token" value="([0-9a-f]+)"', text)
    return text, cookie and cookie.group(1), token and token.group(1)


def test_large_list_reload_does_not_stall_requests(tmpdir, origin, dns):
    small, big = os.path.join(tmpdir, "small"), os.path.join(tmpdir, "big")
    write_lists(small, {"ads": {"domains": "elsewhere.example.test\n"}})
    os.makedirs(os.path.join(big, "ads"))
    with open(os.path.join(big, "ads", "domains"), "w") as f:
        f.write("tracker.example.test\n")
        f.writelines("host%07d.blacklisted.example.test\n" % i for i in range(BIG_LIST))
    d = ProxyDaemon(tmpdir, rights="proxy,interface", resolv_conf=dns.resolv_conf)
    configure(d, small, [rule("deny", "ads")])
    with d:
        assert not blocked(d.port, origin.port, "tracker.example.test")[0]
        _, session, token = interface(d.port, "/config")
        # The edit that points the section at the large list returns once it
        # is read; requests go on meanwhile, each timed.
        form = dict(section="urlblacklist", action="global", F0="true", F1="false", F2=big, F3="", token=token)
        edit = threading.Thread(target=interface, args=(d.port, "/config", urllib.parse.urlencode(form), session))
        waits = []
        edit.start()
        end = h.deadline(120)
        while edit.is_alive() and time.monotonic() < end and len(waits) < 5000:
            started = time.monotonic()
            status, _, body = get(d.port, origin.url("/during"))
            waits.append(time.monotonic() - started)
            assert status == 200 and body == b"origin /during\n"
        edit.join(5)
        assert not edit.is_alive()
        m = re.search(r"URL blacklist: %d hosts in (\d+) ms" % (BIG_LIST + 1), d.log_text())
        assert m, "the large list was not loaded"
        load_seconds = int(m.group(1)) / 1000.0
        assert load_seconds >= 0.2, "the list loaded too fast to show a stall"
        assert max(waits) < load_seconds / 2, (max(waits), load_seconds)
        assert len(waits) >= 2
        assert blocked(d.port, origin.port, "tracker.example.test")[0]
