"""Site categorisation end to end: MX answers of dnsmasq on loopback set the
scores that score rules turn into profiles (seen in the extended log), a
scripted UDP responder sends malformed answers and then none at all, the
cache file survives a restart without growing, and the hosts of the access
log are scored ahead of time at start-up."""
import os
import signal
import socket
import threading
import time
from xml.etree import ElementTree

import pytest

from http_peers import Dnsmasq, ProxyDaemon, parse_extended, raw_exchange
from peer_fixtures import origin, tmpdir  # noqa: F401 (fixtures)

ZONE = "cat.example.test"
NEWS = "news.site.test"


def rule(categories, score_range, add="", profiles="", log="true"):
    el = ElementTree.Element("category")
    for name, value in (("enabled", "true"), ("comment", ""), ("logchanges", log), ("usergroups", ""),
                        ("profiles", profiles), ("categories", categories), ("range", score_range), ("add", add),
                        ("remove", "")):
        ElementTree.SubElement(el, name).text = value
    return el


RULES = [
    rule("news,porn", "50-100", add="newsy"),
    rule("ads", "-1", add="unscored"),
    # Needs a profile, so it only runs in the profile updates.
    rule("ads", "5", add="fiveads", profiles="newsy"),
]


def configure(d, hints, rules=RULES, zone=ZONE):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("Vexorin"):
        root.remove(old)
    section = ElementTree.SubElement(root, "Vexorin")
    for name, value in (("enabled", "true"), ("hints", hints), ("zone", zone)):
        ElementTree.SubElement(section, name).text = value
    section.extend(rules)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def profiles_of(d, port, host, count):
    """Requests host and returns the profiles column of the count-th
    extended-log record."""
    data = raw_exchange(d.port, ("GET http://%s:%d/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                 % (host, port)).encode())
    assert data.startswith(b"HTTP/1.1 200"), data[:200]
    return parse_extended(d.extended_lines(count)[count - 1])["profiles"]


def terminate(d):
    """Ends the daemon with TERM, as an admin would (the harness kills)."""
    d.send(signal.SIGTERM)
    d.proc.wait(timeout=30)


def cache_records(path):
    with open(path) as f:
        return [l for l in f.read().split("\n") if l]


def test_mx_scores_set_profiles_and_the_cache_file_survives_a_restart(tmpdir, origin):
    hints = os.path.join(tmpdir, "hints")
    os.makedirs(hints)
    # A hint file: a host known without asking, listed twice.
    with open(os.path.join(hints, "local.vexorin"), "w") as f:
        line = "hinted.site.test\t" + ",".join(["0"] * 21 + ["90"] + ["0"] * 10)
        f.write("\n%s\n%s\nnot a record\n" % (line, line))
    records = {NEWS: "127.0.0.1", "hinted.site.test": "127.0.0.1", "unknown.site.test": "127.0.0.1"}
    mx = ["mx-host=%s.%s,news,80" % (NEWS, ZONE), "mx-host=%s.%s,ads,5" % (NEWS, ZONE),
          "mx-host=%s.%s,notacategory,50" % (NEWS, ZONE), "local-ttl=300"]
    with Dnsmasq(tmpdir, records, extra=mx) as dns:
        d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf)
        configure(d, hints)
        with d:
            assert profiles_of(d, origin.port, NEWS, 1) == "newsy,fiveads"
            assert profiles_of(d, origin.port, "unknown.site.test", 2) == "unscored"
            assert profiles_of(d, origin.port, "hinted.site.test", 3) == "newsy"
            assert profiles_of(d, origin.port, NEWS, 4) == "newsy,fiveads"
            assert dns.queries("%s.%s" % (NEWS, ZONE)) == 1
            assert dns.queries("hinted.site.test." + ZONE) == 0
            log = d.log_text()
            assert "Vexorin: failed to lookup site: unknown.site.test" in log
            assert "Vexorin: host:news.site.test Added: Profile: newsy" in log
            terminate(d)
        cache = os.path.join(hints, "vexorin.cache")
        # Written at the end with the one host looked up (the hint is not
        # an addition, but it is kept once in the file).
        assert sorted(l.split("\t")[0] for l in cache_records(cache)) == ["hinted.site.test", NEWS]
        assert oct(os.stat(cache).st_mode & 0o777) == "0o640"

    # Restarted without the service: the scores come from the cache file.
    os.remove(dns.query_log)
    with Dnsmasq(tmpdir, {NEWS: "127.0.0.1"}) as dns:
        d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf)
        configure(d, hints)
        with d:
            # Scores are served from the file once it has been read.
            d.wait_log(r"Vexorin: read from \S*vexorin\.cache, records")
            assert profiles_of(d, origin.port, NEWS, 5) == "newsy,fiveads"
            assert dns.queries("%s.%s" % (NEWS, ZONE)) == 0
            # The hosts of the earlier access log are asked ahead of time,
            # but only those the cache does not know.
            d.wait_log(r"Vexorin: read from \S*access.log, records: 3")
            assert dns.queries("unknown.site.test." + ZONE) == 1
            terminate(d)
        assert len(cache_records(cache)) == 2


def test_cached_scores_keep_their_age_across_a_restart(tmpdir, origin):
    hints = os.path.join(tmpdir, "hints")
    os.makedirs(hints)
    day, now = 86400, int(time.time())
    scores = ",".join(["0"] * 21 + ["90"] + ["0"] * 10)  # news 90: "newsy", but no "fiveads"
    cache = os.path.join(hints, "vexorin.cache")
    with open(cache, "w") as f:
        # A line written before entries had times is as old as the file.
        f.write("\nold.site.test\t%s" % scores)
        f.write("\nstale.site.test\t%s\t%d" % (scores, now - day - 600))
        f.write("\nfresh.site.test\t%s\t%d" % (scores, now - 3600))
    os.utime(cache, (now - 2 * day, now - 2 * day))
    hosts = ["old.site.test", "stale.site.test", "fresh.site.test"]
    mx = ["mx-host=%s.%s,news,80" % (h, ZONE) for h in hosts] + ["mx-host=%s.%s,ads,5" % (h, ZONE) for h in hosts]
    with Dnsmasq(tmpdir, {h: "127.0.0.1" for h in hosts}, extra=mx + ["local-ttl=300"]) as dns:
        d = ProxyDaemon(tmpdir, resolv_conf=dns.resolv_conf)
        configure(d, hints)
        with d:
            d.wait_log(r"Vexorin: read from \S*vexorin\.cache, records")
            # Scores older than a day are asked for again; younger ones
            # are served from the file.
            assert profiles_of(d, origin.port, "old.site.test", 1) == "newsy,fiveads"
            assert profiles_of(d, origin.port, "stale.site.test", 2) == "newsy,fiveads"
            assert profiles_of(d, origin.port, "fresh.site.test", 3) == "newsy"
            assert [dns.queries("%s.%s" % (h, ZONE)) for h in hosts] == [1, 1, 0]
            terminate(d)
    # Written back, the entry from the file keeps its time.
    records = {l.split("\t")[0]: l.split("\t") for l in cache_records(cache)}
    assert sorted(records) == sorted(hosts)
    assert records["fresh.site.test"][2] == str(now - 3600)
    assert int(records["old.site.test"][2]) >= now


class ScriptedResolver:
    """A UDP DNS responder on 127.0.0.x:53 that answers every query with
    the header of a reply followed by a truncated MX record, or stays
    silent; counts the queries."""

    def __init__(self, silent=False):
        self.silent = silent
        self.queries = 0
        for last in range(200, 250):
            self.address = "127.0.0.%d" % last
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                self.sock.close()
        else:
            raise AssertionError("no loopback address free for the resolver")
        self.sock.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                query, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries += 1
            if self.silent or len(query) < 12:
                continue
            # Same id and question, one answer claimed, the record cut short
            # inside a name that points past the end.
            reply = query[:2] + b"\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00" + query[12:]
            reply += b"\xc0\x0c\x00\x0f\x00\x01\x00\x00\x00\x3c\x00\x20\x00\x50\x04new"
            self.sock.sendto(reply, peer)

    def resolv_conf(self, tmpdir):
        path = os.path.join(tmpdir, "scripted-resolv.conf")
        with open(path, "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % self.address)
        return path

    def close(self):
        self.running = False
        self.sock.close()
        self.thread.join(5)


@pytest.mark.parametrize("silent", [False, True], ids=["malformed", "down"])
def test_malformed_answers_and_a_service_down_do_not_stall_requests(tmpdir, origin, silent):
    resolver = ScriptedResolver(silent=silent)
    try:
        d = ProxyDaemon(tmpdir, resolv_conf=resolver.resolv_conf(tmpdir))
        configure(d, "")
        with d:
            # A numeric host: the connect path needs no resolver.
            for n in range(1, 4):
                start = time.monotonic()
                assert profiles_of(d, origin.port, "127.0.0.1", n) == "unscored"
                elapsed = time.monotonic() - start
                # One attempt of one second at most; afterwards the failure
                # is remembered and nothing is asked.
                assert elapsed < (2.5 if n == 1 else 0.5), (n, elapsed)
            assert resolver.queries == 1
            assert d.log_text().count("Vexorin: failed to lookup site: 127.0.0.1") == 1
    finally:
        resolver.close()
