"""NTLM end to end through the outside authentication service: curl
--proxy-ntlm against the proxy, and a stand-in service on loopback that
speaks the service protocol (every request and answer signed with an
HMAC-SHA256 under the shared key) and verifies real NTLMv2 responses for
one account. A wrong password, a service that does not know the key, and
a service that is down all end in a new challenge."""
import base64
import ctypes
import hashlib
import hmac
import os
import socket
import struct
import threading
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, Request, curl, parse_access, read_head
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)

USER, PASSWORD, DOMAIN = "ntuser", "ntpw", "TESTDOM"
KEY = "shared-test-key"
FLAGS = 0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00010000 | 0x00080000 | 0x00800000


def md4(data):
    # Python's hashlib lost MD4 with OpenSSL 3; the library still has it.
    out = ctypes.create_string_buffer(16)
    ctypes.CDLL("libcrypto.so.3").MD4(data, len(data), out)
    return out.raw


def sign(key, *fields):
    return hmac.new(key.encode(), "\n".join(fields).encode(), hashlib.sha256).hexdigest()


def challenge_message(server_challenge):
    name = DOMAIN.encode("utf-16-le")
    info = struct.pack("<HH", 2, len(name)) + name + struct.pack("<HH", 0, 0)
    head = 8 + 4 + 8 + 4 + 8 + 8 + 8
    return (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), head)
            + struct.pack("<I", FLAGS) + server_challenge + b"\0" * 8
            + struct.pack("<HHI", len(info), len(info), head + len(name)) + name + info)


def field(msg, offset):
    length, _, start = struct.unpack_from("<HHI", msg, offset)
    return msg[start:start + length]


def verify_v2(msg, server_challenge):
    """The user of an authenticate message when its NTLMv2 response proves
    the account's password; None otherwise."""
    if msg[:8] != b"NTLMSSP\0" or struct.unpack_from("<I", msg, 8)[0] != 3:
        return None
    nt = field(msg, 20)
    domain = field(msg, 28).decode("utf-16-le")
    user = field(msg, 36).decode("utf-16-le")
    if user.lower() != USER or len(nt) <= 24:
        return None
    v2_hash = hmac.new(md4(PASSWORD.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"),
                       hashlib.md5).digest()
    proof = hmac.new(v2_hash, server_challenge + nt[16:], hashlib.md5).digest()
    return user if hmac.compare_digest(proof, nt[:16]) else None


class AuthService:
    """The stand-in: one NTLM handshake per connection; key is the key it
    signs with (another than the proxy's to play an impostor)."""

    def __init__(self, key=KEY, location=""):
        self.key, self.location = key, location
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.seen = []  # (authorization scheme, signature valid)
        self.forwarded = []  # the X-Forwarded-For of every request
        self.stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(10)
        f = c.makefile("rb")
        server_challenge = os.urandom(8)
        try:
            while True:
                lines = read_head(f)
                if lines is None:
                    return
                h = Request(lines).headers
                auth = h.get("proxy-authorization", "")
                nonce = h.get("x-auth-nonce", "")
                good = hmac.compare_digest(h.get("x-auth-signature", ""),
                                           sign(KEY, "request", nonce, h.get("x-forwarded-for", ""), auth, ""))
                self.seen.append((auth.split(" ")[0], good))
                self.forwarded.append(h.get("x-forwarded-for", ""))
                if not good:
                    return
                token = base64.b64decode(auth.split(" ", 1)[1])
                kind = struct.unpack_from("<I", token, 8)[0]
                if kind == 1:
                    status, answer = "407", "NTLM " + base64.b64encode(challenge_message(server_challenge)).decode()
                    extra = "Proxy-Connection: keep-alive\r\n"
                else:
                    user = verify_v2(token, server_challenge)
                    status, answer, extra = ("200", user, "") if user else ("403", "", "")
                location = self.location if status == "200" else ""
                c.sendall(("HTTP/1.1 %s X\r\nProxy-Authenticate: %s\r\nLocation: %s\r\n%sContent-Length: 0\r\n"
                           "X-Auth-Signature: %s\r\n\r\n" % (status, answer, location, extra,
                                                             sign(self.key, "response", nonce, status, answer,
                                                                  location))).encode())
        except (OSError, ValueError, struct.error):
            pass
        finally:
            c.close()

    def close(self):
        self.stop = True
        self.sock.close()


def ntlm_access(d, service, key=KEY, trusted="", clients="127.0.0.1"):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("access"):
        root.remove(old)
    access = ElementTree.SubElement(root, "access")
    for name, value in (("defaultdeny", "true"), ("ntlm", "true"), ("trustedproxies", trusted),
                        ("authservice", service), ("authservicekey", key)):
        ElementTree.SubElement(access, name).text = value
    rule = ElementTree.SubElement(access, "allow")
    for name, value in (("enabled", "true"), ("comment", ""), ("logchanges", "false"), ("usergroups", ""),
                        ("interfaces", ""), ("clients", clients), ("authenticate", "true"),
                        ("user", "^ntuser$"), ("password", ""), ("rights", "proxy"), ("bypass", ""),
                        ("interfaceuser", ""), ("interfacepassword", ""), ("profiles", "")):
        ElementTree.SubElement(rule, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


@pytest.fixture
def service():
    s = AuthService()
    yield s
    s.close()


def test_ntlm_handshake_through_the_service(tmpdir, service, origin):
    d = ProxyDaemon(tmpdir)
    ntlm_access(d, "127.0.0.1:%d" % service.port)
    with d:
        code, body, err = curl(d.proxy, origin.url("/a"), "--proxy-ntlm", "-U", "%s:%s" % (USER, PASSWORD))
        assert (code, body) == (200, b"origin /a\n"), err
        assert service.seen == [("NTLM", True), ("NTLM", True)]
        records = [parse_access(l) for l in d.access_lines(1)]
        assert (records[-1]["status"], records[-1]["user"]) == (200, USER)
        log = d.log_text()
        assert "kerberos: not setup" in log
        assert "NTLM token of" in log
        # Tokens and challenges are credentials: never in the log.
        for line in log.splitlines():
            assert "TlRMTVNTUA" not in line, line  # base64 of "NTLMSSP"

        # A POST that completes the handshake keeps its body.
        code, body, err = curl(d.proxy, origin.url("/echo"), "--proxy-ntlm", "-U", "%s:%s" % (USER, PASSWORD),
                               "--data-binary", "posted-body")
        assert code == 200, err
        assert b"posted-body" in body

        code, _, err = curl(d.proxy, origin.url("/b"), "--proxy-ntlm", "-U", "%s:wrong" % USER)
        assert code == 407, err


@pytest.mark.parametrize("case", ["impostor", "down"])
def test_service_that_cannot_be_trusted_or_reached(tmpdir, origin, case):
    impostor = AuthService(key="not-the-shared-key")
    port = impostor.port
    if case == "down":
        impostor.close()
    d = ProxyDaemon(tmpdir)
    ntlm_access(d, "127.0.0.1:%d" % port)
    try:
        with d:
            code, _, err = curl(d.proxy, origin.url("/a"), "--proxy-ntlm", "-U", "%s:%s" % (USER, PASSWORD))
            assert code == 407, err
            assert not origin.requests
            log = d.log_text()
            if case == "impostor":
                assert "answer signature does not match" in log
            else:
                assert "connection failed to 127.0.0.1:%d" % port in log
            assert d.proc.poll() is None
    finally:
        impostor.close()


def type1():
    return b"NTLMSSP\0" + struct.pack("<II", 1, FLAGS) + b"\0" * 16


def type3(challenge_b64, user, password, domain=""):
    """An authenticate message with an NTLMv2 response to the challenge."""
    msg = base64.b64decode(challenge_b64)
    server_challenge = msg[24:32]
    blob = b"\x01\x01\0\0\0\0\0\0" + b"\0" * 8 + os.urandom(8) + b"\0" * 4 + field(msg, 40) + b"\0" * 4
    v2_hash = hmac.new(md4(password.encode("utf-16-le")), (user.upper() + domain).encode("utf-16-le"),
                       hashlib.md5).digest()
    nt = hmac.new(v2_hash, server_challenge + blob, hashlib.md5).digest() + blob
    parts = [b"\0" * 24, nt, domain.encode("utf-16-le"), user.encode("utf-16-le"), b"", b""]
    offset = 64
    head = b"NTLMSSP\0" + struct.pack("<I", 3)
    payload = b""
    for p in parts:
        head += struct.pack("<HHI", len(p), len(p), offset + len(payload))
        payload += p
    return head + struct.pack("<I", FLAGS) + payload


def test_raw_handshake_bodies_and_a_client_that_leaves(tmpdir, service, origin):
    d = ProxyDaemon(tmpdir)
    ntlm_access(d, "127.0.0.1:%d" % service.port)
    url = origin.url("/echo")
    with d:
        # The first leg carries a body (buffered before access ran), the
        # final one its own: the final body is the one that reaches the
        # origin, and the connection stays usable.
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
        f = s.makefile("rb")
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nProxy-Authorization: NTLM %s\r\n\r\nfirst"
                   % (url, base64.b64encode(type1()).decode())).encode())
        lines = read_head(f)
        assert lines[0].startswith("HTTP/1.1 407"), lines
        challenge = Request(["X / X"] + lines[1:]).headers["proxy-authenticate"]
        assert challenge.startswith("NTLM ")
        assert int(Request(["X / X"] + lines[1:]).headers.get("content-length", "0")) == 0
        final = base64.b64encode(type3(challenge[5:], USER, PASSWORD)).decode()
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\nProxy-Authorization: NTLM %s\r\n\r\n"
                   "final-body!" % (url, final)).encode())
        lines = read_head(f)
        assert lines[0].startswith("HTTP/1.1 200"), lines
        length = int(Request(["X / X"] + lines[1:]).headers["content-length"])
        assert f.read(length) == b"final-body!"
        # Later requests on the connection need no handshake.
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/a")).encode())
        lines = read_head(f)
        assert lines[0].startswith("HTTP/1.1 200"), lines
        s.close()

        # A client that leaves after the first challenge ends the handshake.
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: NTLM %s\r\n\r\n"
                   % (origin.url("/gone"), base64.b64encode(type1()).decode())).encode())
        assert read_head(s.makefile("rb"))[0].startswith("HTTP/1.1 407")
        s.close()
        d.wait_log(r"no response from client")
        code, _, err = curl(d.proxy, origin.url("/b"), "--proxy-ntlm", "-U", "%s:%s" % (USER, PASSWORD))
        assert code == 200, err
        assert all(r.target != "/gone" for r in origin.requests)


def test_service_told_the_address_access_control_trusts(tmpdir, service, origin):
    """The service hears of a client's X-Forwarded-For only when the client
    is a trusted downstream proxy, and then of the entry that proxy added;
    any other client is named by its socket's address."""
    url = origin.url("/a")
    cases = [
        # (trusted proxies, X-Forwarded-For sent by the client, address the service is told)
        ("", None, "127.0.0.1"),
        ("", "10.9.9.9", "127.0.0.1"),
        ("127.0.0.1", "10.9.9.9", "10.9.9.9"),
        ("127.0.0.1", "192.0.2.1, 10.9.9.9", "10.9.9.9"),
        ("127.0.0.2", "10.9.9.9", "127.0.0.1"),
    ]
    for trusted, forwarded, told in cases:
        service.forwarded.clear()
        d = ProxyDaemon(tmpdir)
        ntlm_access(d, "127.0.0.1:%d" % service.port, trusted=trusted, clients="127.0.0.1,10.0.0.0/8")
        extra = "X-Forwarded-For: %s\r\n" % forwarded if forwarded else ""
        with d:
            s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
            f = s.makefile("rb")
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%sProxy-Authorization: NTLM %s\r\n\r\n"
                       % (url, extra, base64.b64encode(type1()).decode())).encode())
            lines = read_head(f)
            assert lines[0].startswith("HTTP/1.1 407"), lines
            challenge = Request(["X / X"] + lines[1:]).headers["proxy-authenticate"]
            final = base64.b64encode(type3(challenge[5:], USER, PASSWORD)).decode()
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%sProxy-Authorization: NTLM %s\r\n\r\n"
                       % (url, extra, final)).encode())
            lines = read_head(f)
            assert lines[0].startswith("HTTP/1.1 200"), (trusted, forwarded, lines)
            s.close()
        assert service.forwarded == [told, told], (trusted, forwarded, service.forwarded)
