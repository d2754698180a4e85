"""The DNS blacklist end to end against dnsmasq on loopback (the daemon has
its own resolv.conf): registrable domains by the public suffix list,
answers inside and outside the listed ranges, the page and log fields, and
negative answers cached so an unlisted domain is asked once."""
import os
from xml.etree import ElementTree

import pytest

from http_peers import Dnsmasq, ProxyDaemon, parse_access, parse_extended, raw_exchange
from peer_fixtures import origin, tmpdir  # noqa: F401 (fixtures)

ZONE = "dnsbl.example.test"
HOSTS = ["www.listed.test", "www.wild.test", "news.shop.co.uk", "www.clean.test", "a.b.clean.test"]
RECORDS = dict({h: "127.0.0.1" for h in HOSTS}, **{
    "listed.test." + ZONE: "127.0.0.2",
    "wild.test." + ZONE: "127.0.0.200",  # outside the listed range
    "shop.co.uk." + ZONE: "127.0.0.3",
})


@pytest.fixture
def dns(tmpdir):
    # Answers live five minutes (dnsmasq gives its own records a TTL of 0).
    with Dnsmasq(tmpdir, RECORDS, extra=["local-ttl=300"]) as server:
        yield server


def configure(d, enabled="true", zone=ZONE, listed="127.0.0.2-127.0.0.99", template=""):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("dnsbl"):
        root.remove(old)
    section = ElementTree.SubElement(root, "dnsbl")
    for name, value in (("enabled", enabled), ("template", template), ("zone", zone), ("listed", listed)):
        ElementTree.SubElement(section, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def get(port, url):
    data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url).encode())
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def test_listed_domains_are_blocked_and_answers_are_cached(tmpdir, origin, dns):
    if not os.path.exists("/usr/share/publicsuffix/public_suffix_list.dat"):
        pytest.skip("publicsuffix is not installed (scripts/deps)")
    d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf)
    configure(d)
    with d:
        def blocked(host):
            status, head, body = get(d.port, "http://%s:%d/" % (host, origin.port))
            # The block page goes out with the status the log records.
            return status == 403 and "X-Template: blocked" in head

        assert blocked("www.listed.test")
        # co.uk is a public suffix: the domain asked about is shop.co.uk.
        assert blocked("news.shop.co.uk")
        assert not blocked("www.wild.test")  # a wildcard-like answer outside the ranges
        assert not blocked("www.clean.test")  # NXDOMAIN
        assert not blocked("a.b.clean.test")  # same domain: the negative answer is cached
        assert not blocked("www.clean.test")
        assert dns.queries("clean.test." + ZONE) == 1
        assert blocked("www.listed.test")
        assert dns.queries("listed.test." + ZONE) == 1

        records = [parse_access(l) for l in d.access_lines(7)]
        assert [(r["code"], r["status"]) for r in records[:3]] == [("TCP_DENIED", 403), ("TCP_DENIED", 403),
                                                                  ("TCP_MISS", 200)]
        assert records[0]["peer"] == "korvane"
        ext = [parse_extended(l)["filter_reason"] for l in d.extended_lines(7)]
        assert ext[0] == "DNSBL 127.0.0.2" and ext[1] == "DNSBL 127.0.0.3"
        assert "domain www.listed.test is blacklisted" in d.log_text()


@pytest.mark.parametrize("settings", [{"enabled": "false"}, {"zone": ""}, {"listed": ""}])
def test_off_empty_zone_or_empty_ranges_ask_nothing(tmpdir, origin, dns, settings):
    d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf)
    configure(d, **settings)
    with d:
        status, head, _ = get(d.port, "http://www.listed.test:%d/" % origin.port)
        assert status == 200 and "X-Template" not in head
    assert dns.queries("listed.test." + ZONE) == 0
