"""The "icap" section end to end against c-icap: RESPMOD through the echo,
virus-scan and content-filtering services, a 204 letting the next rule
run, REQMOD blocking a request, a pooled connection the server closed,
and a server that is down, or answers with a chunk size beyond any bound,
handled as the rule's failure option says."""
import socket
import threading
import time

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, free_port, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from policy import named, proxy_get, set_section
from scan_peers import EICAR, EICAR_NAME, CIcap, Clamd

CLEAN = (b"<html><body>" + b"<p>clean paragraph of text</p>\n" * 590 + b"</body></html>")[:17408]
WORDY = b"<html><body><p>a forbidden-word here</p></body></html>"


class FilesOrigin(ScriptedOrigin):
    def handle_eicar(self, c, f, req):
        self._send(c, "200 OK", EICAR, ["Content-Type: application/octet-stream"])
        return True

    def handle_clean(self, c, f, req):
        self._send(c, "200 OK", CLEAN, ["Content-Type: text/html"])
        return True

    def handle_wordy(self, c, f, req):
        self._send(c, "200 OK", WORDY, ["Content-Type: text/html"])
        return True


@pytest.fixture
def origin():
    with FilesOrigin() as o:
        yield o


@pytest.fixture
def cicap(tmpdir):
    with Clamd(tmpdir) as clamd:
        with CIcap(tmpdir, clamd) as c:
            yield c


def rule(service, port, mode="respmod", onfailure="pass", host="127.0.0.1"):
    return ("service", {"enabled": "true", "comment": service, "profiles": "", "host": host, "service": service,
                        "port": str(port), "mode": mode, "onfailure": onfailure})


def configure(d, rules):
    set_section(d.config, "icap", {"enabled": "true"}, rules)


def test_respmod_blocks_viruses_and_passes_clean_content(tmpdir, origin, cicap):
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/avscan", cicap.port), rule("/echo", cicap.port)])
    with d:
        status, fields, body = proxy_get(d.port, origin.url("/eicar"))
        # The service's own page replaces the response.
        assert status == 403 and EICAR not in body
        assert named(fields, "Content-Length") == [str(len(body))]
        # Clean: avscan answers 204, the next rule (echo) runs and sends the
        # same body back.
        status, fields, body = proxy_get(d.port, origin.url("/clean"))
        assert (status, body) == (200, CLEAN)
        records = [parse_access(l) for l in d.access_lines(2)]
        assert records[0]["status"] == 403 and records[1]["status"] == 200
        ext = [parse_extended(l) for l in d.extended_lines(2)]
        filt, _, reason = ext[0]["filter_reason"].partition(" ")
        assert filt.startswith("ICAP/") and filt.endswith("/RESPMOD") and '"' not in filt
        log = d.log_text()
        assert "RESPMOD: 204 no modification needed" in log
        assert "preview size set to: 1024" in log
        access = cicap.access_text()
        assert access.count("avscan") >= 2 and "echo" in access


def test_modified_body_is_delivered_with_its_new_length(tmpdir, origin, cicap):
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/srv_content_filtering", cicap.port)])
    with d:
        status, fields, body = proxy_get(d.port, origin.url("/wordy"))
        assert status == 200 and b"forbidden-word" not in body and b"[censored]" in body
        assert named(fields, "Content-Length") == [str(len(body))]
        assert named(fields, "X-Content-Filtered") == ["yes"]
        assert "RESPMOD: response modified" in d.log_text()


def test_reqmod_answers_a_blocked_request_itself(tmpdir, origin, cicap):
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/url_check", cicap.port, mode="reqmod")])
    with d:
        # Nothing listens on 127.0.0.9: only the service can answer.
        status, _, body = proxy_get(d.port, "http://127.0.0.9:%d/page" % origin.port)
        assert status == 403
        assert "REQMOD: request modified" in d.log_text()
        status, _, body = proxy_get(d.port, origin.url("/clean"))
        assert (status, body) == (200, CLEAN)
        r = parse_access(d.access_lines(1)[0])
        assert (r["status"], r["peer"]) == (403, "korvane")


def test_reqmod_echo_passes_requests_and_bodies_through(tmpdir, origin, cicap):
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/echo", cicap.port, mode="reqmod")])
    with d:
        status, _, body = proxy_get(d.port, origin.url("/clean"))
        assert (status, body) == (200, CLEAN)
        payload = b"name=value&other=" + b"p" * 3000
        data = raw_exchange(d.port, ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                     "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n"
                                     "Connection: close\r\n\r\n" % (origin.url("/echo"), len(payload))).encode()
                            + payload)
        assert data.startswith(b"HTTP/1.1 200") and data.endswith(payload)
        # The origin records a request once it has answered it.
        end = time.monotonic() + 5
        while not any(r.body == payload for r in origin.requests) and time.monotonic() < end:
            time.sleep(0.02)
        assert any(r.body == payload for r in origin.requests)
        assert "REQMOD: request ok but uselessly modified" in d.log_text()


def test_pooled_connection_closed_by_the_server_is_replaced(tmpdir, origin, cicap):
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/echo", cicap.port)])
    with d:
        assert proxy_get(d.port, origin.url("/clean"))[2] == CLEAN
        cicap.stop()
        cicap.start()
        assert proxy_get(d.port, origin.url("/clean"))[2] == CLEAN
        assert "passed unchanged" not in d.log_text()


@pytest.mark.parametrize("onfailure", ["pass", "refuse"])
def test_server_down_follows_the_failure_option(tmpdir, origin, onfailure):
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/echo", free_port(), onfailure=onfailure)])
    with d:
        status, _, body = proxy_get(d.port, origin.url("/clean"))
        log = d.log_text()
        if onfailure == "pass":
            assert (status, body) == (200, CLEAN)
            assert "failed (ICAP server not reachable): %s passed unchanged" % origin.url("/clean") in log
        else:
            assert status == 503 and b"could not check" in body and CLEAN not in body
            assert "refused" in log


def test_bypass_command_skips_the_service(tmpdir, origin, cicap):
    d = ProxyDaemon(tmpdir, rights="proxy,bypass,urlcommands")
    configure(d, [rule("/avscan", cicap.port)])
    with d:
        url = "http://xx--bypass[i].127.0.0.1:%d/eicar" % origin.port
        status, _, body = proxy_get(d.port, url)
        assert (status, body) == (200, EICAR)
        assert "avscan" not in cicap.access_text()


class WrappingIcap:
    """A scripted ICAP service whose RESPMOD answer holds a chunk size of
    2^64 - 1 after a first chunk, then goes on sending filler for at most
    ten seconds, until the client closes. left_after: seconds from the bad
    chunk line to the client closing (None while it has not)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.left_after = None
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(10)
        data = b""
        try:
            while True:
                while b"\r\n\r\n" not in data:
                    got = c.recv(65536)
                    if not got:
                        return
                    data += got
                if data.startswith(b"OPTIONS"):
                    data = data.partition(b"\r\n\r\n")[2]
                    c.sendall(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nISTag: \"w1\"\r\n"
                              b"Encapsulated: null-body=0\r\n\r\n")
                    continue
                while b"\r\n0\r\n\r\n" not in data:
                    got = c.recv(65536)
                    if not got:
                        return
                    data += got
                head = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"
                c.sendall(b"ICAP/1.0 200 OK\r\nISTag: \"w1\"\r\nEncapsulated: res-hdr=0, res-body=%d\r\n\r\n"
                          % len(head) + head + b"1\r\na\r\nffffffffffffffff\r\n")
                sent = time.monotonic()
                c.setblocking(False)
                filler = b"x" * 65536
                while time.monotonic() < sent + 10:
                    try:
                        if c.recv(1) == b"":
                            break
                    except BlockingIOError:
                        pass
                    except OSError:
                        break  # reset: the client closed with filler unread
                    try:
                        c.send(filler)
                    except BlockingIOError:
                        time.sleep(0.01)
                    except OSError:
                        break
                else:
                    return
                self.left_after = time.monotonic() - sent
                return
        except OSError:
            return
        finally:
            c.close()

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("onfailure", ["pass", "refuse"])
def test_chunk_size_beyond_any_bound_follows_the_failure_option(tmpdir, origin, onfailure):
    """A service's chunk size that would wrap the body bound fails the
    exchange at its line: the proxy neither buffers on until the service
    stops nor waits for it, and the rule's failure option decides."""
    service = WrappingIcap()
    d = ProxyDaemon(tmpdir)
    configure(d, [rule("/wrap", service.port, onfailure=onfailure)])
    try:
        with d:
            start = time.monotonic()
            status, _, body = proxy_get(d.port, origin.url("/clean"))
            took = time.monotonic() - start
            if onfailure == "pass":
                assert (status, body) == (200, CLEAN)
            else:
                assert status == 503 and b"could not check" in body and CLEAN not in body
            assert took < 5, took
            end = time.monotonic() + 5
            while service.left_after is None and time.monotonic() < end:
                time.sleep(0.05)
            assert service.left_after is not None and service.left_after < 3, service.left_after
            assert "encapsulated body with a malformed chunk size" in d.log_text()
    finally:
        service.close()


@pytest.mark.parametrize("onfailure", ["pass", "refuse"])
def test_response_above_the_download_buffer_follows_the_failure_option(tmpdir, origin, cicap, onfailure):
    """A response too large to hold for RESPMOD never reaches the service:
    a failed check. A rule that refuses answers with the "scanfailed" page
    before any of the body goes out; one that passes delivers it whole,
    with a warning."""
    d = ProxyDaemon(tmpdir, general={"maxdbuffer": "1k"})
    configure(d, [rule("/avscan", cicap.port, onfailure=onfailure)])
    with d:
        status, fields, body = proxy_get(d.port, origin.url("/clean"))
        if onfailure == "refuse":
            assert status == 503 and named(fields, "X-Template") == ["scanfailed"] and CLEAN not in body
            r = parse_access(d.access_lines(1)[0])
            assert (r["code"], r["status"]) == ("TCP_DENIED", 503)
        else:
            assert (status, body) == (200, CLEAN)
        log = d.log_text()
        assert ("response above the download buffer, not checked: %s %s"
                % (origin.url("/clean"), "refused" if onfailure == "refuse" else "passed unchecked")) in log
        assert "avscan" not in cicap.access_text()
        # A body within the buffer is still checked.
        status, _, body = proxy_get(d.port, origin.url("/eicar"))
        assert status == 403 and EICAR not in body


@pytest.mark.parametrize("onfailure", ["pass", "refuse"])
def test_upload_above_the_upload_buffer_follows_the_failure_option(tmpdir, origin, cicap, onfailure):
    """A request body too large to hold for REQMOD is relayed unseen by the
    service: that is a failed check, never a pass. A rule that refuses
    answers with the "scanfailed" page and the origin never gets the body;
    one that passes delivers it whole, with a warning. Bodies within the
    buffer still go to the service."""
    d = ProxyDaemon(tmpdir, general={"maxubuffer": "1000"})
    configure(d, [rule("/echo", cicap.port, mode="reqmod", onfailure=onfailure)])
    payload = b"upload-" + b"u" * 3000
    framings = [
        ("Content-Length: %d\r\n" % len(payload)).encode() + b"\r\n" + payload,
        b"Transfer-Encoding: chunked\r\n\r\n" + b"%x\r\n" % len(payload) + payload + b"\r\n0\r\n\r\n",
    ]
    with d:
        for framing in framings:
            origin.requests.clear()
            data = raw_exchange(d.port, ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         % origin.url("/echo")).encode() + framing)
            if onfailure == "refuse":
                assert data.startswith(b"HTTP/1.1 503") and b"could not check" in data, data[:300]
                time.sleep(0.3)
                assert not any(r.body for r in origin.requests), origin.requests
            else:
                assert data.startswith(b"HTTP/1.1 200") and data.endswith(payload), data[:300]
        log = d.log_text()
        assert ("request body above the upload buffer, not checked: %s %s"
                % (origin.url("/echo"), "refused" if onfailure == "refuse" else "passed unchecked")) in log
        # A body within the buffer is checked as before.
        small = b"small-body"
        data = raw_exchange(d.port, ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                                     "Connection: close\r\n\r\n" % (origin.url("/echo"), len(small))).encode() + small)
        assert data.startswith(b"HTTP/1.1 200") and data.endswith(small), data[:300]
        assert "REQMOD: request ok but uselessly modified" in d.log_text()
