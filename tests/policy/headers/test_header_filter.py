"""The header filter end to end: request lines removed and added as the
origin receives them, response lines removed and added as the client
receives them, the allow-list mode, the bypass command, and a pattern that
gives up at a matcher limit taken as a match of a deny rule."""
import urllib.parse

import pytest

from http_peers import ProxyDaemon
from policy import head_lines, named, proxy_get, set_access_profiles, set_section
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)


def rule(name, value="", direction="request", profiles=""):
    return {"enabled": "true", "comment": "", "usergroups": "", "profiles": profiles, "name": name,
            "value": value, "direction": direction}


def daemon(tmpdir, rules, mode="denylist", rights=None, general=None, profiles=None):
    general = dict({"ctimeout": "5", "timeout": "5", "via": "false", "xforwardedfor": "false"}, **(general or {}))
    d = ProxyDaemon(tmpdir, general=general, rights=rights)
    set_section(d.config, "header-filtering", {"enabled": "true", "mode": mode}, rules)
    if profiles is not None:
        set_access_profiles(d.config, profiles)
    return d


CLIENT_HEADERS = ["User-Agent: Client/1.0", "Referer: http://from.test/", "Via: 1.1 downstream",
                  "X-Forwarded-For: 10.9.9.9", "Accept: text/plain", "X-Trace: abc"]


def seen_by_origin(d, origin, commands="", headers=CLIENT_HEADERS):
    """The request head the origin received; commands go in front of the
    host."""
    url = "http://%s127.0.0.1:%d/echo-head" % (commands, origin.port)
    status, _, body = proxy_get(d.port, url, headers)
    assert status == 200, body
    return head_lines(body.decode("latin-1"))


def test_request_lines_removed_and_added(tmpdir, origin):
    rules = [("deny", rule("^(referer|x-forwarded-for|via|x-trace)$")),
             ("deny", rule("^accept$", direction="response")),
             ("deny", rule("^user-agent$")),
             ("add", rule("User-Agent", "Filtered/2.0")),
             ("add", rule("X-Added", "to-request")),
             ("add", rule("X-Response-Only", "r", direction="response")),
             ("add", rule("X-Empty", ""))]
    with daemon(tmpdir, rules, general={"via": "true"}) as d:
        got = seen_by_origin(d, origin)
    # Headers kept in fields of their own are really gone, and an added one
    # is written once.
    assert named(got, "Referer") == [] and named(got, "X-Forwarded-For") == []
    assert named(got, "X-Trace") == []
    assert named(got, "User-Agent") == ["Filtered/2.0"]
    # The proxy's own Via entry is still added; the client's is not there.
    via = named(got, "Via")
    assert len(via) == 1 and "downstream" not in via[0] and "Korvane" in via[0], got
    # A rule for responses leaves the request alone.
    assert named(got, "Accept") == ["text/plain"]
    assert named(got, "X-Added") == ["to-request"]
    assert named(got, "X-Response-Only") == [] and named(got, "X-Empty") == []


def test_allow_list_mode_keeps_only_what_is_allowed(tmpdir, origin):
    rules = [("allow", rule("^(host|x-trace|accept)$")), ("deny", rule("^accept$"))]
    with daemon(tmpdir, rules, mode="allowlist") as d:
        got = seen_by_origin(d, origin)
    names = [n.lower() for n, _ in got]
    assert "x-trace" in names
    for gone in ("user-agent", "referer", "via", "x-forwarded-for", "accept"):
        assert gone not in names, got
    assert named(got, "Host") == ["127.0.0.1:%d" % origin.port]


def test_response_lines_removed_and_added(tmpdir, origin):
    rules = [("deny", rule("^(server|x-powered-by)$", direction="response")),
             ("deny", rule("^x-keep$", direction="request")),
             ("deny", rule("^x-drop$", "^yes", direction="request,response")),
             ("add", rule("Cache-Control", "no-store", direction="response")),
             ("add", rule("X-Filtered", "1", direction="response")),
             ("add", rule("Content-Length", "99", direction="response"))]
    headers = ["Server: origin/1", "X-Powered-By: thing", "X-Keep: 1", "X-Drop: yes-please", "X-Drop: no",
               "Cache-Control: private"]
    query = "&".join("h=" + urllib.parse.quote(v, safe="") for v in headers)
    with daemon(tmpdir, rules) as d:
        status, got, body = proxy_get(d.port, origin.url("/respond?" + query))
        log = d.log_text()
    assert status == 200 and body == b"respond\n"
    assert named(got, "Server") == [] and named(got, "X-Powered-By") == []
    assert named(got, "X-Keep") == ["1"]
    assert named(got, "X-Drop") == ["no"]
    assert named(got, "Cache-Control") == ["no-store"]
    assert named(got, "X-Filtered") == ["1"]
    assert named(got, "Content-Length") == ["8"]
    assert "removed: from server: Server: origin/1" in log


def test_removed_credentials_are_not_logged(tmpdir, origin):
    rules = [("deny", rule("^(cookie|authorization|x-trace)$"))]
    with daemon(tmpdir, rules) as d:
        got = seen_by_origin(d, origin, headers=["Cookie: sid=SECRETCOOKIE", "Authorization: Basic U0VDUkVUQVVUSA==",
                                                 "X-Trace: visible"])
        log = d.log_text()
    assert named(got, "Cookie") == [] and named(got, "Authorization") == []
    removed = [l for l in log.splitlines() if "removed: from client:" in l]
    assert len(removed) == 3, removed
    assert any("X-Trace: visible" in l for l in removed)
    assert not any("SECRET" in l or "U0VDUkVUQVVUSA" in l for l in removed), removed


def test_rules_select_by_profile(tmpdir, origin):
    rules = [("deny", rule("^x-trace$", profiles="staff")), ("deny", rule("^referer$", profiles="guests"))]
    with daemon(tmpdir, rules, profiles="staff") as d:
        got = seen_by_origin(d, origin)
    assert named(got, "X-Trace") == [] and named(got, "Referer") == ["http://from.test/"]


def test_bypass_command_needs_the_right(tmpdir, origin):
    rules = [("deny", rule("^x-trace$"))]
    commands = "proxy,connect,urlcommands"
    with daemon(tmpdir, rules, rights=commands + ",bypass") as d:
        # The header filter's own letter switches it off; another filter's
        # letter does not.
        got = seen_by_origin(d, origin, "xx--bypass[h].")
        assert named(got, "X-Trace") == ["abc"]
        got = seen_by_origin(d, origin, "xx--bypass[c].")
        assert named(got, "X-Trace") == []
        got = seen_by_origin(d, origin, "xx--bypass.")
        assert named(got, "X-Trace") == ["abc"]
    with daemon(tmpdir, rules, rights=commands) as d:
        got = seen_by_origin(d, origin, "xx--bypass[h].")
        assert named(got, "X-Trace") == []


def test_deny_pattern_that_gives_up_removes_the_line(tmpdir, origin):
    # The value pattern backtracks without end on the run of a's before it
    # would find "secret": the matcher gives up at its limit.
    rules = [("deny", rule("^x-trace$", r"^(?:a+)+c|secret"))]
    with daemon(tmpdir, rules) as d:
        got = seen_by_origin(d, origin, headers=["X-Trace: %sb secret" % ("a" * 30), "X-Other: kept"])
        log = d.log_text()
    assert named(got, "X-Trace") == [] and named(got, "X-Other") == ["kept"]
    assert 'header-filtering deny rule "": the value pattern gave up at its match limit; taken as a match' in log
