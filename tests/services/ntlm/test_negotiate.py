"""Negotiate end to end: an MIT KDC on loopback, the proxy holding the
service key of HTTP/proxy.test.local (-K and the keytab), and curl with
--proxy-negotiate after kinit. The SPNEGO token is accepted, the user is
the client principal, later requests on the connection need no new
handshake, and neither tokens nor heads of the handshake reach the log."""
import base64
import os
import re
import subprocess
from xml.etree import ElementTree

import pytest

from directory_peers import Kdc
from http_peers import ProxyDaemon, parse_access
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)

PROXY_NAME = "proxy.test.local"


@pytest.fixture
def kdc(tmpdir):
    try:
        k = Kdc(tmpdir)
    except RuntimeError as e:
        pytest.skip(str(e))
    with k:
        k.kinit()
        yield k


def negotiate_access(d, user_pattern, service="", key=""):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("access"):
        root.remove(old)
    access = ElementTree.SubElement(root, "access")
    for name, value in (("defaultdeny", "true"), ("ntlm", "true"), ("trustedproxies", ""),
                        ("authservice", service), ("authservicekey", key)):
        ElementTree.SubElement(access, name).text = value
    rule = ElementTree.SubElement(access, "allow")
    for name, value in (("enabled", "true"), ("comment", ""), ("logchanges", "false"), ("usergroups", ""),
                        ("interfaces", ""), ("clients", "127.0.0.1"), ("authenticate", "true"),
                        ("user", user_pattern), ("password", ""), ("rights", "proxy"), ("bypass", ""),
                        ("interfaceuser", ""), ("interfacepassword", ""), ("profiles", "")):
        ElementTree.SubElement(rule, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def curl_negotiate(kdc, port, urls, *args):
    """curl --proxy-negotiate for each URL on one connection; (codes, stderr)."""
    cmd = ["curl", "-sS", "--max-time", "20", "--proxy-negotiate", "-U", ":",
           "--resolve", "%s:%d:127.0.0.1" % (PROXY_NAME, port), "-x", "http://%s:%d" % (PROXY_NAME, port),
           "-o", "/dev/null", "-w", "%{http_code}\n", "-v"] + list(args)
    for i, url in enumerate(urls):
        if i:
            cmd.append("--next")
            cmd += ["--proxy-negotiate", "-U", ":", "-x", "http://%s:%d" % (PROXY_NAME, port),
                    "-o", "/dev/null", "-w", "%{http_code}\n"] + list(args)
        cmd.append(url)
    r = subprocess.run(cmd, env=kdc.env, capture_output=True, timeout=60)
    return [int(c) for c in r.stdout.decode().split()], r.stderr.decode(errors="replace")


def start_daemon(tmpdir, kdc, user_pattern):
    d = ProxyDaemon(tmpdir, extra=["-K", "%s@%s" % (Kdc.SERVICE, Kdc.REALM)])
    d.env = dict(kdc.env)
    negotiate_access(d, user_pattern)
    return d


def test_kerberos_single_sign_on(tmpdir, kdc, origin):
    d = start_daemon(tmpdir, kdc, r"^alice@TEST\.LOCAL$")
    with d:
        codes, err = curl_negotiate(kdc, d.port, [origin.url("/a"), origin.url("/b")])
        assert codes == [200, 200], err
        # One handshake: the second request on the kept-alive connection is
        # admitted by the user the connection already has.
        assert err.count("Re-using existing connection") == 1, err
        records = [parse_access(l) for l in d.access_lines(2)]
        assert [(r["status"], r["user"]) for r in records[-2:]] == [(200, "alice@TEST.LOCAL")] * 2
        log = d.log_text()
        assert log.count("alice@TEST.LOCAL authenticated") == 1
        # The token is a credential: only its length is logged.
        token = re.search(r"Proxy-Authorization: Negotiate (\S+)", err).group(1)
        assert token[:40] not in log
        assert "Negotiate token of" in log


def test_principal_refused_by_rule_and_garbage_token(tmpdir, kdc, origin):
    d = start_daemon(tmpdir, kdc, r"^bob@")
    with d:
        codes, err = curl_negotiate(kdc, d.port, [origin.url("/a")])
        assert codes == [407], err
        assert "NTLM user [alice@TEST.LOCAL] denied by access restrictions" in d.log_text()
        # A token that is no Kerberos token is refused with a new challenge.
        junk = base64.b64encode(b"\x60\x03\x06\x01\x00" + os.urandom(40)).decode()
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-x", d.proxy,
                            "-H", "Proxy-Authorization: Negotiate " + junk, origin.url("/x")],
                           capture_output=True, timeout=30)
        assert r.stdout == b"407"
        assert not origin.requests or all(req.target != "/x" for req in origin.requests)
        assert d.proc.poll() is None
