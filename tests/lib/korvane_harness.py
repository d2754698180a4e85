"""Shared harness for tests that run the korvane daemon.

Finds the daemon (KORVANE_BIN) and the source tree (KORVANE_SRC), gives each
test a temporary directory, starts the daemon in the foreground as a child,
waits for log lines with a deadline, and always stops what it started.
"""
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.environ.get("KORVANE_SRC") or os.path.normpath(os.path.join(HERE, "..", ".."))
BIN = os.environ.get("KORVANE_BIN") or os.path.join(SRC, "build", "korvane")
SANITIZE = os.environ.get("KORVANE_SANITIZE", "").upper() in ("ON", "1", "TRUE", "YES")

# Sanitizer builds start and stop several times slower.
SLOW = 4.0 if SANITIZE else 1.0


def deadline(seconds):
    """A time limit scaled for the build kind."""
    return time.monotonic() + seconds * SLOW


def make_tmpdir():
    """A fresh directory for one test; readable by other users so a daemon
    that dropped privileges can still reach its files."""
    path = tempfile.mkdtemp(prefix="korvane-test-")
    os.chmod(path, 0o755)
    return path


def write_config(tmpdir, listen=()):
    """Writes the configuration and section schema files into tmpdir and
    returns (config_path, section_path). The configuration is the shipped
    default with its Listen rules replaced by those of listen: each an
    "address:port" text, an (address, port) pair, or a port on 127.0.0.1.
    Without listen the daemon opens no listener, so tests never compete
    for the default port."""
    config = os.path.join(tmpdir, "korvane.xml")
    section = os.path.join(tmpdir, "section.xml")
    tree = ElementTree.parse(os.path.join(SRC, "etc", "korvane.xml"))
    network = tree.getroot().find("network")
    if network is None:
        network = ElementTree.SubElement(tree.getroot(), "network")
    for rule in network.findall("listen"):
        network.remove(rule)
    for entry in listen:
        if isinstance(entry, int):
            address, port = "127.0.0.1", entry
        elif isinstance(entry, str):
            address, _, port = entry.rpartition(":")
        else:
            address, port = entry
        rule = ElementTree.SubElement(network, "listen")
        for name, value in (("enabled", "true"), ("comment", "test listener"),
                            ("port", str(port)), ("address", address)):
            ElementTree.SubElement(rule, name).text = value
    # The cache is off unless a test turns it on, so that every other test
    # sees each request reach its origin; its store lives in tmpdir.
    cache = tree.getroot().find("cache")
    if cache is not None:
        cache.find("enabled").text = "false"
        for store in cache.findall("store"):
            store.find("directory").text = os.path.join(tmpdir, "cache")
    # Each file is replaced whole (written aside, then renamed): a daemon
    # starting or reloading meanwhile reads the old file or the new one,
    # never an empty or half-written one.
    tree.write(config + ".new", encoding="UTF-8", xml_declaration=True)
    os.replace(config + ".new", config)
    shutil.copyfile(os.path.join(SRC, "etc", "section.xml"), section + ".new")
    os.replace(section + ".new", section)
    return config, section


def run(args, timeout=30, **kw):
    """Runs the daemon binary to completion (for command-line checks)."""
    return subprocess.run([BIN] + list(args), capture_output=True, text=True,
                          timeout=timeout * SLOW, **kw)


def set_subreaper():
    """Makes this process adopt its orphaned descendants, so a daemon that
    double-forks can still be waited for and its exit status read."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def reap_adopted():
    """Collects every child that already ended (adopted intermediate
    processes of earlier daemon starts)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def wait_pid(pid, seconds=10):
    """Waits for a child or adopted process; returns its exit status (negative
    signal number when killed), or None when it did not end in time."""
    end = deadline(seconds)
    while time.monotonic() < end:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    return None


def pid_alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def proc_status(pid):
    """The fields of /proc/PID/status as a dict (empty when it is gone)."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.strip()
    except (FileNotFoundError, ProcessLookupError):
        pass
    return out


def wait_for_file(path, seconds=10, predicate=None):
    """Waits until path exists (and predicate(content) holds); returns the
    content or None."""
    end = deadline(seconds)
    while time.monotonic() < end:
        try:
            with open(path, errors="replace") as f:
                text = f.read()
            if predicate is None or predicate(text):
                return text
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    return None


class Daemon:
    """The daemon run in the foreground (-f) as a child of the test, with its
    configuration, schema and diagnostic log in tmpdir.

        with Daemon(tmpdir, extra=["-d", "0"]) as d:
            d.wait_log("Received")
            status = d.stop()
    """

    def __init__(self, tmpdir, extra=(), listen=(), logname="korvane.log", env=None):
        self.tmpdir = tmpdir
        self.config, self.section = write_config(tmpdir, listen)
        self.log = os.path.join(tmpdir, logname)
        # The performance log stays in the test's directory (a later -r wins).
        self.performance_log = os.path.join(tmpdir, "performance.log")
        self.args = ["-f", "-c", self.config, "-s", self.section, "-l", self.log,
                     "-r", self.performance_log] + list(extra)
        self.env = env
        self.proc = None
        self.stdout_path = os.path.join(tmpdir, "stdout.txt")
        self.stderr_path = os.path.join(tmpdir, "stderr.txt")

    def start(self):
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        env = self.env
        # Unless the test is the service manager itself, the harness listens
        # for the daemon's READY notice: only then is its configuration read,
        # and a test may rewrite the file for a reload.
        self._notify = None
        if env is None or "NOTIFY_SOCKET" not in env:
            path = os.path.join(self.tmpdir, "notify.sock")
            if os.path.exists(path):
                os.unlink(path)
            self._notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self._notify.bind(path)
            os.chmod(path, 0o777)  # a daemon that dropped privileges still tells
            self._notify.setblocking(False)
            env = dict(os.environ if env is None else env, NOTIFY_SOCKET=path)
        self.proc = subprocess.Popen([BIN] + self.args, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=env)
        return self

    def _told_ready(self):
        while True:
            try:
                notice = self._notify.recv(512)
            except BlockingIOError:
                return False
            if b"READY=1" in notice.split(b"\n"):
                self._ready_told = True
                return True

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()

    @property
    def pid(self):
        return self.proc.pid

    def send(self, sig):
        self.proc.send_signal(sig)

    def log_text(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stderr_tail(self, limit=4000):
        """What the process wrote to standard error, its end: a sanitizer or a
        failed start reports there, not in the log."""
        f = getattr(self, "_err", None)
        if f and not f.closed:
            f.flush()
        try:
            with open(self.stderr_path, errors="replace") as f:
                text = f.read()
        except FileNotFoundError:
            return ""
        return text[-limit:]

    def diagnostics(self):
        err = self.stderr_tail()
        return self.log_text() + ("\n--- standard error ---\n" + err if err else "")

    def stdout_text(self):
        self._out.flush()
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def wait_log(self, pattern, seconds=10, path=None):
        """Waits until the log (or path) has a line matching the regular
        expression; returns the match. Fails the test on time-out."""
        rx = re.compile(pattern)
        end = deadline(seconds)
        target = path or self.log
        while time.monotonic() < end:
            try:
                with open(target, errors="replace") as f:
                    m = rx.search(f.read())
                if m:
                    return m
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no log line matching %r in %s (exit %r)\n%s"
                             % (pattern, target, self.proc.poll(), self.diagnostics()))

    def wait_ready(self, seconds=10):
        """Waits until the daemon has started: it said READY (its
        configuration is read, so the test may now change the file), the
        process signals are blocked (the signal thread takes them) and the
        crash handlers are installed. Signals sent earlier could end it by
        their default action."""
        blocked = sum(1 << (s - 1) for s in (signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1,
                                             signal.SIGUSR2, signal.SIGPIPE))
        caught = 1 << (signal.SIGSEGV - 1)
        end = deadline(seconds)
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise AssertionError("daemon ended during start-up (exit %r)\n%s"
                                     % (self.proc.returncode, self.diagnostics()))
            status = proc_status(self.pid)
            told = self._notify is None or getattr(self, "_ready_told", False) or self._told_ready()
            if (told and int(status.get("SigBlk", "0"), 16) & blocked == blocked
                    and int(status.get("SigCgt", "0"), 16) & caught):
                return self
            time.sleep(0.02)
        raise AssertionError("daemon did not become ready\n" + self.diagnostics())

    def wait(self, seconds=10):
        try:
            return self.proc.wait(timeout=seconds * SLOW)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, seconds=10):
        """Sends sig (TERM by default) and returns the exit status."""
        if self.proc.poll() is None:
            self.send(sig)
        return self.wait(seconds)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        for f in (getattr(self, "_out", None), getattr(self, "_err", None),
                  getattr(self, "_notify", None)):
            if f:
                f.close()
