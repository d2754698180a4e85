"""The performance log (-r): the legend on a new file, then an empty line,
then a record every two seconds with 63 columns in their formats; USR1
moves the file aside and the next record starts a new one."""
import glob
import gzip
import os
import re
import signal
import threading
import time
from xml.etree import ElementTree

from http_peers import ProxyDaemon, ScriptedOrigin, curl
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
import korvane_harness as h

U = r"\d+"
I = r"-?\d+"
F2 = r"\d+\.\d{2}"
F6 = r"-?\d+\.\d{6}"
COLUMNS = ([r"\d{14}"] + [U] * 5 + [U] * 5 + [U] * 12 + [U] * 2 + [U] * 6 + [I] * 4 + [I] * 5 + [I] * 12
           + [F2] * 3 + [U] * 2 + [F6] * 6)
RECORD = re.compile("^" + ",".join("(%s)" % c for c in COLUMNS) + "$")


def records(path, count, seconds=15):
    end = h.deadline(seconds)
    text = ""
    while time.monotonic() < end:
        if os.path.exists(path):
            text = open(path).read()
            if text.count("\n") >= count + 1:
                return text
        time.sleep(0.2)
    raise AssertionError("expected %d records in %s, have:\n%s" % (count, path, text))


def test_legend_records_and_rotation(tmpdir):
    origin = ScriptedOrigin().start()
    try:
        with ProxyDaemon(tmpdir) as d:
            path = d.performance_log
            text = records(path, 1)
            legend, rest = text.split("\n", 1)
            assert len(COLUMNS) == 63 and len(legend.split(",")) == 63
            assert legend.startswith("Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled ,")
            assert legend.endswith("User Time Delta , System Time Delta , Total Time Delta")
            assert rest.startswith("\n")  # an empty line before the first record
            first = RECORD.match(rest.split("\n")[1])
            assert first, rest
            assert first.group(2) == "0"  # elapsed: the file was not open yet
            for _ in range(3):
                assert curl(d.proxy, origin.url("/index"))[0] == 200
            text = records(path, 3)
            lines = [l for l in text.split("\n")[2:] if l]
            rows = [RECORD.match(l) for l in lines]
            assert all(rows), lines
            # Transactions handled only grow, and their change is the difference.
            done = [int(r.group(5)) for r in rows]
            deltas = [int(r.group(34)) for r in rows]
            assert done == sorted(done) and done[-1] >= 3
            assert all(deltas[i] == done[i] - done[i - 1] for i in range(1, len(done)))
            assert int(rows[-1].group(24)) > 0 and int(rows[-1].group(27)) > 0  # system memory, resident

            os.kill(d.proc.pid, signal.SIGUSR1)
            end = h.deadline(10)
            rotated = os.path.join(tmpdir, "*-performance.log*")  # may be compressed meanwhile
            while time.monotonic() < end and not glob.glob(rotated):
                time.sleep(0.1)
            [old] = glob.glob(rotated)
            assert re.match(r"\d{14}-performance\.log(\.gz)?$", os.path.basename(old))
            opener = gzip.open if old.endswith(".gz") else open
            with opener(old, "rt") as f:
                assert f.read().startswith("Time Stamp")
            text = records(path, 1)
            assert text.startswith("Time Stamp (YYYYMMDDhhmmss)")
    finally:
        origin.stop()


class HoldingOrigin(ScriptedOrigin):
    """/obj is cacheable; /hold is answered once released (or after ten
    seconds)."""

    def __init__(self):
        super().__init__()
        self.holding = threading.Event()
        self.release = threading.Event()

    def handle_obj(self, c, f, req):
        self._read_body(f, req)
        self._send(c, "200 OK", b"object", ["Cache-Control: max-age=600"])
        return True

    def handle_hold(self, c, f, req):
        self.holding.set()
        self.release.wait(10)
        self._send(c, "200 OK", b"held", ["Cache-Control: no-store"], keep=False)
        return False


def rows_until(path, predicate, seconds=15):
    """The records (matches) once the last one satisfies predicate."""
    end = h.deadline(seconds)
    rows = []
    while time.monotonic() < end:
        if os.path.exists(path):
            rows = [RECORD.match(l) for l in open(path).read().split("\n")[2:] if l]
            assert all(rows), rows
            if rows and predicate(rows[-1]):
                return rows
        time.sleep(0.2)
    raise AssertionError("no record as expected in %s:\n%s" % (path, open(path).read()))


def test_cache_mapping_and_slot_columns(tmpdir):
    col = lambda row, n: int(row.group(n))  # noqa: E731 (columns numbered from 1 as in the legend)
    origin = HoldingOrigin().start()
    try:
        # Ended fibers keep their stacks for a minute.
        d = ProxyDaemon(tmpdir, extra=["-T", "60"])
        tree = ElementTree.parse(d.config)
        cache = tree.getroot().find("cache")
        cache.find("enabled").text = "true"
        cache.find("store/directory").text = os.path.join(tmpdir, "cache")
        cache.find("store/size").text = "64M"
        tree.write(d.config, encoding="UTF-8", xml_declaration=True)
        with d:
            path = d.performance_log
            # Idle: nothing is starting (the proxy's own threads serve no
            # connection), nothing in use. A record taken while the harness's
            # probe of the port was being served may count it, once.
            idle = lambda r: (col(r, 8), col(r, 10), col(r, 11)) == (0, 0, 0)  # noqa: E731
            rows_until(path, idle)

            # A request in progress holds a slot, on its fiber.
            held = threading.Thread(target=curl, args=(d.proxy, origin.url("/hold")))
            held.start()
            try:
                assert origin.holding.wait(10)
                row = rows_until(path, lambda r: col(r, 8) == 1)[-1]
                assert col(row, 10) == 0, row.group(0)
            finally:
                origin.release.set()
                held.join(20)

            # An object mapped into memory, and unmapped when a POST to its
            # URL invalidates it.
            for method in ("GET", "GET", "POST"):
                assert curl(d.proxy, origin.url("/obj"), "-X", method)[0] == 200
            rows = rows_until(path, lambda r: col(r, 19) >= 1 and col(r, 20) >= 1)
            assert (col(rows[-1], 19), col(rows[-1], 20)) == (1, 1)
            # Their change columns add up to them.
            assert sum(col(r, 48) for r in rows) == 1 and sum(col(r, 49) for r in rows) == 1
            # The ended fibers' stacks wait for the next connections.
            row = rows_until(path, lambda r: col(r, 8) == 0)[-1]
            assert col(row, 9) >= 1 and col(row, 10) == 0, row.group(0)
    finally:
        origin.stop()


def test_empty_path_writes_nothing(tmpdir):
    with ProxyDaemon(tmpdir, extra=["-r", ""]) as d:
        time.sleep(2.5)
        assert not os.path.exists(d.performance_log)
        assert not glob.glob(os.path.join(tmpdir, "performance*"))
