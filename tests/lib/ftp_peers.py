"""FTP peers on loopback: pyftpdlib (a real server, passive and active) and
a scripted server whose replies a test shapes (DOS listings, multi-line
replies, PASV replies naming another host, transfers it aborts)."""
import os
import socket
import subprocess
import sys
import threading
import time

import korvane_harness as h
from http_peers import free_port, wait_port

PYFTPD = r'''
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root, low = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
a = DummyAuthorizer()
a.add_anonymous(root + "/anon")
a.add_user("ftpuser", "ftppw", root + "/home-ftpuser", perm="elradfmwMT")
handler = FTPHandler
handler.authorizer = a
handler.passive_ports = range(low, low + 20)
handler.masquerade_address = None
handler.permit_foreign_addresses = False
handler.auth_failed_timeout = 0
server = FTPServer(("127.0.0.1", port), handler)
server.max_cons = 64
server.serve_forever()
'''


class PyFtpd:
    """pyftpdlib on a free port: anonymous (read-only) in root/anon, user
    ftpuser/ftppw (read-write) in root/home-ftpuser."""

    def __init__(self, root):
        self.root = root
        self.port = free_port()
        for d in ("anon", "home-ftpuser"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        self.script = os.path.join(root, "pyftpd.py")
        with open(self.script, "w") as f:
            f.write(PYFTPD)

    def __enter__(self):
        low = 20000 + (self.port % 2000) * 20
        self.out = open(os.path.join(self.root, "pyftpd.out"), "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", self.script, str(self.port), self.root, str(low)],
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, seconds=20, proc=self.proc)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()

    def url(self, path, user=None):
        auth = "%s@" % user if user else ""
        return "ftp://%s127.0.0.1:%d%s" % (auth, self.port, path)

    def log(self):
        with open(os.path.join(self.root, "pyftpd.out"), errors="replace") as f:
            return f.read()


VSFTPD_CONF = """listen=YES
listen_address=127.0.0.1
listen_port={port}
background=NO
anonymous_enable=YES
anon_root={root}/anon
no_anon_password=YES
local_enable=YES
write_enable=YES
pam_service_name=vsftpd
secure_chroot_dir={root}/empty
pasv_enable=YES
pasv_address=127.0.0.1
pasv_min_port={low}
pasv_max_port={high}
port_enable=YES
connect_from_port_20=NO
seccomp_sandbox=NO
vsftpd_log_file={root}/vsftpd.log
"""


class Vsftpd:
    """vsftpd on a free port: anonymous (read-only) in root/anon and the
    system user ftpuser/ftppw (made when missing) with its home in
    root/home-ftpuser, not chrooted (its login directory is that home)."""

    def __init__(self, root):
        self.root = root
        self.port = free_port()
        for d in ("anon", "home-ftpuser", "empty"):
            os.makedirs(os.path.join(root, d), exist_ok=True)

    def __enter__(self):
        home = os.path.join(self.root, "home-ftpuser")
        subprocess.run("id ftpuser >/dev/null 2>&1 || useradd -M -s /bin/bash ftpuser; "
                       "echo 'ftpuser:ftppw' | chpasswd; usermod -d '%s' ftpuser; chown -R ftpuser: '%s'"
                       % (home, home), shell=True, check=True)
        # The anonymous root must not be writable, or vsftpd refuses it.
        os.chmod(os.path.join(self.root, "anon"), 0o555)
        low = 22000 + (self.port % 1000) * 10
        conf = os.path.join(self.root, "vsftpd.conf")
        with open(conf, "w") as f:
            f.write(VSFTPD_CONF.format(port=self.port, root=self.root, low=low, high=low + 9))
        self.out = open(os.path.join(self.root, "vsftpd.out"), "w")
        self.proc = subprocess.Popen(["vsftpd", conf], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        wait_port(self.port, seconds=20, proc=self.proc)
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()
        os.chmod(os.path.join(self.root, "anon"), 0o755)

    def url(self, path, user=None):
        auth = "%s@" % user if user else ""
        return "ftp://%s127.0.0.1:%d%s" % (auth, self.port, path)


class ScriptedFtp:
    """A small FTP server run by a thread. files: path -> bytes; listings:
    directory path -> listing text (else a UNIX listing of files is made).
    Behaviour switches: greeting (reply lines), pasv_host (the address its
    PASV reply names), abort_after (bytes of a RETR before 426), users
    (name -> password; anonymous always allowed), extra_reply (lines sent
    before the real reply to a command, by verb), data_source (the address
    its active-mode data connections come from), refuse_data (the replies
    to LIST and RETR instead of a transfer, no data connection made: a list
    of writes, each a list of lines, with a pause between writes)."""

    def __init__(self, files=None, listings=None, greeting=None, pasv_host="127.0.0.1", abort_after=None,
                 users=None, extra_reply=None, data_source="127.0.0.1", refuse_data=None):
        self.files = dict(files or {})
        self.refuse_data = refuse_data
        self.data_source = data_source
        self.listings = dict(listings or {})
        self.greeting = greeting or ["220 scripted ready"]
        self.pasv_host = pasv_host
        self.abort_after = abort_after
        self.users = users or {}
        self.extra_reply = extra_reply or {}
        self.commands = []
        self.controls = []
        self.logins = 0
        self.data_peers = []
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stopping = False

    def __enter__(self):
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.sock.close()

    def url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def seen(self, verb):
        with self.lock:
            return [c for c in self.commands if c.split(" ")[0].upper() == verb]

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _listing(self, directory):
        if directory in self.listings:
            return self.listings[directory].encode()
        lines = []
        prefix = directory.rstrip("/") + "/"
        for path, data in sorted(self.files.items()):
            if path.startswith(prefix) and "/" not in path[len(prefix):]:
                lines.append("-rw-r--r--    1 0        0        %8d Jan 02  2020 %s" % (len(data), path[len(prefix):]))
        return ("\r\n".join(lines) + "\r\n").encode()

    def drop_controls(self):
        """Closes every control connection, as a server that timed them out."""
        with self.lock:
            for c in self.controls:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _serve(self, c):
        with self.lock:
            self.controls.append(c)
        c.settimeout(20)
        f = c.makefile("rb")
        cwd = "/"
        passive = None
        active = None
        rnfr = None

        def send(*lines):
            c.sendall(b"".join(l.encode() + b"\r\n" for l in lines))

        def data_conn():
            if passive is not None:
                passive.settimeout(10)
                d, peer = passive.accept()
                passive.close()
                self.data_peers.append(peer[0])
                return d
            d = socket.create_connection(active, timeout=10, source_address=(self.data_source, 0))
            return d

        def resolve(arg):
            p = arg if arg.startswith("/") else cwd.rstrip("/") + "/" + arg
            parts = []
            for seg in p.split("/"):
                if seg == "..":
                    parts and parts.pop()
                elif seg and seg != ".":
                    parts.append(seg)
            return "/" + "/".join(parts)

        def is_dir(p):
            p = p.rstrip("/") + "/"
            return p == "/" or p in self.listings or any(k.startswith(p) for k in self.files)

        try:
            send(*self.greeting)
            user = None
            while True:
                line = f.readline()
                if not line:
                    return
                line = line.decode("latin-1").rstrip("\r\n")
                with self.lock:
                    self.commands.append(line)
                verb, _, arg = line.partition(" ")
                verb = verb.upper()
                for extra in self.extra_reply.get(verb, []):
                    c.sendall(extra.encode("latin-1") + b"\r\n")
                if verb == "USER":
                    user = arg
                    send("331 password please")
                elif verb == "PASS":
                    if user in ("anonymous", "ftp") or self.users.get(user) == arg:
                        self.logins += 1
                        send("230-welcome", " a line inside", "230 logged in")
                    else:
                        send("530 login incorrect")
                elif verb == "TYPE":
                    send("200 type set")
                elif verb == "PWD":
                    send('257 "%s" is the current directory' % cwd.replace('"', '""'))
                elif verb == "CWD":
                    p = resolve(arg)
                    if is_dir(p):
                        cwd = p
                        send("250 ok")
                    else:
                        send("550 no such directory")
                elif verb in ("SIZE", "MDTM"):
                    p = resolve(arg)
                    if p in self.files:
                        send("213 %s" % (len(self.files[p]) if verb == "SIZE" else "20200102030405"))
                    else:
                        send("550 no such file")
                elif verb == "PASV":
                    passive = socket.socket()
                    passive.bind(("127.0.0.1", 0))
                    passive.listen(1)
                    pp = passive.getsockname()[1]
                    send("227 Entering Passive Mode (%s,%d,%d)" % (self.pasv_host.replace(".", ","), pp >> 8, pp & 255))
                elif verb == "PORT":
                    n = [int(x) for x in arg.split(",")]
                    active = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
                    passive = None
                    send("200 port ok")
                elif verb in ("LIST", "RETR"):
                    p = resolve(arg) if arg and verb == "RETR" else cwd
                    if verb == "RETR" and p not in self.files:
                        send("550 no such file")
                        continue
                    if self.refuse_data:
                        for i, lines in enumerate(self.refuse_data):
                            if i:
                                time.sleep(0.2)
                            send(*lines)
                        if passive is not None:
                            passive.close()
                        passive = active = None
                        continue
                    send("150 opening data connection")
                    d = data_conn()
                    payload = self._listing(p) if verb == "LIST" else self.files[p]
                    if verb == "RETR" and self.abort_after is not None:
                        d.sendall(payload[:self.abort_after])
                        d.close()
                        send("426 connection closed; transfer aborted")
                    else:
                        d.sendall(payload)
                        d.close()
                        send("226 transfer complete")
                    passive = active = None
                elif verb in ("MKD", "DELE", "RMD"):
                    send("257 done" if verb == "MKD" else "250 done")
                elif verb == "RNFR":
                    rnfr = arg
                    send("350 ready")
                elif verb == "RNTO":
                    send("250 renamed" if rnfr else "503 bad sequence")
                elif verb == "QUIT":
                    send("221 bye")
                    return
                else:
                    send("502 not implemented")
        except OSError:
            return
        finally:
            c.close()
