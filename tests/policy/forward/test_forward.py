"""Forwarding end to end: parents chosen by rule and profile (squid), the
parent's 407 answered once, credentials that never outlive their rule,
SOCKS 5 (dante) and a parent tunnel as routes for plain and CONNECT
requests, ICP answers ranking peers, dead peers left out and tried again,
forged ICP replies ignored, CARP spreading URLs over two parents and
failing over, and the ICP server answering from the cache."""
import os
import signal
import socket
import struct
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import Nginx, ProxyDaemon, ScriptedOrigin, curl, parse_access, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixtures)
from policy import set_access_profiles, set_section
from proxy_peers import Dante, IcpPeer, Squid, free_udp_port, icp_query

RULE_FIELDS = ("enabled", "comment", "usergroups", "profiles", "host", "username", "password", "domain", "port",
               "icprelation", "icpport", "route", "protocols", "passcredentials")
DEFAULTS = {"enabled": "true", "port": "-1", "icprelation": "0", "icpport": "0", "route": "0", "protocols": "7",
            "passcredentials": "false"}


def rule(**values):
    fields = {}
    for name in RULE_FIELDS:
        value = values.get(name, DEFAULTS.get(name, ""))
        fields[name] = str(value)
    return ("forward", fields)


def forwarding(config, rules, carp=False, modulus=0, icp_access=""):
    set_section(config, "forward", {"enabled": "true", "carp": "true" if carp else "false",
                                    "carpmodulus": str(modulus), "icpaccess": icp_access}, rules)


def cache_options(config, enabled=None, icp_port=None, icp_timeout=None):
    tree = ElementTree.parse(config)
    cache = tree.getroot().find("cache")
    if enabled is not None:
        cache.find("enabled").text = "true" if enabled else "false"
    if icp_port is not None:
        cache.find("icpport").text = str(icp_port)
    if icp_timeout is not None:
        cache.find("icptimeout").text = str(icp_timeout)
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def daemon(tmpdir, rules, profiles=None, general=None, rights=None, **options):
    """A daemon forwarding by the rules, with a fresh access log. CONNECT
    is allowed to every port, so that tunnels reach the test origins."""
    for name in ("access.log", "extended.log"):
        try:
            os.unlink(os.path.join(tmpdir, name))
        except FileNotFoundError:
            pass
    d = ProxyDaemon(tmpdir, general=dict({"connectports": "1-65535"}, **(general or {})), rights=rights)
    forwarding(d.config, rules, **options)
    if profiles is not None:
        set_access_profiles(d.config, profiles)
    return d


def fetch(d, url, *args):
    code, body, err = curl(d.proxy, url, "-D", "-", *args)
    head, _, rest = body.partition(b"\r\n\r\n")
    return code, head.decode("latin-1"), rest


@pytest.fixture
def nginx(tmpdir):
    with Nginx(tmpdir) as n:
        yield n


class Parent(ScriptedOrigin):
    """A scripted parent proxy: records every head it gets; /challenge
    answers 407 with a Basic challenge unless the request carries
    credentials."""

    def handle_challenge(self, c, f, req):
        self._read_body(f, req)
        if "proxy-authorization" in req.headers:
            self._send(c, "200 OK", b"let in\n")
        else:
            self._send(c, "407 Proxy Authentication Required", b"who are you\n",
                       ["Proxy-Authenticate: Basic realm=\"scripted\""])
        return True


# ---- parents by rule ---------------------------------------------------------------


def test_parent_chosen_by_rule_and_profile(tmpdir, nginx):
    with Squid(tmpdir, "alpha.test") as alpha, Squid(tmpdir, "beta.test") as beta:
        cases = [
            # (rules, profiles of the client, expected via); every matching
            # rule is a candidate, so the profiles keep them apart.
            ([rule(host="127.0.0.1", port=alpha.port, profiles="staff"),
              rule(host="127.0.0.1", port=beta.port, profiles="!staff")], "staff", "alpha.test"),
            ([rule(host="127.0.0.1", port=alpha.port, profiles="staff"),
              rule(host="127.0.0.1", port=beta.port, profiles="!staff")], "guest", "beta.test"),
            # A direct rule ends the search: later parents are never used.
            ([rule(host="", profiles="guest"), rule(host="127.0.0.1", port=beta.port)], "guest", None),
            # A rule for CONNECT only does not take plain requests.
            ([rule(host="127.0.0.1", port=alpha.port, protocols=4)], "guest", None),
        ]
        for rules, profiles, expected in cases:
            with daemon(tmpdir, rules, profiles) as d:
                code, head, body = fetch(d, nginx.url("/echo-headers"))
                assert code == 200, head
                if expected:
                    assert "1.1 %s (squid" % expected in body.decode(), (profiles, body)
                else:
                    assert "squid" not in body.decode(), (profiles, body)
                record = parse_access(d.access_lines(1)[0])
                assert record["peercode"] == ("DEFAULT_PARENT" if expected else "DIRECT"), record


def test_parent_basic_credentials_answered_once(tmpdir, nginx):
    with Squid(tmpdir, "locked.test", user="kv", password="s3cret") as parent:
        cases = [("s3cret", 200), ("wrong", 407)]
        for password, status in cases:
            with daemon(tmpdir, [rule(host="127.0.0.1", port=parent.port, username="kv", password=password)]) as d:
                code, head, body = fetch(d, nginx.url("/echo-headers"))
                assert code == status, head
                if status == 200:
                    assert b"1.1 locked.test (squid" in body
                # A POST's buffered body goes out again with the credentials.
                code, _, body = fetch(d, nginx.url("/post"), "--data-binary", "payload")
                assert code == status
                if status == 200:
                    assert body == b"posted\n"
                # A CONNECT is answered the same way, once.
                line, tunnelled = connect_through(d.port, "127.0.0.1", nginx.port,
                                                  b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert (b" 200 " in line) == (status == 200), line
        # Answered once: the wrong password drew exactly two 407s per request
        # from squid (the bare request and the one retry), the right one one.
        # (squid writes its log lines a little after each answer)
        end = h.deadline(5)
        while True:
            with open(parent.dir + "/access.log") as f:
                denied = [l for l in f if "/407 " in l]
            if len(denied) >= 3 + 3 * 2 or time.monotonic() > end:
                break
            time.sleep(0.1)
        assert len(denied) == 3 + 3 * 2, denied


def exchange_two(port, first, second, seconds=10):
    """Two requests, one after the other, on one client connection; the two
    responses (status, headers, body) as split_responses gives them."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    out = []
    try:
        for data in (first, second):
            s.sendall(data)
            buf = b""
            while b"\r\n\r\n" not in buf:
                got = s.recv(65536)
                if not got:
                    break
                buf += got
            head, _, rest = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            while len(rest) < length:
                got = s.recv(65536)
                if not got:
                    break
                rest += got
            out.append((int(head.split()[1]), head.decode("latin-1"), rest))
    finally:
        s.close()
    return out


def recorded(origin, count, seconds=5):
    """The origin's records once it holds count of them (it files a request
    just after answering it), or as they are when the bounded wait ends."""
    end = h.deadline(seconds)
    while len(origin.requests) < count and time.monotonic() < end:
        time.sleep(0.05)
    return origin.requests


def test_credentials_belong_to_their_rule(tmpdir):
    """Two parents on one kept-alive client connection: the second, whose
    rule has no credentials, never gets the first one's in answer to its
    407; and the client's own Proxy-Authorization reaches a parent only
    when its rule says so."""
    with Parent() as a, Parent() as b:
        d = ProxyDaemon(tmpdir)
        forwarding(d.config, [
            rule(host="127.0.0.1", port=a.port, username="kv", password="pw", protocols=2),
            rule(host="127.0.0.1", port=b.port, protocols=1),
        ])
        with d:
            first = ("GET ftp://127.0.0.1:%d/challenge HTTP/1.1\r\nHost: x\r\n\r\n" % a.port).encode()
            second = ("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic Y2xpZW50OnB3\r\n\r\n"
                      % b.url("/challenge")).encode()
            (s1, _, _), (s2, head2, _) = exchange_two(d.port, first, second)
            # The first parent asked and got its rule's credentials.
            assert s1 == 200
            assert recorded(a, 2)[-1].headers.get("proxy-authorization") == "Basic a3Y6cHc="
            # The second asked too, and the client sees its 407.
            assert s2 == 407, head2
            assert len(recorded(b, 1)) == 1
            assert not any(line.lower().startswith("proxy-authorization") for line in b.requests[0].lines)
    with Parent() as a:
        d = ProxyDaemon(tmpdir)
        forwarding(d.config, [rule(host="127.0.0.1", port=a.port, passcredentials="true")])
        with d:
            raw = raw_exchange(d.port, ("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic Y2xpZW50OnB3\r\n"
                                        "Proxy-Connection: close\r\n\r\n" % a.url("/challenge")).encode())
            assert raw.startswith(b"HTTP/1.1 200"), raw
            assert recorded(a, 1)[0].headers.get("proxy-authorization") == "Basic Y2xpZW50OnB3"


NTLM_CHALLENGE = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", 0, 0, 48) + struct.pack("<I", 0x00008201)
                  + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\0" * 8 + struct.pack("<HHI", 0, 0, 48))


class NtlmParent(ScriptedOrigin):
    """/ntlm: the three NTLM steps of a parent on one connection: a bare
    challenge, the server challenge for a negotiate message, then the
    answer once the authenticate message came."""

    def handle_ntlm(self, c, f, req):
        import base64
        self._read_body(f, req)
        auth = req.headers.get("proxy-authorization", "")
        if not auth:
            self._send(c, "407 Proxy Authentication Required", b"ntlm please\n", ["Proxy-Authenticate: NTLM"])
        elif struct.unpack("<I", base64.b64decode(auth.split()[1])[8:12])[0] == 1:
            self._send(c, "407 Proxy Authentication Required", b"step two\n",
                       ["Proxy-Authenticate: NTLM " + base64.b64encode(NTLM_CHALLENGE).decode()])
        else:
            self._send(c, "200 OK", b"through: " + req.body + b"\n")
        return True


def test_parent_ntlm_handshake(tmpdir):
    import base64
    with NtlmParent() as parent:
        rules = [rule(host="127.0.0.1", port=parent.port, username="kv", password="pw", domain="CORP")]
        with daemon(tmpdir, rules) as d:
            code, head, body = fetch(d, parent.url("/ntlm"), "--data-binary", "payload")
            assert (code, body) == (200, b"through: payload\n"), head
            assert len(recorded(parent, 3)) == 3 and parent.accepts == 1
            first, negotiate, authenticate = parent.requests
            assert "proxy-authorization" not in first.headers
            # The negotiation goes as a bodiless GET; the last message
            # carries the request as the client made it.
            assert negotiate.method == "GET" and "content-length" not in negotiate.headers
            t1 = base64.b64decode(negotiate.headers["proxy-authorization"].split()[1])
            assert t1[:8] == b"NTLMSSP\0" and struct.unpack("<I", t1[8:12])[0] == 1 and b"CORP" in t1
            t3 = base64.b64decode(authenticate.headers["proxy-authorization"].split()[1])
            assert t3[:8] == b"NTLMSSP\0" and struct.unpack("<I", t3[8:12])[0] == 3
            assert authenticate.method == "POST" and authenticate.body == b"payload"
            d.wait_log("got NTLM header")


class NtlmTunnelParent(NtlmParent):
    """CONNECT with the three NTLM steps on one connection, then a relay to
    the target; the CONNECT heads it saw are kept in requests."""

    def handle_index(self, c, f, req):
        import base64
        import select
        if req.method != "CONNECT":
            return super().handle_index(c, f, req)
        auth = req.headers.get("proxy-authorization", "")
        if not auth:
            self._send(c, "407 Proxy Authentication Required", b"ntlm please\n", ["Proxy-Authenticate: NTLM"])
            return True
        if struct.unpack("<I", base64.b64decode(auth.split()[1])[8:12])[0] == 1:
            self._send(c, "407 Proxy Authentication Required", b"step two\n",
                       ["Proxy-Authenticate: NTLM " + base64.b64encode(NTLM_CHALLENGE).decode()])
            return True
        host, port = req.target.rsplit(":", 1)
        target = socket.create_connection((host, int(port)), timeout=5)
        c.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        end = time.monotonic() + 10
        with self.lock:
            self.requests.append(req)
        try:
            while time.monotonic() < end:
                ready, _, _ = select.select([c, target], [], [], 0.5)
                for side in ready:
                    data = side.recv(65536)
                    if not data:
                        return False
                    (target if side is c else c).sendall(data)
        finally:
            target.close()
        return False


def test_parent_ntlm_for_tunnels(tmpdir, nginx):
    """The NTLM handshake also opens CONNECT tunnels: a client's CONNECT
    (route 0) and a plain request sent through a tunnel (route 3)."""
    import base64
    for route in (0, 3):
        # A parent each: a tunnel's relay records its CONNECT when it ends,
        # which may be after the next case began.
        with NtlmTunnelParent() as parent:
            rules = [rule(host="127.0.0.1", port=parent.port, route=route, username="kv", password="pw",
                          domain="CORP")]
            with daemon(tmpdir, rules) as d:
                if route == 0:
                    status, tunnelled = connect_through(
                        d.port, "127.0.0.1", nginx.port,
                        b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    assert b" 200 " in status, status
                    assert b"hello-origin" in tunnelled, tunnelled
                else:
                    code, head, body = fetch(d, nginx.url("/index.html"))
                    assert (code, body) == (200, b"hello-origin\n"), head
            # (the relayed CONNECT is recorded when the tunnel opens, and
            # again once it ends)
            connects = list({id(r): r for r in parent.requests if r.method == "CONNECT"}.values())
            assert len(connects) == 3, (route, [r.lines for r in connects])
            first, negotiate, authenticate = connects[:3]
            assert "proxy-authorization" not in first.headers
            t1 = base64.b64decode(negotiate.headers["proxy-authorization"].split()[1])
            assert struct.unpack("<I", t1[8:12])[0] == 1 and b"CORP" in t1
            t3 = base64.b64decode(authenticate.headers["proxy-authorization"].split()[1])
            assert struct.unpack("<I", t3[8:12])[0] == 3


class NtlmSessionParent(ScriptedOrigin):
    """A parent that authenticates connections, as NTLM does: /whoami on a
    connection that completed the three steps answers with the user of its
    authenticate message, without asking again; on any other connection it
    runs the steps. sessions maps each authenticated connection to its
    user."""

    def __init__(self):
        super().__init__()
        self.sessions = {}

    def handle_whoami(self, c, f, req):
        import base64
        self._read_body(f, req)
        with self.lock:
            user = self.sessions.get(id(c))
        if user is None:
            auth = req.headers.get("proxy-authorization", "")
            message = base64.b64decode(auth.split()[1]) if auth.startswith("NTLM ") else b""
            kind = struct.unpack("<I", message[8:12])[0] if len(message) >= 12 else 0
            if kind == 1:
                self._send(c, "407 Proxy Authentication Required", b"step two\n",
                           ["Proxy-Authenticate: NTLM " + base64.b64encode(NTLM_CHALLENGE).decode()])
                return True
            if kind != 3:
                self._send(c, "407 Proxy Authentication Required", b"ntlm please\n", ["Proxy-Authenticate: NTLM"])
                return True
            length, _, offset = struct.unpack("<HHI", message[36:44])
            user = message[offset:offset + length].replace(b"\0", b"").decode("latin-1")
            with self.lock:
                self.sessions[id(c)] = user
        self._send(c, "200 OK", ("user %s\n" % user).encode())
        return True


def ntlm_message(kind, user=b""):
    """A client's NTLM negotiate (1) or authenticate (3) message, base64."""
    import base64
    if kind == 1:
        return base64.b64encode(b"NTLMSSP\0" + struct.pack("<II", 1, 0x00008201) + b"\0" * 16).decode()
    head = b"NTLMSSP\0" + struct.pack("<I", 3) + struct.pack("<HHI", 0, 0, 64) * 3
    head += struct.pack("<HHI", len(user), len(user), 64) + struct.pack("<HHI", 0, 0, 64) * 2
    head += struct.pack("<I", 0x00008201)
    return base64.b64encode(head + b"\0" * (64 - len(head)) + user).decode()


class KeptClient:
    """One kept-alive client connection to the proxy from a source address;
    get() sends a request and reads its answer (status, head, body)."""

    def __init__(self, port, source="127.0.0.1", seconds=10):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(seconds * h.SLOW)
        self.sock.connect(("127.0.0.1", port))
        self.file = self.sock.makefile("rb")

    def get(self, url, headers=()):
        text = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % url + "".join(line + "\r\n" for line in headers) + "\r\n"
        self.sock.sendall(text.encode())
        status = int(self.file.readline().split()[1])
        head, length = [], 0
        for line in iter(self.file.readline, b"\r\n"):
            head.append(line.decode("latin-1").rstrip())
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return status, head, self.file.read(length)

    def close(self):
        self.file.close()
        self.sock.close()


def allow_by_address(config, profiles):
    """One access rule per client address, each with its own profiles."""
    import copy
    tree = ElementTree.parse(config)
    access = tree.getroot().find("access")
    template = access.find("allow")
    access.remove(template)
    for address, profile in profiles.items():
        allow = copy.deepcopy(template)
        allow.find("clients").text = address
        node = allow.find("profiles")
        if node is None:
            node = ElementTree.SubElement(allow, "profiles")
        node.text = profile
        access.append(allow)
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def test_parent_ntlm_connection_kept_for_its_credentials(tmpdir):
    """A parent connection that NTLM authenticated as one rule's user goes
    back to the pool for that user only: the rule of another user, or one
    without credentials, naming the same parent gets a connection of its
    own; the first rule's next request takes its connection back without a
    new handshake."""
    with NtlmSessionParent() as parent:
        d = daemon(tmpdir, [rule(host="127.0.0.1", port=parent.port, profiles="a", username="alice", password="pw"),
                            rule(host="127.0.0.1", port=parent.port, profiles="b", username="bob", password="pw"),
                            rule(host="127.0.0.1", port=parent.port, profiles="c")])
        allow_by_address(d.config, {"127.0.0.1": "a", "127.0.0.5": "b", "127.0.0.6": "c"})
        with d:
            url = parent.url("/whoami")
            cases = [
                # (client address, status, body, new parent connection)
                ("127.0.0.1", 200, b"user alice\n", True),
                ("127.0.0.5", 200, b"user bob\n", True),
                ("127.0.0.6", 407, b"ntlm please\n", True),
                ("127.0.0.1", 200, b"user alice\n", False),
                ("127.0.0.5", 200, b"user bob\n", False),
            ]
            for source, status, body, fresh in cases:
                time.sleep(0.3)  # the last parent connection is back in the pool
                accepts = parent.accepts
                client = KeptClient(d.port, source)
                try:
                    got = client.get(url)
                finally:
                    client.close()
                assert (got[0], got[2]) == (status, body), (source, got)
                assert (parent.accepts > accepts) == fresh, (source, accepts, parent.accepts)


def test_parent_challenge_handed_to_client_binds_the_connection(tmpdir):
    """With the client's own credentials passed to the parent, the client
    runs the parent's NTLM handshake itself: the parent connection it
    authenticated serves that client's next requests and never another
    client's."""
    with NtlmSessionParent() as parent:
        d = daemon(tmpdir, [rule(host="127.0.0.1", port=parent.port, passcredentials="true")])
        allow_by_address(d.config, {"127.0.0.1": "", "127.0.0.5": ""})
        with d:
            url = parent.url("/whoami")
            carol = KeptClient(d.port)
            other = None
            try:
                assert carol.get(url)[0] == 407
                status, head, _ = carol.get(url, ["Proxy-Authorization: NTLM " + ntlm_message(1)])
                assert status == 407 and any(l.startswith("Proxy-Authenticate: NTLM T") for l in head), head
                got = carol.get(url, ["Proxy-Authorization: NTLM " + ntlm_message(3, b"carol")])
                assert (got[0], got[2]) == (200, b"user carol\n"), got
                time.sleep(0.3)  # the parent connection is back in the pool
                other = KeptClient(d.port, "127.0.0.5")
                got = other.get(url)
                assert (got[0], got[2]) == (407, b"ntlm please\n"), got
                got = carol.get(url)
                assert (got[0], got[2]) == (200, b"user carol\n"), got
            finally:
                carol.close()
                if other:
                    other.close()


def test_proxytest_page(tmpdir, nginx):
    """The "proxytest" command asks the parent for this proxy itself and
    shows the head the parent sent back; without a parent it says so."""
    target = "http://xx--proxytest.127.0.0.1:%d/page" % nginx.port
    with Squid(tmpdir, "alpha.test") as alpha:
        with daemon(tmpdir, [rule(host="127.0.0.1", port=alpha.port)], rights="proxy,urlcommands") as d:
            code, head, body = fetch(d, target)
            assert code == 200, head
            text = body.decode()
            assert "Proxy test for 127.0.0.1/page" in text
            assert "Headers received from 127.0.0.1:%d" % alpha.port in text, text
            assert "alpha.test (squid" in text  # the parent's own Via
    with daemon(tmpdir, [], rights="proxy,urlcommands") as d:
        code, head, body = fetch(d, target)
        assert code == 200 and "Not forwarding through HTTP proxy" in body.decode(), body
    # A parent that answers itself never connects back: the wait ends with
    # the connect time-out.
    with Parent() as parent:
        with daemon(tmpdir, [rule(host="127.0.0.1", port=parent.port)], rights="proxy,urlcommands",
                    general={"ctimeout": "2"}) as d:
            code, head, body = fetch(d, target)
            assert code == 200 and "127.0.0.1:%d failed to connect back" % parent.port in body.decode(), body


# ---- SOCKS and parent tunnels as routes -------------------------------------------------


def connect_through(port, host, target_port, request, seconds=10):
    """CONNECT through the proxy, then one plain request in the tunnel;
    (status line of the CONNECT answer, what came back in the tunnel)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    try:
        s.sendall(("CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host, target_port, host, target_port)).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            got = s.recv(4096)
            if not got:
                return buf.split(b"\r\n")[0], b""
            buf += got
        status, _, rest = buf.partition(b"\r\n\r\n")
        status = status.split(b"\r\n")[0]
        if b" 200 " not in status:
            return status, b""  # refused: the page follows and the proxy closes
        s.sendall(request)
        end = h.deadline(seconds)
        while time.monotonic() < end:
            got = s.recv(65536)
            if not got:
                break
            rest += got
            if b"hello-origin" in rest:
                break
        return status, rest
    finally:
        s.close()


def test_socks_and_tunnel_routes(tmpdir, nginx):
    """SOCKS 4, SOCKS 5 (dante) and a squid reached through CONNECT carry
    plain requests and CONNECT tunnels alike."""
    with Dante(tmpdir) as dante, Squid(tmpdir, "tunnel.test") as squid:
        routes = [(1, dante.port), (2, dante.port), (3, squid.port)]
        for route, port in routes:
            with daemon(tmpdir, [rule(host="127.0.0.1", port=port, route=route)]) as d:
                code, head, body = fetch(d, nginx.url("/index.html"))
                assert (code, body) == (200, b"hello-origin\n"), (route, head)
                status, tunnelled = connect_through(d.port, "127.0.0.1", nginx.port,
                                                    b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert b" 200 " in status, (route, status)
                assert b"hello-origin" in tunnelled, (route, tunnelled)
                records = [parse_access(l) for l in d.access_lines(2)]
                assert all(r["peer"] == "127.0.0.1" for r in records), records
        # Both SOCKS versions went through dante, twice each.
        assert dante.log().count("pass(1): tcp/connect") == 4, dante.log()
        # The tunnelling parent saw only CONNECTs, never a plain request.
        with open(squid.dir + "/access.log") as f:
            # ("-": the readiness probe that sent nothing)
            methods = [l.split()[5] for l in f if l.strip() and l.split()[5] != "-"]
        assert methods and set(methods) == {"CONNECT"}, methods


def test_unreachable_parent_routes_fail_with_their_page(tmpdir, nginx):
    dead = free_udp_port()  # nothing listens on this TCP port either
    for route in (0, 1, 2, 3):
        with daemon(tmpdir, [rule(host="127.0.0.1", port=dead, route=route)]) as d:
            code, head, body = fetch(d, nginx.url("/index.html"))
            assert code == 503, (route, head)
            record = parse_access(d.access_lines(1)[0])
            assert record["code"] == "TCP_CONNECTION_FAILED", record


# ---- CARP -------------------------------------------------------------------------


def carp(url, member):
    """The CARP hash, written out independently of the daemon's."""
    mask = 0xffffffff

    def rotl(v, n):
        return ((v << n) | (v >> (32 - n))) & mask

    def text(s):
        v = 0
        for b in s.encode():
            v = (v + rotl(v, 19) + (b - 256 if b >= 128 else b)) & mask
        return v

    m = rotl((text(member) * 0x62531966) & mask, 21) if member else 0
    return rotl(((text(url) ^ m) * 0x62531966) & mask, 21)


def owners(url, members):
    """Members in hash order for a URL, the owner first."""
    return sorted(members, key=lambda m: carp(url, m), reverse=True)


def served_by(body):
    text = body.decode("latin-1")
    for name in ("alpha.test", "beta.test"):
        if "1.1 %s (squid" % name in text:
            return name
    return "localhost"


def test_carp_spreads_urls_and_fails_over(tmpdir, nginx):
    alpha = Squid(tmpdir, "alpha.test", address="127.0.0.4").start()
    beta = Squid(tmpdir, "beta.test", address="127.0.0.5").start()
    try:
        names = {"127.0.0.4": "alpha.test", "127.0.0.5": "beta.test", "localhost": "localhost"}
        members = list(names)
        # Two URLs owned by each member of the array (this proxy is
        # "localhost", the configuration's host name).
        picked = {m: [] for m in members}
        n = 0
        while any(len(v) < 2 for v in picked.values()) and n < 1000:
            url = nginx.url("/echo-headers?n=%d" % n)
            order = owners(url, members)
            owner = order[0]
            # Beta's two stand for both kinds of failover: to the other
            # parent and to this proxy itself.
            wanted = owner != "127.0.0.5" or order[1] not in [owners(u, members)[1] for u in picked[owner]]
            if len(picked[owner]) < 2 and wanted:
                picked[owner].append(url)
            n += 1
        rules = [rule(host="127.0.0.4", port=alpha.port), rule(host="127.0.0.5", port=beta.port)]
        with daemon(tmpdir, rules, carp=True) as d:
            for owner, urls in picked.items():
                for url in urls:
                    for _ in range(2):  # the same way every time
                        code, head, body = fetch(d, url)
                        assert code == 200, head
                        assert served_by(body) == names[owner], (url, owner, body)
            # A member that is down hands its URLs to the next in hash order.
            beta.stop()
            for url in picked["127.0.0.5"]:
                code, head, body = fetch(d, url)
                assert code == 200, head
                assert served_by(body) == names[owners(url, ["127.0.0.4", "localhost"])[0]], (url, body)
            d.wait_log("parent 127\\.0\\.0\\.5:\\d+ refused the connection")
    finally:
        alpha.stop()
        beta.stop()


def test_carp_member_keeps_its_own_share_in_the_cache(tmpdir, nginx):
    """With the cache on, a URL another member owns is left to that member's
    cache; one this proxy owns is stored here."""
    with Squid(tmpdir, "alpha.test", address="127.0.0.4") as alpha:
        members = ["127.0.0.4", "localhost"]
        urls = {}
        n = 0
        while len(urls) < 2 and n < 1000:
            url = nginx.url("/index.html?n=%d" % n)
            urls.setdefault(owners(url, members)[0], url)
            n += 1
        d = daemon(tmpdir, [rule(host="127.0.0.4", port=alpha.port)], carp=True)
        cache_options(d.config, enabled=True)
        with d:
            for owner, cached in (("127.0.0.4", False), ("localhost", True)):
                fetch(d, urls[owner])
                code, head, body = fetch(d, urls[owner])
                assert code == 200 and body == b"hello-origin\n"
                assert ("HIT from Korvane" in head) == cached, (owner, head)
                assert ("alpha.test (squid" in head) == (not cached), (owner, head)


def test_carp_modulus_and_connect_go_direct(tmpdir, nginx):
    """In CARP mode a CONNECT always goes direct; with a modulus of 1 every
    hash is 0, and this proxy, not below any parent, keeps every URL."""
    with Squid(tmpdir, "alpha.test", address="127.0.0.4") as alpha:
        with daemon(tmpdir, [rule(host="127.0.0.4", port=alpha.port)], carp=True, modulus=1) as d:
            for n in range(4):
                code, head, body = fetch(d, nginx.url("/echo-headers?n=%d" % n))
                assert code == 200 and served_by(body) == "localhost", body
        with daemon(tmpdir, [rule(host="127.0.0.4", port=alpha.port)], carp=True) as d:
            status, tunnelled = connect_through(d.port, "127.0.0.1", nginx.port,
                                                b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert b" 200 " in status and b"hello-origin" in tunnelled
            assert parse_access(d.access_lines(1)[0])["peercode"] == "DIRECT"


# ---- ICP ------------------------------------------------------------------------------


def test_icp_sibling_hit_preferred_over_parent_miss(tmpdir, nginx):
    # ICP peers are addressed by one IPv4 address for both protocols.
    with Squid(tmpdir, "sibling.test", icp=True, address="127.0.0.2") as sibling, \
            Squid(tmpdir, "parent.test", icp=True, address="127.0.0.2") as parent:
        held = nginx.url("/index.html")
        code, _, _ = curl(sibling.proxy, held)
        assert code == 200
        # The sibling now holds it (asked the way the daemon will ask).
        assert icp_query("127.0.0.2", sibling.icp_port, held)[0] == 2
        rules = [rule(host="127.0.0.2", port=parent.port, icprelation=1, icpport=parent.icp_port),
                 rule(host="127.0.0.2", port=sibling.port, icprelation=2, icpport=sibling.icp_port)]
        d = daemon(tmpdir, rules)
        cache_options(d.config, icp_timeout=2000)
        with d:
            for url, via_name, peercode in [(held, "sibling.test", "SIBLING_HIT"),
                                            (nginx.url("/1k"), "parent.test", "FIRST_PARENT_MISS")]:
                code, head, body = fetch(d, url)
                assert code == 200, head
                assert "%s (squid" % via_name in head, (url, head)
            records = [parse_access(l) for l in d.access_lines(2)]
            assert [r["peercode"] for r in records] == ["SIBLING_HIT", "FIRST_PARENT_MISS"], records
            d.wait_log("response opcode from 127\\.0\\.0\\.2:%d: ICP_OP_HIT" % sibling.icp_port)


def test_icp_dead_peer_skipped_then_retried(tmpdir, nginx):
    """A peer that misses one query is left out for 30 seconds, then asked
    again; a peer that answered is never left out with it."""
    with IcpPeer("127.0.0.3", mode=["silent", "miss"]) as flaky, IcpPeer("127.0.0.6", mode="miss") as steady, \
            Squid(tmpdir, "flaky.test", address="127.0.0.3") as flaky_http, \
            Squid(tmpdir, "steady.test", address="127.0.0.6") as steady_http:
        rules = [rule(host="127.0.0.3", port=flaky_http.port, icprelation=1, icpport=flaky.port),
                 rule(host="127.0.0.6", port=steady_http.port, icprelation=1, icpport=steady.port)]
        d = daemon(tmpdir, rules)
        cache_options(d.config, icp_timeout=400)
        with d:
            code, head, _ = fetch(d, nginx.url("/index.html"))
            assert code == 200 and "steady.test (squid" in head, head
            d.wait_log("no ICP response received from 127\\.0\\.0\\.3")
            first_dead = time.monotonic()
            code, head, _ = fetch(d, nginx.url("/index.html?again"))
            assert code == 200 and "steady.test (squid" in head, head
            assert (len(flaky.queries), len(steady.queries)) == (1, 2)
            time.sleep(max(0.0, first_dead + 31 - time.monotonic()))
            code, head, _ = fetch(d, nginx.url("/index.html?later"))
            assert code == 200
            assert (len(flaky.queries), len(steady.queries)) == (2, 3)
            # The query carries the URL without the default port, and every
            # query its own number.
            assert flaky.queries[1][1] == nginx.url("/index.html?later")
            assert len({q[0] for q in flaky.queries + steady.queries}) == 5


def test_icp_forged_replies_ignored(tmpdir, nginx):
    """A HIT from another port than the one asked, or about another URL,
    does not count: the sibling stays unanswered and the request goes
    direct."""
    for mode in ("spoof", "wrongurl"):
        with IcpPeer("127.0.0.3", mode=mode) as peer, Squid(tmpdir, "sib.test", address="127.0.0.3") as http:
            d = daemon(tmpdir, [rule(host="127.0.0.3", port=http.port, icprelation=2, icpport=peer.port)])
            cache_options(d.config, icp_timeout=400)
            with d:
                code, head, body = fetch(d, nginx.url("/index.html"))
                assert code == 200 and "sib.test" not in head, (mode, head)
                assert len(peer.queries) == 1
                d.wait_log("received unknown ICP response number")
                assert parse_access(d.access_lines(1)[0])["peercode"] == "DIRECT"


def test_icp_client_takes_only_replies_and_answers_nothing(tmpdir, nginx):
    """A sibling that sends packets of opcode 0, QUERY, SECHO and DECHO with
    the query's number and URL before its HIT: none of them counts as its
    answer, none is answered, and the HIT chooses the sibling."""
    with IcpPeer("127.0.0.3", mode="echo") as peer, Squid(tmpdir, "sib.test", address="127.0.0.3") as http:
        d = daemon(tmpdir, [rule(host="127.0.0.3", port=http.port, icprelation=2, icpport=peer.port)])
        cache_options(d.config, icp_timeout=2000)
        with d:
            code, head, _ = fetch(d, nginx.url("/index.html"))
            assert code == 200 and "sib.test (squid" in head, head
            assert parse_access(d.access_lines(1)[0])["peercode"] == "SIBLING_HIT"
            d.wait_log("ignored ICP packet with opcode ICP_OP_DECHO")
            time.sleep(0.5)
            assert peer.datagrams == [1], peer.datagrams  # the query alone


def test_icp_server_answers_from_the_cache(tmpdir, nginx):
    icp_port = free_udp_port()
    d = daemon(tmpdir, [], icp_access="127.0.0.1,127.0.0.8")
    cache_options(d.config, enabled=True, icp_port=icp_port)
    with d:
        d.wait_log("listening on port \\*:%d" % icp_port)
        held = nginx.url("/index.html")
        assert fetch(d, held)[0] == 200
        assert fetch(d, held)[1].find("X-Cache: HIT") >= 0  # stored
        cases = [
            # (url, source address, opcode)
            (held, "127.0.0.1", 2),
            (nginx.url("/1k"), "127.0.0.1", 3),
            (held, "127.0.0.8", 2),
            (held, "127.0.0.9", 22),  # not on the list: refused
        ]
        for url, source, opcode in cases:
            reply = icp_query("127.0.0.1", icp_port, url, source=source, reqnum=99)
            assert reply is not None and reply[0] == opcode, (url, source, reply)
            op, version, length, reqnum = struct.unpack("!BBHI", reply[:8])
            assert (version, reqnum, length) == (2, 99, len(reply))
            assert reply[20:] == url.encode() + b"\0"  # the URL alone
        # Only queries are answered, also from an allowed sender: a reply,
        # an invalid packet (the answer to a malformed query) or an echo
        # answered in turn would make two caches bounce packets forever.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(0.5)
        for opcode in (2, 3, 0, 10, 11, 4, 99):
            for url in (b"", held.encode() + b"\0"):
                s.sendto(struct.pack("!BBHIIII", opcode, 2, 20 + len(url), opcode, 0, 0, 0) + url,
                         ("127.0.0.1", icp_port))
        with pytest.raises(socket.timeout):
            s.recv(100)
        s.close()
        d.wait_log("unhandled ICP opcode: ICP_OP_DECHO")
        # A reload that changes the port moves the server there.
        moved = free_udp_port()
        cache_options(d.config, icp_port=moved)
        d.send(signal.SIGHUP)
        d.wait_log("listening on port \\*:%d" % moved)
        reply = icp_query("127.0.0.1", moved, held, reqnum=7)
        assert reply is not None and reply[0] in (2, 3), reply
        assert icp_query("127.0.0.1", icp_port, held, reqnum=8) is None
