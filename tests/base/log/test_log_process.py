"""The diagnostic log of a running daemon: rotation on USR1 with each old-log
policy, and level filtering with -d."""
import gzip
import os
import re
import signal

import pytest

import korvane_harness as kh

ROTATED = re.compile(r"\d{14}-korvane\.log$")
ROTATED_GZ = re.compile(r"\d{14}-korvane\.log\.gz$")


@pytest.fixture
def tmp():
    path = kh.make_tmpdir()
    yield path
    kh.shutil.rmtree(path, ignore_errors=True)


def names(tmp, rx):
    return [n for n in os.listdir(tmp) if rx.match(n)]


def wait_until(cond, seconds=10):
    end = kh.deadline(seconds)
    while kh.time.monotonic() < end:
        value = cond()
        if value:
            return value
        kh.time.sleep(0.02)
    return cond()


@pytest.mark.parametrize("policy", [0, 1, 2])
def test_usr1_rotation_policies(tmp, policy):
    with kh.Daemon(tmp, extra=["-j", str(policy)]) as d:
        d.wait_ready()
        d.send(signal.SIGHUP)
        d.wait_log("Received HUP Signal")
        d.send(signal.SIGUSR1)
        # The rotation line is the last one of the old file, which then leaves.
        assert wait_until(lambda: not os.path.exists(d.log)), "log file not handed over"
        if policy == 0:
            assert not names(tmp, ROTATED) and not names(tmp, ROTATED_GZ)
        elif policy == 1:
            # The original goes once its compressed copy is complete.
            assert wait_until(lambda: names(tmp, ROTATED_GZ) and not names(tmp, ROTATED))
            gz = names(tmp, ROTATED_GZ)
            with gzip.open(os.path.join(tmp, gz[0]), "rt") as f:
                old = f.read()
        else:
            kept = names(tmp, ROTATED)
            assert kept and not names(tmp, ROTATED_GZ)
            with open(os.path.join(tmp, kept[0])) as f:
                old = f.read()
        if policy:
            assert "Received HUP Signal" in old
            assert "advice: Recieved Signal for Log Rotation\n" in old

        # The next message opens a new file under the same name.
        d.send(signal.SIGUSR2)
        d.wait_log("Received Test Signal for USR2")
        fresh = d.log_text()
        assert "Log Rotation" not in fresh and "HUP" not in fresh, fresh
        assert d.stop() == 0


@pytest.mark.parametrize("policy", [0, 1, 2])
def test_usr1_after_an_outside_rotator_moved_the_file(tmp, policy):
    # logrotate renames the file, then sends USR1: the moved file is the
    # rotator's, whatever -j says, and nothing is queued for compression.
    with kh.Daemon(tmp, extra=["-j", str(policy)]) as d:
        d.wait_ready()
        moved = d.log + ".1"
        os.rename(d.log, moved)
        d.send(signal.SIGUSR1)

        def rotated():
            with open(moved) as f:
                return "Recieved Signal for Log Rotation" in f.read()
        assert wait_until(rotated)
        d.send(signal.SIGUSR2)
        d.wait_log("Received Test Signal for USR2")
        assert not names(tmp, ROTATED) and not names(tmp, ROTATED_GZ), os.listdir(tmp)
        assert "compression" not in d.log_text() and "Log Rotation" not in d.log_text()
        assert d.stop() == 0


@pytest.mark.parametrize("level,written", [
    ("0", False),            # only level-0 lines
    ("1", False),            # requests only
    ("2", True),             # network
    ("33554432", True),      # errors
])
def test_log_level_filters_file_and_stdout(tmp, level, written):
    # HUP logs one level-0 line; a listener of the new file whose port is
    # taken logs its failure at error+network level.
    import socket
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    port = holder.getsockname()[1]
    failure = "error: network: failed to bind to 127.0.0.1:%d" % port
    try:
        with kh.Daemon(tmp, extra=["-d", level]) as d:
            d.wait_ready()
            kh.write_config(tmp, listen=[port])
            d.send(signal.SIGHUP)
            d.wait_log("Received HUP Signal")
            # Same handler, in order: once USR2 is logged, the reload is over.
            d.send(signal.SIGUSR2)
            d.wait_log("Received Test Signal for USR2")
            assert (failure in d.log_text()) == written
            assert d.stop() == 0
            out = d.stdout_text()
            assert "Received HUP Signal" in out
            assert (failure in out) == written
    finally:
        holder.close()
