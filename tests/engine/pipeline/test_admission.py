"""Before a head is read: clients no rule can admit are refused at once,
and one address cannot hold more workers with unfinished heads than the
settings allow."""
import socket
import time
from xml.etree import ElementTree

import korvane_harness as h
from http_peers import ProxyDaemon, curl, raw_exchange
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)


def set_global(daemon, section, option, value):
    tree = ElementTree.parse(daemon.config)
    element = tree.getroot().find(section).find(option)
    if element is None:
        element = ElementTree.SubElement(tree.getroot().find(section), option)
    element.text = value
    tree.write(daemon.config)


def only_clients(daemon, clients):
    tree = ElementTree.parse(daemon.config)
    access = tree.getroot().find("access")
    access.find("defaultdeny").text = "true"
    for rule in access.findall("allow"):
        rule.find("clients").text = clients
    tree.write(daemon.config)


def test_client_no_rule_admits_is_refused_without_waiting_for_its_head(tmpdir, origin):
    d = ProxyDaemon(tmpdir, general={"timeout": "30"})
    only_clients(d, "127.0.0.2")
    with d:
        # Half a head, never finished: the refusal does not wait for the rest.
        start = time.monotonic()
        reply = raw_exchange(d.port, b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: ", seconds=10)
        assert reply.startswith(b"HTTP/1.1 403") and b"Access denied" in reply, reply[:200]
        assert time.monotonic() - start < 5 * h.SLOW
        # An admitted address is heard as before.
        code, _, err = curl(d.proxy, origin.url("/x"), "--interface", "127.0.0.2")
        assert code == 200, err


def test_unfinished_heads_per_address_are_bounded(tmpdir, origin):
    d = ProxyDaemon(tmpdir, general={"timeout": "30"})
    set_global(d, "general", "headwaits", "3")
    only_clients(d, "127.0.0.0/8")
    with d:
        held = []
        try:
            for _ in range(3):
                s = socket.create_connection(("127.0.0.1", d.port), timeout=10 * h.SLOW)
                s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\n")
                held.append(s)
            # Workers pick the three up in their own time: a probe answered
            # before then leaves the count as it was, so ask again (bounded).
            deadline = time.monotonic() + 10 * h.SLOW
            while True:
                reply = raw_exchange(d.port, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                     % origin.url("/y").encode())
                if reply.startswith(b"HTTP/1.1 503") or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            assert reply.startswith(b"HTTP/1.1 503"), reply[:200]
            assert "still sending their head" in d.log_text()
            # Another address is not held back by this one.
            code, _, err = curl(d.proxy, origin.url("/z"), "--interface", "127.0.0.2")
            assert code == 200, err
        finally:
            for s in held:
                s.close()
        time.sleep(0.5 * h.SLOW)
        code, _, err = curl(d.proxy, origin.url("/w"))
        assert code == 200, err
