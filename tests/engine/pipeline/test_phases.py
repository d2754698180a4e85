"""The phase that ends each kind of request: the pipeline runs its phases in
order and a request refused or answered early passes none after its own
(the diagnostic log names the phase with the debug and requests bits on)."""
import re
import socket
from xml.etree import ElementTree

from http_peers import ProxyDaemon, raw_exchange
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)
from policy import set_section


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cases(origin):
    get = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    return [
        # (what is sent, the phase that ends it, how the HTTP exchange ends)
        (get % origin.url("/passes"), "exchange", "relayed-body"),
        ("NOT A REQUEST\r\n\r\n", "head", None),
        (get % "http://korvane.admin/", "admission", None),
        ("CONNECT 127.0.0.1:25 HTTP/1.1\r\nHost: x\r\n\r\n", "admission", None),
        (get % origin.url("/refused/page"), "check", None),
        (get % "gopher://127.0.0.1/", "route", None),
        (get % ("http://127.0.0.1:%d/" % closed_port()), "connect", None),
    ]


def admit_loopback(daemon):
    tree = ElementTree.parse(daemon.config)
    for rule in tree.getroot().find("access").findall("allow"):
        rule.find("clients").text = "127.0.0.0/8"
    tree.write(daemon.config)


def test_each_request_ends_in_its_phase(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    admit_loopback(d)
    set_section(d.config, "url-filtering", {"enabled": "true", "mode": "denylist", "template": ""},
                [("deny", {"enabled": "true", "comment": "refused", "file": "^/refused"})])
    with d:
        for n, (request, phase, exchange) in enumerate(cases(origin)):
            # Each request from an address of its own, which its log lines
            # carry.
            address = "127.0.0.%d" % (60 + n)
            raw_exchange(d.port, request.encode(), source=address)
            ended = d.wait_log(r"\[IP:%s\] request #0 ended in phase (\S+)" % re.escape(address)).group(1)
            assert ended == phase, request
            finished = re.findall(r"\[IP:%s\] exchange ended in phase (\S+) \((-?\d+)\)" % re.escape(address),
                                  d.log_text())
            assert finished == ([(exchange, "1")] if exchange else []), request
