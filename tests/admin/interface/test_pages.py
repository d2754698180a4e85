"""The interface pages over the services and policy sections: the cache
browser, the URL blacklist search, the LDAP pages and export, the
categorisation test, the per-rule statistics and the figures that must add
up, the connection pool, the URL-command diagnostic pages, secrets in the
editor, login throttling and the metrics address list. Every page is fed
hostile text and must escape it; every change needs POST and the token."""
import html.parser
import os
import re
import time
import urllib.parse
from xml.etree import ElementTree

from http_peers import Dnsmasq, ScriptedOrigin, curl, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_interface import Answer, ask, daemon, parse_exposition

HOSTILE = '<b>"x"</b>'
ESCAPED = "&lt;b&gt;&quot;x&quot;&lt;/b&gt;"


def edit_config(d, change):
    tree = ElementTree.parse(d.config)
    change(tree.getroot())
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def section(root, name, options):
    for old in root.findall(name):
        root.remove(old)
    el = ElementTree.SubElement(root, name)
    for key, value in options:
        ElementTree.SubElement(el, key).text = value
    return el


def proxy_get(d, url, extra=""):
    head = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n%s\r\n" % (
        url, url.split("/")[2], extra)
    return Answer(raw_exchange(d.port, head.encode("latin-1")))


class FormFields(html.parser.HTMLParser):
    """The fields a browser would submit from each form of a page."""

    def __init__(self, page):
        super().__init__()
        self.forms, self.select = [], None
        self.feed(page)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({})
        if not self.forms:
            return
        fields = self.forms[-1]
        if tag == "input" and a.get("name"):
            kind = a.get("type", "text")
            if kind in ("checkbox", "radio"):
                if "checked" in a:
                    fields[a["name"]] = a.get("value", "on")
            elif kind != "submit":
                fields[a["name"]] = a.get("value", "")
        elif tag == "select":
            self.select = a.get("name")
        elif tag == "option" and self.select and "selected" in a:
            fields[self.select] = a.get("value", "")

    def handle_endtag(self, tag):
        if tag == "select":
            self.select = None

    def form(self, action):
        """The form whose hidden "action" field has that value."""
        return next(dict(f) for f in self.forms if f.get("action") == action)


def test_cache_page_lists_escapes_and_deletes_only_by_post(tmpdir):
    origin = ScriptedOrigin().start()
    d = daemon(tmpdir)

    def cache_on(root):
        cache = root.find("cache")
        cache.find("enabled").text = "true"
        cache.find("memsize").text = "16M"
        store = cache.find("store")
        store.find("directory").text = os.path.join(str(tmpdir), "cache")
        store.find("size").text = "50M"
    edit_config(d, cache_on)
    cacheable = "/respond?h=Cache-Control%3A%20max-age%3D600"
    try:
        with d:
            for path in (cacheable + "&n=plain", cacheable + "&n=" + HOSTILE, cacheable + "&n=plain"):
                assert proxy_get(d, origin.url(path)).status == 200
            d.access_lines(3)
            first = ask(d, "/cache")
            session, token = first.session(), first.token()
            assert "Memory cache" in first.text and "URL (regular expression)" in first.text
            # Bounds not given stay open, so the form submitted later still means "now".
            for box in ("maepoch", "mbcurtime", "aaepoch", "abcurtime"):
                assert 'name="%s" checked' % box in first.text, box
            listing = ask(d, "/cache?show=yes", cookie=session).text
            assert "listed 2 files" in listing and HOSTILE not in listing and ESCAPED in listing
            # The entry links to its cache-information page, escaped.
            assert re.search(r'<a href="http://xx--cache\.127\.0\.0\.1:\d+/respond\?h=[^"<>]*&amp;n=plain">',
                             listing)
            # Deleting by GET, or by POST without the token, deletes nothing.
            ask(d, "/cache?show=yes&delete=on&pattern=n%3D%3Cb&token=" + token, cookie=session)
            ask(d, "/cache", "POST", "show=yes&delete=on&pattern=n%3D%3Cb", cookie=session)
            assert "listed 2 files" in ask(d, "/cache?show=yes", cookie=session).text
            a = ask(d, "/cache", "POST", "show=yes&delete=on&pattern=n%3D%3Cb&token=" + token, cookie=session)
            assert "deleted 1 files" in a.text
            left = ask(d, "/cache?show=yes", cookie=session).text
            assert "listed 1 files" in left and ESCAPED not in left
            # Size and time bounds: nothing is larger than a megabyte, nothing
            # was modified before 1971.
            assert "listed 0 files" in ask(d, "/cache?show=yes&minsize=1M", cookie=session).text
            bound = "mbday=1&mbmonth=January&mbyear=1971&mbhour=00&mbminute=00"
            assert "listed 0 files" in ask(d, "/cache?show=yes&" + bound, cookie=session).text
            assert "listed 1 files" in ask(d, "/cache?show=yes&mbcurtime=on&" + bound, cookie=session).text
            # The cache's counters, on the page and for monitoring.
            samples = parse_exposition(ask(d, "/metrics", cookie=session).text)
            assert samples["korvane_cache_hit_total"][0][1] >= 1
            assert samples["korvane_cache_miss_total"][0][1] >= 2
            assert samples["korvane_cache_store_objects_stored_total"][0][1] == 2
            assert samples["korvane_cache_store_bytes_stored_total"][0][1] > 0
            stats = ask(d, "/stats", cookie=session).text
            assert re.search(r"<td[^>]*>objects stored</td><td>2</td>", stats)
    finally:
        origin.stop()


def test_urlbl_search_and_categorisation_pages(tmpdir):
    lists = os.path.join(str(tmpdir), "lists")
    for category, files in {"ads": {"domains": "tracker.example.test\n", "urls": "news.example.test/ADS\n"},
                            "bad<script>": {"domains": "evil.example.test\n"}}.items():
        os.makedirs(os.path.join(lists, category))
        for name, text in files.items():
            with open(os.path.join(lists, category, name), "w") as f:
                f.write(text)
    d = daemon(tmpdir)
    edit_config(d, lambda root: section(root, "urlblacklist", (
        ("enabled", "true"), ("defaultdeny", "false"), ("directory", lists), ("template", ""))))
    with d:
        session = ask(d, "/").session()
        form = ask(d, "/urlbl", cookie=session).text
        assert "Search URL blacklist" in form and "<script>" not in form
        assert 'name="bad&lt;script&gt;"' in form and 'name="ads"' in form
        a = ask(d, "/urlbl?show=true&ads=on", cookie=session).text
        rows = re.findall(r"<tr class=\"list(?:odd|even)\"><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>", a)
        assert sorted(rows) == [("ads", "news.example.test", "/ADS"), ("ads", "tracker.example.test", "/")]
        a = ask(d, "/urlbl?show=true&ads=on&bad%3Cscript%3E=on&domain=EVIL|news&file=ads", cookie=session).text
        rows = re.findall(r"<tr class=\"list(?:odd|even)\"><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>", a)
        assert sorted(rows) == [("ads", "news.example.test", "/ADS")]
        a = ask(d, "/urlbl?show=true&ads=on&domain=(", cookie=session).text
        assert "Invalid regular expression" in a

        # The categorisation test: the service is off, so every score is 0;
        # names are escaped and a GET asks nothing of the service.
        a = ask(d, "/vexorin?domain=" + urllib.parse.quote(HOSTILE + ",a.example.test") + "&refresh=yes",
                cookie=session).text
        assert "<h3>%s</h3>" % ESCAPED in a and "<h3>a.example.test</h3>" in a and HOSTILE not in a
        assert a.count("<td>Adult Education</td>") == 2 and a.count("<td>Business</td>") == 2
        assert "Enter the comma separated list of domains to identify Vexorin" in a
        assert re.search(r"<td>Ads</td>.*?</tr>\n<tr class=\"listeven\"><td>0</td>", a, re.S)


def test_ldap_pages_and_secrets_in_the_editor(tmpdir):
    d = daemon(tmpdir, user="admin", password="Interface-S3cret")

    def ldap(root):
        el = section(root, "ldap", (("enabled", "false"), ("cachettl", "600"), ("timeout", "5")))
        server = ElementTree.SubElement(el, "server")
        for name, value in (("enabled", "true"), ("comment", "directory"), ("excludehost", ""),
                            ("host", "127.0.0.1"), ("port", "389"), ("tls", "none"), ("cafile", ""),
                            ("sizelimit", "0"), ("userfilter", ""), ("groupfilter", ""),
                            ("binddn", "cn=admin,dc=test"), ("bindpassword", "B1nd-S3cret"),
                            ("basedn", "dc=test"), ("domain", "test.local"), ("loginattributes", "uid"),
                            ("groupattributes", "member")):
            ElementTree.SubElement(server, name).text = value
    edit_config(d, ldap)
    with d:
        # Behind the login: no XML without a session.
        a = ask(d, "/ldapcache")
        assert "Web interface login" in a.text and "<ldapcache>" not in a.text
        a = ask(d, "/stats", "POST", "username=admin&password=Interface-S3cret")
        session, token = a.session(), a.token()
        a = ask(d, "/ldapcache", cookie=session)
        assert a.status == 200 and a.header("Content-Type")[0].startswith("text/xml")
        assert ElementTree.fromstring(a.body).tag == "ldapcache" and a.header("Last-Modified")
        # The TAB-separated export (its lines: test_exports.cpp), also behind the login.
        a = ask(d, "/sendldap")
        assert "Web interface login" in a.text
        a = ask(d, "/sendldap", cookie=session)
        assert a.status == 200 and a.header("Content-Type")[0].startswith("text/plain") and a.body == b""
        a = ask(d, "/ldap?show=yes&upn=" + urllib.parse.quote(HOSTILE + ",bob"), cookie=session).text
        assert "Login Attribute" in a and HOSTILE not in a and ESCAPED in a
        assert a.count("No matching Domain") == 2 and a.count("No matching groups") == 2

        # Secrets never reach a page, nor answer a search.
        for path in ("/config?section=ldap", "/config?section=access", "/config?section=ldap&matchname=bind",
                     "/config?section=ldap&matchvalue=S3cret"):
            page = ask(d, path, cookie=session).text
            assert "B1nd-S3cret" not in page and "Interface-S3cret" not in page, path
        assert "cn=admin,dc=test" in ask(d, "/config?section=ldap", cookie=session).text
        assert "cn=admin,dc=test" not in ask(d, "/config?section=ldap&matchvalue=S3cret", cookie=session).text
        view = ask(d, "/config?section=ldap", cookie=session).text
        rid = re.search(r'name="action" value="delete"><input type="hidden" name="id" value="(\d+)"', view).group(1)
        dialog = ask(d, "/config?section=ldap&subsection=server&dialog=show&id=" + rid, cookie=session).text
        assert "B1nd-S3cret" not in dialog and 'type="password"' in dialog
        # Submitting the dialog as a browser would keeps the secret...
        form = dict(FormFields(dialog).form("edit"), F1="renamed")
        a = ask(d, "/config", "POST", urllib.parse.urlencode(form), cookie=session)
        a = ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session)
        assert "File saved" in a.text
        server = ElementTree.parse(d.config).getroot().find("ldap/server")
        assert server.find("comment").text == "renamed" and server.find("bindpassword").text == "B1nd-S3cret"
        # ...a new one replaces it, and "clear" empties it.
        ask(d, "/config", "POST", urllib.parse.urlencode(dict(form, F11="N3w")), cookie=session)
        ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session)
        assert ElementTree.parse(d.config).getroot().find("ldap/server/bindpassword").text == "N3w"
        ask(d, "/config", "POST", urllib.parse.urlencode(dict(form, F11_clear="on")), cookie=session)
        ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session)
        assert not ElementTree.parse(d.config).getroot().find("ldap/server/bindpassword").text


def test_user_statistics_and_diagnostic_pages(tmpdir):
    origin = ScriptedOrigin().start()
    try:
        with daemon(tmpdir, rights="proxy,urlcommands") as d:
            for _ in range(2):
                assert proxy_get(d, origin.url("/index")).status == 200
            d.access_lines(2)
            # The admitting rule's own statistics, without the interface right.
            a = ask(d, "/userstats")
            assert a.status == 200 and "Top Menu" not in a.text
            assert re.search(r"<td[^>]*>HTTP requests</td><td>2</td>", a.text)
            assert re.search(r"<td[^>]*>127\.0\.0\.1</td><td>2 \(100%\)</td>", a.text)
            assert "ip addresses" not in a.text  # a global group only

            port = origin.url("/").split(":")[2].split("/")[0]
            hostile = "User-Agent: %s\r\nCookie: sid=C00kie-Value\r\nAuthorization: Basic QWxhZGRpbjpPcGVu\r\n" % HOSTILE
            for command, title in (("variables", "Variables for 127.0.0.1/index"),
                                   ("headers", "HTTP headers to/from 127.0.0.1/index")):
                a = proxy_get(d, "http://xx--%s.127.0.0.1:%s/index" % (command, port), hostile)
                assert a.status == 200 and title in a.text, command
                assert HOSTILE not in a.text and ESCAPED in a.text, command
                assert "C00kie-Value" not in a.text and "QWxhZGRp" not in a.text and "********" in a.text, command
            a = proxy_get(d, "http://xx--headers.127.0.0.1:%s/index" % port)
            assert "Client header" in a.text and "Server header" in a.text and "HTTP/1.1 200" in a.text
            a = proxy_get(d, "http://xx--profiles.127.0.0.1:%s/index" % port)
            assert "Active profiles for 127.0.0.1/index" in a.text and "LDAP DN: <B>_NA_</B>" in a.text
            # The processed body, as text: an echoed hostile body stays text.
            body = HOSTILE.encode()
            a = Answer(raw_exchange(d.port, (
                "POST http://xx--raw.127.0.0.1:%s/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                "Content-Type: text/html\r\nContent-Length: %d\r\n\r\n" % (port, len(body))).encode() + body))
            assert a.status == 200 and "Raw contents of 127.0.0.1/echo" in a.text
            assert "<pre>%s</pre>" % ESCAPED in a.text and HOSTILE not in a.text
    finally:
        origin.stop()


def test_login_throttling(tmpdir):
    with daemon(tmpdir, user="admin", password="s3cret") as d:
        for _ in range(5):
            a = ask(d, "/stats", "POST", "username=admin&password=guess")
            assert "Wrong user name or password" in a.text and not a.session()
        # Locked out: even the right password is not tried.
        a = ask(d, "/stats", "POST", "username=admin&password=s3cret")
        assert not a.session() and "Too many failed logins" in a.text
        log = d.log_text()
        assert "web interface logins locked for 300 seconds after 5 failures" in log
        assert "web interface login refused" in log


def test_metrics_address_list(tmpdir):
    d = daemon(tmpdir, rights="proxy")
    edit_config(d, lambda root: ElementTree.SubElement(root.find("general"), "metricsclients").__setattr__(
        "text", "127.0.0.1"))
    with d:
        a = ask(d, "/metrics")
        assert a.status == 200 and "korvane_requests_http_requests_total" in parse_exposition(a.text)
        # The list opens the metrics only.
        for path in ("/stats", "/ldapcache", "/config"):
            assert "Top Menu" not in ask(d, path).text and "Access denied" in ask(d, path).text, path


def figures(page):
    """The statistics page's counters ({group: {row name: value}}) and the
    chart totals ({title: total})."""
    groups = {}
    for group, body in re.findall(r'<td class="listhead"[^>]*>([^<]*)</td></tr>\n(.*?)</table>', page, re.S):
        groups[group] = {n: int(v) for n, v in re.findall(r'<td width="40%">([^<]*)</td><td>(\d+)', body)}
    charts = {t: int(n) for t, n in re.findall(r"<b>(\w[\w ]*)</b>: (\d+) in the last", page)}
    return groups, charts


def test_pool_ages_and_statistics_that_add_up(tmpdir):
    origin = ScriptedOrigin().start()
    port = origin.url("/").split(":")[2].split("/")[0]
    dns = Dnsmasq(str(tmpdir), {"origin.example.test": "127.0.0.1"}).start()
    d = daemon(tmpdir, resolv_conf=dns.resolv_conf)

    def url_filter(root):
        el = section(root, "url-filtering", (("enabled", "true"), ("mode", "denylist"), ("template", "")))
        rule = ElementTree.SubElement(el, "deny")
        for name, value in (("enabled", "true"), ("comment", ""), ("usergroups", ""), ("profiles", ""),
                            ("host", ""), ("file", "^/blocked"), ("destinations", ""), ("template", "")):
            ElementTree.SubElement(rule, name).text = value
    edit_config(d, url_filter)
    try:
        with d:
            # Each on a kept-alive connection of its own, as browsers do. The
            # first server connection closes, so the second looks its name up again.
            site = "http://origin.example.test:%s" % port
            for path, status in (("/close_delimited", 200), ("/index", 200), ("/blocked", 403),
                                 ("/blocked/x", 403)):
                assert curl(d.proxy, site + path)[0] == status, path
            curl(d.proxy, "http://nosuch.example.test/")
            session = ask(d, "/").session()

            # The kept server connection's age is seconds, not a clock's reading.
            rows = re.findall(r'<tr class="list(?:even|odd)"><td>http</td><td>([^<]*)</td><td>%s</td>'
                              r'<td>[^<]*</td><td>(-?\d+)</td>' % port, ask(d, "/pool", cookie=session).text)
            assert rows and all(0 <= int(age) <= 60 for _, age in rows), rows

            # Every lookup not answered from the DNS cache is a miss, failed or not.
            groups, _ = figures(ask(d, "/stats", cookie=session).text)
            assert groups["network"]["DNS failures"] == 1, groups
            assert (groups["DNS cache"]["miss"], groups["DNS cache"]["hit"]) == (2, 1), groups

            # The charts count requests as the counters do, and blocks once
            # each: the end of a kept-alive connection is neither. A chart
            # follows its samples (one per 2 s), so it may lag a page behind.
            end = time.monotonic() + 20
            while True:
                groups, charts = figures(ask(d, "/stats", cookie=session).text)
                requests = sum(groups["requests"].values())
                if (charts["Requests"], charts["Blocked"]) == (requests, 2) or time.monotonic() > end:
                    break
                time.sleep(2.5)
            assert charts["Blocked"] == 2 and charts["Requests"] == requests, (charts, groups["requests"])
    finally:
        dns.stop()
        origin.stop()
