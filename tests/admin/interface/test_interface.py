"""The web interface through the proxy: the interface right, the login gate
with server-side sessions bound to the credentials, form tokens and the
page's origin on every change, forms read whatever the upload buffer, exact
page paths, the interface host name, refusals with their real status, and
escaping and masking on the pages."""
import os
import re
import signal
import socket
import time
from xml.etree import ElementTree

from http_peers import ProxyDaemon, raw_exchange, wait_port
from peer_fixtures import tmpdir  # noqa: F401 (fixture)

HOST = "korvane.admin"


def daemon(tmpdir, rights="proxy,interface", user="", password="", **kw):
    d = ProxyDaemon(tmpdir, rights=rights, **kw)
    set_credentials(d, user, password)
    return d


def set_credentials(d, user, password):
    tree = ElementTree.parse(d.config)
    for allow in tree.getroot().findall("access/allow"):
        allow.find("interfaceuser").text = user
        allow.find("interfacepassword").text = password
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


class Answer:
    def __init__(self, data):
        head, _, self.body = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:] if ":" in l]
        self.text = self.body.decode("utf-8", "replace")

    def header(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def session(self):
        for v in self.header("Set-Cookie"):
            m = re.match(r"korvane_session=([^;]*)", v)
            if m:
                return m.group(1)
        return None

    def token(self):
        m = re.search(r'name="token" value="([0-9a-f]+)"', self.text)
        return m.group(1) if m else None


def ask(d, path, method="GET", body="", cookie=None, host=HOST, referer=None, target=None, extra=""):
    target = target or "http://%s%s" % (HOST, path)
    head = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (method, target, host)
    if cookie:
        head += "Cookie: korvane_session=%s\r\n" % cookie
    if referer:
        head += "Referer: %s\r\n" % referer
    if method == "POST":
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    return Answer(raw_exchange(d.port, (head + extra + "\r\n" + body).encode()))


def login(d, user="admin", password="s3cret"):
    a = ask(d, "/stats", "POST", "username=%s&password=%s" % (user, password))
    assert a.session(), a.text
    return a.session(), a.token()


def log_capacity(d, cookie):
    a = ask(d, "/log", cookie=cookie)
    return int(re.search(r'name="size" size="8" value="(\d+)"', a.text).group(1))


def test_interface_right_and_open_session_cookie(tmpdir):
    with daemon(tmpdir, rights="proxy") as d:
        a = ask(d, "/stats")
        # Refused with the status the access log records.
        assert a.status == 403 and "Top Menu" not in a.text and "Access denied" in a.text
        assert "TCP_DENIED/403" in d.access_lines(1)[-1]
    with daemon(tmpdir) as d:
        # No interface credentials: a session is opened without a form.
        a = ask(d, "/stats")
        assert a.status == 200 and "Top Menu" in a.text and "successful connections" in a.text
        cookie = a.header("Set-Cookie")[0]
        attrs = [x.strip() for x in cookie.split(";")]
        assert re.fullmatch(r"korvane_session=[0-9a-f]{32}", attrs[0])
        assert {"Path=/", "HttpOnly", "SameSite=Strict", "Max-Age=3600"} <= set(attrs)
        assert ask(d, "/stats").session() != a.session()


def test_login_gate_and_logout(tmpdir):
    with daemon(tmpdir, user="admin", password="s3cret") as d:
        a = ask(d, "/stats")
        assert "Web interface login" in a.text and "Top Menu" not in a.text and not a.session()
        # Every byte counts: a NUL does not end a user name or password. (A
        # login between the failures keeps the address from being locked out.)
        for body in ("username=admin&password=wrong", "username=admin&password=", "username=&password=",
                     "username=admin&password=s3cre", "username=admin%00zz&password=s3cret",
                     "username=admin&password=s3cret%00zz", "username=admin%00&password=s3cret%00"):
            a = ask(d, "/stats", "POST", body)
            assert "Top Menu" not in a.text and not a.session(), body
            login(d)
        # Credentials in a query string do not log in.
        assert "Top Menu" not in ask(d, "/stats?username=admin&password=s3cret").text
        session, token = login(d)
        assert "Top Menu" in ask(d, "/stats", cookie=session).text
        # A made-up id, or another user's id, is not a session.
        assert "Web interface login" in ask(d, "/stats", cookie="0" * 32).text
        other, _ = login(d)
        assert other != session
        # Logging out needs the POST and the token of that session.
        ask(d, "/logout?token=" + token, cookie=session)
        ask(d, "/logout", "POST", "token=" + ask(d, "/stats", cookie=other).token(), cookie=session)
        assert "Top Menu" in ask(d, "/stats", cookie=session).text
        a = ask(d, "/logout", "POST", "token=" + token, cookie=session)
        assert "Logged out" in a.text and "Max-Age=0" in a.header("Set-Cookie")[0]
        assert "Web interface login" in ask(d, "/stats", cookie=session).text
        assert "Top Menu" in ask(d, "/stats", cookie=other).text


def test_a_changed_password_ends_the_sessions_opened_before(tmpdir):
    with daemon(tmpdir, user="admin", password="s3cret") as d:
        d.wait_ready()
        for how in ("load", "hup"):
            session, token = login(d, password="s3cret")
            set_credentials(d, "admin", "n3w-" + how)
            if how == "load":
                assert "File loaded" in ask(d, "/load", "POST", "load=yes&token=" + token, cookie=session).text
            else:
                hup(d)
            a = ask(d, "/stats", cookie=session)
            assert "Web interface login" in a.text and "Top Menu" not in a.text, how
            assert not login_works(d, "s3cret"), how
            assert login_works(d, "n3w-" + how), how
            set_credentials(d, "admin", "s3cret")
            hup(d)
        # Setting a password where there was none ends the open sessions too.
        set_credentials(d, "", "")
        hup(d)
        open_session = ask(d, "/stats").session()
        assert "Top Menu" in ask(d, "/stats", cookie=open_session).text
        set_credentials(d, "admin", "s3cret")
        hup(d)
        assert "Web interface login" in ask(d, "/stats", cookie=open_session).text


def hup(d):
    """Reloads the configuration file and waits until the proxy listens again."""
    done = d.log_text().count("reloaded")
    d.send(signal.SIGHUP)
    end = time.monotonic() + 10
    while d.log_text().count("reloaded") == done and time.monotonic() < end:
        time.sleep(0.05)
    wait_port(d.port)


def login_works(d, password):
    return ask(d, "/stats", "POST", "username=admin&password=" + password).session() is not None


def chunked(body, size):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def post_raw(d, path, body, chunk=None, continue_=False, length=None, cookie=None):
    """A POST whose body goes as it is (or in chunks of chunk bytes); with
    continue_, the body waits for the proxy's "100 Continue"."""
    head = "POST http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (HOST, path, HOST)
    head += "Content-Type: application/x-www-form-urlencoded\r\n"
    if cookie:
        head += "Cookie: korvane_session=%s\r\n" % cookie
    if chunk:
        head += "Transfer-Encoding: chunked\r\n"
        data = chunked(body, chunk)
    else:
        head += "Content-Length: %d\r\n" % (len(body) if length is None else length)
        data = body
    if continue_:
        s = socket.create_connection(("127.0.0.1", d.port), timeout=10)
        s.sendall((head + "Expect: 100-continue\r\n\r\n").encode())
        interim = s.recv(4096)
        assert interim.startswith(b"HTTP/1.1 100 "), interim
        s.sendall(data)
        out = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            out += got
        s.close()
        return Answer(out)
    return Answer(raw_exchange(d.port, (head + "\r\n").encode() + data))


def test_forms_are_read_whatever_the_upload_buffer(tmpdir):
    # No upload buffer (the schema's default), and one smaller than the forms.
    for maxubuffer in ("0", "16"):
        with daemon(tmpdir, user="admin", password="s3cret", general={"maxubuffer": maxubuffer}) as d:
            login_body = b"username=admin&password=s3cret&padding=" + b"x" * 40
            for how in (dict(), dict(chunk=7), dict(continue_=True), dict(chunk=25, continue_=True)):
                a = post_raw(d, "/stats", login_body, **how)
                assert a.status == 200 and a.session(), (maxubuffer, how, a.text[:300])
            session, token = a.session(), a.token()
            before = log_capacity(d, session)
            post_raw(d, "/log", ("size=%d&token=%s" % (before + 1, token)).encode(), chunk=5, cookie=session)
            assert log_capacity(d, session) == before + 1, maxubuffer
            # The interface's own limit: a larger form is refused, not read.
            a = post_raw(d, "/stats", b"", length=1024 * 1024 + 1)
            assert a.status == 413 and not a.session(), maxubuffer
            head = ("POST http://%s/stats HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                    % (HOST, HOST)).encode()
            a = Answer(raw_exchange(d.port, head + b"10\r\nusername=admin&p\r\n%x\r\n" % (1024 * 1024)))
            assert a.status == 413 and not a.session(), maxubuffer
            # A form of the largest size is read.
            big = b"username=admin&password=s3cret&padding=" + b"x" * (1024 * 1024)
            a = post_raw(d, "/stats", big[:1024 * 1024])
            assert a.status == 200 and a.session(), maxubuffer
            assert "TCP_DENIED/413" in "\n".join(d.access_lines(1))


def test_changes_need_post_and_the_session_token(tmpdir):
    with daemon(tmpdir, user="admin", password="s3cret") as d:
        session, token = login(d)
        _, other_token = login(d)
        before = log_capacity(d, session)
        refused = [
            ("GET", "/log?size=7&token=" + token, ""),                     # not a POST
            ("POST", "/log", "size=7"),                                    # no token
            ("POST", "/log", "size=7&token=" + other_token),               # another session's
            ("POST", "/log", "size=7&token=" + token[:-1] + ("1" if token[-1] == "0" else "0")),  # altered
        ]
        for method, path, body in refused:
            ask(d, path, method, body, cookie=session)
            assert log_capacity(d, session) == before, (method, path, body)
        # A form posted from another site is not read, token or not: by its
        # Referer, or by its Origin (sent with every POST, "null" from a
        # sandboxed frame or a data: page).
        foreign = [dict(referer="http://evil.example/x"), dict(referer="http://korvane.admin.evil.example/")]
        for origin in ("http://evil.example", "null", "http://korvane.admin.evil.example", "https://korvane.admin",
                       "http://korvane.admin/log", "http://korvane.admin:80x", ""):
            foreign.append(dict(extra="Origin: %s\r\n" % origin))
            foreign.append(dict(extra="Origin: %s\r\n" % origin, referer="http://korvane.admin/log"))
        for where in foreign:
            ask(d, "/log", "POST", "size=7&token=" + token, cookie=session, **where)
            assert log_capacity(d, session) == before, where
        ask(d, "/log", "POST", "size=7&token=" + token, cookie=session, referer="http://korvane.admin/log")
        assert log_capacity(d, session) == 7
        for origin in ("http://korvane.admin", "http://KORVANE.admin:80"):
            ask(d, "/log", "POST", "size=8&token=" + token, cookie=session, referer="http://korvane.admin/log",
                extra="Origin: %s\r\n" % origin)
            assert log_capacity(d, session) == 8, origin
            ask(d, "/log", "POST", "size=7&token=" + token, cookie=session)
        # The size is bounded.
        for size in ("0", "-1", "100001", "99999999999", "7x"):
            a = ask(d, "/log", "POST", "size=%s&token=%s" % (size, token), cookie=session)
            assert "must be a number" in a.text and log_capacity(d, session) == 7, size
        # Save writes only the file the daemon was started with.
        os.utime(d.config, (0, 0))
        ask(d, "/save?save=yes&token=" + token, cookie=session)
        assert os.stat(d.config).st_mtime == 0
        a = ask(d, "/save", "POST", "save=yes&filename=/tmp/elsewhere.xml&token=" + token, cookie=session)
        assert "File saved" in a.text and os.stat(d.config).st_mtime > 0
        ElementTree.parse(d.config)
        a = ask(d, "/load", "POST", "load=yes&token=" + token, cookie=session)
        assert "File loaded" in a.text


def test_exact_paths_and_interface_host(tmpdir):
    with daemon(tmpdir) as d:
        cookie = ask(d, "/").session()
        for path, marker in (("/stats?x=1", "successful connections"), ("/STATS", "successful connections"),
                             ("/save", "Save settings")):
            a = ask(d, path, cookie=cookie)
            assert a.status == 200 and marker in a.text, path
        for path in ("/?filename=x", "/"):
            a = ask(d, path, cookie=cookie)
            assert a.status == 200 and "Save settings</td></tr>" not in a.text, path
        for path in ("/statsx", "/st", "/stats/", "/savexyz?filename=x"):
            a = ask(d, path, cookie=cookie)
            assert a.status == 404 and "successful connections" not in a.text, path
        # Only under its own name.
        for target, host in (("http://korvane.admin/stats", "www.example.com"),
                             ("/korvane.admin/stats", "www.example.com"), ("/korvane.admin/stats", "")):
            a = ask(d, None, target=target, host=host)
            assert a.status == 403 and "Top Menu" not in a.text and not a.session(), (target, host)
            assert "TCP_DENIED/403" in d.access_lines(1)[-1]
        a = ask(d, None, target="/korvane.admin/stats", host=HOST)
        assert "successful connections" in a.text
        a = ask(d, None, target="/korvane.admin", host=HOST)
        assert a.status == 302 and a.header("Location") == ["http://korvane.admin/"]


def test_pages_escape_and_mask(tmpdir):
    with daemon(tmpdir) as d:
        cookie = ask(d, "/").session()
        hostile = '<script>alert("x")</script>'
        a = ask(d, "/headers", cookie=cookie,
                extra="User-Agent: %s\r\nAuthorization: Basic c2VjcmV0OnNlY3JldA==\r\n" % hostile)
        assert "<script>alert" not in a.text and "&lt;script&gt;alert(&quot;x&quot;)" in a.text
        assert "c2VjcmV0" not in a.text and cookie not in a.text and "********" in a.text
        # The interface request's own URL on the connections page.
        a = ask(d, "/connections?<b>x</b>", cookie=cookie)
        assert "Transferring" in a.text and "<b>x</b>" not in a.text and "&lt;b&gt;x&lt;/b&gt;" in a.text
        # Log lines, and the pattern echoed in the form.
        a = ask(d, '/log?pattern="><i>', cookie=cookie)
        assert '"><i>' not in a.text and "&quot;&gt;&lt;i&gt;" in a.text
        a = ask(d, "/nosuch<i>page", cookie=cookie)
        assert a.status == 404 and "<i>" not in a.text


METRIC_LINE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\.)*"\})? (\d+)$')


def parse_exposition(text):
    """A small check of the text exposition format: every line a comment of
    HELP or TYPE, or a sample of a declared metric. {name: [(labels, value)]}"""
    declared, samples = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge") and name not in declared, line
            declared[name] = kind
        elif line.startswith("# HELP "):
            continue
        else:
            m = METRIC_LINE.match(line)
            assert m, "not a sample line: %r" % line
            assert m.group(1) in declared, line
            samples.setdefault(m.group(1), []).append((m.group(2) or "", int(m.group(3))))
    return samples


def test_statistics_and_metrics(tmpdir):
    from http_peers import ScriptedOrigin, curl
    origin = ScriptedOrigin().start()
    try:
        with daemon(tmpdir, rights="proxy") as d:
            a = ask(d, "/metrics")
            assert "korvane_" not in a.text and "TCP_DENIED/403" in d.access_lines(1)[-1]
        with daemon(tmpdir) as d:
            for _ in range(3):
                assert curl(d.proxy, origin.url("/index"))[0] == 200
            d.access_lines(3)
            cookie = ask(d, "/").session()
            page = ask(d, "/stats", cookie=cookie).text
            assert re.search(r"<td[^>]*>HTTP requests</td><td>\d+</td>", page)
            assert re.search(r"<td[^>]*>127\.0\.0\.1</td><td>\d+ \(\d+%\)</td>", page)
            # The activity charts are inline SVG: no scripts or outside files.
            assert page.count("<svg") == 4 and "<b>Requests</b>" in page and "<script src" not in page
            # Share groups with nothing counted show 0%, not a fault.
            assert "<td width=\"40%\">hit</td><td>0 (0%)</td>" in page
            # The metrics need a session (or a listed address, test_pages):
            # the interface right alone shows a refusal.
            for cookie in (None, "0" * 32):
                a = ask(d, "/metrics", cookie=cookie)
                assert a.status == 403 and "korvane_" not in a.text and "login session" in a.text, cookie
                assert "TCP_DENIED/403" in d.access_lines(1)[-1]
            a = ask(d, "/metrics", cookie=ask(d, "/").session())
            assert a.status == 200 and a.header("Content-Type")[0].startswith("text/plain; version=0.0.4")
            samples = parse_exposition(a.text)
            assert samples["korvane_requests_http_requests_total"][0][1] >= 3
            assert samples["korvane_system_memory_resident"][0][1] > 0
            # Stable series only: no user names, client addresses or hosts,
            # whose series would come and go with the top lists.
            assert not [n for n in samples if re.search(r"hosts|mimes|users|ip_addresses", n)], sorted(samples)
            assert "{" not in a.text and "127.0.0.1" not in a.text
    finally:
        origin.stop()
