"""The performance log (-r): the legend on a new file, then an empty line,
then a record every two seconds with 63 columns in their formats; USR1
moves the file aside and the next record starts a new one."""
import glob
import gzip
import os
import re
import signal
import time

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


def test_empty_path_writes_nothing(tmpdir):
    with ProxyDaemon(tmpdir, extra=["-r", ""]) as d:
        time.sleep(2.5)
        assert not os.path.exists(d.performance_log)
        assert not glob.glob(os.path.join(tmpdir, "performance*"))
