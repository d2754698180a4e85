"""LDAP authentication end to end against slapd on loopback: users signing
in by uid, by user@domain and by DOMAIN\\user, their directory groups
steering the access and URL-filter rules, a user added while the proxy
runs, a name holding filter metacharacters, a revoked group losing access
once the cache entry has aged, the directory going away, and the
directory restarting under pooled connections."""
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from directory_peers import ADMIN_DN, ADMIN_PW, SUFFIX, Slapd
from http_peers import ProxyDaemon, curl, parse_access
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)

PEOPLE = "ou=people," + SUFFIX
GROUPS = "ou=groups," + SUFFIX

LDIF = """dn: {s}
objectClass: dcObject
objectClass: organization
o: Test
dc: test

dn: {p}
objectClass: organizationalUnit
ou: people

dn: {g}
objectClass: organizationalUnit
ou: groups

dn: uid=alice,{p}
objectClass: inetOrgPerson
uid: alice
mail: alice@test.local
cn: Alice
sn: Tester
userPassword: alicepw

dn: uid=bob,{p}
objectClass: inetOrgPerson
uid: bob
cn: Bob
sn: Tester
userPassword: bobpw

dn: uid=o*(x),{p}
objectClass: inetOrgPerson
uid: o*(x)
cn: Meta
sn: Tester
userPassword: metapw

dn: cn=proxyusers,{g}
objectClass: groupOfNames
cn: proxyusers
member: uid=alice,{p}
member: uid=o*(x),{p}

dn: cn=restricted,{g}
objectClass: groupOfNames
cn: restricted
member: uid=bob,{p}
""".format(s=SUFFIX, p=PEOPLE, g=GROUPS)


def configure(d, slapd, ttl=600, tls="none", cafile="", port=None, system_users=False):
    """The directory as the one ldap server, an access rule admitting members
    of cn=proxyusers or cn=restricted after authentication, and a URL-filter
    rule that keeps cn=restricted away from /private. system_users: a second
    rule admits any user PAM accepts."""
    tree = ElementTree.parse(d.config)
    root = tree.getroot()
    for name in ("ldap", "access", "url-filtering"):
        for old in root.findall(name):
            root.remove(old)
    ldap = ElementTree.SubElement(root, "ldap")
    for name, value in (("enabled", "true"), ("cachettl", str(ttl)), ("timeout", "5")):
        ElementTree.SubElement(ldap, name).text = value
    server = ElementTree.SubElement(ldap, "server")
    for name, value in (("enabled", "true"), ("comment", "test directory"), ("excludehost", ""),
                        ("host", "127.0.0.1"), ("port", str(port or slapd.port)), ("tls", tls), ("cafile", cafile),
                        ("sizelimit", "0"), ("userfilter", "&(objectClass=inetOrgPerson)"),
                        ("groupfilter", "(objectClass=groupOfNames)"), ("binddn", ADMIN_DN),
                        ("bindpassword", ADMIN_PW), ("basedn", SUFFIX), ("domain", "test.local"),
                        ("loginattributes", "uid,mail"), ("groupattributes", "member")):
        ElementTree.SubElement(server, name).text = value
    access = ElementTree.SubElement(root, "access")
    for name, value in (("defaultdeny", "true"), ("ntlm", "false")):
        ElementTree.SubElement(access, name).text = value
    rule = ElementTree.SubElement(access, "allow")
    for name, value in (("enabled", "true"), ("comment", ""), ("logchanges", "false"),
                        ("usergroups", "cn=proxyusers,cn=restricted"), ("interfaces", ""),
                        ("clients", "127.0.0.1"), ("authenticate", "true"), ("user", ""), ("password", ""),
                        ("rights", "proxy"), ("bypass", ""), ("interfaceuser", ""), ("interfacepassword", ""),
                        ("profiles", "")):
        ElementTree.SubElement(rule, name).text = value
    if system_users:
        rule = ElementTree.SubElement(access, "allow")
        for name, value in (("enabled", "true"), ("comment", "system users"), ("logchanges", "false"),
                            ("usergroups", ""), ("interfaces", ""), ("clients", "127.0.0.1"),
                            ("authenticate", "true"), ("user", ""), ("password", ""), ("rights", "proxy"),
                            ("bypass", ""), ("interfaceuser", ""), ("interfacepassword", ""), ("profiles", "")):
            ElementTree.SubElement(rule, name).text = value
    uf = ElementTree.SubElement(root, "url-filtering")
    for name, value in (("enabled", "true"), ("mode", "denylist"), ("template", "")):
        ElementTree.SubElement(uf, name).text = value
    deny = ElementTree.SubElement(uf, "deny")
    for name, value in (("enabled", "true"), ("comment", "restricted users"), ("usergroups", "cn=restricted"),
                        ("profiles", ""), ("host", ""), ("file", "^/private"), ("destinations", ""),
                        ("template", "")):
        ElementTree.SubElement(deny, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


@pytest.fixture
def slapd(tmpdir):
    try:
        s = Slapd(tmpdir, LDIF)
    except RuntimeError as e:
        pytest.skip(str(e))
    with s:
        yield s


def status(d, origin, path, user_password):
    code, body, err = curl(d.proxy, origin.url(path), "-U", user_password)
    return code


def test_user_forms_groups_and_refusals(tmpdir, slapd, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, slapd)
    with d:
        # Every form of a name the directory knows, with its password.
        for credentials in ("alice:alicepw", "alice@test.local:alicepw", "TEST.LOCAL\\alice:alicepw",
                            "o*(x):metapw"):
            assert status(d, origin, "/a", credentials) == 200, credentials
        # Wrong password, unknown user, and names that would widen the
        # search filter if they reached it unescaped.
        for credentials in ("alice:wrong", "nobody:alicepw", "*:alicepw", "o*:metapw", "al*:alicepw",
                            "x)(uid=alice:alicepw"):
            assert status(d, origin, "/a", credentials) == 407, credentials
        # Groups steer the URL filter: bob may browse but not /private.
        assert status(d, origin, "/b", "bob:bobpw") == 200
        assert status(d, origin, "/private/x", "bob:bobpw") == 403
        assert status(d, origin, "/private/x", "alice:alicepw") == 200
        log = d.log_text()
        assert "LDAP: authentication succeeded: user[alice]" in log
        assert "alicepw" not in log and "metapw" not in log
        # Names with metacharacters reached the directory escaped (the log
        # doubles backslashes).
        assert "(uid=o\\\\2a)" in log and "(uid=x\\\\29\\\\28uid=alice)" in log
        users = [parse_access(l)["user"] for l in d.access_lines(13)]
        assert users[0] == "alice" and users[4] == "-"


def test_user_added_while_running_and_revoked_group(tmpdir, slapd, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, slapd, ttl=2)
    with d:
        assert status(d, origin, "/a", "alice:alicepw") == 200
        # A user the directory did not hold at start-up signs in on the
        # first request: found by the search, with groups at once.
        slapd.modify("dn: uid=carol,%s\nobjectClass: inetOrgPerson\nuid: carol\ncn: Carol\nsn: T\n"
                     "userPassword: carolpw\n" % PEOPLE, add=True)
        slapd.modify("dn: cn=proxyusers,%s\nchangetype: modify\nadd: member\nmember: uid=carol,%s\n"
                     % (GROUPS, PEOPLE))
        assert status(d, origin, "/c", "carol:carolpw") == 200
        # A name the directory did not know is remembered as unknown for no
        # longer than the time to live.
        assert status(d, origin, "/d", "dave:davepw") == 407
        slapd.modify("dn: uid=dave,%s\nobjectClass: inetOrgPerson\nuid: dave\ncn: Dave\nsn: T\n"
                     "userPassword: davepw\n" % PEOPLE, add=True)
        slapd.modify("dn: cn=proxyusers,%s\nchangetype: modify\nadd: member\nmember: uid=dave,%s\n"
                     % (GROUPS, PEOPLE))
        end = h.deadline(15)
        code = 407
        while code == 407 and time.monotonic() < end:
            time.sleep(0.5)
            code = status(d, origin, "/d", "dave:davepw")
        assert code == 200
        # Alice leaves the group: refused once her cached groups have aged,
        # although her password is still in the password cache.
        slapd.modify("dn: cn=proxyusers,%s\nchangetype: modify\ndelete: member\nmember: uid=alice,%s\n"
                     % (GROUPS, PEOPLE))
        end = h.deadline(15)
        code = 200
        while code == 200 and time.monotonic() < end:
            time.sleep(0.5)
            code = status(d, origin, "/a", "alice:alicepw")
        assert code == 407


def test_directory_down(tmpdir, slapd, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, slapd, ttl=600)
    with d:
        assert status(d, origin, "/a", "alice:alicepw") == 200
        slapd.stop()
        # A user not cached cannot be found: refused, and the proxy goes on.
        assert status(d, origin, "/b", "bob:bobpw") == 407
        # Alice's groups and password are still cached.
        assert status(d, origin, "/a", "alice:alicepw") == 200
        assert d.proc.poll() is None



def add_member(slapd, uid, password):
    """A new directory user in cn=proxyusers."""
    slapd.modify("dn: uid=%s,%s\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s\nsn: T\nuserPassword: %s\n"
                 % (uid, PEOPLE, uid, uid, password), add=True)
    slapd.modify("dn: cn=proxyusers,%s\nchangetype: modify\nadd: member\nmember: uid=%s,%s\n"
                 % (GROUPS, uid, PEOPLE))


def test_directory_restart_between_requests(tmpdir, slapd, origin):
    """Pooled connections the directory closed when it restarted are
    replaced on the next request: a cached user's bind and a new user's
    search both succeed at once."""
    d = ProxyDaemon(tmpdir)
    configure(d, slapd, ttl=600)
    with d:
        assert status(d, origin, "/a", "alice:alicepw") == 200
        add_member(slapd, "carol", "carolpw")
        slapd.stop()
        slapd.start()
        # bob was read at start-up: only his bind goes to the directory.
        assert status(d, origin, "/b", "bob:bobpw") == 200
        # carol was not: she is searched for first.
        assert status(d, origin, "/c", "carol:carolpw") == 200
        assert "pooled connection to 127.0.0.1:%d lost" % slapd.port in d.log_text()


def test_directory_failure_is_no_wrong_password(tmpdir, slapd, origin):
    """A user the directory could not be asked about is refused while it is
    down (PAM, which a second rule admits by, does not know the user), but
    that refusal is not remembered as a wrong password: once the directory
    is back (and the server's rest after the failure is over), the right
    password lets the user in."""
    d = ProxyDaemon(tmpdir)
    configure(d, slapd, ttl=600, system_users=True)
    with d:
        assert status(d, origin, "/a", "alice:alicepw") == 200
        add_member(slapd, "carol", "carolpw")
        slapd.stop()
        assert status(d, origin, "/c", "carol:carolpw") == 407
        log = d.log_text()
        assert "directory not reachable for user carol" in log and "[pam: " in log
        slapd.start()
        end = h.deadline(45)
        code = 407
        while code == 407 and time.monotonic() < end:
            time.sleep(1)
            code = status(d, origin, "/c", "carol:carolpw")
        assert code == 200
        assert "negative in password cache" not in "\n".join(d.access_lines(3))


@pytest.fixture
def tls_slapd(tmpdir):
    try:
        s = Slapd(tmpdir, LDIF, tls=True)
    except RuntimeError as e:
        pytest.skip(str(e))
    with s:
        yield s


@pytest.mark.parametrize("mode", ["starttls", "ldaps", "untrusted"])
def test_directory_over_tls_with_certificate_checks(tmpdir, tls_slapd, origin, mode):
    d = ProxyDaemon(tmpdir)
    if mode == "starttls":
        configure(d, tls_slapd, tls="starttls", cafile=tls_slapd.ca_file)
    elif mode == "ldaps":
        configure(d, tls_slapd, tls="ldaps", cafile=tls_slapd.ca_file, port=tls_slapd.ldaps_port)
    else:
        # The system's authorities do not vouch for the test CA: no
        # password may go to that server.
        configure(d, tls_slapd, tls="starttls")
    with d:
        code = status(d, origin, "/a", "alice:alicepw")
        assert code == (407 if mode == "untrusted" else 200)
        if mode == "untrusted":
            assert "StartTLS failed" in d.log_text()


def test_incomplete_server_rule_is_named_and_left_out(tmpdir, slapd, origin):
    d = ProxyDaemon(tmpdir)
    configure(d, slapd)
    tree = ElementTree.parse(d.config)
    tree.getroot().find("ldap/server/basedn").text = ""
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    with d:
        assert status(d, origin, "/a", "alice:alicepw") == 407
        assert 'ldap: server rule #1 ("test directory") is not used: it names no base DN' in d.log_text()
