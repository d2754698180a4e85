"""Parent proxies and ICP peers for forwarding tests, all on loopback.

- Squid: squid in the foreground with a memory-only cache, an HTTP port, an
  optional ICP port and optional Basic authentication by its own password
  helper. Its visible host name shows in the Via header of what it served.
- Dante: danted without authentication (SOCKS 4 and 5), loopback
  destinations only.
- IcpPeer: a scripted ICP peer on UDP that records queries and answers
  them as told (opcode, silence, or from another port).
- HAProxy: a TCP balancer in front of the daemon that sends PROXY headers
  (version 1 or 2).
"""
import os
import pwd
import shutil
import socket
import struct
import subprocess
import threading
import time

import korvane_harness as h
from http_peers import free_port, wait_port

SQUID_CONF = """http_port {address}:{port}
icp_port {icp_port}
udp_incoming_address {icp_address}
acl localnet src 127.0.0.0/8
{auth}
http_access allow localnet {auth_acl}
http_access deny all
icp_access allow localnet
icp_access deny all
cache_mem 16 MB
maximum_object_size_in_memory 2 MB
pid_filename {dir}/squid.pid
access_log stdio:{dir}/access.log
cache_log {dir}/cache.log
cache_store_log none
coredump_dir {dir}
dns_nameservers 127.0.0.1
pinger_enable off
shutdown_lifetime 0 seconds
visible_hostname {name}
refresh_pattern . 60 20% 4320
icp_hit_stale on
log_icp_queries on
"""

SQUID_AUTH = """auth_param basic program /usr/lib/squid/basic_ncsa_auth {dir}/passwd
auth_param basic realm parent
acl authed proxy_auth REQUIRED"""


def free_udp_port(address="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _open_to_proxy_user(path):
    """squid drops to user proxy: its directory and every parent must be
    searchable, and the directory its own."""
    d = os.path.dirname(path)
    while d and d != "/":
        os.chmod(d, os.stat(d).st_mode | 0o755)
        d = os.path.dirname(d)
    user = pwd.getpwnam("proxy")
    os.chown(path, user.pw_uid, user.pw_gid)


class PeerProcess:
    """A peer daemon run as a child process: stopped by TERM, then KILL
    after STOP_WAIT seconds; usable as a context manager."""
    STOP_WAIT = 10
    proc = None

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=self.STOP_WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        h.reap_adopted()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


HAPROXY_CONF = """global
  maxconn 100
defaults
  mode tcp
  timeout connect 5s
  timeout client 30s
  timeout server 30s
listen front
  bind {address}:{port}
  server korvane {target} {send} source {address}
"""


class HAProxy(PeerProcess):
    """haproxy in the foreground listening on address (connecting to the
    daemon from it too) and sending send ("send-proxy" or
    "send-proxy-v2") headers to target ("address:port")."""

    def __init__(self, tmpdir, target, send, address="127.0.0.2"):
        self.address = address
        self.port = free_port(address)
        self.conf = os.path.join(tmpdir, "haproxy-%s.cfg" % send)
        with open(self.conf, "w") as f:
            f.write(HAPROXY_CONF.format(address=address, port=self.port, target=target, send=send))
        self.out_path = os.path.join(tmpdir, "haproxy-%s.out" % send)

    def start(self):
        with open(self.out_path, "w") as out:
            self.proc = subprocess.Popen(["haproxy", "-f", self.conf, "-db"], stdout=out, stderr=out,
                                         stdin=subprocess.DEVNULL)
        wait_port(self.port, address=self.address, seconds=20, proc=self.proc)
        return self

    @property
    def proxy(self):
        return "http://%s:%d" % (self.address, self.port)


class Squid(PeerProcess):
    """name: its visible host name; icp: whether it answers ICP (on
    127.0.0.2, where queries from 127.0.0.1 are not its own); user and
    password: Basic credentials it requires."""

    def __init__(self, tmpdir, name, icp=False, user=None, password=None, address="127.0.0.1"):
        self.dir = os.path.join(tmpdir, "squid-" + name)
        os.makedirs(self.dir, exist_ok=True)
        self.name = name
        self.address = address
        self.port = free_port(address)
        self.icp_address = "127.0.0.2"
        self.icp_port = free_udp_port(self.icp_address) if icp else 0
        auth = auth_acl = ""
        if user:
            passwd = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True, text=True,
                                    check=True).stdout.strip()
            with open(os.path.join(self.dir, "passwd"), "w") as f:
                f.write("%s:%s\n" % (user, passwd))
            os.chmod(os.path.join(self.dir, "passwd"), 0o644)
            auth = SQUID_AUTH.format(dir=self.dir)
            auth_acl = "authed"
        self.conf = os.path.join(self.dir, "squid.conf")
        with open(self.conf, "w") as f:
            f.write(SQUID_CONF.format(address=address, port=self.port, icp_port=self.icp_port,
                                      icp_address=self.icp_address, dir=self.dir, name=name, auth=auth,
                                      auth_acl=auth_acl))
        _open_to_proxy_user(self.dir)
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "out.txt"), "w")
        self.proc = subprocess.Popen(["squid", "-N", "-f", self.conf], stdout=out, stderr=out,
                                     stdin=subprocess.DEVNULL)
        out.close()
        wait_port(self.port, address=self.address, seconds=20, proc=self.proc)
        if self.icp_port:
            # The ICP socket opens a little after the HTTP one.
            end = h.deadline(10)
            while time.monotonic() < end and icp_query(self.icp_address, self.icp_port, "http://127.0.0.1/", 0.3) is None:
                pass
        return self

    @property
    def proxy(self):
        return "http://%s:%d" % (self.address, self.port)

    def cache_log(self):
        try:
            with open(os.path.join(self.dir, "cache.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    STOP_WAIT = 15


def icp_query(address, port, url, seconds=2, reqnum=7, source=None, version=2):
    """One ICP query; the reply opcode, or None without a reply."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if source:
        s.bind((source, 0))
    s.settimeout(seconds)
    payload = struct.pack("!I", 0) + url.encode() + b"\0"
    try:
        s.sendto(struct.pack("!BBHIIII", 1, version, 20 + len(payload), reqnum, 0, 0, 0) + payload, (address, port))
        data = s.recv(65536)
        return data
    except OSError:
        return None
    finally:
        s.close()


DANTE_CONF = """logoutput: {dir}/danted.log
internal: 127.0.0.1 port = {port}
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass {{
  from: 127.0.0.0/8 to: 0.0.0.0/0
  log: error
}}
socks pass {{
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
  log: connect error
}}
socks block {{
  from: 0.0.0.0/0 to: 0.0.0.0/0
  log: connect error
}}
"""


class Dante(PeerProcess):
    """danted without authentication, SOCKS 4 and 5."""

    def __init__(self, tmpdir):
        self.dir = os.path.join(tmpdir, "dante")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.conf = os.path.join(self.dir, "danted.conf")
        with open(self.conf, "w") as f:
            f.write(DANTE_CONF.format(dir=self.dir, port=self.port))
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "out.txt"), "w")
        self.proc = subprocess.Popen(["danted", "-f", self.conf, "-p", os.path.join(self.dir, "danted.pid"), "-N", "1"],
                                     stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        out.close()
        wait_port(self.port, seconds=20, proc=self.proc)
        return self

    def log(self):
        try:
            with open(os.path.join(self.dir, "danted.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    STOP_WAIT = 10


class IcpPeer:
    """A scripted ICP peer on 127.0.0.x. mode: "miss", "hit", "silent",
    "spoof" (the right answer, but sent from another port), "echo" (the
    query's number and URL first under each opcode that is no answer, then
    a HIT) or a list of modes used one per query, the last repeating.
    queries lists the (reqnum, url) of every query received, datagrams the
    opcode of every datagram received."""

    def __init__(self, address="127.0.0.3", mode="miss"):
        self.address = address
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.spoofer.bind((address, 0))
        self.mode = mode
        self.queries = []
        self.datagrams = []
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _next_mode(self):
        if isinstance(self.mode, list):
            return self.mode[min(len(self.queries) - 1, len(self.mode) - 1)]
        return self.mode

    def _serve(self):
        while not self.stopping:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if data:
                self.datagrams.append(data[0])
            if len(data) < 24:
                continue
            opcode, version, length, reqnum = struct.unpack("!BBHI", data[:8])
            url = data[24:length].split(b"\0", 1)[0]
            self.queries.append((reqnum, url.decode("latin-1")))
            mode = self._next_mode()
            if mode == "silent":
                continue
            answer = {"hit": 2, "miss": 3, "spoof": 2, "wrongurl": 2, "echo": 2}[mode]
            echoed = b"http://elsewhere.test/" if mode == "wrongurl" else url
            if mode == "echo":
                for opcode in (0, 1, 10, 11):
                    payload = (b"\0\0\0\0" if opcode == 1 else b"") + url + b"\0"
                    self.sock.sendto(struct.pack("!BBHIIII", opcode, version, 20 + len(payload), reqnum, 0, 0, 0)
                                     + payload, sender)
            reply = struct.pack("!BBHIIII", answer, version, 20 + len(echoed) + 1, reqnum, 0, 0, 0) + echoed + b"\0"
            (self.spoofer if mode == "spoof" else self.sock).sendto(reply, sender)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()
        self.spoofer.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
