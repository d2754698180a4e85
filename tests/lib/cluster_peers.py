"""Redis on loopback for the cluster tests, and the cluster section of a
daemon's configuration.

    with RedisServer(tmpdir) as redis:
        cluster_section(daemon.config, redis.address)
        redis.stop(); redis.start()   # same port, data gone
"""
import contextlib
import os
import shutil
import socket
import subprocess
import time
from xml.etree import ElementTree

import korvane_harness as h
from http_peers import free_port, wait_port

REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"


class RedisServer:
    """redis-server on a free port of 127.0.0.1, nothing saved, in a
    directory of its own under tmpdir; password: required with AUTH."""

    def __init__(self, tmpdir, password=None):
        self.dir = os.path.join(tmpdir, "redis-%d" % free_port())
        os.makedirs(self.dir)
        self.port = free_port()
        self.password = password
        self.proc = None

    @property
    def address(self):
        return "127.0.0.1:%d" % self.port

    def start(self):
        args = [REDIS, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                "--dir", self.dir, "--logfile", os.path.join(self.dir, "redis.log")]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, proc=self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def command(self, *args):
        """One command in RESP; the reply decoded: an int, a str, None, a
        list, or an Exception for an error reply."""
        request = self._encode(args)
        if self.password:
            request = self._encode(["AUTH", self.password]) + request
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(request)
            f = s.makefile("rb")
            if self.password:
                self._read(f)
            return self._read(f)

    @staticmethod
    def _encode(args):
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        return out

    def _read(self, f):
        line = f.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return Exception(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = f.read(n + 2)[:-2]
            return data.decode("utf-8", "replace")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self._read(f) for _ in range(n)]
        raise AssertionError("not a RESP reply: %r" % line)

    def keys(self, pattern):
        return sorted(self.command("KEYS", pattern))

    def counter(self, key):
        """A limit counter's sum over the nodes' fields."""
        return sum(int(v) for v in self.command("HVALS", key))


def cluster_section(config, redis, name="test", node="", enabled=True, password="", address=""):
    """Sets the cluster section of the configuration file; address: where
    the other nodes reach this node's proxy (a cache array member)."""
    tree = ElementTree.parse(config)
    root = tree.getroot()
    for old in root.findall("cluster"):
        root.remove(old)
    section = ElementTree.SubElement(root, "cluster")
    for field, value in (("enabled", "true" if enabled else "false"), ("redis", redis),
                         ("redispassword", password), ("name", name), ("node", node), ("address", address)):
        ElementTree.SubElement(section, field).text = value
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def wait_until(predicate, seconds=10, step=0.05):
    """Polls predicate until it is true (returns its value) or the time is
    up (returns the last value)."""
    end = h.deadline(seconds)
    value = predicate()
    while not value and time.monotonic() < end:
        time.sleep(step)
        value = predicate()
    return value


NODE_NAMES = ("node1", "node2", "node3")


@contextlib.contextmanager
def cluster_nodes(tmpdir, make, ready="cluster: connected to Redis", names=NODE_NAMES):
    """The daemons of one cluster, each in a directory of its own under
    tmpdir named after its node: make(path, name) returns one configured
    (its cluster section too) and not started. All are started, then each
    awaited until its log matches ready; all are killed on leaving."""
    daemons = []
    for name in names:
        path = os.path.join(tmpdir, name)
        os.makedirs(path)
        daemons.append(make(path, name))
    try:
        for d in daemons:
            d.start()
        for d in daemons:
            d.wait_log(ready)
        yield daemons
    finally:
        for d in daemons:
            d.kill()
