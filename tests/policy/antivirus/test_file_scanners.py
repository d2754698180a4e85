"""The "fprot", "kaspersky" and "sophie" sections end to end against
scripted stand-ins of their daemons (none is packaged). Each stand-in
speaks the daemon's protocol and reads the temporary file as another user
would (nobody, in the scanner group), so a file the scanner could not read
shows as a failed scan."""
import os
import socket
import socketserver
import subprocess
import threading
import urllib.parse
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, free_port, parse_access, set_text
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from policy import proxy_get, set_section
from scan_peers import EICAR, MARKER

SCANNER_USER, SCANNER_GROUP = "nobody", "nogroup"
CLEAN = b"<html><body><p>nothing to see</p></body></html>"


class FilesOrigin(ScriptedOrigin):
    def handle_eicar(self, c, f, req):
        self._send(c, "200 OK", EICAR, ["Content-Type: application/octet-stream"])
        return True

    def handle_marker(self, c, f, req):
        self._send(c, "200 OK", b"x " + MARKER + b" y\n", ["Content-Type: text/plain"])
        return True

    def handle_clean(self, c, f, req):
        self._send(c, "200 OK", CLEAN, ["Content-Type: text/html"])
        return True


def read_as_scanner(path):
    """The file's bytes as the scanner's user reads them, or None."""
    r = subprocess.run(["cat", path], user=SCANNER_USER, group=SCANNER_GROUP, extra_groups=[],
                       capture_output=True, timeout=10)
    return r.stdout if r.returncode == 0 else None


def verdict(path):
    """'infected', 'clean' or 'error', with a virus name."""
    data = read_as_scanner(path)
    if data is None:
        return "error", ""
    if EICAR in data:
        return "infected", "EICAR-Test-File"
    if MARKER in data:
        return "infected", "Marker<script>x</script>"
    return "clean", ""


class Served:
    """A socketserver in a thread; paths records every file asked about."""

    def __init__(self, server):
        self.server = server
        self.paths = []
        server.owner = self
        self.thread = threading.Thread(target=server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class FProtHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1")
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        target = line.split()[1]
        path, _, options = target.partition("?")
        path = urllib.parse.unquote(path)
        self.server.owner.paths.append((path, options))
        state, name = verdict(path)
        if state == "error":
            self.wfile.write(b"HTTP/1.0 500 Error\r\n\r\n")
            return
        xml = ('<?xml version="1.0"?>\n<!DOCTYPE fprot-results [ <!ELEMENT fprot-results ANY> ]>\n'
               "<fprot-results><filename>%s</filename><summary>%s</summary>%s</fprot-results>\n"
               % (path, state, "<detected><name>%s</name></detected>" % name if name else ""))
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + xml.encode())


class KasperskyHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline().decode("latin-1").rstrip("\r\n")
        assert line.startswith("SCAN xmQPRSTUWabcdefghi ")
        path = line.split(" ", 2)[2]
        self.server.owner.paths.append(path)
        self.wfile.write(b"201 scanning\r\n")
        state, name = verdict(path)
        if state == "infected":
            self.wfile.write(b"322 %s %s\r\n230 infected\r\n" % (name.encode(), path.encode()))
        elif state == "clean":
            self.wfile.write(b"220 clean\r\n")
        else:
            self.wfile.write(b"527 cannot read\r\n")
        self.rfile.readline()  # QUIT


class SophieLocalHandler(socketserver.StreamRequestHandler):
    def handle(self):
        path = self.rfile.readline().decode("latin-1").rstrip("\n")
        self.server.owner.paths.append(path)
        state, name = verdict(path)
        self.wfile.write({"infected": b"1:" + name.encode() + b"\n", "clean": b"0\n", "error": b"-1\n"}[state])


class SophieRemoteHandler(socketserver.StreamRequestHandler):
    def handle(self):
        name, _, size = self.rfile.readline().decode("latin-1").rstrip("\n").rpartition("/")
        self.server.owner.paths.append(name)
        self.wfile.write(b"OK\n")
        data = self.rfile.read(int(size))
        if EICAR in data:
            self.wfile.write(b"1:EICAR-Test-File\n")
        else:
            self.wfile.write(b"0\n")


class ThreadingUnix(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class ThreadingTCP(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


@pytest.fixture
def origin():
    with FilesOrigin() as o:
        yield o


def scan_dir(tmpdir):
    d = os.path.join(tmpdir, "scan")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o711)  # the scanner may open files it is told about, not list them
    return d


def proxy(tmpdir, section, options, rule_fields):
    d = ProxyDaemon(tmpdir)
    tree = ElementTree.parse(d.config)
    set_text(tree.getroot(), "general/tmpdir", scan_dir(tmpdir))
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    rule = {"enabled": "true", "comment": "", "profiles": "", "template": ""}
    rule.update(rule_fields)
    opts = {"enabled": "true", "template": "", "onfailure": "deliver"}
    opts.update(options)
    set_section(d.config, section, opts, [("scan", rule)])
    return d


def check_blocks_and_passes(d, origin, scanner, filter_name):
    status, _, body = proxy_get(d.port, origin.url("/eicar"))
    assert status == 403 and EICAR not in body
    assert b"%s detected:" % scanner.encode() in body and b"EICAR-Test-File" in body
    assert proxy_get(d.port, origin.url("/clean"))[2] == CLEAN
    r = parse_access(d.access_lines(1)[0])
    assert (r["code"], r["status"]) == ("TCP_DENIED", 403)
    assert "detected EICAR-Test-File virus with %s" % scanner in d.log_text()
    # Every temporary file is gone after its scan.
    assert os.listdir(os.path.join(d.tmpdir, "scan")) == []


def test_fprot(tmpdir, origin):
    port = free_port()
    with Served(ThreadingTCP(("127.0.0.1", port), FProtHandler)) as fprot:
        d = proxy(tmpdir, "fprot", {"port": str(port), "group": SCANNER_GROUP},
                  {"archivedepth": "3", "options": "archive,heuristics"})
        with d:
            check_blocks_and_passes(d, origin, "F-Prot", "f-prot")
            path, options = fprot.paths[0]
            assert options == "-archive=3%20-ai%20-remote-dtd%20"
            assert path.startswith(os.path.join(tmpdir, "scan") + "/korvane-scan-")
    # Nothing on the configured port: delivered unscanned and logged; no
    # other port is tried.
    d = proxy(tmpdir, "fprot", {"port": str(free_port()), "group": SCANNER_GROUP}, {})
    with d:
        assert proxy_get(d.port, origin.url("/eicar"))[2] == EICAR
        log = d.log_text()
        assert "connection to F-Prot daemon scanner failed" in log and "delivered unscanned" in log


def test_kaspersky(tmpdir, origin):
    sock = os.path.join(tmpdir, "aveserver")
    with Served(ThreadingUnix(sock, KasperskyHandler)):
        d = proxy(tmpdir, "kaspersky", {"socket": sock, "group": SCANNER_GROUP}, {})
        with d:
            check_blocks_and_passes(d, origin, "Kaspersky", "Kaspersky")


def test_kaspersky_without_the_group_cannot_read_and_refuses(tmpdir, origin):
    sock = os.path.join(tmpdir, "aveserver")
    with Served(ThreadingUnix(sock, KasperskyHandler)):
        # The file is the proxy's alone: the scanner cannot read it, which
        # is a failed scan, refused as configured.
        d = proxy(tmpdir, "kaspersky", {"socket": sock, "group": "", "onfailure": "refuse"}, {})
        with d:
            status, _, body = proxy_get(d.port, origin.url("/clean"))
            assert CLEAN not in body and b"Kaspersky could not check" in body
            assert "unknown response from Kaspersky daemon: 527 cannot read" in d.log_text()


def test_sophie_local_and_remote(tmpdir, origin):
    sock = os.path.join(tmpdir, "sophie")
    with Served(ThreadingUnix(sock, SophieLocalHandler)):
        d = proxy(tmpdir, "sophie", {"socket": sock, "group": SCANNER_GROUP}, {})
        with d:
            check_blocks_and_passes(d, origin, "Sophie", "Sophie")
            # A name from the scanner is text on the page, never markup.
            body = proxy_get(d.port, origin.url("/marker"))[2]
            assert b"Marker&lt;script&gt;x&lt;/script&gt;" in body and b"<script>" not in body
    port = free_port()
    with Served(ThreadingTCP(("127.0.0.1", port), SophieRemoteHandler)) as sophie:
        d = proxy(tmpdir, "sophie", {"socket": "", "host": "127.0.0.1", "port": str(port)}, {})
        with d:
            check_blocks_and_passes(d, origin, "Sophie", "Sophie")
            assert all(p.startswith("korvane-scan-") for p in sophie.paths)


def test_unknown_scanner_group_is_refused_at_load(tmpdir):
    d = ProxyDaemon(tmpdir)
    set_section(d.config, "sophie", {"enabled": "true", "group": "no-such-group-here"}, [])
    with pytest.raises(AssertionError, match="ended before listening"):
        d.start()
    assert d.wait() not in (None, 0)
    with open(d.stderr_path) as f:
        said = f.read() + d.log_text()
    assert "no-such-group-here" in said and "the name of a group of this machine" in said
