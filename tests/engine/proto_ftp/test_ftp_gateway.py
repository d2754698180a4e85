"""The FTP gateway end to end: curl through the daemon to pyftpdlib (passive
and active, anonymous and with a user) and to a scripted server that
sends DOS listings, multi-line replies, PASV replies naming another host,
lines imitating reply codes and aborted transfers."""
import base64
import html
import os
import re
import shutil
import time
import urllib.parse
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from ftp_peers import PyFtpd, ScriptedFtp, Vsftpd
from http_peers import ProxyDaemon, curl, parse_access, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)

HOSTILE = "\"><img src=x onerror=alert(1)>'&.txt"


def daemon(tmpdir, passive=True, cache=False, rights=None, ftp_timeout=10):
    d = ProxyDaemon(tmpdir, general={"ctimeout": "5", "timeout": "10"}, rights=rights)
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    root.find("ftp/passive").text = "true" if passive else "false"
    root.find("ftp/timeout").text = str(ftp_timeout)
    if cache:
        c = root.find("cache")
        c.find("enabled").text = "true"
        c.find("memsize").text = "16M"
        s = c.find("store")
        s.find("directory").text = os.path.join(tmpdir, "cache")
        s.find("size").text = "64M"
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    return d


@pytest.fixture
def pyftpd(tmpdir):
    root = os.path.join(tmpdir, "ftp")
    pub = os.path.join(root, "anon", "pub")
    os.makedirs(os.path.join(pub, "sub dir"))
    data = os.urandom(300 * 1024)
    for name, content in (("data.bin", data), ("my file.txt", b"spaces\n"), ("100%.txt", b"percent\n"),
                          (HOSTILE, b"hostile\n")):
        with open(os.path.join(pub, name), "wb") as f:
            f.write(content)
    home = os.path.join(root, "home-ftpuser")
    os.makedirs(home)
    with open(os.path.join(home, "user.txt"), "wb") as f:
        f.write(b"user file\n")
    with PyFtpd(root) as server:
        server.data = data
        yield server


def quote(path):
    return urllib.parse.quote(path, safe="/")


def test_anonymous_passive_download_listing_and_redirect(tmpdir, pyftpd):
    with daemon(tmpdir) as d:
        code, body, err = curl(d.proxy, pyftpd.url("/pub/data.bin"))
        assert (code, body == pyftpd.data) == (200, True), err
        code, body, _ = curl(d.proxy, pyftpd.url("/pub/my%20file.txt"))
        assert (code, body) == (200, b"spaces\n")
        code, body, _ = curl(d.proxy, pyftpd.url("/pub/100%25.txt"))
        assert (code, body) == (200, b"percent\n")

        # A directory without its slash is sent to the one with it.
        code, headers, _ = curl(d.proxy, pyftpd.url("/pub"), "-D", "-", "-o", "/dev/null")
        assert code == 302
        assert "Location: ftp://127.0.0.1:%d/pub/" % pyftpd.port in headers.decode()

        code, body, _ = curl(d.proxy, pyftpd.url("/pub/"))
        page = body.decode()
        assert code == 200 and "Directory listing for ftp://127.0.0.1:%d/pub/" % pyftpd.port in page
        # Every name is a link that fetches it, escaped in href, value and
        # title; no markup of a name survives.
        assert "<img src=x" not in page
        hrefs = re.findall(r'<a href="([^"]*)" title="([^"]*)">([^<]*)</a>', page)
        shown = {html.unescape(t) for _, t, _ in hrefs}
        assert shown == {"data.bin", "my file.txt", "100%.txt", HOSTILE, "sub dir/"}
        values = {html.unescape(v) for v in re.findall(r'name="filename" value="([^"]*)"', page)}
        assert values == shown
        for href, title, _ in hrefs:
            if title == html.escape(HOSTILE, quote=True) or html.unescape(title) == HOSTILE:
                code, body, _ = curl(d.proxy, "ftp://127.0.0.1:%d%s" % (pyftpd.port, html.unescape(href)))
                assert (code, body) == (200, b"hostile\n")

        code, body, _ = curl(d.proxy, pyftpd.url("/pub/nothere.txt"))
        assert code == 404 and b"not found" in body

        records = [parse_access(l) for l in d.access_lines(7)]
        assert [(r["method"], r["status"]) for r in records[:5]] == [("GET", 200)] * 3 + [("GET", 302), ("GET", 200)]
        assert records[0]["url"] == "ftp://127.0.0.1:%d/pub/data.bin" % pyftpd.port
        assert records[0]["size"] == len(pyftpd.data)
        assert records[6]["status"] == 404


def test_directory_redirect_keeps_the_urls_credentials(tmpdir):
    with ScriptedFtp(files={"/pub/a.txt": b"a"}, users={"bob": "p@ss w"}) as server, daemon(tmpdir) as d:
        def location(userinfo, extra=""):
            request = ("GET ftp://%s127.0.0.1:%d/pub HTTP/1.1\r\nHost: 127.0.0.1\r\n%sConnection: close\r\n\r\n"
                       % (userinfo, server.port, extra))
            answer = raw_exchange(d.port, request.encode()).decode(errors="replace")
            assert answer.startswith("HTTP/1.1 302"), answer[:300]
            return re.search(r"(?im)^Location: (\S+)", answer).group(1)
        # As the client escaped them, so the listing is for the same user.
        assert location("bob:p%40ss%20w@") == "ftp://bob:p%%40ss%%20w@127.0.0.1:%d/pub/" % server.port
        assert location("bob:%70%40ss%20w@") == "ftp://bob:%%70%%40ss%%20w@127.0.0.1:%d/pub/" % server.port
        assert location("") == "ftp://127.0.0.1:%d/pub/" % server.port
        # Credentials the client sent in its head stay out of the URL.
        auth = base64.b64encode(b"bob:p@ss w").decode()
        assert location("", "Authorization: Basic %s\r\n" % auth) == "ftp://127.0.0.1:%d/pub/" % server.port
        code, body, _ = curl(d.proxy, "ftp://bob:p%%40ss%%20w@127.0.0.1:%d/pub/" % server.port)
        assert code == 200 and b'title="a.txt"' in body
        assert server.seen("PASS")[:1] == ["PASS p@ss w"]


def test_listing_sorted_and_filtered_by_query(tmpdir, pyftpd):
    with daemon(tmpdir) as d:
        def names(query):
            code, body, _ = curl(d.proxy, pyftpd.url("/pub/" + query))
            assert code == 200
            return [html.unescape(t) for t in re.findall(r'title="([^"]*)"', body.decode())]
        desc = names("?order=descending&field=name")
        assert desc == sorted(desc, key=str.lower, reverse=True)
        assert names("?order=ascending&field=size")[0] == "sub dir/"
        assert names("?action=rematch&argument=%5C.TXT%24") == sorted(["my file.txt", "100%.txt", HOSTILE],
                                                                    key=lambda n: names("").index(n))


def test_user_login_by_url_and_by_basic_credentials(tmpdir, pyftpd):
    with daemon(tmpdir) as d:
        code, body, _ = curl(d.proxy, pyftpd.url("/user.txt", user="ftpuser:ftppw"))
        assert (code, body) == (200, b"user file\n")
        auth = base64.b64encode(b"ftpuser:ftppw").decode()
        code, body, _ = curl(d.proxy, pyftpd.url("/user.txt"), "-H", "Authorization: Basic " + auth)
        assert (code, body) == (200, b"user file\n")
        code, body, _ = curl(d.proxy, pyftpd.url("/user.txt", user="ftpuser:wrong"))
        assert code == 530 and b"Authentication Required" in body
        d.access_lines(3)
        # No password reaches the diagnostic or access log in the clear.
        for path in (d.access_log, d.extended_log, d.log):
            if os.path.exists(path):
                text = open(path, errors="replace").read()
                assert "ftppw" not in text and "wrong" not in text and auth not in text, path


def test_active_mode(tmpdir, pyftpd):
    with daemon(tmpdir, passive=False) as d:
        code, body, err = curl(d.proxy, pyftpd.url("/pub/data.bin"))
        assert (code, body == pyftpd.data) == (200, True), err
        code, body, _ = curl(d.proxy, pyftpd.url("/pub/"))
        assert code == 200 and b"data.bin" in body
    assert "PORT" in pyftpd.log() or "port" in pyftpd.log().lower()


@pytest.mark.parametrize("path", ["/pub/a%0d%0aDELE%20data.bin", "/pub/a%0aRMD%20x", "/pub/a%00b", "/pub/%zz"])
def test_paths_with_line_breaks_or_nul_are_refused(tmpdir, path):
    with ScriptedFtp(files={"/pub/data.bin": b"x"}) as server, daemon(tmpdir) as d:
        code, _, _ = curl(d.proxy, server.url(path))
        assert code == 400
        assert server.seen("DELE") == [] and server.seen("RMD") == [] and server.seen("CWD") == []


def test_scripted_replies_dos_listing_and_foreign_pasv_address(tmpdir):
    dos = ("12-31-09  11:59PM       <DIR>          My Files\r\n"
           "01-02-10  01:00AM                  42 notes.txt\r\n")
    files = {"/pub/notes.txt": b"n" * 42}
    greeting = ["220-first line", "230 looks like a reply but lies inside", "220-more", "220 ready"]
    # A reply line far longer than is kept, whose tail looks like a code.
    imitation = ["200-" + "x" * 200 + "530 fake refusal"]
    with ScriptedFtp(files=files, listings={"/pub": dos}, greeting=greeting, pasv_host="127.0.0.9",
                     extra_reply={"TYPE": imitation}) as server, daemon(tmpdir) as d:
        code, body, _ = curl(d.proxy, server.url("/pub/"))
        page = body.decode()
        assert code == 200
        assert 'title="My Files/"' in page and 'title="notes.txt"' in page and ">DIR<" in page
        code, body, _ = curl(d.proxy, server.url("/pub/notes.txt"))
        assert (code, body) == (200, b"n" * 42)
        # Every data connection went to the control connection's peer, not
        # to the address the PASV reply named.
        assert server.data_peers and set(server.data_peers) == {"127.0.0.1"}
        assert "names another address" in d.log_text()


def test_aborted_download_is_not_cached_and_whole_one_is(tmpdir):
    data = os.urandom(64 * 1024)
    with ScriptedFtp(files={"/pub/cut.bin": data, "/pub/whole.bin": data}) as server, \
            daemon(tmpdir, cache=True) as d:
        server.abort_after = 1000
        code, body, _ = curl(d.proxy, server.url("/pub/cut.bin"))
        assert body != data  # cut short, never passed off as whole
        server.abort_after = None
        code, body, _ = curl(d.proxy, server.url("/pub/cut.bin"))
        assert (code, body == data) == (200, True)
        assert len([c for c in server.seen("RETR")]) == 2

        for i in range(2):
            code, body, _ = curl(d.proxy, server.url("/pub/whole.bin"))
            assert (code, body == data) == (200, True)
            if i == 0:
                d.wait_log(r"(?s)(adding common socket.*){2}")
        assert len(server.seen("RETR")) == 3

        # A named user is never served what anonymous stored, and stores
        # nothing.
        server.users = {"bob": "pw"}
        code, body, _ = curl(d.proxy, "ftp://bob:pw@127.0.0.1:%d/pub/whole.bin" % server.port)
        assert (code, body == data) == (200, True)
        assert len(server.seen("RETR")) == 4
        records = [parse_access(l) for l in d.access_lines(5)]
        assert records[3]["code"].endswith("HIT")


def test_active_mode_takes_only_the_servers_own_connection(tmpdir):
    files = {"/pub/a.txt": b"a" * 10}
    with ScriptedFtp(files=files) as server, daemon(tmpdir, passive=False, ftp_timeout=2) as d:
        code, body, _ = curl(d.proxy, server.url("/pub/a.txt"))
        assert (code, body) == (200, b"a" * 10)
        # A data connection from another address is not the server's.
        server.data_source = "127.0.0.5"
        code, body, _ = curl(d.proxy, server.url("/pub/a.txt"))
        assert code != 200 and body != b"a" * 10
        assert "not the server" in d.log_text()


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.mark.parametrize("path,writes", [
    # The refusal comes a moment after the preliminary reply...
    ("/pub/a.txt", [["150 opening data connection"], ["425 cannot open data connection"]]),
    # ... or in the same segment, so that it is already read with it.
    ("/pub/", [["150 opening data connection", "451 local error"]]),
])
def test_active_mode_refusal_after_preliminary_reply_is_prompt(tmpdir, path, writes):
    timeout = 8
    with ScriptedFtp(files={"/pub/a.txt": b"a" * 10}, refuse_data=writes) as server, \
            daemon(tmpdir, passive=False, ftp_timeout=timeout) as d:
        cpu = cpu_seconds(d.pid)
        start = time.monotonic()
        code, body, _ = curl(d.proxy, server.url(path), timeout=timeout * 3)
        took = time.monotonic() - start
        cpu = cpu_seconds(d.pid) - cpu
        assert code == 503 and body
        # Answered at the refusal, not at the time-out, and without
        # spinning on the control connection meanwhile.
        assert cpu < 1.0, cpu
        assert took < timeout / 2, took
        assert parse_access(d.access_lines(1)[0])["status"] == 503


def test_aborted_buffered_download_is_an_error_page(tmpdir):
    # A body held for processing (here for the "raw" command) is checked
    # before anything of it goes out: a cut one is an error page.
    data = os.urandom(64 * 1024)
    with ScriptedFtp(files={"/pub/cut.bin": data}, abort_after=1000) as server, \
            daemon(tmpdir, rights="proxy,interface,urlcommands") as d:
        code, body, _ = curl(d.proxy, server.url("/pub/cut.bin").replace("://", "://xx--raw."))
        assert code == 502 and b"Bad Response" in body
        assert parse_access(d.access_lines(1)[0])["status"] == 502


def test_control_connection_is_pooled_and_reused(tmpdir):
    with ScriptedFtp(files={"/pub/a.txt": b"a", "/pub/b.txt": b"b"}) as server, daemon(tmpdir) as d:
        for i, name in enumerate(("a.txt", "b.txt", "", "a.txt")):
            code, _, _ = curl(d.proxy, server.url("/pub/" + name))
            assert code == 200
            # The connection goes back to the pool once the server confirmed
            # the transfer, which may be just after the client has it all.
            d.wait_log(r"(?s)(adding common socket.*){%d}" % (i + 1))
        assert server.logins == 1
        assert len(server.seen("USER")) == 1
        # A pooled connection the server has closed meanwhile is replaced.
        server.drop_controls()
        code, body, _ = curl(d.proxy, server.url("/pub/b.txt"))
        assert (code, body) == (200, b"b")
        assert server.logins == 2


def test_actions_need_post_token_and_right(tmpdir):
    with ScriptedFtp(files={"/pub/a.txt": b"a"}) as server:
        with daemon(tmpdir) as d:
            # A GET changes nothing, whatever it asks.
            for q in ("?action=mkdir&argument=new", "?action=delete&filename=a.txt", "?action=raw&argument=DELE+a.txt"):
                code, _, _ = curl(d.proxy, server.url("/pub/" + q))
                assert code == 200
            assert server.seen("MKD") == [] and server.seen("DELE") == []
            # A POST without the page's token is refused.
            code, _, _ = curl(d.proxy, server.url("/pub/"), "--data", "action=mkdir&argument=new")
            assert code == 403 and server.seen("MKD") == []
            code, body, _ = curl(d.proxy, server.url("/pub/"))
            token = re.search(r'name="token" value="([0-9a-f]+)"', body.decode()).group(1)
            # The token of one directory does not serve another.
            code, _, _ = curl(d.proxy, server.url("/"), "--data", "action=mkdir&argument=new&token=" + token)
            assert code == 403 and server.seen("MKD") == []
            code, body, _ = curl(d.proxy, server.url("/pub/"), "--data", "action=mkdir&argument=new&token=" + token)
            assert code == 200 and server.seen("MKD") == ["MKD new"] and b"257 done" in body
            code, _, _ = curl(d.proxy, server.url("/pub/"), "--data",
                              "action=rename&filename=a.txt&argument=b.txt&token=" + token)
            assert code == 200 and server.seen("RNFR") == ["RNFR a.txt"] and server.seen("RNTO") == ["RNTO b.txt"]
            code, _, _ = curl(d.proxy, server.url("/pub/"), "--data",
                              "action=raw&argument=NOOP%0d%0aDELE+a.txt&token=" + token)
            assert code == 400 and server.seen("DELE") == []
            # Raw commands run, except those that take the session or the
            # data connection elsewhere.
            for raw in ("PORT+127,0,0,1,1,2", "USER+bob", "RETR+a.txt"):
                code, body, _ = curl(d.proxy, server.url("/pub/"), "--data", "action=raw&argument=%s&token=%s" % (raw, token))
                assert code == 200 and b"refused: " in body
            code, body, _ = curl(d.proxy, server.url("/pub/"), "--data", "action=raw&argument=DELE+a.txt&token=" + token)
            assert code == 200 and server.seen("DELE") == ["DELE a.txt"]
            assert server.seen("PORT") == [] and server.seen("USER") == ["USER anonymous"] * len(server.seen("USER"))
            assert len(server.seen("RETR")) == 0
        shutil.rmtree(os.path.join(tmpdir, "cache"), ignore_errors=True)
        # Without the interface or FTP right no form is offered and no
        # action runs.
        with daemon(tmpdir, rights="proxy") as d:
            code, body, _ = curl(d.proxy, server.url("/pub/"))
            assert code == 200 and b'name="token"' not in body
            code, _, _ = curl(d.proxy, server.url("/pub/"), "--data", "action=mkdir&argument=x&token=" + token)
            assert code == 403 and server.seen("MKD") == ["MKD new"]


@pytest.mark.parametrize("passive", [True, False])
def test_vsftpd_anonymous_and_user_home(tmpdir, passive):
    root = os.path.join(tmpdir, "vsftpd")
    os.makedirs(os.path.join(root, "anon", "pub"))
    data = os.urandom(200 * 1024)
    with open(os.path.join(root, "anon", "pub", "anon.bin"), "wb") as f:
        f.write(data)
    os.makedirs(os.path.join(root, "home-ftpuser", "docs"))
    with open(os.path.join(root, "home-ftpuser", "docs", "user.txt"), "wb") as f:
        f.write(b"user file\n")
    with Vsftpd(root) as server, daemon(tmpdir, passive=passive) as d:
        code, body, err = curl(d.proxy, server.url("/pub/anon.bin"))
        assert (code, body == data) == (200, True), err
        code, body, _ = curl(d.proxy, server.url("/pub/"))
        assert code == 200 and b'title="anon.bin"' in body
        # A user's paths start at the login directory, as FTP URLs mean.
        code, body, _ = curl(d.proxy, server.url("/docs/user.txt", user="ftpuser:ftppw"))
        assert (code, body) == (200, b"user file\n")
        code, body, _ = curl(d.proxy, server.url("/docs/", user="ftpuser:ftppw"))
        assert code == 200 and b'title="user.txt"' in body
