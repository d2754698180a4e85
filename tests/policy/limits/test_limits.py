"""The limits section end to end: request maximum and download quota shared
by the rule's connections, refused with their pages and cleared when the
rule's time window ends (libfaketime moves the daemon's clock), the upload
quota, 64-bit quotas on the "limits" page, and a download rate measured on
a 10 MiB body and held for one request only."""
import os
import socket
import threading
import time
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
MIB = 1 << 20


class SizedOrigin(ScriptedOrigin):
    """/bytes/N: N bytes of body with a Content-Length (a request body is
    read first); /slow and /fast: 10 MiB each."""

    def handle_bytes(self, c, f, req):
        self._read_body(f, req)
        n = int(req.target.rstrip("/").rsplit("/", 1)[-1])
        self._send(c, "200 OK", b"x" * n)
        return True

    def handle_slow(self, c, f, req):
        self._send(c, "200 OK", b"s" * (10 * MIB))
        return True

    handle_fast = handle_slow


@pytest.fixture
def origin():
    with SizedOrigin() as o:
        yield o


RULE_FIELDS = ("enabled", "comment", "usergroups", "profiles", "timeblock", "template", "month", "day", "weekday",
               "hour", "minute", "download", "upload", "maxrequests", "rate", "timemode", "flags")


def limit_rule(**values):
    """A <limit> element; a range given as "a,b" is active."""
    values.setdefault("enabled", "true")
    el = ElementTree.Element("limit")
    for name in RULE_FIELDS:
        child = ElementTree.SubElement(el, name)
        value = values.get(name, "")
        if name in ("month", "day", "weekday", "hour", "minute"):
            child.set("active", "true" if value else "false")
            value = value or {"month": "january,december", "day": "1,31", "weekday": "sunday,saturday",
                              "hour": "0,23", "minute": "0,59"}[name]
        elif name == "timemode":
            value = value or "absolute"
        elif name in ("download", "upload", "maxrequests", "rate", "flags"):
            value = value or "0"
        elif name == "timeblock":
            value = value or "false"
        child.text = value
    return el


def configure(d, rules, profiles=()):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("limits"):
        root.remove(old)
    section = ElementTree.SubElement(root, "limits")
    ElementTree.SubElement(section, "enabled").text = "true"
    section.extend(rules)
    if profiles:
        p = root.find("profiles")
        p.extend(profiles)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def profile_rule(file, add):
    """A profile rule adding a profile to requests whose path matches."""
    el = ElementTree.Element("profile")
    values = {"enabled": "true", "logchanges": "false", "file": file, "add": add, "timemode": "absolute"}
    ranges = {"month": "january,december", "day": "1,31", "weekday": "sunday,saturday", "hour": "0,23",
              "minute": "0,59"}
    for name in ("enabled", "comment", "logchanges", "usergroups", "profiles", "protocol", "host", "file", "mime",
                 "ports", "urlcommands", "proxyhost", "requestheader", "responseheader", "month", "day", "weekday",
                 "hour", "minute", "timemode", "add", "remove"):
        child = ElementTree.SubElement(el, name)
        if name in ranges:
            child.set("active", "false")
            child.text = ranges[name]
        else:
            child.text = values.get(name, "")
    return el


def get(port, url, extra=""):
    data = raw_exchange(port, ("GET %s HTTP/1.1\r\nHost: x\r\n%sConnection: close\r\n\r\n" % (url, extra)).encode())
    head, _, body = data.partition(b"\r\n\r\n")
    text = head.decode("latin-1")
    return int(text.split()[1]), text, body


def faked(d, start):
    """Runs the daemon with its clock starting at start (UTC) and running on."""
    env = dict(os.environ)
    env.update({"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": "@" + start, "DONT_FAKE_MONOTONIC": "1", "TZ": "UTC"})
    # A sanitizer runtime wants to come first; the preloaded clock is harmless.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    d.env = env


def test_request_maximum_and_download_quota_clear_when_the_window_ends(tmpdir, origin):
    if not os.path.exists(FAKETIME_LIB):
        pytest.skip("libfaketime is not installed (scripts/deps test)")
    d = ProxyDaemon(tmpdir)
    # Repeating mode, hour 10 only: the window ends at 11:00 on the faked clock.
    configure(d, [limit_rule(comment="three requests", maxrequests="3", hour="10,10", timemode="repeating"),
                  limit_rule(comment="3000 bytes", download="3000", hour="10,10", timemode="repeating")])
    faked(d, "2026-01-05 10:59:40")
    with d:
        status, _, body = get(d.port, origin.url("/bytes/2000"))
        assert (status, len(body)) == (200, 2000)
        # 1000 bytes left: a 2000-byte response of known length is refused.
        status, head, body = get(d.port, origin.url("/bytes/2000"))
        assert status == 403 and "X-Template: downloadlimit" in head
        status, _, body = get(d.port, origin.url("/bytes/100"))
        assert (status, len(body)) == (200, 100)
        # The fourth request of the window: refused with a real status.
        status, head, body = get(d.port, origin.url("/bytes/100"))
        assert status == 403 and "X-Template: maxrequests" in head
        records = [parse_access(l) for l in d.access_lines(4)]
        assert [(r["code"], r["status"]) for r in records] == [("TCP_MISS", 200), ("TCP_DENIED", 403),
                                                               ("TCP_MISS", 200), ("TCP_DENIED", 403)]
        ext = [parse_extended(l)["filter_reason"] for l in d.extended_lines(4)]
        assert ext[3] == "limit-section max-requests restrictions"

        # Past 11:00 the next tick of the timer clears both rules' counters.
        end = time.monotonic() + 40
        while time.monotonic() < end and "time window ended" not in d.log_text():
            time.sleep(0.5)
        assert d.log_text().count("time window ended") >= 2
        # Outside the window the rules do not apply at all; the counters
        # start again from 0 when it opens the next day.
        status, _, body = get(d.port, origin.url("/bytes/2000"))
        assert (status, len(body)) == (200, 2000)


def template_page(d, name, text, code):
    """A configured page (a file in the test's directory) sent with code."""
    path = os.path.join(d.tmpdir, name + ".html")
    with open(path, "w") as f:
        f.write(text)
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    section = root.find("templates")
    if section is None:
        section = ElementTree.SubElement(root, "templates")
    rule = ElementTree.SubElement(section, "template")
    for field, value in (("enabled", "true"), ("comment", name), ("usergroups", ""), ("profiles", ""),
                         ("name", name), ("file", path), ("mime", "text/html"), ("code", str(code)),
                         ("suppress", "0"), ("parse", "false")):
        ElementTree.SubElement(rule, field).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def test_time_block_flag_2_64_bit_quotas_and_the_upload_allowance(tmpdir, origin):
    d = ProxyDaemon(tmpdir, rights="proxy,urlcommands")
    configure(d, [limit_rule(comment="never counts", maxrequests="1", flags="2"),
                  limit_rule(comment="five gigabytes", download="5g"),
                  limit_rule(comment="uploads", upload="100"),
                  limit_rule(comment="closed", profiles="blockme", timeblock="true"),
                  limit_rule(comment="own page", profiles="portal", timeblock="true", template="portal")],
              profiles=[profile_rule("^/bytes/7$", "blockme"), profile_rule("^/bytes/8$", "portal")])
    template_page(d, "portal", "<p>closed for now</p>", 451)
    with d:
        # A time block refuses every request of the rule while it applies.
        status, head, _ = get(d.port, origin.url("/bytes/7"))
        assert status == 403 and "X-Template: blocked" in head
        ext = parse_extended(d.extended_lines(1)[0])
        assert ext["filter_reason"] == "limit-section time limit restrictions"
        assert "blocked: time limit restrictions" in d.log_text()
        # A configured page's own status goes out, and the log says so.
        status, head, body = get(d.port, origin.url("/bytes/8"))
        assert (status, body) == (451, b"<p>closed for now</p>") and "X-Template: portal" in head
        assert parse_access(d.access_lines(2)[1])["status"] == 451
        for _ in range(3):
            status, _, _ = get(d.port, origin.url("/bytes/10"))
            assert status == 200
        status, head, body = get(d.port, "http://xx--limits.127.0.0.1:%d/" % origin.port)
        assert status == 200
        # 5 GiB less the 30 bytes downloaded: no 32-bit cut.
        assert b"<title>Transfer limits for 127.0.0.1/</title>" in body
        assert b"<td>Download limit</td><td>5.0 GB (%d bytes)</td>" % (5 * 1024 ** 3 - 30) in body
        assert b"<td>Upload limit</td><td>100.0 B (100 bytes)</td>" in body
        # A body above the upload allowance is refused before it is read.
        data = raw_exchange(d.port, ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n"
                                     % origin.url("/bytes/1")).encode() + b"y" * 101)
        assert data.startswith(b"HTTP/1.1 403 ") and b"X-Template: uploadlimit" in data
        assert "blocked: upload size: 101 limit: 100" in d.log_text()


def timed_download(port, paths):
    """Fetches the paths one after another on one kept-alive connection;
    the seconds each body took."""
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    f = s.makefile("rb")
    times = []
    for path in paths:
        start = time.monotonic()
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        length = None
        while True:
            line = f.readline()
            assert line, "connection closed"
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
            if line in (b"\r\n", b"\n"):
                break
        got = len(f.read(length))
        times.append(time.monotonic() - start)
        assert got == 10 * MIB
    s.close()
    return times


def test_download_rate_applies_to_one_request_only(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    # 4 MiB/s for requests of the profile "slow", which only /slow gets.
    configure(d, [limit_rule(comment="slow", profiles="slow", rate="4m")],
              profiles=[profile_rule("^/slow", "slow")])
    with d:
        slow, fast = timed_download(d.port, [origin.url("/slow"), origin.url("/fast")])
        assert 2.5 * 0.9 <= slow <= 2.5 * 1.1, slow
        # The rate of the first request does not stay on the connection:
        # at that rate the second would take as long again.
        assert fast < 0.5 * slow, (slow, fast)


def post(port, url, body, chunked=False):
    head = "POST %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" % url
    if chunked:
        head += "Transfer-Encoding: chunked\r\n"
        body = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 256]), body[i:i + 256])
                        for i in range(0, len(body), 256)) + b"0\r\n\r\n"
    else:
        head += "Content-Length: %d\r\n" % len(body)
    data = raw_exchange(port, head.encode() + b"\r\n" + body)
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode("latin-1"), rest


def test_the_upload_quota_counts_what_reached_the_server(tmpdir, origin):
    d = ProxyDaemon(tmpdir, general={"maxubuffer": "1k"})
    configure(d, [limit_rule(comment="uploads", upload="3000")])
    with d:
        # (framing, size, expected status, template): each step leaves the
        # quota as the next one expects.
        steps = [
            ("chunked", 600, 200, None),          # buffered and sent with a length: 600 used
            ("chunked", 1600, 200, None),         # past the upload buffer, relayed as chunks: 2200 used
            ("length", 1000, 403, "uploadlimit"),  # 800 left: refused before it is read, counts nothing
            ("length", 800, 200, None),           # fits exactly what is left
            ("chunked", 10, 403, "uploadlimit"),  # nothing left for a body of unknown length
        ]
        for framing, size, status, template in steps:
            got, head, body = post(d.port, origin.url("/bytes/2"), b"u" * size, chunked=framing == "chunked")
            assert got == status, (framing, size, head)
            if template:
                assert "X-Template: %s" % template in head, head
            else:
                assert body == b"xx", (framing, size, body)
        assert [len(r.body) for r in origin.requests] == [600, 1600, 800]


class TunnelSink:
    """Answers tunnelled connections: what it reads is ignored, and it sends
    `size` bytes, then closes."""

    def __init__(self, size):
        self.size = size
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.sock.settimeout(30)
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(c,), daemon=True).start()

    def _answer(self, c):
        try:
            with c:
                c.sendall(b"t" * self.size)
                c.shutdown(socket.SHUT_WR)
                c.settimeout(5)
                while c.recv(65536):
                    pass
        except OSError:
            pass

    def close(self):
        self.sock.close()


def tunnel(port, target_port):
    """Opens a tunnel; (status line, bytes received through it until close)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target_port)
        data = b""
        while True:
            more = s.recv(65536)
            if not more:
                break
            data += more
    finally:
        s.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n", 1)[0].decode(), rest


def test_tunnels_count_against_the_download_quota_and_stop_at_it(tmpdir, origin):
    sinks = [TunnelSink(3000), TunnelSink(50000)]
    d = ProxyDaemon(tmpdir, rights="proxy,connect",
                    general={"connectports": ",".join(str(s.port) for s in sinks)})
    configure(d, [limit_rule(comment="downloads", download="10000")])
    try:
        with d:
            status, got = tunnel(d.port, sinks[0].port)
            assert status.startswith("HTTP/1.1 200") and len(got) == 3000, (status, len(got))
            # A tunnel is counted and recorded when the proxy sees it end:
            # waited for, so that the records keep the requests' order.
            d.access_lines(1)
            # 7000 left: a response of exactly that length is whole.
            status, head, body = get(d.port, origin.url("/bytes/7000"))
            assert (status, len(body)) == (200, 7000), head
            d.access_lines(2)
            # Nothing left: a tunnel does not open, a response is refused.
            status, got = tunnel(d.port, sinks[1].port)
            assert status.startswith("HTTP/1.1 403"), status
            d.access_lines(3)
            status, head, _ = get(d.port, origin.url("/bytes/1"))
            assert status == 403 and "X-Template: downloadlimit" in head
            records = [parse_access(l) for l in d.access_lines(4)]
            assert [(r["method"], r["status"]) for r in records] == [
                ("CONNECT", 200), ("GET", 200), ("CONNECT", 403), ("GET", 403)]

        # A tunnel that would carry more than is left ends at the
        # allowance: relayed by the kernel, and copied (a rate applies).
        for rules in ([], [limit_rule(comment="rate", rate="10m")]):
            d = ProxyDaemon(tmpdir, rights="proxy,connect", general={"connectports": str(sinks[1].port)})
            configure(d, [limit_rule(comment="downloads", download="20000")] + rules)
            with d:
                status, got = tunnel(d.port, sinks[1].port)
                assert status.startswith("HTTP/1.1 200") and len(got) == 20000, (rules, status, len(got))
    finally:
        for s in sinks:
            s.close()


def test_counters_survive_a_reload_unless_the_rule_is_another(tmpdir, origin):
    # A reload changes what the new file changes: a raised maximum keeps the
    # requests counted so far; a rule for other clients (another comment)
    # starts from nothing.
    import signal
    d = ProxyDaemon(tmpdir)
    configure(d, [limit_rule(comment="three requests", maxrequests="3")])

    def reload_with(rules):
        configure(d, rules)
        done = d.log_text().count("reloaded")
        d.send(signal.SIGHUP)
        end = time.monotonic() + 20
        while d.log_text().count("reloaded") == done and time.monotonic() < end:
            time.sleep(0.02)
        assert d.log_text().count("reloaded") > done

    with d:
        d.wait_ready()
        for _ in range(2):
            assert get(d.port, origin.url("/bytes/10"))[0] == 200
        reload_with([limit_rule(comment="three requests", maxrequests="3")])
        assert get(d.port, origin.url("/bytes/10"))[0] == 200
        status, head, _ = get(d.port, origin.url("/bytes/10"))
        assert status == 403 and "X-Template: maxrequests" in head
        # Five allowed now, four already counted (a refused request counts
        # too): one more.
        reload_with([limit_rule(comment="three requests", maxrequests="5")])
        assert get(d.port, origin.url("/bytes/10"))[0] == 200
        assert get(d.port, origin.url("/bytes/10"))[0] == 403
        reload_with([limit_rule(comment="another rule", maxrequests="4")])
        for _ in range(4):
            assert get(d.port, origin.url("/bytes/10"))[0] == 200
        assert get(d.port, origin.url("/bytes/10"))[0] == 403
