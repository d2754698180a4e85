"""The "clamav" section end to end against a real clamd with a private
signature database: viruses blocked with the virus page, clean bodies
delivered byte for byte, the session pool surviving a clamd restart, and a
scanner that is down handled as the failure option says."""
import os
import re
import signal
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, ScriptedOrigin, parse_access, parse_extended, wait_port
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from policy import named, proxy_get, set_section
from scan_peers import EICAR, EICAR_NAME, MARKER, MARKER_NAME, Clamd

# A 17 KiB page without any signature in it.
CLEAN = (b"<html><body>" + b"<p>clean paragraph of text</p>\n" * 590 + b"</body></html>")[:17408]
INFECTED_PAGE = b"report line one\nx " + MARKER + b" y\n"


class FilesOrigin(ScriptedOrigin):
    def handle_eicar(self, c, f, req):
        self._send(c, "200 OK", EICAR, ["Content-Type: application/octet-stream"])
        return True

    def handle_marker(self, c, f, req):
        self._send(c, "200 OK", INFECTED_PAGE, ["Content-Type: text/plain"])
        return True

    def handle_clean(self, c, f, req):
        self._send(c, "200 OK", CLEAN, ["Content-Type: text/html"])
        return True

    def handle_cached(self, c, f, req):
        # /cached/clean/N or /cached/eicar/N, kept by caches for ten minutes.
        body = EICAR if "/eicar/" in req.target else CLEAN
        self._send(c, "200 OK", body, ["Content-Type: application/octet-stream", "Cache-Control: max-age=600"])
        return True

    def handle_chunked_eicar(self, c, f, req):
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (30, EICAR[:30], len(EICAR) - 30, EICAR[30:]))
        return True


    def handle_big_eicar(self, c, f, req):
        self._send(c, "200 OK", EICAR + b"\n" + b"x" * 4000, ["Content-Type: application/octet-stream"])
        return True

    def handle_big_chunked(self, c, f, req):
        body = EICAR + b"\n" + b"x" * 4000
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  + b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 500]), body[i:i + 500])
                             for i in range(0, len(body), 500)) + b"0\r\n\r\n")
        return True


def dechunk(data):
    out = b""
    while True:
        size, _, data = data.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            return out
        out, data = out + data[:n], data[n + 2:]


@pytest.fixture
def origin():
    with FilesOrigin() as o:
        yield o


@pytest.fixture
def clamd(tmpdir):
    with Clamd(tmpdir) as c:
        yield c


def configure(d, address, port, onfailure="deliver", rules=None):
    if rules is None:
        rules = [("scan", {"enabled": "true", "comment": "all", "usergroups": "", "profiles": "", "template": ""})]
    set_section(d.config, "clamav", {"enabled": "true", "address": address, "port": str(port), "template": "",
                                     "onfailure": onfailure}, rules)


@pytest.mark.parametrize("kind", ["tcp", "local"])
def test_viruses_blocked_and_clean_bodies_delivered(tmpdir, origin, clamd, kind):
    d = ProxyDaemon(tmpdir)
    if kind == "tcp":
        configure(d, "127.0.0.1", clamd.port)
    else:
        configure(d, clamd.socket, 0)
    with d:
        status, fields, body = proxy_get(d.port, origin.url("/eicar"))
        assert status == 403 and b"ClamAV detected:" in body and EICAR_NAME.encode() in body
        assert EICAR not in body
        status, _, body = proxy_get(d.port, origin.url("/marker"))
        assert MARKER_NAME.encode() in body and MARKER not in body
        status, _, body = proxy_get(d.port, origin.url("/chunked-eicar"))
        assert EICAR_NAME.encode() in body
        status, fields, body = proxy_get(d.port, origin.url("/clean"))
        assert (status, body) == (200, CLEAN)

        records = [parse_access(l) for l in d.access_lines(4)]
        assert [(r["code"], r["status"], r["peer"]) for r in records[:3]] == [("TCP_DENIED", 403, "korvane")] * 3
        assert (records[3]["code"], records[3]["status"], records[3]["size"]) == ("TCP_MISS", 200, len(CLEAN))
        ext = [parse_extended(l) for l in d.extended_lines(4)]
        assert ext[0]["filter_reason"].startswith("ClamAV " + EICAR_NAME)
        log = d.log_text()
        assert "ClamAV: detected %s FOUND virus" % EICAR_NAME in log
        # One session served all four scans.
        assert "Created new clam connection" in log and log.count("Idle clam connection found in pool") >= 3


def test_restarted_clamd_is_detected_and_the_scan_retried(tmpdir, origin, clamd):
    d = ProxyDaemon(tmpdir)
    configure(d, "127.0.0.1", clamd.port)
    with d:
        assert proxy_get(d.port, origin.url("/clean"))[2] == CLEAN
        clamd.restart()
        # The pooled session is dead: it is dropped and a new one scans.
        status, _, body = proxy_get(d.port, origin.url("/eicar"))
        assert EICAR_NAME.encode() in body
        assert proxy_get(d.port, origin.url("/clean"))[2] == CLEAN
        assert "delivered unscanned" not in d.log_text()


@pytest.mark.parametrize("onfailure", ["deliver", "refuse"])
def test_scanner_down_follows_the_failure_option(tmpdir, origin, onfailure):
    from http_peers import free_port
    d = ProxyDaemon(tmpdir)
    configure(d, "127.0.0.1", free_port(), onfailure=onfailure)
    with d:
        status, _, body = proxy_get(d.port, origin.url("/eicar"))
        log = d.log_text()
        assert "ClamAV: Please Verify that ClamAV is listening on 127.0.0.1:" in log
        if onfailure == "deliver":
            assert (status, body) == (200, EICAR)
            assert "ClamAV: scan failed (clamd not reachable): %s delivered unscanned" % origin.url("/eicar") in log
        else:
            assert status == 403 and EICAR not in body and b"ClamAV could not check" in body
            r = parse_access(d.access_lines(1)[0])
            assert (r["code"], r["status"]) == ("TCP_DENIED", 403)


def test_rules_select_by_profile_and_the_bypass_command(tmpdir, origin, clamd):
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    configure(d, "127.0.0.1", clamd.port, rules=[
        ("scan", {"enabled": "true", "comment": "", "usergroups": "", "profiles": "nobody-has-this",
                  "template": ""})])
    with d:
        # No rule applies: nothing is scanned.
        assert proxy_get(d.port, origin.url("/eicar"))[2] == EICAR
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    configure(d, "127.0.0.1", clamd.port)
    with d:
        url = "http://xx--bypass[a].127.0.0.1:%d/eicar" % origin.port
        assert proxy_get(d.port, url)[2] == EICAR
        assert "clam connection" not in d.log_text()
        assert EICAR_NAME.encode() in proxy_get(d.port, origin.url("/eicar"))[2]


@pytest.mark.parametrize("onfailure", ["deliver", "refuse"])
def test_bodies_over_the_buffer_limit_are_a_failed_scan(tmpdir, origin, clamd, onfailure):
    """A body too large to hold is never scanned: a failed scan, which the
    failure option delivers (logged) or refuses with the "scanfailed" page
    before any of it goes out."""
    d = ProxyDaemon(tmpdir, general={"maxdbuffer": "1k"})
    configure(d, "127.0.0.1", clamd.port, onfailure=onfailure)
    with d:
        for path in ("/big-eicar", "/big-chunked"):
            status, fields, body = proxy_get(d.port, origin.url(path))
            if onfailure == "refuse":
                assert status == 403 and named(fields, "X-Template") == ["scanfailed"], (path, status)
                assert EICAR not in body and b"response above the download buffer" in body, path
                continue
            if named(fields, "Transfer-Encoding") == ["chunked"]:
                body = dechunk(body)
            assert (status, body) == (200, EICAR + b"\n" + b"x" * 4000)
        log = d.log_text()
        outcome = "delivered unscanned" if onfailure == "deliver" else "refused"
        for path in ("/big-eicar", "/big-chunked"):
            assert "ClamAV: scan failed (response above the download buffer, not scanned): %s %s" % (
                origin.url(path), outcome) in log
        delivered = "response exceeds maximum download buffer size: delivered without content processing"
        assert log.count(delivered) == (2 if onfailure == "deliver" else 0)
        assert "clam connection" not in log
        if onfailure == "refuse":
            records = [parse_access(l) for l in d.access_lines(2)]
            assert [(r["code"], r["status"]) for r in records] == [("TCP_DENIED", 403)] * 2


def scans(d):
    return d.log_text().count("ClamAV response: ")


def test_a_cache_hit_is_scanned_unless_its_body_was_found_clean(tmpdir, origin, clamd):
    d = ProxyDaemon(tmpdir)
    tree = ElementTree.parse(d.config)
    cache = tree.getroot().find("cache")
    cache.find("enabled").text = "true"
    cache.find("store/directory").text = os.path.join(tmpdir, "cache")
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    configure(d, "127.0.0.1", clamd.port)
    with d:
        # Scanned once, on its way into the cache; hits are not scanned again.
        for _ in range(3):
            assert proxy_get(d.port, origin.url("/cached/clean/1"))[2] == CLEAN
        assert scans(d) == 1
        assert [parse_access(l)["code"] for l in d.access_lines(3)] == ["TCP_MISS", "TCP_HIT", "TCP_HIT"]
        # Stored while scanning was off: scanned at every hit once it is on.
        set_section(d.config, "clamav", {"enabled": "false", "address": "127.0.0.1", "port": str(clamd.port),
                                         "template": "", "onfailure": "deliver"})
        d.send(signal.SIGHUP)
        d.wait_log(r"configuration %s reloaded" % d.config)
        # A reload opens the listeners again; the port may refuse for a moment.
        wait_port(d.port)
        for path in ("/cached/clean/2", "/cached/eicar/3"):
            assert proxy_get(d.port, origin.url(path))[0] == 200
        assert scans(d) == 1
        configure(d, "127.0.0.1", clamd.port)
        d.send(signal.SIGHUP)
        end = h.deadline(10)
        while d.log_text().count("reloaded") < 2 and time.monotonic() < end:
            time.sleep(0.05)
        wait_port(d.port)
        status, _, body = proxy_get(d.port, origin.url("/cached/eicar/3"))
        assert status == 403 and EICAR_NAME.encode() in body
        assert proxy_get(d.port, origin.url("/cached/clean/2"))[2] == CLEAN
        assert scans(d) == 3
        # Found clean at that hit: not scanned again.
        assert proxy_get(d.port, origin.url("/cached/clean/2"))[2] == CLEAN
        assert scans(d) == 3
        assert [parse_access(l)["code"] for l in d.access_lines(8)][-3:] == ["TCP_DENIED", "TCP_HIT", "TCP_HIT"]
