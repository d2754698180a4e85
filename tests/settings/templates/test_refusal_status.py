"""Refusals with a configured page that carries its own response code: the
URL, MIME and keyword filters and the antivirus scanner (a real clamd)
send that code, and the access log records the status that went out, with
the filter that refused."""
import os

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from policy import set_section
from scan_peers import EICAR, Clamd

PAGE = b"<p>refused by policy</p>"


class Origin(ScriptedOrigin):
    def handle_mime(self, c, f, req):
        self._send(c, "200 OK", b"some bytes", ["Content-Type: application/x-blocked"])
        return True

    def handle_words(self, c, f, req):
        self._send(c, "200 OK", b"<p>a forbiddenword here</p>", ["Content-Type: text/html"])
        return True

    def handle_eicar(self, c, f, req):
        self._send(c, "200 OK", EICAR, ["Content-Type: application/octet-stream"])
        return True


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


@pytest.fixture
def clamd(tmpdir):
    with Clamd(tmpdir) as c:
        yield c


def configure(d, clamd):
    path = os.path.join(d.tmpdir, "refused.html")
    with open(path, "wb") as f:
        f.write(PAGE)
    set_section(d.config, "templates", {"path": d.tmpdir}, [
        ("template", {"enabled": "true", "comment": "own code", "usergroups": "", "profiles": "", "name": "refused451",
                      "file": path, "mime": "text/html", "code": "451", "suppress": "0", "parse": "false"})])
    common = {"enabled": "true", "usergroups": "", "profiles": "", "template": ""}
    set_section(d.config, "url-filtering", {"enabled": "true", "mode": "denylist", "template": "refused451"},
                [("deny", dict(common, comment="url", host="", file="^/url-blocked", destinations=""))])
    set_section(d.config, "mime-filtering", {"enabled": "true", "mode": "denylist", "template": "refused451"},
                [("deny", dict(common, comment="mime", host="", file="", mime="^application/x-blocked"))])
    set_section(d.config, "keywords-filtering", {"enabled": "true", "threshold": "1", "template": "refused451"},
                [("keyword", {"enabled": "true", "comment": "word", "usergroups": "", "profiles": "", "mime": "",
                              "keyword": "forbiddenword", "score": "5"})])
    set_section(d.config, "clamav", {"enabled": "true", "address": "127.0.0.1", "port": str(clamd.port),
                                     "template": "refused451", "onfailure": "deliver"},
                [("scan", dict(common, comment="all"))])


# (path, the filter the extended log names)
REFUSALS = [("/url-blocked", "url-filter"), ("/mime", "mime-filter"), ("/words", "keyword-filter"),
            ("/eicar", "ClamAV")]


def test_the_log_records_the_status_the_page_went_out_with(tmpdir, origin, clamd):
    d = ProxyDaemon(tmpdir)
    configure(d, clamd)
    with d:
        for path, _ in REFUSALS:
            data = raw_exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                         % origin.url(path)).encode())
            head, _, body = data.partition(b"\r\n\r\n")
            assert head.startswith(b"HTTP/1.1 451 ") and b"X-Template: refused451" in head, (path, head)
            assert body == PAGE, path
        records = [parse_access(l) for l in d.access_lines(len(REFUSALS))]
        assert [(r["code"], r["status"]) for r in records] == [("TCP_DENIED", 451)] * len(REFUSALS)
        ext = [parse_extended(l) for l in d.extended_lines(len(REFUSALS))]
        for (path, name), e in zip(REFUSALS, ext):
            assert e["status"] == 451 and e["filter_reason"].split()[0] == name, (path, e)
