"""Access control end to end: a client refused by the rules, and Basic
authentication against a real PAM service that the test installs (a
pam_userdb database and a service file of a unique name), with the password
cache in between, the "password" URL command, and the log records; a slow
PAM module holds back neither configuration changes nor other clients."""
import base64
import os
import re
import shutil
import subprocess
import time
import uuid
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from http_peers import ProxyDaemon, curl, parse_access, parse_extended, raw_exchange
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)

# The last name makes a catastrophic pattern give up.
LONG_USER = "a" * 30 + "b"
USERS = {"webuser": "webpw", "other": "otherpw", LONG_USER: "longpw"}


@pytest.fixture(scope="module")
def pam_service():
    """The name of a PAM service accepting USERS; removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("writing /etc/pam.d needs root")
    if not shutil.which("db5.3_load"):
        pytest.skip("db5.3_load (db5.3-util) is missing")
    d = h.make_tmpdir()
    name = "korvane-test-" + uuid.uuid4().hex[:16]
    path = "/etc/pam.d/" + name
    try:
        data = "".join("%s\n%s\n" % kv for kv in USERS.items())
        subprocess.run(["db5.3_load", "-T", "-t", "hash", os.path.join(d, "users.db")],
                       input=data.encode(), check=True, timeout=30)
        # The database is read by the daemon's own process; keep it readable.
        os.chmod(os.path.join(d, "users.db"), 0o644)
        with open(path, "w") as f:
            f.write("auth required pam_userdb.so db=%s/users crypt=none\n"
                    "account required pam_permit.so\n" % d)
        yield name
    finally:
        if os.path.exists(path):
            os.unlink(path)
        shutil.rmtree(d, ignore_errors=True)


def access_rules(daemon, default_deny, allow, deny=()):
    """Replaces the access section of the daemon's configuration: allow and
    deny are lists of dicts of rule fields (the rest default)."""
    tree = ElementTree.parse(daemon.config)
    root = tree.getroot()
    old = root.find("access")
    if old is not None:
        root.remove(old)
    access = ElementTree.SubElement(root, "access")
    for name, value in (("defaultdeny", "true" if default_deny else "false"), ("ntlm", "false")):
        ElementTree.SubElement(access, name).text = value
    defaults = {"enabled": "true", "comment": "", "logchanges": "false", "usergroups": "", "interfaces": "",
                "clients": "", "authenticate": "false", "user": "", "password": "", "rights": "proxy",
                "bypass": "", "interfaceuser": "", "interfacepassword": "", "profiles": ""}
    for kind, rules in (("allow", allow), ("deny", deny)):
        for fields in rules:
            rule = ElementTree.SubElement(access, kind)
            for name, value in dict(defaults, **fields).items():
                ElementTree.SubElement(rule, name).text = value
    tree.write(daemon.config, encoding="UTF-8", xml_declaration=True)


def auth_daemon(tmpdir, pam_service):
    d = ProxyDaemon(tmpdir, extra=["-x", pam_service])
    access_rules(d, True, [{"clients": "127.0.0.1", "authenticate": "true", "rights": "proxy,connect,urlcommands"}])
    return d


def test_challenge_then_admission(tmpdir, pam_service, origin):
    with auth_daemon(tmpdir, pam_service) as d:
        code, body, err = curl(d.proxy, origin.url("/a"), "-i")
        assert code == 407, err
        assert re.search(rb'(?i)proxy-authenticate: basic realm="[^"]*"', body)
        assert not origin.requests  # nothing reached the origin

        code, body, err = curl(d.proxy, origin.url("/b"), "-U", "webuser:webpw")
        assert (code, body) == (200, b"origin /b\n"), err
        # The proxy's credentials are not passed on to the origin (which
        # records a request just after answering it).
        end = h.deadline(10)
        while not origin.requests and time.monotonic() < end:
            time.sleep(0.02)
        assert [r.target for r in origin.requests] == ["/b"]
        assert "proxy-authorization" not in origin.requests[0].headers

        records = [parse_access(l) for l in d.access_lines(2)]
        assert [(r["code"], r["status"], r["user"]) for r in records] == [
            ("TCP_DENIED", 407, "-"), ("TCP_MISS", 200, "webuser")]
        assert (records[0]["size"], records[0]["peercode"], records[0]["peer"]) == (0, "DIRECT", "korvane")
        ext = [parse_extended(l) for l in d.extended_lines(2)]
        assert ext[0]["filter_reason"] == "access-restrictions Proxy Authentication Required"
        assert ext[1]["filter_reason"] == "- -"

        log = d.log_text()
        assert "PAM: authentication succeeded for webuser" in log
        assert "webpw" not in log


def test_a_deny_rule_whose_user_pattern_gives_up_refuses(tmpdir, pam_service, origin):
    """A deny rule's user pattern that the matcher gives up on holds: the
    user it might have named is kept out, not let through by the default
    rule. Deny rules first; the allow rule overrides for its own users."""
    d = ProxyDaemon(tmpdir, extra=["-x", pam_service])
    access_rules(d, False, [{"clients": "127.0.0.1", "authenticate": "true", "user": "^(webuser|other)$"}],
                 deny=[{"comment": "costly", "authenticate": "true", "user": "^(?:a+)+c|^other$"}])
    with d:
        for user_password, allowed in (("webuser:webpw", True), ("other:otherpw", True),
                                       (LONG_USER + ":longpw", False)):
            code, body, err = curl(d.proxy, origin.url("/x"), "-U", user_password)
            assert (code == 200) == allowed, (user_password, code, err)
        records = [parse_access(l) for l in d.access_lines(3)]
        assert [r["code"] for r in records] == ["TCP_MISS", "TCP_MISS", "TCP_DENIED"]
        assert 'access deny rule "costly": the user pattern gave up at its match limit; taken as a match' \
            in d.log_text()
    assert len(origin.requests) == 2


def test_credentials_never_logged(tmpdir, pam_service, origin):
    # With every log level on, neither the password nor the header that
    # carries it (base64 is no disguise) reaches the diagnostic log.
    with auth_daemon(tmpdir, pam_service) as d:
        for user_password in ("webuser:webpw", "webuser:bad-secret"):
            curl(d.proxy, origin.url("/x"), "-U", user_password)
        d.access_lines(2)
        log = d.log_text()
        for secret in ("webpw", "bad-secret", base64.b64encode(b"webuser:webpw").decode(),
                       base64.b64encode(b"webuser:bad-secret").decode()):
            assert secret not in log


def test_negative_cache_flush_and_positive_cache(tmpdir, pam_service, origin):
    with auth_daemon(tmpdir, pam_service) as d:
        # A refused password goes to PAM once, then the cache refuses it.
        for _ in range(2):
            code, _, err = curl(d.proxy, origin.url("/x"), "-U", "webuser:bad-secret")
            assert code == 407, err
        log = d.log_text()
        assert log.count("[pam: 7: PAM_AUTH_ERR] Authentication failure") == 1
        assert "password cache: authentication failed for webuser" in log
        records = [parse_extended(l) for l in d.extended_lines(2)]
        assert records[1]["filter_reason"] == "access-restrictions negative in password cache"

        # The password command flushes the caller's own entries: never for
        # a client that has not signed in, nor for another user's name.
        out = raw_exchange(d.port, b"GET http://xx--password[webuser].127.0.0.1:%d/ HTTP/1.0\r\n\r\n"
                           % origin.port)
        assert re.match(rb"HTTP/1\.[01] 407 ", out), out[:200]
        signed_in = b"Proxy-Authorization: Basic " + base64.b64encode(b"webuser:webpw") + b"\r\n"
        out = raw_exchange(d.port, b"GET http://xx--password[other].127.0.0.1:%d/o HTTP/1.0\r\n%s\r\n"
                           % (origin.port, signed_in))
        assert re.match(rb"HTTP/1\.[01] 200 ", out) and out.endswith(b"origin /o\n"), out[:300]
        assert "records for user: other flushed" not in d.log_text()
        out = raw_exchange(d.port, b"GET http://xx--password[webuser].127.0.0.1:%d/ HTTP/1.0\r\n%s\r\n"
                           % (origin.port, signed_in))
        assert re.match(rb"HTTP/1\.[01] 200 ", out) and b"origin /" not in out, out[:300]
        d.wait_log(r"\[IP:127\.0\.0\.1\] \d+ records for user: webuser flushed from cache")

        # Flushed: the same wrong password goes to PAM again.
        code, _, _ = curl(d.proxy, origin.url("/x"), "-U", "webuser:bad-secret")
        assert code == 407
        assert d.log_text().count("[pam: 7: PAM_AUTH_ERR] Authentication failure") == 2

        # The right password is checked by PAM once and then cached.
        checks = []
        for path in ("/c", "/d"):
            code, body, err = curl(d.proxy, origin.url(path), "-U", "webuser:webpw")
            assert (code, body) == (200, ("origin %s\n" % path).encode()), err
            checks.append(d.log_text().count("PAM: authentication succeeded for webuser"))
        assert checks[0] == checks[1] >= 1
        log = d.log_text()
        # Another user on a new pair goes to PAM.
        code, _, _ = curl(d.proxy, origin.url("/e"), "-U", "other:otherpw")
        assert code == 200
        log = d.log_text()
        assert "PAM: authentication succeeded for other" in log
        for secret in ("bad-secret", "webpw", "otherpw"):
            assert secret not in log


def test_refused_client_gets_the_noaccess_page(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    access_rules(d, True, [{"clients": "127.0.0.2"}])
    with d:
        code, body, err = curl(d.proxy, origin.url("/x"))
        assert code == 403, err  # the page carries the status the log records
        assert b"Access denied" in body
        assert not origin.requests
        r = parse_access(d.access_lines(1)[0])
        assert (r["code"], r["status"], r["size"], r["peercode"], r["peer"]) == (
            "TCP_DENIED", 403, 0, "DIRECT", "korvane")
        ext = parse_extended(d.extended_lines(1)[0])
        assert ext["filter_reason"] == "access-section access policy restrictions"
        log = d.log_text()
        assert "[IP:127.0.0.1] access policy has refused connection on port %d" % d.port in log
        assert "[IP:127.0.0.1] Access Denied by Access Restrictions" in log


def test_forwarded_address_is_not_believed_by_default(tmpdir, origin):
    d = ProxyDaemon(tmpdir)
    access_rules(d, True, [{"clients": "10.9.9.9"}])
    with d:
        code, _, err = curl(d.proxy, origin.url("/x"), "-H", "X-Forwarded-For: 10.9.9.9")
        assert code == 403, err
        assert not origin.requests
        assert parse_access(d.access_lines(1)[0])["status"] == 403


PAM_SECONDS = 4  # each call of the slow service takes this long


@pytest.fixture
def slow_pam_service():
    """A PAM service that accepts anyone after PAM_SECONDS; removed
    afterwards."""
    if os.geteuid() != 0:
        pytest.skip("writing /etc/pam.d needs root")
    name = "kvtest-slow-" + uuid.uuid4().hex[:16]
    path = "/etc/pam.d/" + name
    with open(path, "w") as f:
        f.write("auth required pam_exec.so quiet /bin/sleep %d\naccount required pam_permit.so\n"
                % int(PAM_SECONDS * h.SLOW))
    try:
        yield name
    finally:
        os.unlink(path)


def interface(d, path, body=None, session=None, source="127.0.0.2"):
    """A page of the web interface asked from source; (text, cookie, token)."""
    method = "POST" if body is not None else "GET"
    head = "%s http://korvane.admin%s HTTP/1.1\r\nHost: korvane.admin\r\nConnection: close\r\n" % (method, path)
    if session:
        head += "Cookie: korvane_session=%s\r\n" % session
    if body is not None:
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(body)
    text = raw_exchange(d.port, (head + "\r\n" + (body or "")).encode(), source=source).decode("utf-8", "replace")
    cookie = re.search(r"korvane_session=([0-9a-f]+)", text)
    token = re.search(r'name="token" value="([0-9a-f]+)"', text)
    return text, cookie and cookie.group(1), token and token.group(1)


def test_slow_pam_holds_back_no_configuration_change(tmpdir, slow_pam_service, origin):
    d = ProxyDaemon(tmpdir, extra=["-x", slow_pam_service])
    access_rules(d, True, [{"clients": "127.0.0.1", "authenticate": "true"},
                           {"clients": "127.0.0.2", "rights": "proxy,interface"}])
    with d:
        logins = [subprocess.Popen(["curl", "-sS", "--max-time", str(int(60 * h.SLOW)), "-x", d.proxy, "-o",
                                    "/dev/null", "-w", "%{http_code}", "-U", "user%d:pw" % i, origin.url("/l%d" % i)],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE) for i in range(3)]
        # pam_exec runs sleep as a child of the daemon: wait until every
        # login is inside PAM.
        end = h.deadline(20)
        while time.monotonic() < end:
            out = subprocess.run(["pgrep", "-c", "-P", str(d.pid), "-x", "sleep"], capture_output=True, text=True)
            if int(out.stdout.strip() or 0) == len(logins):
                break
            time.sleep(0.05)
        else:
            pytest.fail("the logins never reached PAM")
        _, session, token = interface(d, "/config")
        started = time.monotonic()
        # An edit of the access section and a load of the whole file: both
        # need the section's write lock.
        text, _, _ = interface(d, "/config", "section=access&action=global&F0=true&token=" + token, session)
        assert "access section" in text and "must be" not in text
        text, _, _ = interface(d, "/load", "load=yes&overwrite=yes&token=" + token, session)
        assert "File loaded" in text
        took = time.monotonic() - started
        code, body, err = curl(d.proxy, origin.url("/other"), "--interface", "127.0.0.2")
        assert code == 200, err
        still_in_pam = sum(p.poll() is None for p in logins)
        assert took < PAM_SECONDS * h.SLOW / 2, took
        assert still_in_pam == len(logins)
        for p in logins:
            assert p.communicate(timeout=60 * h.SLOW)[0] == b"200"
