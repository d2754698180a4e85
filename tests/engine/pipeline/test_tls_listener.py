"""A listener that speaks TLS: curl and headless Chromium reach the proxy
at an https:// address, for plain requests and CONNECT; a client that does
not speak TLS to it is closed; a certificate or key that cannot serve is
refused at load, naming the file."""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, free_port, parse_access, raw_exchange, set_text, wait_port
from peer_fixtures import origin, tmpdir  # noqa: F401 (fixtures)
from proxy_peers import HAProxy


def openssl(directory, *args):
    subprocess.run(["openssl"] + list(args), cwd=directory, check=True, capture_output=True)


def make_pki(directory):
    """A CA, and a certificate for 127.0.0.1 signed by it (proxy.pem and
    proxy.key); returns the CA's file."""
    openssl(directory, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Korvane Test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,IP:127.0.0.2\n")
    make_certificate(directory, "proxy")
    return os.path.join(directory, "ca.pem")


def make_certificate(directory, name):
    """name.pem and name.key: a certificate for 127.0.0.1 whose common name
    is name, signed by the test CA."""
    openssl(directory, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", name + ".key",
            "-out", name + ".csr")
    openssl(directory, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-out", name + ".pem", "-extfile", "san.ext")


def tls_daemon(tmpdir, connect_ports=(), cert="proxy.pem", key="proxy.key"):
    general = {"connectports": ",".join(str(p) for p in connect_ports) or "443"}
    d = ProxyDaemon(tmpdir, general=general, rights="proxy,connect")
    tree = ElementTree.parse(d.config)
    # Relative names: taken from the configuration file's directory.
    set_text(tree.getroot(), "network/listen/tlscert", cert)
    set_text(tree.getroot(), "network/listen/tlskey", key)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    return d


class TlsOrigin:
    """openssl s_server with the proxy's own certificate (valid for
    127.0.0.1 under the test CA), answering with its status page."""

    def __init__(self, tmpdir):
        self.port = free_port()
        self.out = open(os.path.join(tmpdir, "s_server.out"), "w")
        self.proc = subprocess.Popen(["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-cert",
                                      os.path.join(tmpdir, "proxy.pem"), "-key", os.path.join(tmpdir, "proxy.key"),
                                      "-www", "-quiet"],
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, proc=self.proc)

    def url(self):
        return "https://127.0.0.1:%d/" % self.port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)
        self.out.close()


def curl_https_proxy(port, ca, url, address="127.0.0.1", source=None):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--proxy", "https://%s:%d" % (address, port),
                        "--proxy-cacert", ca, "--cacert", ca, "-o", "-", "-w", "\n%{http_code}", url]
                       + (["--interface", source] if source else []),
                       capture_output=True, timeout=40)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body, r.stderr.decode(errors="replace")


def test_curl_plain_request_and_connect_through_the_tls_listener(tmpdir, origin):  # noqa: F811
    ca = make_pki(tmpdir)
    with TlsOrigin(tmpdir) as tls, tls_daemon(tmpdir, [tls.port]) as d:
        status, body, err = curl_https_proxy(d.port, ca, origin.url("/plain"))
        assert (status, body) == (200, b"origin /plain\n"), err
        status, body, err = curl_https_proxy(d.port, ca, tls.url())
        assert status == 200 and b"s_server" in body, err
        # A client speaking plain HTTP to it gets nothing back.
        assert raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/").encode()) == b""
        d.wait_log(r"TLS: handshake with 127\.0\.0\.1 failed")
        records = [parse_access(line) for line in d.access_lines(2)]
        assert [(r["method"], r["status"]) for r in records] == [("GET", 200), ("CONNECT", 200)]


def test_tls_behind_a_balancer_that_sends_a_proxy_header_first(tmpdir, origin):  # noqa: F811
    ca = make_pki(tmpdir)
    d = tls_daemon(tmpdir)
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    set_text(root, "network/listen/proxyprotocol", "true")
    set_text(root, "network/proxysources", "127.0.0.2")
    for allow in root.findall("access/allow"):
        set_text(allow, "clients", "127.0.0.3")
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    with d, HAProxy(tmpdir, "127.0.0.1:%d" % d.port, "send-proxy-v2", "127.0.0.2") as lb:
        status, body, err = curl_https_proxy(lb.port, ca, origin.url("/behind"), "127.0.0.2", "127.0.0.3")
        assert (status, body) == (200, b"origin /behind\n"), err
        records = [parse_access(line) for line in d.access_lines(1)]
        assert ("127.0.0.3", 200) in [(r["client"], r["status"]) for r in records]


def test_headless_chromium_through_the_tls_listener(tmpdir, origin):  # noqa: F811
    browser = shutil.which("chromium")
    if not browser or not shutil.which("certutil"):
        pytest.skip("chromium or certutil is not installed")
    ca = make_pki(tmpdir)
    # Chromium trusts what the NSS database in its HOME trusts.
    home = os.path.join(tmpdir, "home")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    subprocess.run(["certutil", "-d", "sql:" + nssdb, "-N", "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "korvane-test", "-i", ca],
                   check=True, capture_output=True)
    env = dict(os.environ, HOME=home)
    with TlsOrigin(tmpdir) as tls, tls_daemon(tmpdir, [tls.port]) as d:
        for url, expected in ((origin.url("/chromium"), b"origin /chromium"), (tls.url(), b"s_server")):
            r = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + os.path.join(tmpdir, "chrome"),
                                "--proxy-server=https://127.0.0.1:%d" % d.port, "--proxy-bypass-list=<-loopback>",
                                "--dump-dom", url], capture_output=True, timeout=120, env=env)
            assert expected in r.stdout, r.stderr.decode(errors="replace")[-2000:]
        methods = [parse_access(line)["method"] for line in d.access_lines(2)]
        assert "GET" in methods and "CONNECT" in methods


def served_certificate(port, ca):
    """The common name of the certificate the listener shows, after one
    request over the session is answered; None when no handshake is made."""
    context = ssl.create_default_context(cafile=ca)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10 * h.SLOW) as raw, \
                context.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            subject = dict(pair[0] for pair in s.getpeercert()["subject"])
            s.sendall(b"GET http://korvane.admin/template/nofile HTTP/1.1\r\nHost: korvane.admin\r\n"
                      b"Connection: close\r\n\r\n")
            assert s.recv(12).startswith(b"HTTP/1.1"), "no answer over the session"
            return subject["commonName"]
    except (OSError, ssl.SSLError):
        return None


def test_reload_with_another_certificate_serves_it_to_new_connections(tmpdir):
    ca = make_pki(tmpdir)
    make_certificate(tmpdir, "second")
    with tls_daemon(tmpdir) as d:
        assert served_certificate(d.port, ca) == "proxy"
        with open(d.config) as f:
            text = f.read()
        with open(d.config, "w") as f:
            f.write(text.replace("proxy.pem", "second.pem").replace("proxy.key", "second.key"))
        d.send(signal.SIGHUP)
        d.wait_log(r"configuration %s reloaded" % d.config)
        end = h.deadline(10)
        while served_certificate(d.port, ca) != "second" and time.monotonic() < end:
            time.sleep(0.1)
        assert served_certificate(d.port, ca) == "second"


@pytest.mark.parametrize("cert,key,field,value,problem", [
    ("missing.pem", "proxy.key", "tlscert", "missing.pem", "({dir}/missing.pem) cannot be read: No such file"),
    ("{dir}/missing.pem", "proxy.key", "tlscert", "{dir}/missing.pem", "cannot be read: No such file"),
    ("proxy.key", "proxy.key", "tlscert", "proxy.key", "({dir}/proxy.key) is not a PEM certificate"),
    ("proxy.pem", "ca.key", "tlskey", "ca.key", "({dir}/ca.key) is not the key of the certificate"),
    ("proxy.pem", "", "tlskey", "", "must name the private key (PEM) of the certificate given in tlscert"),
])
def test_unusable_certificate_or_key_is_refused_at_load(tmpdir, cert, key, field, value, problem):
    make_pki(tmpdir)
    d = tls_daemon(tmpdir, cert=cert.format(dir=tmpdir), key=key)
    if not key:
        tree = ElementTree.parse(d.config)
        set_text(tree.getroot(), "network/listen/tlskey", "")
        tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    result = h.run(["--check", "-c", d.config, "-s", d.section])
    assert result.returncode == 1
    expected = ('section network, rule listen #1 ("test listener"), field %s, value "%s": %s'
                % (field, value.format(dir=tmpdir), problem.format(dir=tmpdir)))
    assert expected in result.stdout, result.stdout
    assert "korvane.xml:" in result.stdout
