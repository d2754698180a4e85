"""The live configuration editor over HTTP: a URL-filter rule added,
edited, cloned, moved and deleted through the interface changes what the
running proxy lets through, without a restart; bad values and requests
without the session's token change nothing; save writes the started file;
what a load refuses the editor refuses too; secrets are never shown."""
import re
import urllib.parse
from xml.etree import ElementTree

import korvane_harness as h
from http_peers import ScriptedOrigin, curl
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_interface import ask, daemon


def with_url_filter(d):
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for old in root.findall("url-filtering"):
        root.remove(old)
    section = ElementTree.SubElement(root, "url-filtering")
    for name, value in (("enabled", "true"), ("mode", "denylist"), ("template", "")):
        ElementTree.SubElement(section, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


def rule_ids(page):
    """Ids of the rules shown, in order (each rule has one Delete form)."""
    return [int(m) for m in re.findall(
        r'name="action" value="delete"><input type="hidden" name="id" value="(\d+)"', page.text)]


def post(d, session, token, **fields):
    fields.setdefault("section", "url-filtering")
    fields["token"] = token
    return ask(d, "/config", "POST", urllib.parse.urlencode(fields), cookie=session)


def view(d, session):
    return ask(d, "/config?section=url-filtering", cookie=session)


def test_editor_changes_the_running_filter(tmpdir):
    origin = ScriptedOrigin().start()
    d = daemon(tmpdir)
    with_url_filter(d)
    try:
        with d:
            first = ask(d, "/config")
            session, token = first.session(), first.token()
            assert "Select a Section to Configure" in first.text and 'value="url-filtering"' in first.text
            url = origin.url("/index")
            assert b"origin" in curl(d.proxy, url)[1]
            deny = dict(subsection="deny", action="add", F0="true", F1="<b>local</b>",
                        F4=r"^127\.0\.0\.1$", F5="", F6="", F7="")
            # Without the token, or by GET, nothing is added.
            ask(d, "/config?" + urllib.parse.urlencode(dict(deny, section="url-filtering", token=token)),
                cookie=session)
            ask(d, "/config", "POST", urllib.parse.urlencode(dict(deny, section="url-filtering")), cookie=session)
            assert rule_ids(view(d, session)) == []
            # A bad value: the message, and no rule.
            a = post(d, session, token, **dict(deny, F6="not an address"))
            assert " must be " in a.text and rule_ids(view(d, session)) == []

            a = post(d, session, token, **deny)
            page = view(d, session)
            [rule] = rule_ids(page)
            assert "&lt;b&gt;local&lt;/b&gt;" in page.text and "<b>local</b>" not in page.text
            assert b"origin" not in curl(d.proxy, url)[1]

            # Edit: the rule form shows the values, a disabled rule lets it through.
            form = ask(d, "/config?section=url-filtering&subsection=deny&dialog=show&id=%d" % rule, cookie=session)
            assert 'name="F4" value="^127\\.0\\.0\\.1$"' in form.text
            post(d, session, token, **dict(deny, action="edit", id=rule, F0="false"))
            assert b"origin" in curl(d.proxy, url)[1]

            # Clone puts the copy above; moves reorder; delete removes.
            post(d, session, token, subsection="deny", action="clone", id=rule)
            clone, original = rule_ids(view(d, session))
            assert original == rule and clone != rule
            post(d, session, token, subsection="deny", action="shift", id=clone, direction="up")
            assert rule_ids(view(d, session)) == [clone, original]
            post(d, session, token, subsection="deny", action="shift", id=clone, direction="bottom")
            moved = rule_ids(view(d, session))
            assert moved[0] == original and moved[1] not in (clone, original)
            post(d, session, token, subsection="deny", action="delete", id=moved[1])
            assert rule_ids(view(d, session)) == [original]
            a = post(d, session, token, subsection="deny", action="delete", id=999999)
            assert "Entry ID doesn&#39;t exist" in a.text or "Entry ID doesn't exist" in a.text
            post(d, session, token, **dict(deny, action="edit", id=original, F0="true"))
            assert b"origin" not in curl(d.proxy, url)[1]

            # Search across sections by value.
            a = ask(d, "/config?matchname=comment&matchvalue=local", cookie=session)
            assert original in rule_ids(a) and "url-filtering section" in a.text
            assert original not in rule_ids(ask(d, "/config?matchvalue=nowhere-at-all", cookie=session))

            assert "File saved" in ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session).text
            saved = ElementTree.parse(d.config).getroot()
            assert [r.findtext("comment") for r in saved.findall("url-filtering/deny")] == ["<b>local</b>"]
    finally:
        origin.stop()


def test_editor_refuses_what_a_start_would_refuse(tmpdir):
    d = daemon(tmpdir)
    with d:
        first = ask(d, "/config")
        session, token = first.session(), first.token()
        listen = dict(section="network", subsection="listen", action="add", F0="true", F1="extra", F3="")
        a = post(d, session, token, **dict(listen, F2="70000"))
        assert ('section network, rule listen #2 (&quot;extra&quot;), field port, value &quot;70000&quot;: '
                "must be a port from 1 to 65535") in a.text
        a = post(d, session, token, **dict(listen, F2="8o80"))
        assert "field port, value &quot;8o80&quot;: must be an integer" in a.text
        page = ask(d, "/config?section=network", cookie=session).text
        assert "70000" not in page and "8o80" not in page
        assert "File saved" in ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session).text
    # The saved file is one the daemon starts with.
    ports = [r.findtext("port") for r in ElementTree.parse(d.config).getroot().findall("network/listen")]
    assert ports == [str(d.port)]
    result = h.run(["--check", "-c", d.config, "-s", d.section])
    assert result.returncode == 0, result.stdout + result.stderr


def test_editor_refuses_a_pattern_that_does_not_compile(tmpdir):
    """A broken pattern would block every request once live: it is refused
    with PCRE2's words and nothing of it goes live or into the saved file."""
    origin = ScriptedOrigin().start()
    d = daemon(tmpdir)
    with_url_filter(d)
    try:
        with d:
            first = ask(d, "/config")
            session, token = first.session(), first.token()
            url = origin.url("/index")
            deny = dict(subsection="deny", action="add", F0="true", F1="Ads", F4="^ads(", F5="", F6="", F7="")
            a = post(d, session, token, **deny)
            assert ("section url-filtering, rule deny #1 (&quot;Ads&quot;), field host, value &quot;^ads(&quot;: "
                    "is not a valid regular expression: missing closing parenthesis at offset 5") in a.text
            assert rule_ids(view(d, session)) == []
            assert b"origin" in curl(d.proxy, url)[1]
            assert "File saved" in ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session).text
        assert ElementTree.parse(d.config).getroot().findall("url-filtering/deny") == []
    finally:
        origin.stop()


def test_control_bytes_never_reach_the_rules_or_the_saved_file(tmpdir):
    """A value with a NUL or another control byte is refused with the
    load's wording, the byte shown escaped; a TAB in free text is kept."""
    d = daemon(tmpdir)
    with_url_filter(d)
    deny = dict(subsection="deny", action="add", F0="true", F1="plain", F4="", F5="^/x", F6="", F7="")
    cases = [
        ("F1", "a\x00b", r"rule deny #1 (&quot;a\x00b&quot;), field comment, value &quot;a\x00b&quot;: "
                         "must be a string without control characters"),
        ("F4", "host\r\nX", r"field host, value &quot;host\x0d\x0aX&quot;: must be a string without control "
                            "characters"),
        ("F6", "127.0.0.1\x00", r"field destinations, value &quot;127.0.0.1\x00&quot;: must be an IP range list"),
    ]
    with d:
        first = ask(d, "/config")
        session, token = first.session(), first.token()
        for field, value, message in cases:
            a = post(d, session, token, **dict(deny, **{field: value}))
            assert message in a.text, (field, a.text[-1500:])
            assert rule_ids(view(d, session)) == [], field
        a = post(d, session, token, **dict(deny, F1="with\ttab"))
        assert " must be " not in a.text and len(rule_ids(view(d, session))) == 1
        assert "File saved" in ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session).text
    saved = open(d.config, "rb").read()
    assert not any(c < 0x20 and c not in b"\t\r\n" for c in saved)
    assert [r.findtext("comment") for r in ElementTree.parse(d.config).getroot().findall("url-filtering/deny")] \
        == ["with\ttab"]


def test_secrets_are_masked_by_the_schema_everywhere(tmpdir):
    d = daemon(tmpdir)
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    access = root.find("access")
    access.find("authservice").text = "127.0.0.1:9"
    access.find("authservicekey").text = "Serv1ce-K3y"
    forward = root.find("forward")
    rule = ElementTree.SubElement(forward, "forward")
    for name, value in (("enabled", "false"), ("comment", "parent"), ("host", "127.0.0.1"),
                        ("username", "proxyuser"), ("password", "Par3nt-S3cret"), ("port", "3128")):
        ElementTree.SubElement(rule, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    with d:
        first = ask(d, "/config")
        session, token = first.session(), first.token()
        pages = ["/config?section=access", "/config?section=forward", "/config?matchvalue=K3y",
                 "/config?matchvalue=S3cret", "/config?matchname=password"]
        view = ask(d, "/config?section=forward", cookie=session).text
        assert "proxyuser" in view
        rid = re.search(r'name="action" value="delete"><input type="hidden" name="id" value="(\d+)"', view).group(1)
        pages.append("/config?section=forward&subsection=forward&dialog=show&id=" + rid)
        for path in pages:
            text = ask(d, path, cookie=session).text
            assert "Serv1ce-K3y" not in text and "Par3nt-S3cret" not in text, path
        assert "proxyuser" not in ask(d, "/config?matchvalue=S3cret", cookie=session).text
        # Options submitted with the key left empty keep it.
        form = ask(d, "/config?section=access", cookie=session).text
        assert 'type="password" name="F4"' in form
        post(d, session, token, section="access", action="global", F0="true", F2="", F3="127.0.0.1:9", F4="")
        assert "File saved" in ask(d, "/save", "POST", "save=yes&token=" + token, cookie=session).text
        assert ElementTree.parse(d.config).getroot().findtext("access/authservicekey") == "Serv1ce-K3y"
