"""Origin servers and a resolver for end-to-end proxy tests, all on loopback.

- Nginx: nginx-light in the foreground with its own prefix and docroot.
- ScriptedOrigin: a small threaded origin whose answer is chosen by the
  request path, for what nginx cannot do (close-delimited bodies with
  pauses, chunked bodies with trailers, interim answers, closing idle
  keep-alive connections, never answering). It counts accepted connections
  and records every request it read.
- Dnsmasq: a resolver on a loopback address (port 53) for the daemon alone;
  ProxyDaemon starts the daemon under `unshare -m` with a bind-mounted
  resolv.conf naming it, so no name ever reaches the machine's resolver.
- ProxyDaemon: the daemon on a temporary configuration with a listener on a
  free port and its access and extended logs in the test directory.
"""
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse
from xml.etree import ElementTree

import korvane_harness as h


def free_port(address="127.0.0.1"):
    s = socket.socket()
    s.bind((address, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, address="127.0.0.1", seconds=10, proc=None):
    end = h.deadline(seconds)
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process ended before listening on %d" % port)
        try:
            socket.create_connection((address, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on %s:%d" % (address, port))


# ---- nginx ------------------------------------------------------------------

NGINX_CONF = """daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format conns '$connection $connection_requests $request_method $uri $status';
  access_log {dir}/access.log conns;
  client_body_temp_path {dir}/tmp_body;
  proxy_temp_path {dir}/tmp_proxy;
  fastcgi_temp_path {dir}/tmp_fcgi;
  uwsgi_temp_path {dir}/tmp_uwsgi;
  scgi_temp_path {dir}/tmp_scgi;
  types {{ text/html html; text/plain txt; application/octet-stream bin; }}
  default_type application/octet-stream;
  keepalive_requests 100000;
  keepalive_timeout 60s;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/www;
    client_max_body_size 64m;
    location /dav/ {{ dav_methods PUT DELETE; create_full_put_path on; }}
    location = /.settle {{ access_log off; stub_status; }}
    location = /post {{ return 200 "posted\\n"; }}
    location = /echo-headers {{
      default_type text/plain;
      return 200 "host=$host ua=$http_user_agent via=$http_via xff=$http_x_forwarded_for expect=$http_expect\\n";
    }}
  }}
}}
"""


class Nginx:
    """nginx in the foreground as a child of the test. Files: index.html,
    1k and 1m in the docroot; PUT and DELETE under /dav/."""

    def __init__(self, tmpdir):
        self.dir = os.path.join(tmpdir, "nginx")
        self.www = os.path.join(self.dir, "www")
        os.makedirs(os.path.join(self.www, "dav"), exist_ok=True)
        self.port = free_port()
        self.files = {
            "/index.html": b"hello-origin\n",
            "/1k": os.urandom(1024),
            "/1m": os.urandom(1048576),
        }
        for path, data in self.files.items():
            with open(self.www + path, "wb") as f:
                f.write(data)
        # Workers run as nobody: every directory up to the docroot must be
        # searchable, the files readable, and the PUT area writable.
        d = self.dir
        while d and d != "/":
            os.chmod(d, os.stat(d).st_mode | 0o755)
            d = os.path.dirname(d)
        for root, dirs, files in os.walk(self.www):
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        os.chmod(os.path.join(self.www, "dav"), 0o777)
        with open(os.path.join(self.dir, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(dir=self.dir, port=self.port))
        self.proc = None

    def start(self):
        out = open(os.path.join(self.dir, "out.txt"), "w")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", os.path.join(self.dir, "nginx.conf")],
                                     stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        out.close()
        wait_port(self.port, proc=self.proc)
        return self

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def settle(self, seconds=5):
        """Waits (bounded) until no request is in progress at nginx: it
        writes a request's log line after the answer went out, so a client
        may hold the answer before the line is there. Its one worker
        answers the status request only between others."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as c:
                    c.sendall(b"GET /.settle HTTP/1.0\r\n\r\n")
                    data = b""
                    while True:
                        chunk = c.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                m = re.search(rb"Reading: (\d+) Writing: (\d+)", data)
                if m and int(m.group(1)) == 0 and int(m.group(2)) == 1:
                    return
            except OSError:
                pass
            time.sleep(0.02)

    def log_lines(self):
        """(connection, request number on it, method, uri, status) per
        request, once the requests in progress have ended."""
        if self.proc and self.proc.poll() is None:
            self.settle()
        try:
            with open(os.path.join(self.dir, "access.log")) as f:
                return [line.split() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def connections(self):
        return {line[0] for line in self.log_lines()}

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---- scripted origin ------------------------------------------------------------


def read_head(conn_file):
    """Reads one request head from a buffered socket file; None at EOF."""
    lines = []
    while True:
        line = conn_file.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            if lines:
                return lines
            continue
        lines.append(line.decode("latin-1").rstrip("\r\n"))


def read_chunked(f):
    body = b""
    trailers = []
    while True:
        size = int(f.readline().split(b";")[0].strip(), 16)
        if size == 0:
            while True:
                line = f.readline()
                if line in (b"\r\n", b"\n", b""):
                    return body, trailers
                trailers.append(line.decode("latin-1").strip())
        body += f.read(size)
        f.readline()


class Request:
    def __init__(self, lines):
        self.line = lines[0]
        self.lines = lines  # the head as received, duplicates and order kept
        parts = self.line.split()
        self.method, self.target = parts[0], parts[1]
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.body = b""
        self.trailers = []


class ScriptedOrigin:
    """Answers by path; see the handle_* methods. accepts counts the TCP
    connections taken, requests lists every Request read."""

    def __init__(self, address="127.0.0.1"):
        # An IPv6 address ("::1") listens on IPv6 and is written in brackets.
        self.v6 = ":" in address
        self.host = "[%s]" % address if self.v6 else address
        self.sock = socket.socket(socket.AF_INET6 if self.v6 else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepts = 0
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = False
        self.open = []
        # Requests on one connection after which the server closes it
        # without answering the next (stale pooled socket); None: never.
        self.drop_after = None
        # Seconds an idle keep-alive connection is kept before the server
        # closes it; None: the client's time-out.
        self.close_idle_after = None
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping = True
        try:
            self.sock.close()
        except OSError:
            pass
        for c in list(self.open):
            try:
                c.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepts += 1
            self.open.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        c.settimeout(30)
        f = c.makefile("rb")
        served = 0
        try:
            while True:
                if served and self.close_idle_after is not None:
                    c.settimeout(self.close_idle_after)
                lines = read_head(f)
                if lines is None:
                    return
                req = Request(lines)
                if self.drop_after is not None and served >= self.drop_after:
                    with self.lock:
                        self.requests.append(req)
                    return  # closes without an answer
                path = req.target.split("://", 1)[-1]
                path = "/" + path.split("/", 1)[1] if "/" in path else "/"
                name = path.strip("/").split("/")[0].split("?")[0].replace("-", "_") or "index"
                handler = getattr(self, "handle_" + name, self.handle_index)
                # Filed before the answer goes out: a test that has the
                # answer may count the request at once.
                with self.lock:
                    self.requests.append(req)
                keep = handler(c, f, req)
                served += 1
                if not keep:
                    return
        except (OSError, ValueError):
            return
        finally:
            try:
                c.close()
            except OSError:
                pass

    def _read_body(self, f, req):
        if req.headers.get("transfer-encoding", "").lower() == "chunked":
            req.body, req.trailers = read_chunked(f)
        elif "content-length" in req.headers:
            req.body = f.read(int(req.headers["content-length"]))

    @staticmethod
    def _send(c, status, body, extra=(), keep=True):
        head = "HTTP/1.1 %s\r\nContent-Length: %d\r\n" % (status, len(body))
        head += "Connection: %s\r\n" % ("keep-alive" if keep else "close")
        for line in extra:
            head += line + "\r\n"
        c.sendall(head.encode() + b"\r\n" + body)

    # Every handler returns whether the connection stays open.

    def handle_index(self, c, f, req):
        """Keep-alive answer naming the path."""
        self._read_body(f, req)
        self._send(c, "200 OK", ("origin %s\n" % req.target).encode(), ["Content-Type: text/plain"])
        return True

    def handle_echo(self, c, f, req):
        """Reads the body (length or chunked) and sends it back, with how it
        arrived in headers."""
        if req.headers.get("expect", "").lower() == "100-continue":
            c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        self._read_body(f, req)
        self._send(c, "200 OK", req.body, [
            "X-Got-Length: %s" % req.headers.get("content-length", "-"),
            "X-Got-TE: %s" % req.headers.get("transfer-encoding", "-"),
            "X-Got-Method: %s" % req.method])
        return True

    def handle_refuse_expect(self, c, f, req):
        """A final answer instead of 100 Continue; the body is never read."""
        self._send(c, "413 Request Entity Too Large", b"too large\n", keep=False)
        return False

    def handle_close_delimited(self, c, f, req):
        """No length, no chunking: the body ends when the server closes,
        sent in pieces with pauses."""
        c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
        for i in range(3):
            time.sleep(0.2)
            c.sendall(b"piece %d\n" % i)
        return False

    def handle_chunked(self, c, f, req):
        """Chunked with a trailer, in pieces with a pause."""
        c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
                  b"Content-Type: text/plain\r\n\r\n")
        c.sendall(b"6\r\nhello \r\n")
        time.sleep(0.2)
        c.sendall(b"7;ext=1\r\nchunked\r\n1\r\n\n\r\n0\r\nX-Sum: 42\r\n\r\n")
        return True

    def handle_interim(self, c, f, req):
        """100 and 103 before the final answer."""
        self._read_body(f, req)
        c.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        c.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
        self._send(c, "200 OK", b"after interim\n")
        return True

    def handle_never(self, c, f, req):
        """Reads the request and never answers."""
        time.sleep(30)
        return False

    def handle_echo_head(self, c, f, req):
        """Sends back the request head exactly as it arrived, one line per
        header, as a text/plain body."""
        self._read_body(f, req)
        self._send(c, "200 OK", ("\r\n".join(req.lines) + "\r\n").encode("latin-1"),
                   ["Content-Type: text/plain"])
        return True

    def handle_respond(self, c, f, req):
        """/respond?h=Name%3A%20value&h=...: answers with those header
        lines, in that order, after its own Content-Length and Connection."""
        self._read_body(f, req)
        query = req.target.partition("?")[2]
        extra = urllib.parse.parse_qs(query).get("h", [])
        self._send(c, "200 OK", b"respond\n", extra)
        return True

    def handle_status(self, c, f, req):
        """/status/N: that status with a short body."""
        code = req.target.rstrip("/").rsplit("/", 1)[-1]
        self._send(c, "%s Whatever" % code, b"status body\n")
        return True


# ---- resolver ------------------------------------------------------------------


class Dnsmasq:
    """dnsmasq on a free 127.0.0.x address, port 53, serving records for
    *.example.test and NXDOMAIN for the rest of that domain. extra: more
    configuration lines (mx-host=..., ...); queries are logged to
    query_log."""

    def __init__(self, tmpdir, records, extra=()):
        self.dir = os.path.join(tmpdir, "dns")
        os.makedirs(self.dir, exist_ok=True)
        self.records = records
        self.extra = list(extra)
        self.query_log = os.path.join(self.dir, "queries.log")
        self.address = None
        self.proc = None

    def start(self):
        for last in [153] + list(range(154, 200)):
            address = "127.0.0.%d" % last
            conf = os.path.join(self.dir, "dnsmasq.conf")
            with open(conf, "w") as f:
                f.write("listen-address=%s\nport=53\nbind-interfaces\nno-resolv\nno-hosts\nno-poll\n"
                        "pid-file=%s/dnsmasq.pid\nlocal=/example.test/\n" % (address, self.dir))
                for name, ip in self.records.items():
                    f.write("host-record=%s,%s\n" % (name, ip))
                f.write("log-queries\nlog-facility=%s\n" % self.query_log)
                for line in self.extra:
                    f.write(line + "\n")
            out = open(os.path.join(self.dir, "out.txt"), "w")
            proc = subprocess.Popen(["dnsmasq", "-k", "-C", conf], stdout=out, stderr=out,
                                    stdin=subprocess.DEVNULL)
            out.close()
            if self._answers(proc, address, self.query_log):
                self.proc, self.address = proc, address
                # One attempt, so that tests may count queries; a wait long
                # enough for a loaded machine (dnsmasq always answers).
                with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
                    f.write("nameserver %s\noptions timeout:5 attempts:1\n" % address)
                return self
        raise AssertionError("no loopback address free for dnsmasq")

    @staticmethod
    def _answers(proc, address, query_log):
        """Waits until this dnsmasq has logged and answered a probe query (a
        name no test asks for; another server on the address answers but
        does not log here), or has exited because the address was taken."""
        query = b"\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" \
            b"\x05ready\x05probe\x04test\x00\x00\x01\x00\x01"
        end = time.monotonic() + 15
        while time.monotonic() < end:
            if proc.poll() is not None:
                return False
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(0.5)
                try:
                    s.sendto(query, (address, 53))
                    if s.recv(512)[:2] == query[:2] and proc.poll() is None:
                        with open(query_log) as f:
                            if "ready.probe.test" in f.read():
                                return True
                except OSError:
                    pass
            time.sleep(0.1)
        proc.terminate()
        proc.wait(timeout=10)
        return False

    @property
    def resolv_conf(self):
        return os.path.join(self.dir, "resolv.conf")

    def queries(self, name):
        """How many queries for name (any type) the server received."""
        try:
            with open(self.query_log) as f:
                return sum(1 for l in f if " query[" in l and l.split()[-3] == name)
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ---- the proxy -------------------------------------------------------------------


def set_text(parent, path, value):
    node = parent.find(path)
    if node is None:
        node = parent
        for part in path.split("/"):
            child = node.find(part)
            if child is None:
                child = ElementTree.SubElement(node, part)
            node = child
    node.text = value


class ProxyDaemon(h.Daemon):
    """The daemon listening on a free port of 127.0.0.1. general: values
    for the General connection rule (ctimeout, timeout, maxubuffer, ...);
    rights: the rights of the admitting access rule; resolv_conf: start it
    with that file as its /etc/resolv.conf."""

    def __init__(self, tmpdir, general=None, rights=None, poolsize=None, resolv_conf=None, extra=()):
        self.port = free_port()
        self.access_log = os.path.join(tmpdir, "access.log")
        self.extended_log = os.path.join(tmpdir, "extended.log")
        super().__init__(tmpdir, extra=["-a", self.access_log, "-e", self.extended_log, "-d", "2147483647"]
                         + list(extra), listen=[self.port])
        tree = ElementTree.parse(self.config)
        root = tree.getroot()
        rule = root.find("general/connection")
        for name, value in (general or {}).items():
            set_text(rule, name, str(value))
        if poolsize is not None:
            set_text(root, "general/poolsize", str(poolsize))
        if rights is not None:
            for allow in root.findall("access/allow"):
                set_text(allow, "rights", rights)
        tree.write(self.config, encoding="UTF-8", xml_declaration=True)
        self.resolv_conf = resolv_conf

    def start(self):
        if self.resolv_conf:
            self._out = open(self.stdout_path, "w")
            self._err = open(self.stderr_path, "w")
            script = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
            self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script, self.resolv_conf, h.BIN] + self.args,
                                         stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL)
        else:
            super().start()
        wait_port(self.port, seconds=20, proc=self.proc)
        return self

    @property
    def proxy(self):
        return "http://127.0.0.1:%d" % self.port

    def access_lines(self, count, seconds=10):
        """The access-log records, once at least count were written."""
        end = h.deadline(seconds)
        lines = []
        while time.monotonic() < end:
            try:
                with open(self.access_log) as f:
                    lines = [l for l in f.read().splitlines() if l and not l.startswith("#")]
            except FileNotFoundError:
                lines = []
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        raise AssertionError("expected %d access-log records, have:\n%s" % (count, "\n".join(lines)))

    def extended_lines(self, count, seconds=10):
        end = h.deadline(seconds)
        lines = []
        while time.monotonic() < end:
            try:
                with open(self.extended_log) as f:
                    lines = [l for l in f.read().splitlines() if l.startswith('"')]
            except FileNotFoundError:
                lines = []
            if len(lines) >= count:
                return lines
            time.sleep(0.05)
        raise AssertionError("expected %d extended-log records, have:\n%s" % (count, "\n".join(lines)))


def parse_access(line):
    """Fields of an access-log line: time, elapsed, client, code/status,
    size, method, url, user, peer, mime."""
    f = line.split()
    code, _, status = f[3].partition("/")
    peercode, _, peer = f[8].partition("/")
    return {"client": f[2], "code": code, "status": int(status), "size": int(f[4]), "method": f[5],
            "url": f[6], "user": f[7], "peercode": peercode, "peer": peer, "mime": f[9]}


def parse_extended(line):
    """Quoted fields of an extended-log line after the date: request,
    status, size, referrer, agent, mime, filter/reason, profiles, interface."""
    m = re.match(r'"[^"]*" \d+ \S+ "[^"]*" "\d+" \[[^\]]*\] "([^"]*)" (\d+) (\d+) "([^"]*)" "([^"]*)" (\S+) '
                 r'"([^"]*)" "([^"]*)" "([^"]*)"', line)
    assert m, line
    return {"request": m.group(1), "status": int(m.group(2)), "size": int(m.group(3)), "referer": m.group(4),
            "agent": m.group(5), "mime": m.group(6), "filter_reason": m.group(7), "profiles": m.group(8),
            "interface": m.group(9)}


def curl(proxy, url, *args, timeout=30):
    """curl through the proxy; (status code, body bytes, stderr text)."""
    cmd = ["curl", "-sS", "--max-time", str(timeout), "-x", proxy, "-o", "-", "-w", "\n%{http_code}", url]
    cmd += list(args)
    r = subprocess.run(cmd, capture_output=True, timeout=timeout + 10)
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body, r.stderr.decode(errors="replace")


def raw_exchange(port, data, read_until_close=True, seconds=10, source=None):
    """Sends bytes to the proxy on a raw socket and returns what came back
    (until the proxy closes or seconds pass)."""
    s = socket.socket()
    if source:
        s.bind((source, 0))
    s.settimeout(seconds * h.SLOW)
    s.connect(("127.0.0.1", port))
    try:
        s.sendall(data)
    except OSError:
        pass  # refused part way: the answer may still be there
    out = b""
    end = h.deadline(seconds)
    try:
        while time.monotonic() < end:
            got = s.recv(65536)
            if not got:
                break
            out += got
            if not read_until_close:
                break
    except (socket.timeout, ConnectionResetError):
        pass
    s.close()
    return out


def split_responses(data):
    """Cuts a byte stream of responses framed by Content-Length into
    (status, headers, body) triples."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        out.append((status, headers, rest[:length]))
        data = rest[length:]
    return out
