"""The cookie filter end to end: Set-Cookie lines from the origin allowed and
blocked as the client receives them (with every attribute of an allowed one
intact), Cookie lines from the client as the origin receives them, the
bypass command, the "cookies" page, and a pattern that gives up at a matcher
limit taken as a match of a deny rule."""
import urllib.parse

import pytest

from http_peers import ProxyDaemon
from policy import head_lines, named, proxy_get, set_section
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)


def rule(direction="both", domain="", path="", years=None):
    r = {"enabled": "true", "comment": "", "usergroups": "", "profiles": "", "domain": domain, "path": path,
         "direction": direction, "timemode": "absolute"}
    if years:
        r["year"] = (years, {"active": "true"})
    return r


def daemon(tmpdir, rules, mode="denylist", rights=None):
    d = ProxyDaemon(tmpdir, general={"ctimeout": "5", "timeout": "5"}, rights=rights)
    set_section(d.config, "cookies-filtering", {"enabled": "true", "mode": mode}, rules)
    return d


TRACKER = "track=1; Domain=.ads.test; Path=/; Expires=Thu, 01 Jan 2037 00:00:00 GMT"
SESSION = "sid=2; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=Strict"
LONG = "long=3; Path=/; Expires=Fri, 01-Jan-2060 00:00:00 GMT"


def respond_url(origin, *set_cookies, commands=""):
    query = "&".join("h=" + urllib.parse.quote("Set-Cookie: " + c, safe="") for c in set_cookies)
    return "http://%s127.0.0.1:%d/respond?%s" % (commands, origin.port, query)


def echo_url(origin, commands=""):
    return "http://%s127.0.0.1:%d/echo-head" % (commands, origin.port)


def test_server_cookies_blocked_by_domain_and_expiry_others_intact(tmpdir, origin):
    rules = [("deny", rule("server", domain=r"ads\.test$")), ("deny", rule("server", years="2050,2100")),
             ("deny", rule("client"))]
    with daemon(tmpdir, rules) as d:
        status, got, body = proxy_get(d.port, respond_url(origin, TRACKER, SESSION, LONG))
        log = d.log_text()
    assert status == 200 and body == b"respond\n"
    # The passing cookie keeps every attribute the server sent, as sent.
    assert named(got, "Set-Cookie") == [SESSION]
    assert "blocked: incoming from 127.0.0.1" in log


def test_client_cookies_blocked_then_allowed(tmpdir, origin):
    sent = ["Cookie: a=1; b=two", "Cookie2: $Version=1; c=3"]
    with daemon(tmpdir, [("deny", rule("client"))]) as d:
        _, _, body = proxy_get(d.port, echo_url(origin), sent)
        # The rule is for client cookies: the server's pass.
        _, got, _ = proxy_get(d.port, respond_url(origin, SESSION))
    seen = head_lines(body.decode("latin-1"))
    assert named(seen, "Cookie") == [] and named(seen, "Cookie2") == []
    assert named(got, "Set-Cookie") == [SESSION]

    # Allow list: client cookies are allowed, nothing else is.
    with daemon(tmpdir, [("allow", rule("client"))], mode="allowlist") as d:
        _, _, body = proxy_get(d.port, echo_url(origin), sent)
        _, got, _ = proxy_get(d.port, respond_url(origin, SESSION))
    seen = head_lines(body.decode("latin-1"))
    assert named(seen, "Cookie") == ["a=1; b=two"] and named(seen, "Cookie2") == ["$Version=1; c=3"]
    assert named(got, "Set-Cookie") == []


def test_bypass_command_switches_the_cookie_filter_off(tmpdir, origin):
    rules = [("deny", rule("both"))]
    commands = "proxy,connect,urlcommands"
    with daemon(tmpdir, rules, rights=commands + ",bypass") as d:
        _, _, body = proxy_get(d.port, echo_url(origin, "xx--bypass[c]."), ["Cookie: a=1"])
        assert named(head_lines(body.decode("latin-1")), "Cookie") == ["a=1"]
        _, got, _ = proxy_get(d.port, respond_url(origin, TRACKER, commands="xx--bypass[c]."))
        assert named(got, "Set-Cookie") == [TRACKER]
        # The header filter's letter leaves the cookie filter on.
        _, _, body = proxy_get(d.port, echo_url(origin, "xx--bypass[h]."), ["Cookie: a=1"])
        assert named(head_lines(body.decode("latin-1")), "Cookie") == []
    with daemon(tmpdir, rules, rights=commands) as d:
        _, got, _ = proxy_get(d.port, respond_url(origin, TRACKER, commands="xx--bypass[c]."))
        assert named(got, "Set-Cookie") == []


def test_cookies_page_shows_both_sides(tmpdir, origin):
    with daemon(tmpdir, [], rights="proxy,connect,urlcommands") as d:
        status, got, body = proxy_get(d.port, respond_url(origin, TRACKER, commands="xx--cookies."),
                                      ["Cookie: mine=<b>x</b>"])
    page = body.decode()
    assert status == 200 and named(got, "Content-Type") == ["text/html"]
    assert "<title>Cookies for 127.0.0.1/respond?" in page
    assert "Sent cookie" in page and "<td>mine</td><td>&lt;b&gt;x&lt;/b&gt;</td>" in page
    assert "Received cookie" in page and "<td>Domain</td><td>.ads.test</td>" in page
    assert "<td>Expires</td><td>Thu, 01-Jan-2037 00:00:00 GMT</td>" in page
    assert "<td>track</td><td>1</td>" in page
    # The page replaces the response: the cookie it shows is not set.
    assert named(got, "Set-Cookie") == []


def test_deny_pattern_that_gives_up_blocks_the_cookie(tmpdir, origin):
    # The domain pattern backtracks without end on the run of a's before it
    # would find the listed domain: the matcher gives up at its limit.
    costly = "c=1; Domain=%sb.ads.test; Path=/" % ("a" * 30)
    with daemon(tmpdir, [("deny", rule("server", domain=r"^(?:a+)+c|ads\.test$"))]) as d:
        status, got, body = proxy_get(d.port, respond_url(origin, costly, SESSION))
        log = d.log_text()
    assert status == 200 and named(got, "Set-Cookie") == [SESSION]
    assert 'cookies-filtering deny rule "": the domain pattern gave up at its match limit' in log
