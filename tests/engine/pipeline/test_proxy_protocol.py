"""A listener that expects PROXY headers, behind HAProxy: the client address
a header names is the one access rules and the access log see; a
connection without a header, with a malformed one or from a sender not
trusted to send one is closed before anything is answered."""
import socket
import struct
import subprocess
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, parse_access, raw_exchange, set_text
from peer_fixtures import origin, tmpdir  # noqa: F401 (fixtures)
from proxy_peers import HAProxy

BALANCER = "127.0.0.2"  # HAProxy listens and connects from here
CLIENT = "127.0.0.3"  # the only address the access rule admits
OTHER = "127.0.0.4"


def proxy_protocol_daemon(tmpdir):
    """The daemon on 127.0.0.1, its listener marked for PROXY headers from
    BALANCER, admitting CLIENT only."""
    d = ProxyDaemon(tmpdir, rights="proxy,connect")
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    set_text(root, "network/listen/proxyprotocol", "true")
    set_text(root, "network/proxysources", BALANCER)
    for allow in root.findall("access/allow"):
        set_text(allow, "clients", CLIENT)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    return d


def curl_from(source, proxy, url):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "--interface", source, "-x", proxy, "-o", "/dev/null",
                        "-w", "%{http_code}", url], capture_output=True, text=True, timeout=40)
    return int(r.stdout or 0), r.stderr


@pytest.mark.parametrize("send", ["send-proxy", "send-proxy-v2"])
def test_client_address_through_haproxy_is_the_one_rules_and_log_see(tmpdir, origin, send):  # noqa: F811
    with proxy_protocol_daemon(tmpdir) as d, HAProxy(tmpdir, "127.0.0.1:%d" % d.port, send, BALANCER) as lb:
        status, err = curl_from(CLIENT, lb.proxy, origin.url("/"))
        assert status == 200, err
        # Another client through the same balancer is the other client,
        # not the balancer: the access rule refuses it.
        status, err = curl_from(OTHER, lb.proxy, origin.url("/"))
        assert status == 403, err
        # The probe that waited for HAProxy's port came from 127.0.0.1 (and
        # so may say a header), never from the balancer's own address.
        records = []
        end = h.deadline(10)
        while len(records) < 2 and time.monotonic() < end:
            records = [parse_access(line) for line in d.access_lines(1)]
            records = [r for r in records if r["client"] != "127.0.0.1"]
        assert [(r["client"], r["status"]) for r in records] == [(CLIENT, 200), (OTHER, 403)]
        d.wait_log(r"PROXY header \(version %d\) for client %s" % (2 if send.endswith("v2") else 1,
                                                                     CLIENT.replace(".", r"\.")))


def request(url):
    return ("GET %s HTTP/1.1\r\nHost: x\r\nProxy-Connection: close\r\n\r\n" % url).encode()


def v2_header(command, source, destination="127.0.0.1", ports=(40000, 8080)):
    body = socket.inet_aton(source) + socket.inet_aton(destination) + struct.pack("!HH", *ports)
    return b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x20 | command, 0x11]) + struct.pack("!H", len(body)) + body


def test_what_is_closed_and_what_keeps_the_socket_address(tmpdir, origin):  # noqa: F811
    with proxy_protocol_daemon(tmpdir) as d:
        url = origin.url("/")
        forged = b"PROXY TCP4 %s 127.0.0.1 40000 %d\r\n" % (CLIENT.encode(), d.port)
        # The client itself, with no header: closed unanswered.
        assert raw_exchange(d.port, request(url), source=CLIENT) == b""
        d.wait_log(r"\[IP:127\.0\.0\.3\] closed on port %d: not a trusted PROXY header sender" % d.port)
        # The client forging a header naming itself: not a trusted sender.
        assert raw_exchange(d.port, forged + request(url), source=OTHER) == b""
        d.wait_log(r"\[IP:127\.0\.0\.4\] closed on port %d: not a trusted PROXY header sender" % d.port)
        # The trusted sender with a malformed header, or with none.
        assert raw_exchange(d.port, b"PROXY TCP4 127.0.0.3 nowhere 1 2\r\n" + request(url),
                            source=BALANCER) == b""
        d.wait_log(r"\[IP:127\.0\.0\.2\] closed on port %d: version 1 line: destination is not an address" % d.port)
        assert raw_exchange(d.port, request(url), source=BALANCER) == b""
        d.wait_log(r"\[IP:127\.0\.0\.2\] closed on port %d: not a PROXY protocol header" % d.port)
        # A well-formed header from the trusted sender is served.
        answer = raw_exchange(d.port, forged + request(url), source=BALANCER)
        assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
        # A version 2 LOCAL header (a health check) keeps the balancer's
        # own address, which the access rule does not admit; a version 2
        # PROXY header names the client.
        answer = raw_exchange(d.port, v2_header(0, CLIENT) + request(url), source=BALANCER)
        assert answer.startswith(b"HTTP/1.1 403"), answer[:200]
        answer = raw_exchange(d.port, v2_header(1, CLIENT) + request(url), source=BALANCER)
        assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
        records = [parse_access(line) for line in d.access_lines(3)]
        assert [(r["client"], r["status"]) for r in records] == [(CLIENT, 200), (BALANCER, 403), (CLIENT, 200)]


def test_proxy_listener_without_trusted_senders_is_refused_at_load(tmpdir):
    d = ProxyDaemon(tmpdir)
    tree = ElementTree.parse(d.config)
    set_text(tree.getroot(), "network/listen/proxyprotocol", "true")
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    result = h.run(["--check", "-c", d.config, "-s", d.section])
    assert result.returncode == 1
    assert ("section network, rule listen #1 (\"test listener\"), field proxyprotocol, value \"true\": needs the "
            "section option proxysources") in result.stderr + result.stdout
