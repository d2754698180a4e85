"""Content-scanning peers for end-to-end tests, on loopback only.

- Clamd: clamav-daemon in the foreground with a private two-signature
  database (EICAR by MD5, and a marker string), on a local socket and a free
  TCP port. No signature download ever happens.
- CIcap: c-icap in the foreground on a free port with the services echo,
  avscan (virus_scan over that clamd), srv_content_filtering (rewrites
  "forbidden-word" to "[censored]") and url_check (REQMOD; blocks the host
  blocked.test).
"""
import os
import signal
import subprocess
import time

import korvane_harness as h
from http_peers import free_port, wait_port

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
MARKER = b"PROXY-TEST-VIRUS-MARKER-1234"
EICAR_NAME = "Test.EICAR.MD5.UNOFFICIAL"
MARKER_NAME = "Test.ProxyMarker.UNOFFICIAL"


def _stop(proc, seconds=5):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


def _group_alive(pgid):
    """Whether a process of the group is still running (zombies aside)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


class Clamd:
    def __init__(self, tmpdir):
        import hashlib
        self.dir = os.path.join(tmpdir, "clamav")
        os.makedirs(os.path.join(self.dir, "db"), exist_ok=True)
        with open(os.path.join(self.dir, "db", "test.hdb"), "w") as f:
            f.write("%s:%d:Test.EICAR.MD5\n" % (hashlib.md5(EICAR).hexdigest(), len(EICAR)))
        with open(os.path.join(self.dir, "db", "test.ndb"), "w") as f:
            f.write("Test.ProxyMarker:0:*:%s\n" % MARKER.hex())
        self.socket = os.path.join(self.dir, "clamd.sock")
        self.port = free_port()
        self.conf = os.path.join(self.dir, "clamd.conf")
        with open(self.conf, "w") as f:
            f.write("DatabaseDirectory {d}/db\nLocalSocket {s}\nLocalSocketMode 666\nTCPSocket {p}\n"
                    "TCPAddr 127.0.0.1\nForeground yes\nPidFile {d}/clamd.pid\nLogFile {d}/clamd.log\n"
                    "LogTime yes\nMaxThreads 4\nStreamMaxLength 25M\nSelfCheck 0\n"
                    .format(d=self.dir, s=self.socket, p=self.port))
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "out.txt"), "a")
        self.proc = subprocess.Popen(["clamd", "--config-file=" + self.conf], stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL)
        out.close()
        wait_port(self.port, proc=self.proc, seconds=30)
        end = h.deadline(10)
        while not os.path.exists(self.socket) and time.monotonic() < end:
            time.sleep(0.02)
        return self

    def stop(self):
        _stop(self.proc)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def log_text(self):
        try:
            with open(os.path.join(self.dir, "clamd.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def _cicap_modules():
    """The directory of c-icap's service modules (multiarch)."""
    import glob
    found = sorted(os.path.dirname(p) for p in glob.glob("/usr/lib/*/c_icap/srv_echo.so"))
    return found[0] if found else "/usr/lib/c_icap"


CICAP_MODULES = _cicap_modules()


class CIcap:
    """c-icap with the services echo and avscan (virus_scan over clamd)."""

    def __init__(self, tmpdir, clamd):
        self.dir = os.path.join(tmpdir, "cicap")
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        with open(os.path.join(self.dir, "blocked-hosts.txt"), "w") as f:
            f.write("blocked.test\n127.0.0.9\n")
        self.port = free_port()
        self.conf = os.path.join(self.dir, "c-icap.conf")
        with open(self.conf, "w") as f:
            f.write("""Port 127.0.0.1:{port}
PidFile {d}/c-icap.pid
CommandsSocket {d}/c-icap.ctl
ServerLog {d}/server.log
AccessLog {d}/access.log
TmpDir {d}/tmp
StartServers 1
MaxServers 2
ThreadsPerChild 10
ModulesDir {m}
ServicesDir {m}
TemplateDir /usr/share/c_icap/templates/
LoadMagicFile /etc/c-icap/c-icap.magic
Service echo srv_echo.so
Service srv_content_filtering srv_content_filtering.so
srv_content_filtering.Match badword body /forbidden-word/ig score=10 info{{CENSOR}}=[censored]
srv_content_filtering.Profile default replace score{{badword>5}} replaceInfo=CENSOR
srv_content_filtering.Profile default add_header score{{badword>5}} "X-Content-Filtered: yes"
Service url_check srv_url_check.so
url_check.LookupTableDB blocked host file:{d}/blocked-hosts.txt "Blocked test hosts"
url_check.Profile default block blocked
url_check.Profile default pass ALL
Module common clamd_mod.so
clamd_mod.ClamdSocket {sock}
Service antivirus_module virus_scan.so
ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.DefaultEngine clamd
virus_scan.MaxObjectSize 5M
""".format(port=self.port, d=self.dir, m=CICAP_MODULES, sock=clamd.socket))
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "out.txt"), "a")
        # Its own process group: the server forks children that hold the
        # listener and the connections, and all of them must go on stop.
        self.proc = subprocess.Popen(["c-icap", "-N", "-f", self.conf], stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        out.close()
        wait_port(self.port, proc=self.proc, seconds=30)
        return self

    def stop(self):
        if self.proc is None:
            return
        pgid = self.proc.pid
        try:
            os.killpg(pgid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        end = time.monotonic() + 5
        while time.monotonic() < end and _group_alive(pgid):
            self.proc.poll()
            time.sleep(0.05)
        if _group_alive(pgid):
            try:
                os.killpg(pgid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self.proc = None

    def access_text(self):
        try:
            with open(os.path.join(self.dir, "access.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
