"""Syslog output (general options syslog, syslogserver, syslogfacility):
access and diagnostic lines reach a local datagram socket and a UDP
receiver on loopback as RFC 5424 messages, and a receiver that is gone or
full never holds a request up: its lines are dropped and counted."""
import os
import re
import socket
import subprocess
import threading
import time
from xml.etree import ElementTree

import pytest

from http_peers import ProxyDaemon, ScriptedOrigin, curl, set_text
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
import korvane_harness as h

# PRI, version 1, RFC 3339 time stamp, host name, app-name, procid, msgid,
# no structured data, message.
RFC5424 = re.compile(r"^<(\d{1,3})>1 (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) ([!-~]{1,255}) korvane (\d+) "
                     r"([!-~]{1,32}) - (.*)$", re.S)


def syslog_proxy(tmpdir, streams, server, facility="local3"):
    d = ProxyDaemon(tmpdir, extra=["-d", "3"])  # requests and network
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    set_text(root, "general/syslog", streams)
    set_text(root, "general/syslogserver", server)
    set_text(root, "general/syslogfacility", facility)
    set_text(root, "general/metricsclients", "127.0.0.1")
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    return d


class Receiver:
    """Reads datagrams on a thread from the start: a local socket queues
    only a few (net.unix.max_dgram_qlen), and the daemon drops the rest."""

    def __init__(self, sock):
        self.sock = sock
        self.got = []
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.1)
        while not self.stopping:
            try:
                self.got.append(self.sock.recv(65536).decode("utf-8", errors="replace"))
            except socket.timeout:
                pass
            except OSError:
                return

    def wait(self, want, seconds=10):
        end = h.deadline(seconds)
        while time.monotonic() < end and not want(self.got):
            time.sleep(0.05)
        assert want(self.got), "\n".join(self.got)
        return list(self.got)

    def stop(self):
        self.stopping = True
        self.thread.join(5)


def metric(proxy, name):
    code, body, err = curl(proxy.proxy, "http://korvane.admin/metrics")
    assert code == 200, err
    m = re.search(r"^%s (\d+)$" % name, body.decode(), re.M)
    return int(m.group(1))


@pytest.mark.parametrize("kind", ["local", "udp"])
def test_lines_reach_the_receiver(tmpdir, kind):
    if kind == "local":
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        server = os.path.join(tmpdir, "log.sock")
        sock.bind(server)
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        server = "127.0.0.1:%d" % sock.getsockname()[1]
    receiver = Receiver(sock)
    try:
        with ScriptedOrigin() as origin, syslog_proxy(tmpdir, "access,diagnostic", server) as proxy:
            check_received(proxy, origin, receiver)
    finally:
        receiver.stop()
        sock.close()


def check_received(proxy, origin, receiver):
    code, _, err = curl(proxy.proxy, origin.url("/plain"))
    assert code == 200, err
    url = origin.url("/plain")
    msgs = receiver.wait(lambda got: any(" access - " in m and url in m for m in got))
    parsed = [RFC5424.match(m) for m in msgs]
    assert all(parsed), [m for m, p in zip(msgs, parsed) if not p]
    access = [p for p in parsed if p.group(5) == "access"]
    diagnostic = [p for p in parsed if p.group(5) == "log"]
    assert diagnostic, msgs
    for p in parsed:
        facility, severity = divmod(int(p.group(1)), 8)
        assert facility == 19  # local3
        assert int(p.group(4)) == proxy.pid
        assert p.group(3) == socket.gethostname()
        assert "\n" not in p.group(6)
    line = [p for p in access if url in p.group(6)][-1]
    assert int(line.group(1)) % 8 == 6  # info
    fields = line.group(6).split()
    assert fields[2] == "127.0.0.1" and fields[3] == "TCP_MISS/200" and fields[6] == url
    # A diagnostic line carries the client id and category, not the time.
    assert any(re.match(r"\[\d+\] (request|network): ", p.group(6)) for p in diagnostic), msgs
    assert metric(proxy, "korvane_syslog_sent_total") >= len(msgs)


def test_dead_or_full_receiver_never_stalls(tmpdir):
    # A receiver that never reads, with the smallest queue the kernel
    # allows: after a few lines every send would block.
    full = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    full.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
    server = os.path.join(tmpdir, "full.sock")
    full.bind(server)
    with full, ScriptedOrigin() as origin, syslog_proxy(tmpdir, "access,diagnostic", server) as proxy:
        started = time.monotonic()
        for i in range(40):
            code, _, err = curl(proxy.proxy, origin.url("/plain?%d" % i), timeout=10)
            assert code == 200, err
        assert time.monotonic() - started < 20 * h.SLOW
        assert metric(proxy, "korvane_syslog_dropped_total") > 0
    # No receiver at all.
    os.remove(server)
    with ScriptedOrigin() as origin, syslog_proxy(tmpdir, "access", server) as proxy:
        for i in range(5):
            code, _, err = curl(proxy.proxy, origin.url("/plain?%d" % i), timeout=10)
            assert code == 200, err
        assert metric(proxy, "korvane_syslog_dropped_total") >= 5


@pytest.mark.parametrize("value", ["syslog.example:514", "127.0.0.1", "127.0.0.1:0", "::1:514", "log.sock"])
def test_bad_receiver_is_refused_with_its_line(tmpdir, value):
    config, section = h.write_config(tmpdir)
    tree = ElementTree.parse(config)
    set_text(tree.getroot(), "general/syslogserver", value)
    tree.write(config, encoding="UTF-8", xml_declaration=True)
    r = h.run(["--check", "-c", config, "-s", section])
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert re.search(r"korvane\.xml:\d+: section general, field syslogserver, value \"%s\"" % re.escape(value), out), out
