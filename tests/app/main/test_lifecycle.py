"""Signals, termination, the PID file and daemonising."""
import os
import re
import signal
import subprocess
import time

import pytest

import korvane_harness as kh

BACKTRACE_LINE = r"\[0x[0-9a-f]+\]"


@pytest.fixture
def tmp():
    path = kh.make_tmpdir()
    yield path
    kh.shutil.rmtree(path, ignore_errors=True)


def test_term_exits_zero(tmp):
    with kh.Daemon(tmp) as d:
        d.wait_ready()
        assert d.stop(signal.SIGTERM) == 0
        assert re.search(r"\] advice: Received TERM Signal to EXIT\n", d.log_text())
        # -f echoes log lines on standard output.
        assert "Received TERM Signal to EXIT" in d.stdout_text()


@pytest.mark.parametrize("sig,status,text", [
    (signal.SIGSEGV, 1, r"\] advice: Received Signal for Segmentation violation\n"),
    (signal.SIGABRT, 1, r"\] error: advice: Received Signal for IOT trap \n"),
])
def test_crash_signals_log_backtrace_and_fail(tmp, sig, status, text):
    with kh.Daemon(tmp) as d:
        d.wait_ready()
        assert d.stop(sig) == status
        log = d.log_text()
        m = re.search(text, log)
        assert m, log
        assert re.search(BACKTRACE_LINE, log[m.end():]), log


def test_hup_reloads_and_keeps_running_without_an_error(tmp):
    with kh.Daemon(tmp) as d:
        d.wait_ready()
        d.send(signal.SIGHUP)
        d.wait_log(r"(?s)advice: Received HUP Signal: reloading the configuration\n.*"
                   r"advice: configuration .* reloaded")
        d.send(signal.SIGPIPE)
        d.wait_log(r"error: advice: Received Signal for Broken pipe")
        assert d.proc.poll() is None
        # A reload is no descriptor shortage.
        assert "failure opening file descriptor" not in d.log_text()
        errors = [l for l in d.log_text().splitlines() if "] error: " in l and "Broken pipe" not in l]
        assert not errors, errors
        assert d.stop() == 0


@pytest.fixture
def reaper():
    # The daemon double-forks; adopting orphans lets the test wait for it.
    kh.set_subreaper()
    kh.reap_adopted()
    yield
    kh.reap_adopted()


def start_daemonised(tmp, pidfile, extra=(), status=0):
    """Starts the daemon as an admin would; the command returns once start-up
    is over, with its status."""
    cfg, sec = kh.write_config(tmp)
    log = os.path.join(tmp, "korvane.log")
    # The performance log stays in the test's directory, never the system's.
    first = subprocess.run([kh.BIN, "-c", cfg, "-s", sec, "-l", log, "-p", pidfile,
                            "-r", os.path.join(tmp, "performance.log")] + list(extra),
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=30 * kh.SLOW)
    assert first.returncode == status, first.stderr
    return log if status == 0 else first.stderr


def read_pid(pidfile, other=None):
    text = kh.wait_for_file(pidfile, predicate=lambda t: t.endswith("\n") and t.strip() != str(other))
    assert text is not None, "no PID file written"
    assert re.fullmatch(r"\d+\n", text)
    return int(text)


def wait_until_ready(pid):
    blocked = 1 << (signal.SIGTERM - 1)
    end = kh.deadline(10)
    while time.monotonic() < end:
        st = kh.proc_status(pid)
        if int(st.get("SigBlk", "0"), 16) & blocked and int(st.get("SigCgt", "0"), 16) & (1 << 10):
            return
        time.sleep(0.02)
    raise AssertionError("daemon %d not ready" % pid)


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 0), (signal.SIGSEGV, 1)])
def test_daemon_writes_and_removes_pid_file(tmp, reaper, sig, status):
    pidfile = os.path.join(tmp, "korvane.pid")
    start_daemonised(tmp, pidfile)
    pid = read_pid(pidfile)
    try:
        assert kh.pid_alive(pid)
        st = kh.proc_status(pid)
        # A session leader of its own, detached, standard descriptors on /dev/null.
        assert os.getsid(pid) != os.getsid(0)
        for fd in (0, 1, 2):
            assert os.readlink("/proc/%d/fd/%d" % (pid, fd)) == "/dev/null"
        assert os.readlink("/proc/%d/cwd" % pid) == "/"
        assert st["Umask"] == "0027"
        wait_until_ready(pid)
        os.kill(pid, sig)
        assert kh.wait_pid(pid) == status
        assert not os.path.exists(pidfile)
    finally:
        if kh.pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
            kh.wait_pid(pid)


def test_pid_file_of_live_process_is_left_alone(tmp, reaper):
    pidfile = os.path.join(tmp, "korvane.pid")
    holder = subprocess.Popen(["sleep", "60"])
    try:
        with open(pidfile, "w") as f:
            f.write("%d\n" % holder.pid)
        before = os.stat(pidfile)
        # The start fails, and says so to the admin who started it.
        stderr = start_daemonised(tmp, pidfile, status=1)
        assert stderr == "korvane is already running as process %d (PID file %s)\n" % (holder.pid, pidfile)
        # Adopted: the intermediate child (exits 0 after the second fork) and
        # the daemon, which finds the live id and gives up with status 1.
        end = kh.deadline(10)
        statuses = []
        while time.monotonic() < end and len(statuses) < 2:
            pid, st = os.waitpid(-1, os.WNOHANG)
            if pid and pid != holder.pid:
                statuses.append(os.waitstatus_to_exitcode(st))
            time.sleep(0.02)
        assert sorted(statuses) == [0, 1]
        after = os.stat(pidfile)
        assert (after.st_ino, after.st_mtime_ns) == (before.st_ino, before.st_mtime_ns)
        with open(pidfile) as f:
            assert f.read() == "%d\n" % holder.pid
    finally:
        holder.kill()
        holder.wait()


def test_stale_pid_file_is_rewritten(tmp, reaper):
    pidfile = os.path.join(tmp, "korvane.pid")
    gone = subprocess.Popen(["true"])
    gone.wait()
    with open(pidfile, "w") as f:
        f.write("%d\n" % gone.pid)
    os.chmod(pidfile, 0o600)
    start_daemonised(tmp, pidfile)
    pid = read_pid(pidfile, other=gone.pid)
    try:
        assert pid != gone.pid
        assert os.stat(pidfile).st_mode & 0o777 == 0o644
        wait_until_ready(pid)
        os.kill(pid, signal.SIGTERM)
        assert kh.wait_pid(pid) == 0
    finally:
        if kh.pid_alive(pid):
            os.kill(pid, signal.SIGKILL)
            kh.wait_pid(pid)
