"""The cache end to end: a loopback origin that counts its requests, the
daemon with the cache on and a disk store in the test directory."""
import email.utils
import gzip
import os
import re
import signal
import socket
import stat
import subprocess
import threading
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, ScriptedOrigin, parse_access
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)

LM = "Mon, 01 Jan 2024 00:00:00 GMT"
TEXT = b"".join(b"line %d of a text that is sent compressed\n" % i for i in range(2000))


class CountingOrigin(ScriptedOrigin):
    """Answers by path; count(path) tells how often a path was asked for."""

    def __init__(self, address="127.0.0.1"):
        super().__init__(address)
        self.seen = []

    def __getattribute__(self, name):
        # Every request is counted as it arrives, before it is answered.
        attr = object.__getattribute__(self, name)
        if name.startswith("handle_") and callable(attr):
            def counted(c, f, req):
                with self.lock:
                    self.seen.append(req)
                return attr(c, f, req)
            return counted
        return attr

    def _matching(self, prefix):
        return [r for r in self.seen if r.target.split("://", 1)[-1].split("/", 1)[-1].startswith(prefix)]

    def count(self, prefix):
        with self.lock:
            return len(self._matching(prefix))

    def last(self, prefix):
        with self.lock:
            return self._matching(prefix)[-1]

    def handle_obj(self, c, f, req):
        self._send(c, "200 OK", b"object " + req.target.encode(),
                   ["Cache-Control: max-age=600", "Last-Modified: " + LM, 'ETag: "v1"', "Content-Type: text/plain"])
        return True

    def handle_val(self, c, f, req):
        if req.headers.get("if-none-match") == '"v1"' or req.headers.get("if-modified-since") == LM:
            c.sendall(b"HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nCache-Control: max-age=0\r\n\r\n")
            return True
        self._send(c, "200 OK", b"validated body", ["Cache-Control: max-age=0", "Last-Modified: " + LM, 'ETag: "v1"'])
        return True

    def handle_private(self, c, f, req):
        self._send(c, "200 OK", b"for one user", ["Cache-Control: private, max-age=600"])
        return True

    def handle_nostore(self, c, f, req):
        self._send(c, "200 OK", b"never kept", ["Cache-Control: no-store"])
        return True

    def handle_cookie(self, c, f, req):
        self._send(c, "200 OK", b"with cookie", ["Cache-Control: max-age=600", "Set-Cookie: session=secret"])
        return True

    def handle_vary(self, c, f, req):
        lang = req.headers.get("accept-language", "none")
        self._send(c, "200 OK", ("in " + lang).encode(), ["Cache-Control: max-age=600", "Vary: Accept-Language"])
        return True

    def handle_varycookie(self, c, f, req):
        cookie = req.headers.get("cookie", "none")
        self._send(c, "200 OK", ("for " + cookie).encode(), ["Cache-Control: max-age=600", "Vary: Cookie"])
        return True

    def handle_varystar(self, c, f, req):
        self._send(c, "200 OK", b"varies", ["Cache-Control: max-age=600", "Vary: *"])
        return True

    def handle_slow(self, c, f, req):
        body = bytes(range(256)) * 800
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=600\r\n\r\n" % len(body))
        for i in range(0, len(body), 20480):
            c.sendall(body[i:i + 20480])
            time.sleep(0.15)
        return True

    def handle_gzip(self, c, f, req):
        body = gzip.compress(TEXT)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Encoding: gzip\r\n"
                  b"Content-Type: text/plain\r\nCache-Control: max-age=600\r\n\r\n" % len(body))
        for i in range(0, len(body), max(1, len(body) // 6)):
            c.sendall(body[i:i + max(1, len(body) // 6)])
            time.sleep(0.5)
        return True

    def handle_hostile(self, c, f, req):
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\nCache-Control: max-age=600\r\n\r\nshort")
        return False

    def handle_aged(self, c, f, req):
        # Arrives from an upstream cache already this old.
        age = req.target.rsplit("/", 1)[-1]
        self._send(c, "200 OK", b"aged", ["Cache-Control: max-age=3600", "Age: " + age])
        return True

    def handle_dated(self, c, f, req):
        # Generated 1000 s ago by its Date: older than its lifetime.
        date = email.utils.formatdate(time.time() - 1000, usegmt=True)
        self._send(c, "200 OK", b"dated", ["Cache-Control: max-age=600", "Date: " + date])
        return True

    def handle_refresh(self, c, f, req):
        # Stale when stored; the 304 gives it a new lifetime and a new age.
        now = email.utils.formatdate(usegmt=True)
        if req.headers.get("if-none-match") == '"r1"':
            c.sendall(('HTTP/1.1 304 Not Modified\r\nETag: "r1"\r\nCache-Control: max-age=600\r\n'
                       'Age: 500\r\nDate: %s\r\n\r\n' % now).encode())
            return True
        self._send(c, "200 OK", b"refreshed", ["Cache-Control: max-age=0", 'ETag: "r1"', "Date: " + now])
        return True

    def handle_form(self, c, f, req):
        # An unsafe method answered with the URLs it changed.
        self._read_body(f, req)
        status = "500 Failed" if "fail" in req.target else "303 See Other"
        self._send(c, status, b"done", ["Location: " + self.url("/obj/moved"), "Content-Location: /obj/described",
                                        "Cache-Control: no-store"])
        return True

    def handle_mutable(self, c, f, req):
        # Stored on GET; an unsafe method is answered with the status the
        # last path segment names.
        if req.method == "GET":
            self._send(c, "200 OK", b"stored copy", ["Cache-Control: max-age=600"])
            return True
        self._read_body(f, req)
        status = int(req.target.rsplit("/", 1)[-1])
        self._send(c, "%d Answer" % status, b"" if status == 204 else b"answer", ["Cache-Control: no-store"])
        return True

    def handle_hop(self, c, f, req):
        # Fields for this hop only: named by Connection, and hop-by-hop ones.
        self._send(c, "200 OK", b"hop", ["Cache-Control: max-age=600", "Connection: X-Hop-Secret, x-hop-other",
                                         "X-Hop-Secret: 1", "X-Hop-Other: 2", "Keep-Alive: timeout=5",
                                         "Upgrade: h2c", "X-Kept: 3"])
        return True

    def handle_nocontent(self, c, f, req):
        c.sendall(b"HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\n\r\n")
        return True

    def handle_notmodified(self, c, f, req):
        c.sendall(b'HTTP/1.1 304 Not Modified\r\nETag: "n1"\r\nCache-Control: no-store\r\n\r\n')
        return True

    def handle_status(self, c, f, req):
        # /status/<code>/<lifetime>: "max-age" gives one, "none" none.
        _, _, code, lifetime = req.target.rsplit("/", 3)
        extra = ["Location: " + self.url("/obj/target")] + (["Cache-Control: max-age=600"] if lifetime == "max-age" else [])
        if code in ("204", "304"):
            c.sendall(("HTTP/1.1 %s Status\r\n%s\r\n\r\n" % (code, "\r\n".join(extra))).encode())
        else:
            self._send(c, "%s Status" % code, b"status " + code.encode(), extra)
        return True

    def handle_update(self, c, f, req):
        # Stale when stored; the 304 brings new metadata, a length and an
        # ETag the stored body keeps its own of, and a field for one hop.
        if req.headers.get("if-none-match") == '"u1"':
            c.sendall(b'HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=600\r\nContent-Type: text/html\r\n'
                      b'X-Frame-Options: SAMEORIGIN\r\nX-New: 1\r\nETag: "u2"\r\nContent-Length: 999\r\n'
                      b'Connection: X-Hop\r\nX-Hop: 1\r\n\r\n')
            return True
        self._send(c, "200 OK", b"updated body", ["Cache-Control: max-age=0", "Content-Type: text/plain",
                                                   "X-Frame-Options: DENY", 'ETag: "u1"', "X-Old: stays"])
        return True

    def handle_failing(self, c, f, req):
        # /failing/<directives>: stale a second after it is stored, and
        # every validation of it is answered with 503. No connection is
        # kept: once the origin stops, it refuses.
        if "if-none-match" in req.headers:
            self._send(c, "503 Unavailable", b"origin error", ["Retry-After: 5"], keep=False)
            return False
        directives = {"sie": "max-age=1, stale-if-error=600", "plain": "max-age=1",
                      "nocache": "max-age=1, no-cache, stale-if-error=600",
                      "mustrevalidate": "max-age=1, must-revalidate, stale-if-error=600",
                      "swr": "max-age=1, stale-while-revalidate=600"}[req.target.rsplit("/", 1)[-1]]
        self._send(c, "200 OK", b"stored body", ["Cache-Control: " + directives, 'ETag: "s1"'], keep=False)
        return False

    def handle_big(self, c, f, req):
        body = b"x" * (1024 * 1024)
        self._send(c, "200 OK", body, ["Cache-Control: max-age=600"])
        return True


@pytest.fixture
def origin():
    with CountingOrigin() as o:
        yield o


def cached_daemon(tmpdir, store=None, size="100M", memsize="64M", extra_cache=None, general=None, rights=None):
    d = ProxyDaemon(tmpdir, general=general, rights=rights)
    tree = ElementTree.parse(d.config)
    cache = tree.getroot().find("cache")
    cache.find("enabled").text = "true"
    cache.find("memsize").text = memsize
    for name, value in (extra_cache or {}).items():
        cache.find(name).text = value
    s = cache.find("store")
    s.find("directory").text = store or os.path.join(tmpdir, "cache")
    s.find("size").text = size
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    return d


def get(port, url, headers=(), seconds=20, method="GET", body=b""):
    """One request on its own connection: (status, headers, body)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds * h.SLOW)
    req = "%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % (method, url)
    if body:
        req += "Content-Length: %d\r\n" % len(body)
    for line in headers:
        req += line + "\r\n"
    s.sendall((req + "\r\n").encode() + body)
    data = b""
    while True:
        try:
            got = s.recv(65536)
        except socket.timeout:
            break
        if not got:
            break
        data += got
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    hdrs = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        hdrs.setdefault(name.strip().lower(), []).append(value.strip())
    return status, hdrs, body


def one(hdrs, name):
    values = hdrs.get(name, [])
    return values[0] if values else None


def codes(d, count):
    return [parse_access(l)["code"] for l in d.access_lines(count)]


def test_second_get_is_a_hit_without_the_origin(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/obj/a")
        s1, h1, b1 = get(d.port, url)
        s2, h2, b2 = get(d.port, url)
        assert (s1, s2) == (200, 200)
        assert b1 == b2 == b"object /obj/a"
        assert origin.count("obj/a") == 1
        assert "MISS" in one(h1, "x-cache") and "HIT" in one(h2, "x-cache")
        assert one(h2, "age") is not None and int(one(h2, "age")) >= 0
        assert one(h2, "etag") == '"v1"'
        assert codes(d, 2)[-2:] == ["TCP_MISS", "TCP_HIT"]
        # A client whose copy is current gets 304 from the cache.
        s3, _, b3 = get(d.port, url, ['If-None-Match: "v1"'])
        assert s3 == 304 and b3 == b""
        assert codes(d, 3)[-1] == "TCP_IMS_HIT"
        assert origin.count("obj/a") == 1
        # Object files and journal are private to the daemon's user.
        store = os.path.join(tmpdir, "cache")
        assert stat.S_IMODE(os.stat(store).st_mode) == 0o700
        files = [os.path.join(r, f) for r, _, fs in os.walk(store) for f in fs]
        assert files and all(stat.S_IMODE(os.stat(p).st_mode) == 0o600 for p in files)
        assert all(stat.S_IMODE(os.stat(r).st_mode) == 0o700 for r, _, _ in os.walk(store))


def test_validation_sends_validators_and_304_refreshes(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/val")
        assert get(d.port, url)[2] == b"validated body"
        s, hd, body = get(d.port, url)
        assert (s, body) == (200, b"validated body")
        assert origin.count("val") == 2
        cond = origin.last("val")
        assert cond.headers.get("if-modified-since") == LM
        assert cond.headers.get("if-none-match") == '"v1"'
        assert "HIT" in one(hd, "x-cache")
        assert codes(d, 2)[-1] == "TCP_REFRESH_HIT"
        # The client's own no-cache asks the origin again, too.
        get(d.port, origin.url("/obj/n"))
        get(d.port, origin.url("/obj/n"), ["Cache-Control: no-cache"])
        assert origin.count("obj/n") == 2


@pytest.mark.parametrize("path", ["/private", "/nostore", "/varystar"])
def test_per_user_responses_are_never_shared(tmpdir, origin, path):
    with cached_daemon(tmpdir) as d:
        get(d.port, origin.url(path))
        get(d.port, origin.url(path))
        assert origin.count(path.strip("/")) == 2
        assert codes(d, 2)[-1] == "TCP_MISS"
        if path == "/nostore":
            files = [f for r, _, fs in os.walk(os.path.join(tmpdir, "cache")) for f in fs if f not in ("journal", "lock")]
            assert files == []


@pytest.mark.parametrize("code,lifetime,stored", [
    (200, "none", True), (301, "none", True), (404, "none", True), (410, "none", True),
    (204, "none", True), (302, "none", False), (500, "none", False),
    (302, "max-age", True), (307, "max-age", True), (500, "max-age", True), (304, "max-age", True),
    (206, "max-age", False)])
def test_statuses_are_stored_as_their_rules_say(tmpdir, origin, code, lifetime, stored):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/status/%d/%s" % (code, lifetime))
        bodyless = code in (204, 304)
        for _ in range(2):
            status, hd, body = get(d.port, url)
            assert status == code
            assert body == (b"" if bodyless else b"status %d" % code)
            assert one(hd, "location") == origin.url("/obj/target")
            assert ("content-length" in hd) != bodyless
        # Without a lifetime a stored response is stale and validated: the
        # origin is asked again, but conditionally.
        fresh = lifetime == "max-age"
        assert origin.count("status/%d" % code) == (1 if stored and fresh else 2)
        assert codes(d, 1)[-1] == ("TCP_HIT" if stored and fresh else "TCP_MISS" if not stored
                                   else "TCP_REFRESH_MISS")
        if stored and not fresh:
            assert "if-modified-since" in origin.last("status/%d" % code).headers


@pytest.mark.parametrize("directives,on_5xx,on_refused", [
    ("sie", True, True), ("plain", False, True), ("swr", False, True),
    ("nocache", False, False), ("mustrevalidate", False, False)])
def test_a_stale_entry_answers_for_a_failing_origin_only_when_allowed(tmpdir, directives, on_5xx, on_refused):
    with cached_daemon(tmpdir) as d:
        failing = CountingOrigin().start()
        url = failing.url("/failing/" + directives)
        try:
            assert get(d.port, url)[2] == b"stored body"
            time.sleep(2.1)
            status, hd, body = get(d.port, url)
            assert failing.count("failing") == 2
            if on_5xx:
                assert (status, body) == (200, b"stored body")
                assert one(hd, "warning") == "110 stale cache" and "HIT" in one(hd, "x-cache")
                assert codes(d, 1)[-1] == "TCP_REF_FAIL_HIT"
                # Still stale: the next request asks the origin again.
                get(d.port, url)
                assert failing.count("failing") == 3
            else:
                assert (status, body) == (503, b"origin error")
                # The origin's error replaced nothing it should not have:
                # store the response once more for the refused case.
                assert get(d.port, url)[2] == b"stored body"
                time.sleep(2.1)
        finally:
            # A listening socket shut down refuses at once (closing it alone
            # would leave the thread in accept listening).
            failing.sock.shutdown(socket.SHUT_RDWR)
            failing.stop()
        status, hd, body = get(d.port, url)
        if on_refused:
            assert (status, body) == (200, b"stored body") and one(hd, "warning") == "110 stale cache"
            assert codes(d, 4)[-1] == "TCP_REF_FAIL_HIT"
        else:
            assert status == 503 and body != b"stored body"


def test_an_ipv6_literal_host_is_fetched_and_cached(tmpdir):
    try:
        v6 = CountingOrigin("::1")
    except OSError:
        pytest.skip("no ::1 on this machine")
    with v6, cached_daemon(tmpdir) as d:
        url = "http://[::1]:%d/obj/six" % v6.port
        for code in ("TCP_MISS", "TCP_HIT"):
            status, _, body = get(d.port, url)
            assert (status, body) == (200, b"object /obj/six")
            assert codes(d, 1)[-1] == code
        assert v6.count("obj/six") == 1
        assert v6.last("obj/six").headers["host"] == "[::1]:%d" % v6.port
        # The key and the log keep the brackets; another spelling of the
        # same address is the same entry.
        assert parse_access(d.access_lines(1)[-1])["url"] == url
        assert get(d.port, "http://[0:0::1]:%d/obj/six" % v6.port)[2] == b"object /obj/six"
        assert v6.count("obj/six") == 1
        # A literal that is not an IPv6 address, or with junk after it, is
        # still refused.
        for bad in ("http://[::1x]:%d/" % v6.port, "http://[::1]x:%d/" % v6.port, "http://[::1:%d/" % v6.port):
            assert get(d.port, bad)[0] == 400, bad


def test_fields_named_by_connection_are_not_stored(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/hop")
        for expect in ("MISS", "HIT"):
            _, hd, body = get(d.port, url)
            assert body == b"hop" and expect in one(hd, "x-cache")
            assert one(hd, "x-kept") == "3"
            for name in ("x-hop-secret", "x-hop-other", "keep-alive", "upgrade"):
                assert name not in hd, (expect, name)
        assert origin.count("hop") == 1
    stored = b""
    for root, _, files in os.walk(os.path.join(tmpdir, "cache")):
        for name in files:
            stored += open(os.path.join(root, name), "rb").read()
    assert b"X-Kept: 3" in stored and b"X-Hop-Secret" not in stored and b"X-Hop-Other" not in stored


def test_set_cookie_is_not_stored_and_credentials_are_not_served(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/cookie")
        _, h1, _ = get(d.port, url)
        assert one(h1, "set-cookie") == "session=secret"
        _, h2, body = get(d.port, url)
        assert origin.count("cookie") == 1 and body == b"with cookie"
        assert "set-cookie" not in h2
        # A request with credentials is not answered from an entry that does
        # not allow it.
        get(d.port, url, ["Authorization: Basic dXNlcjpwdw=="])
        assert origin.count("cookie") == 2


def test_vary_is_part_of_the_match(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/vary")
        assert get(d.port, url, ["Accept-Language: de"])[2] == b"in de"
        assert get(d.port, url, ["Accept-Language: de"])[2] == b"in de"
        assert origin.count("vary") == 1
        assert get(d.port, url, ["Accept-Language: fr"])[2] == b"in fr"
        assert origin.count("vary") == 2


def test_clients_that_differ_in_a_vary_field_keep_their_own_variants(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/vary")
        for round_ in range(3):
            for lang in ("de", "fr"):
                s, hd, body = get(d.port, url, ["Accept-Language: " + lang])
                assert (s, body) == (200, b"in " + lang.encode())
                assert ("HIT" in one(hd, "x-cache")) == (round_ > 0), (round_, lang)
        assert origin.count("vary") == 2
        # An unsafe request to the URL takes every variant with it.
        assert get(d.port, url, method="POST", body=b"x")[0] == 200
        assert "MISS" in one(get(d.port, url, ["Accept-Language: de"])[1], "x-cache")
        assert "MISS" in one(get(d.port, url, ["Accept-Language: fr"])[1], "x-cache")


def test_reader_during_writing_gets_the_whole_body(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/slow")
        results = {}

        def fetch(name):
            results[name] = get(d.port, url)

        first = threading.Thread(target=fetch, args=("first",))
        first.start()
        time.sleep(0.3)
        fetch("second")
        first.join(30)
        expected = bytes(range(256)) * 800
        assert results["first"][2] == expected
        assert results["second"][2] == expected
        assert origin.count("slow") == 1


@pytest.mark.parametrize("method,status,invalidates", [
    ("POST", 200, True), ("PUT", 204, True), ("DELETE", 303, True), ("PATCH", 201, True),
    ("POST", 400, False), ("DELETE", 404, False), ("PUT", 500, False), ("POST", 503, False)])
def test_unsafe_method_invalidates_only_on_a_non_error_answer(tmpdir, origin, method, status, invalidates):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/mutable/%d" % status)
        assert get(d.port, url)[2] == b"stored copy"
        assert get(d.port, url, method=method, body=b"hi")[0] == status
        _, hd, body = get(d.port, url)
        assert body == b"stored copy"
        gets = [r for r in origin.seen if r.method == "GET"]
        assert len(gets) == (2 if invalidates else 1)
        assert ("HIT" in one(hd, "x-cache")) != invalidates


def test_only_if_cached_miss_is_504(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        assert get(d.port, origin.url("/obj/o"), ["Cache-Control: only-if-cached"])[0] == 504
        assert origin.count("obj/o") == 0


def test_entries_survive_a_restart(tmpdir, origin):
    url = origin.url("/obj/r")
    d = cached_daemon(tmpdir).start()
    # A first start has lost nothing, and says so.
    assert "is new" in d.log_text() and "journal missing" not in d.log_text()
    assert get(d.port, url)[0] == 200
    # HUP writes the journal and the daemon goes on.
    d.send(signal.SIGHUP)
    d.wait_log("graceful exit done")
    assert d.proc.poll() is None
    assert d.stop() == 0
    with open(os.path.join(tmpdir, "cache", "journal")) as f:
        assert "/obj/r" in f.read()
    # A file the journal does not name is swept at start-up.
    stray = os.path.join(tmpdir, "cache", "ab", "0123456789abcdef0123456789abcdef")
    os.makedirs(os.path.dirname(stray), exist_ok=True)
    open(stray, "w").write("stray")
    d2 = cached_daemon(tmpdir)
    d2.access_log = os.path.join(tmpdir, "access2.log")
    d2.args[d2.args.index("-a") + 1] = d2.access_log
    with d2:
        s, hd, body = get(d2.port, url)
        assert (s, body) == (200, b"object /obj/r")
        assert "HIT" in one(hd, "x-cache")
        assert origin.count("obj/r") == 1
        assert not os.path.exists(stray)
    # Objects without a journal: those are lost, and the log says so.
    os.unlink(os.path.join(tmpdir, "cache", "journal"))
    d3 = cached_daemon(tmpdir)
    with d3:
        assert "journal missing, all cached objects have been lost" in d3.log_text()


def test_hostile_content_length_does_not_take_the_process_down(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        get(d.port, origin.url("/hostile"), seconds=10)
        assert d.proc.poll() is None
        get(d.port, origin.url("/hostile"), seconds=10)
        assert origin.count("hostile") == 2
        assert get(d.port, origin.url("/obj/h"))[0] == 200


def test_full_disk_store_fails_without_losing_the_response(tmpdir, origin):
    if os.geteuid() != 0:
        pytest.skip("mounting a small store needs root")
    store = os.path.join(tmpdir, "small")
    os.makedirs(store)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m,mode=0700", "tmpfs", store]).returncode != 0:
        pytest.skip("tmpfs cannot be mounted here")
    try:
        # The store believes it has more room than the disk gives.
        with cached_daemon(tmpdir, store=store, size="50M") as d:
            for i in range(6):
                s, _, body = get(d.port, origin.url("/big/%d" % i))
                assert s == 200 and len(body) == 1024 * 1024
            assert d.proc.poll() is None, open(d.stderr_path).read()[-2000:] + d.log_text()[-400:]
            # What did fit is served from the disk.
            get(d.port, origin.url("/big/0"))
            assert origin.count("big/0") == 1
    finally:
        subprocess.run(["umount", "-l", store])


def test_cleaning_holds_the_store_under_its_size(tmpdir, origin):
    with cached_daemon(tmpdir, size="3M", memsize="2M", extra_cache={"cleaninterval": "1"}) as d:
        for i in range(8):
            assert get(d.port, origin.url("/big/c%d" % i))[0] == 200
            time.sleep(1.1)
        time.sleep(1.5)
        store = os.path.join(tmpdir, "cache")
        used = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(store) for f in fs if f != "journal")
        assert used <= 4 * 1024 * 1024
        assert d.proc.poll() is None


def test_buffered_download_goes_on_in_the_background(tmpdir, origin):
    with cached_daemon(tmpdir, general={"bufferwait": 1}) as d:
        url = origin.url("/gzip")
        started = time.monotonic()
        status, hd, body = get(d.port, url)
        # The client is let go with the status page long before the body ends.
        assert status == 200 and one(hd, "x-template") == "downloading"
        assert time.monotonic() - started < 2.5
        # Asked again while it downloads: the status page again.
        assert one(get(d.port, url)[1], "x-template") == "downloading"
        time.sleep(3)
        status, hd, body = get(d.port, url)
        assert status == 200 and body == TEXT
        assert "HIT" in one(hd, "x-cache")
        assert origin.count("gzip") == 1


def test_age_of_an_upstream_response_counts(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/aged/3000")
        get(d.port, url)
        time.sleep(1.1)
        _, hd, body = get(d.port, url)
        assert body == b"aged" and "HIT" in one(hd, "x-cache")
        # What the upstream said plus the time held here, one Age line.
        assert hd["age"] and len(hd["age"]) == 1 and 3001 <= int(one(hd, "age")) < 3030
        assert origin.count("aged/3000") == 1
        # Arriving one second short of its lifetime, it is stale soon after.
        url = origin.url("/aged/3599")
        get(d.port, url)
        time.sleep(2.1)
        get(d.port, url)
        assert origin.count("aged/3599") == 2
        # A Date older than the lifetime makes it stale on arrival.
        get(d.port, origin.url("/dated"))
        _, hd, _ = get(d.port, origin.url("/dated"))
        assert origin.count("dated") == 2
        assert codes(d, 1)[-1] != "TCP_HIT"


def test_age_survives_a_restart(tmpdir, origin):
    url = origin.url("/aged/3000")
    with cached_daemon(tmpdir) as d:
        get(d.port, url)
    d2 = cached_daemon(tmpdir)
    d2.access_log = os.path.join(tmpdir, "access2.log")
    d2.args[d2.args.index("-a") + 1] = d2.access_log
    with d2:
        _, hd, body = get(d2.port, url)
        assert body == b"aged" and "HIT" in one(hd, "x-cache")
        assert 3000 <= int(one(hd, "age")) < 3060
        assert origin.count("aged/3000") == 1


def test_head_is_answered_from_a_fresh_entry_only(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/obj/hd")
        _, _, full = get(d.port, url)
        s, hd, body = get(d.port, url, method="HEAD")
        assert (s, body) == (200, b"")
        assert int(one(hd, "content-length")) == len(full)
        assert one(hd, "etag") == '"v1"' and "HIT" in one(hd, "x-cache")
        assert origin.count("obj/hd") == 1
        assert codes(d, 2)[-1] == "TCP_HIT"
        # A HEAD never creates an entry.
        other = origin.url("/obj/hn")
        assert get(d.port, other, method="HEAD")[2] == b""
        assert origin.last("obj/hn").method == "HEAD"
        get(d.port, other)
        assert origin.count("obj/hn") == 2
        assert codes(d, 1)[-1] == "TCP_MISS"
        # A stale entry is neither validated nor replaced by a HEAD.
        stale = origin.url("/val")
        get(d.port, stale)
        s, _, body = get(d.port, stale, method="HEAD")
        assert (s, body) == (200, b"")
        head_req = origin.last("val")
        assert head_req.method == "HEAD" and "if-none-match" not in head_req.headers
        assert codes(d, 1)[-1] == "TCP_MISS"
        get(d.port, stale)
        assert origin.last("val").headers.get("if-none-match") == '"v1"'
        assert codes(d, 1)[-1] == "TCP_REFRESH_HIT"


def test_unsafe_method_invalidates_location_and_content_location(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        for path in ("/obj/moved", "/obj/described"):
            get(d.port, origin.url(path))
            get(d.port, origin.url(path))
        assert origin.count("obj/moved") == origin.count("obj/described") == 1
        # An error answer changed nothing.
        assert get(d.port, origin.url("/form/fail"), method="POST", body=b"x=1")[0] == 500
        for path in ("/obj/moved", "/obj/described"):
            get(d.port, origin.url(path))
        assert origin.count("obj/moved") == origin.count("obj/described") == 1
        assert get(d.port, origin.url("/form/ok"), method="POST", body=b"x=1")[0] == 303
        for path in ("/obj/moved", "/obj/described"):
            get(d.port, origin.url(path))
        assert origin.count("obj/moved") == origin.count("obj/described") == 2


def test_304_refreshes_the_stored_head(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        url = origin.url("/refresh")
        _, h1, _ = get(d.port, url)
        assert one(h1, "cache-control") == "max-age=0"
        s, h2, body = get(d.port, url)
        assert (s, body) == (200, b"refreshed")
        assert codes(d, 1)[-1] == "TCP_REFRESH_HIT"
        # The 304's lifetime and age now govern the entry and are sent.
        assert one(h2, "cache-control") == "max-age=600"
        assert 500 <= int(one(h2, "age")) < 530
        _, h3, body = get(d.port, url)
        assert body == b"refreshed" and codes(d, 1)[-1] == "TCP_HIT"
        assert one(h3, "cache-control") == "max-age=600" and int(one(h3, "age")) >= 500
        assert origin.count("refresh") == 2


def test_304_updates_every_stored_field_and_the_update_survives_a_restart(tmpdir, origin):
    url = origin.url("/update")

    def updated(hd):
        assert one(hd, "content-type") == "text/html"
        assert one(hd, "x-frame-options") == "SAMEORIGIN" and len(hd["x-frame-options"]) == 1
        assert one(hd, "x-new") == "1" and one(hd, "x-old") == "stays"
        assert one(hd, "cache-control") == "max-age=600"
        # The stored body keeps its own ETag and length.
        assert one(hd, "etag") == '"u1"' and one(hd, "content-length") == str(len(b"updated body"))
        assert "x-hop" not in hd

    with cached_daemon(tmpdir) as d:
        _, hd, _ = get(d.port, url)
        assert one(hd, "content-type") == "text/plain"
        for code in ("TCP_REFRESH_HIT", "TCP_HIT"):
            _, hd, body = get(d.port, url)
            assert body == b"updated body" and codes(d, 1)[-1] == code
            updated(hd)
    d2 = cached_daemon(tmpdir)
    d2.access_log = os.path.join(tmpdir, "access2.log")
    d2.args[d2.args.index("-a") + 1] = d2.access_log
    with d2:
        _, hd, body = get(d2.port, url)
        assert body == b"updated body" and codes(d2, 1) == ["TCP_HIT"]
        updated(hd)
    assert origin.count("update") == 2


@pytest.mark.parametrize("get_method,head_method", [("get", "head"), ("GeT", "HeAd")])
def test_only_the_exact_methods_are_cacheable(tmpdir, origin, get_method, head_method):
    with cached_daemon(tmpdir) as d:
        # Forwarded as typed, and never stored for GET.
        url = origin.url("/obj/m")
        assert get(d.port, url, method=get_method)[2] == b"object /obj/m"
        assert origin.last("obj/m").method == get_method
        assert get(d.port, url)[2] == b"object /obj/m"
        assert origin.count("obj/m") == 2
        assert get(d.port, url)[2] == b"object /obj/m"
        assert origin.count("obj/m") == 2
        # Not answered from the stored GET response either; as a method of
        # unknown safety its answer makes that stale.
        assert get(d.port, url, method=get_method)[2] == b"object /obj/m"
        assert origin.count("obj/m") == 3
        get(d.port, url)
        assert origin.count("obj/m") == 4
        assert codes(d, 5) == ["TCP_MISS"] * 2 + ["TCP_HIT"] + ["TCP_MISS"] * 2
        # Nor is any but the exact HEAD answered with the stored head: the
        # origin's answer to the other method has a body, which goes through.
        status, hd, body = get(d.port, url, method=head_method)
        assert (status, body) == (200, b"object /obj/m")
        assert origin.last("obj/m").method == head_method and origin.count("obj/m") == 5


class Client:
    """A kept-alive client connection to the proxy: one request at a time,
    each response read by its Content-Length."""

    def __init__(self, port, seconds=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=seconds * h.SLOW)
        self.file = self.sock.makefile("rb")

    def request(self, url, headers=(), method="GET"):
        req = "%s %s HTTP/1.1\r\nHost: x\r\n" % (method, url)
        for line in headers:
            req += line + "\r\n"
        self.sock.sendall((req + "\r\n").encode())
        status = int(self.file.readline().split()[1])
        hdrs = {}
        while True:
            line = self.file.readline().decode("latin-1").strip()
            if not line:
                break
            name, _, value = line.partition(":")
            hdrs.setdefault(name.strip().lower(), []).append(value.strip())
        length = 0 if method == "HEAD" else int(one(hdrs, "content-length") or 0)
        return status, hdrs, self.file.read(length)

    def close(self):
        self.file.close()
        self.sock.close()


def test_the_client_connection_is_kept_after_204_and_304(tmpdir, origin):
    with cached_daemon(tmpdir) as d:
        client = Client(d.port)
        url = origin.url("/obj/ka")
        steps = [  # (url, request fields, status, X-Cache)
            (url, [], 200, "MISS"),
            (url, ['If-None-Match: "v1"'], 304, "HIT"),  # the cache's own 304
            (origin.url("/nocontent"), [], 204, "MISS"),
            (origin.url("/notmodified"), ['If-None-Match: "n1"'], 304, "MISS"),
            (url, [], 200, "HIT"),
        ]
        for target, fields, status, xcache in steps:
            got, hd, body = client.request(target, fields)
            assert got == status, target
            assert xcache in one(hd, "x-cache"), target
            assert one(hd, "connection") == "keep-alive", target
            assert body == (b"object /obj/ka" if status == 200 else b"")
        client.close()


NTLM_TYPE1 = "TlRMTVNTUAABAAAAB4IIogAAAAAAAAAAAAAAAAAAAAAGAbEdAAAADw=="


class BindingOrigin(ScriptedOrigin):
    """Authenticates connections, not requests, as NTLM and Negotiate do:
    once a connection carried a handshake, every later request on it is
    that user's, without any credentials. The lifetime of the answers is
    the last path segment ("public" adds public)."""

    def __init__(self):
        super().__init__()
        self.users = {}
        self.asked = 0

    def _answer(self, c, req):
        extra = ["Cache-Control: max-age=600" + (", public" if req.target.endswith("/public") else "")]
        self._send(c, "200 OK", ("secret of %s" % self.users[c]).encode(), extra)
        with self.lock:
            self.asked += 1

    def handle_ntlm(self, c, f, req):
        auth = req.headers.get("authorization", "")
        if c not in self.users:
            if auth == "NTLM " + NTLM_TYPE1:
                self._send(c, "401 Unauthorized", b"", ["WWW-Authenticate: NTLM TlRMTVNTUAACAAAAchallenge"])
                return True
            if not auth.startswith("NTLM type3:"):
                self._send(c, "401 Unauthorized", b"", ["WWW-Authenticate: NTLM"])
                return True
            self.users[c] = auth.split(":", 1)[1]
        self._answer(c, req)
        return True

    def handle_negotiate(self, c, f, req):
        # One leg, sent unasked by the client: no 401 before it.
        auth = req.headers.get("authorization", "")
        if c not in self.users:
            if not auth.startswith("Negotiate "):
                self._send(c, "401 Unauthorized", b"", ["WWW-Authenticate: Negotiate"])
                return True
            self.users[c] = auth.split(" ", 1)[1]
        self._answer(c, req)
        return True


@pytest.mark.parametrize("scheme,lifetime,shared", [
    ("ntlm", "private", False), ("ntlm", "public", True), ("negotiate", "private", False)])
def test_what_a_connection_bound_to_a_user_fetched_is_not_shared(tmpdir, scheme, lifetime, shared):
    with BindingOrigin() as o, cached_daemon(tmpdir) as d:
        url = o.url("/%s/%s" % (scheme, lifetime))
        alice = Client(d.port)
        if scheme == "ntlm":
            assert alice.request(url)[0] == 401
            assert alice.request(url, ["Authorization: NTLM " + NTLM_TYPE1])[0] == 401
            assert alice.request(url, ["Authorization: NTLM type3:alice"])[2] == b"secret of alice"
        else:
            assert alice.request(url, ["Authorization: Negotiate alice"])[2] == b"secret of alice"
        # Later requests on the bound connection carry no credentials.
        assert alice.request(url)[2] == b"secret of alice"
        asked = o.asked
        alice.close()
        status, hd, body = get(d.port, url)
        if shared:
            assert (status, body) == (200, b"secret of alice") and "HIT" in one(hd, "x-cache")
            assert o.asked == asked
        else:
            assert status == 401 and b"alice" not in body
            assert codes(d, 1)[-1] == "TCP_MISS"


def test_vary_values_are_kept_as_a_digest(tmpdir, origin):
    secret = "c0ffee-4711-session"
    with cached_daemon(tmpdir, rights="proxy,urlcommands") as d:
        url = origin.url("/varycookie")
        for cookie, body, asked in ((secret, b"for " + secret.encode(), 1), (secret, b"for " + secret.encode(), 1),
                                    ("other", b"for other", 2), (secret, b"for " + secret.encode(), 2)):
            assert get(d.port, url, ["Cookie: " + cookie])[2] == body
            assert origin.count("varycookie") == asked
        # Absent is not the same as empty.
        assert get(d.port, url)[2] == b"for none"
        assert get(d.port, url, ["Cookie: " + secret])[2] == b"for " + secret.encode()
        assert origin.count("varycookie") == 3
        stored = b""
        for root, _, files in os.walk(os.path.join(tmpdir, "cache")):
            for name in files:
                stored += open(os.path.join(root, name), "rb").read()
        assert b"varycookie" in stored and secret.encode() in stored
        assert not re.search(rb"X-Korvane-Vary:[^\r]*" + secret.encode(), stored)
        # The cache page names the fields the entry varies on, not the values.
        page = get(d.port, "http://xx--cache.127.0.0.1:%d/varycookie" % origin.port)[2].decode()
        assert "Varies on</td><td>cookie</td>" in page
        assert "X-Korvane-Vary" not in page and secret not in page.replace("for " + secret, "")


def test_an_entry_stored_with_the_values_themselves_is_replaced(tmpdir, origin):
    url = origin.url("/vary")
    with cached_daemon(tmpdir) as d:
        assert get(d.port, url, ["Accept-Language: de"])[2] == b"in de"
    # A store written before the values were kept as a digest.
    store = os.path.join(tmpdir, "cache")
    for root, _, files in os.walk(store):
        for name in files:
            path = os.path.join(root, name)
            data = open(path, "rb").read()
            m = re.search(rb"X-Korvane-Vary: [^\r]*", data)
            if m:
                data = data.replace(m.group(0), b"X-Korvane-Vary: accept-language=de")
                open(path, "wb").write(data)
    d2 = cached_daemon(tmpdir)
    d2.access_log = os.path.join(tmpdir, "access2.log")
    d2.args[d2.args.index("-a") + 1] = d2.access_log
    with d2:
        assert get(d2.port, url, ["Accept-Language: de"])[2] == b"in de"
        assert origin.count("vary") == 2
        assert get(d2.port, url, ["Accept-Language: de"])[2] == b"in de"
        assert origin.count("vary") == 2
        assert codes(d2, 2) == ["TCP_MISS", "TCP_HIT"]


def test_a_store_is_used_by_one_daemon_at_a_time(tmpdir, origin):
    url = origin.url("/obj/l")
    store = os.path.join(tmpdir, "cache")
    other = os.path.join(tmpdir, "other")
    os.makedirs(other)
    with cached_daemon(tmpdir) as first:
        assert get(first.port, url)[0] == 200
        for attempt in range(2):
            second = cached_daemon(other, store=store)
            h.Daemon.start(second)
            try:
                assert second.wait(10) == 1
                err = open(second.stderr_path).read()
                assert store in err and str(first.pid) in err, err
            finally:
                second.kill()
            # A reload of the first keeps the store, and its lock.
            first.send(signal.SIGHUP)
            end = h.deadline(10)
            while first.log_text().count("reloaded") < attempt + 1 and time.monotonic() < end:
                time.sleep(0.05)
            _, hd, _ = get(first.port, url)
            assert "HIT" in one(hd, "x-cache")
        # A check beside the running daemon is no start.
        r = h.run(["--check", "-c", second.config, "-s", second.section])
        assert r.returncode == 0 and "configuration OK" in r.stdout, r.stdout + r.stderr
        assert first.stop() == 0
    with cached_daemon(other, store=store) as second:
        _, hd, _ = get(second.port, url)
        assert "HIT" in one(hd, "x-cache") and origin.count("obj/l") == 1


def object_file(tmpdir, body):
    """The path of the store's object file that holds body."""
    for root, _, files in os.walk(os.path.join(tmpdir, "cache")):
        for name in files:
            path = os.path.join(root, name)
            if len(name) == 32:
                with open(path, "rb") as f:
                    if body in f.read():
                        return path
    raise AssertionError("no object file holds %r" % body)


def test_an_object_file_cut_short_is_fetched_again(tmpdir, origin):
    down, running = origin.url("/obj/cut-down"), origin.url("/obj/cut-running")
    d = cached_daemon(tmpdir).start().wait_ready()
    assert get(d.port, down)[0] == get(d.port, running)[0] == 200
    assert d.stop() == 0
    # Cut while the daemon is down, and while it runs but before the object
    # is mapped again: both are fetched whole from the origin.
    cut = lambda path: os.truncate(path, os.path.getsize(path) - 4)  # noqa: E731
    cut(object_file(tmpdir, b"object /obj/cut-down"))
    with cached_daemon(tmpdir) as d:
        cut(object_file(tmpdir, b"object /obj/cut-running"))
        for url, path in ((down, "/obj/cut-down"), (running, "/obj/cut-running")):
            s, hd, body = get(d.port, url)
            assert (s, body) == (200, b"object " + path.encode())
            assert one(hd, "content-length") == str(len(body))
            assert "MISS" in one(hd, "x-cache")
            assert origin.count(path[1:]) == 2
            # Stored again, whole.
            assert "HIT" in one(get(d.port, url)[1], "x-cache")


def test_a_hostile_journal_neither_stalls_the_daemon_nor_sticks(tmpdir, origin):
    urls = [origin.url("/obj/j%d" % i) for i in range(4)]
    d = cached_daemon(tmpdir).start().wait_ready()
    for url in urls:
        assert get(d.port, url)[0] == 200
    assert d.stop() == 0
    journal = os.path.join(tmpdir, "cache", "journal")
    with open(journal) as f:
        records = {line.split("\t")[1]: line.split("\t") for line in f.read().split("\n") if line.count("\t") >= 4}

    def record(url, **values):
        fields = list(records[[k for k in records if k.endswith(url.split("/", 3)[3])][0]])
        for position, value in values.items():
            fields[int(position[1:])] = str(value)
        return "\t".join(fields)

    with open(journal, "a") as f:
        f.write("\n" + "\n".join([
            record(urls[1], f2=10 ** 12),           # far longer than its file (and the store)
            record(urls[2], f4=2 ** 39),            # accessed in the future
            record(urls[2], f2=-5),                 # negative size
            record(urls[3], f4=2 ** 63 - 1),        # accessed near the end of time
            "1\t" + "x" * 9000 + "\t1\t1\t1",       # a line longer than any record
        ]))
    with cached_daemon(tmpdir) as d:
        # Each request within seconds: cleaning (which the oversized record
        # would start at the first request) must not hold the cache forever.
        results = [get(d.port, url, seconds=5) for url in urls + [origin.url("/obj/j4")]]
        assert [r[0] for r in results] == [200] * 5
        assert [r[2] for r in results] == [b"object /obj/j%d" % i for i in range(5)]
        xcache = ["HIT" in one(r[1], "x-cache") for r in results]
        assert xcache == [True, False, True, True, False]
        assert d.proc.poll() is None


def test_term_during_a_journal_rewrite_loses_no_record(tmpdir, origin):
    # Every record is due for a rewrite; the one after start-up's waits the
    # least gap between two rewrites (30 s).
    d = cached_daemon(tmpdir, extra_cache={"journalmax": "1"}).start().wait_ready()
    store = os.path.join(tmpdir, "cache")
    # journal.new as a pipe: the rewrite stops at opening it until the test
    # reads it.
    fifo = os.path.join(store, "journal.new")
    os.mkfifo(fifo)
    before = [origin.url("/obj/before%d" % i) for i in range(50)]
    during = [origin.url("/obj/during%d" % i) for i in range(50)]
    for url in before:
        assert get(d.port, url)[0] == 200
    end = time.monotonic() + 45 * h.SLOW
    while d.log_text().count("writing new journal") < 2 and time.monotonic() < end:
        time.sleep(0.1)
    assert d.log_text().count("writing new journal") >= 2
    for url in during:
        assert get(d.port, url)[0] == 200
    d.send(signal.SIGTERM)
    # The exit waits for the rewrite: the pipe is read only once the exit
    # had time to end without it.
    d.wait_log("starting graceful exit")
    time.sleep(1)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    os.unlink(fifo)
    try:
        assert d.wait(40) == 0
    finally:
        os.close(reader)
    with cached_daemon(tmpdir) as d:
        for url in before + during:
            s, hd, body = get(d.port, url)
            assert s == 200 and "HIT" in one(hd, "x-cache"), url
        assert origin.count("obj/") == len(before + during)


def curl(port, url, *args):
    """curl through the proxy: (status, lower-cased headers, body)."""
    out = subprocess.run(["curl", "-s", "-D", "-", "--max-time", str(int(20 * h.SLOW)), "-x",
                          "http://127.0.0.1:%d" % port, "--noproxy", "", *args, url],
                         capture_output=True, timeout=30 * h.SLOW).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        hdrs.setdefault(name.strip().lower(), []).append(value.strip())
    return int(lines[0].split()[1]), hdrs, body


def test_ranges_are_cut_from_a_complete_stored_object(tmpdir, origin):
    whole = b"object /obj/rng"  # 15 bytes
    with cached_daemon(tmpdir) as d:
        url = origin.url("/obj/rng")
        # A range on a miss goes to the origin and is not stored.
        assert curl(d.port, url, "-r", "0-3")[0] in (200, 206)
        assert "MISS" in one(get(d.port, url)[1], "x-cache")
        assert origin.count("obj/rng") == 2
        for args, status, body, content_range in (
                (["-r", "0-5"], 206, b"object", "bytes 0-5/15"),
                (["-r", "7-"], 206, b"/obj/rng", "bytes 7-14/15"),
                (["-r", "-3"], 206, b"rng", "bytes 12-14/15"),
                (["-r", "10-99"], 206, b"j/rng", "bytes 10-14/15"),
                (["-r", "15-"], 416, b"", "bytes */15"),
                # Several ranges: the whole object.
                (["-r", "0-1,4-5"], 200, whole, None),
                # If-Range with the stored validators, or a mismatch: all of it.
                (["-r", "0-5", "-H", 'If-Range: "v1"'], 206, b"object", "bytes 0-5/15"),
                (["-r", "0-5", "-H", "If-Range: " + LM], 206, b"object", "bytes 0-5/15"),
                (["-r", "0-5", "-H", 'If-Range: "v2"'], 200, whole, None),
                (["-r", "0-5", "-H", "If-Range: Tue, 02 Jan 2024 00:00:00 GMT"], 200, whole, None)):
            s, hd, b = curl(d.port, url, *args)
            assert (s, b, one(hd, "content-range")) == (status, body, content_range), args
            assert one(hd, "content-length") == str(len(body)), args
            assert "HIT" in one(hd, "x-cache"), args
        # The client's copy is current: 304, whatever the range.
        s, hd, b = curl(d.port, url, "-r", "0-5", "-H", 'If-None-Match: "v1"')
        assert (s, b, one(hd, "content-range")) == (304, b"", None)
        assert origin.count("obj/rng") == 2
        # The connection goes on after a range: the next answer is whole.
        with subprocess.Popen(["curl", "-s", "-x", "http://127.0.0.1:%d" % d.port, "--noproxy", "",
                               "-r", "0-1", url, "--next", "-x", "http://127.0.0.1:%d" % d.port,
                               "--noproxy", "", url], stdout=subprocess.PIPE) as p:
            assert p.communicate(timeout=30 * h.SLOW)[0] == b"ob" + whole
        # A stale entry is the origin's to cut.
        assert get(d.port, origin.url("/val"))[0] == 200
        curl(d.port, origin.url("/val"), "-r", "0-3")
        assert origin.count("val") == 2


def x_cache(port, url, headers=()):
    status, hd, body = get(port, url, headers)
    assert status == 200, (url, status)
    return "HIT" if "HIT" in one(hd, "x-cache") else "MISS"


@pytest.mark.parametrize("rights,status,after", [("proxy,interface", 200, "MISS"), ("proxy", 403, "HIT")])
def test_purge_method_removes_the_url_and_never_reaches_the_origin(tmpdir, origin, rights, status, after):
    with cached_daemon(tmpdir, rights=rights) as d:
        url, vary = origin.url("/obj/a"), origin.url("/vary")
        for lang in ("de", "fr", "de", "fr"):
            x_cache(d.port, vary, ["Accept-Language: " + lang])
        assert [x_cache(d.port, url) for _ in range(2)] == ["MISS", "HIT"]
        # The origin counts every request for the path, whatever its method.
        assert get(d.port, url, method="PURGE")[0] == status
        assert get(d.port, vary, method="PURGE")[0] == status
        assert origin.count("obj/a") == 1 and origin.count("vary") == 2
        assert x_cache(d.port, url) == after
        assert [x_cache(d.port, vary, ["Accept-Language: " + lang]) for lang in ("de", "fr")] == [after] * 2
        assert origin.count("obj/a") == (2 if after == "MISS" else 1)
        if status == 200:
            d.wait_log(r"cache purge by [^ ]*127\.0\.0\.1: http://127\.0\.0\.1:%d/vary, 2 entries removed" % origin.port)
            # Nothing stored: 404, and still nothing asked of the origin.
            assert get(d.port, origin.url("/obj/never"), method="PURGE")[0] == 404
            assert origin.count("obj/never") == 0
        else:
            d.wait_log(r"cache purge refused to [^ ]*127\.0\.0\.1 without the interface right")


def admin(d, path, method="GET", body="", cookie=None):
    """A web interface page through the proxy: (status, session cookie, token, text)."""
    head = "%s http://korvane.admin%s HTTP/1.1\r\nHost: korvane.admin\r\nConnection: close\r\n" % (method, path)
    if cookie:
        head += "Cookie: korvane_session=%s\r\n" % cookie
    if method == "POST":
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    s = socket.create_connection(("127.0.0.1", d.port), timeout=20 * h.SLOW)
    s.sendall((head + "\r\n" + body).encode())
    data = b""
    for _ in range(10000):
        got = s.recv(65536)
        if not got:
            break
        data += got
    s.close()
    text = data.decode("utf-8", "replace")
    session = re.search(r"korvane_session=([0-9a-f]+)", text)
    token = re.search(r'name="token" value="([0-9a-f]+)"', text)
    return int(text.split()[1]), session and session.group(1), token and token.group(1), text


def test_purge_from_the_cache_page_takes_a_posted_form_with_the_token(tmpdir, origin):
    from urllib.parse import urlencode
    with cached_daemon(tmpdir, rights="proxy,interface") as d:
        paths = ["/obj/a", "/obj/b", "/obj/c", "/obj/bc"]
        for p in paths:
            x_cache(d.port, origin.url(p))
        for lang in ("de", "fr"):
            x_cache(d.port, origin.url("/vary"), ["Accept-Language: " + lang])
        status, session, token, _ = admin(d, "/cache")
        assert status == 200 and session and token
        one_url = {"purgeby": "url", "purge": origin.url("/obj/a")}
        # By GET, or posted without the token or with another: nothing goes.
        for method, form in (("GET", dict(one_url, token=token)), ("POST", one_url),
                             ("POST", dict(one_url, token="0" * len(token)))):
            if method == "GET":
                text = admin(d, "/cache?" + urlencode(form), cookie=session)[3]
            else:
                text = admin(d, "/cache", "POST", urlencode(form), cookie=session)[3]
            assert "Nothing purged" in text and "purged 1" not in text
        assert x_cache(d.port, origin.url("/obj/a")) == "HIT"
        text = admin(d, "/cache", "POST", urlencode(dict(one_url, token=token)), cookie=session)[3]
        assert "purged 1 entries" in text
        # A pattern is matched against the URLs, a variant's too, and takes
        # only the URLs it finds.
        pattern = {"purgeby": "pattern", "purge": r"/(obj/[bc]|vary)$", "token": token}
        text = admin(d, "/cache", "POST", urlencode(pattern), cookie=session)[3]
        assert "purged 4 entries" in text
        assert admin(d, "/cache", "POST", urlencode(dict(pattern, purge="(")), cookie=session)[3].count(
            "Invalid regular expression") == 1
        got = {p: x_cache(d.port, origin.url(p)) for p in paths}
        assert got == {"/obj/a": "MISS", "/obj/b": "MISS", "/obj/c": "MISS", "/obj/bc": "HIT"}
        assert [x_cache(d.port, origin.url("/vary"), ["Accept-Language: " + l]) for l in ("de", "fr")] == ["MISS"] * 2
        assert origin.count("obj/a") == 2 and origin.count("obj/bc") == 1
        d.wait_log(r"web interface: cache purge by [^ ]*127\.0\.0\.1 of URLs matching /\(obj/\[bc\]\|vary\)\$, 4 entries")
