"""The Debian package: built by scripts/package from the build under test,
installed into this machine with dpkg, checked, run as its system user with
the interface behind the login it made, rotated, and purged again; an
upgrade from a package that shipped an open configuration.

Installing changes the machine, so this runs only as root (as CI does), and
it always purges what it installed, even when a check fails.
"""
import glob
import grp
import os
import pwd
import re
import shlex
import shutil
import signal
import stat
import subprocess
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as kh
from http_peers import ScriptedOrigin, curl, free_port, raw_exchange, wait_port

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs a package into the machine: needs root")

UNIT = "/usr/lib/systemd/system/korvane.service"
CONF = "/etc/korvane/korvane.xml"
CREDENTIALS = "/etc/korvane/interface.credentials"
BUNDLED = "/usr/share/korvane/korvane.xml"
SCHEMA = "/usr/share/korvane/section.xml"
LOGDIR = "/var/log/korvane"
# Where anything of the package could land; purge must leave none of it.
WATCHED = ["/etc", "/usr/sbin", "/usr/share", "/usr/lib/systemd", "/lib/systemd", "/var/lib/systemd",
           "/var/log", "/var/cache", "/run", "/var/lib/dpkg/info"]


def run(cmd, **kw):
    kw.setdefault("timeout", 120)
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def dpkg(*args):
    """dpkg, waiting (bounded) while another apt or dpkg holds the lock."""
    end = time.monotonic() + 300
    while True:
        r = run(["dpkg"] + list(args), timeout=300)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > end:
            return r
        time.sleep(2)


def installed():
    r = run(["dpkg-query", "-W", "-f=${Status}", "korvane"])
    return r.returncode == 0 and "installed" in r.stdout and "not-installed" not in r.stdout


def package_paths():
    found = set()
    for top in WATCHED:
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                if "korvane" in name:
                    found.add(os.path.join(dirpath, name))
    return found


def as_korvane(cmd):
    """The command as the service runs it: the system user, its group only."""
    return ["setpriv", "--reuid", "korvane", "--regid", "korvane", "--clear-groups"] + cmd


def unit_files():
    """The file options the unit gives the daemon (its KORVANE_FILES)."""
    with open(UNIT) as f:
        text = f.read()
    m = re.search(r'^Environment="KORVANE_FILES=([^"]*)"$', text, re.M)
    assert m, text
    return shlex.split(m.group(1))


def owner_mode(path):
    st = os.lstat(path)
    return (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, stat.S_IMODE(st.st_mode))


@pytest.fixture(scope="module")
def deb():
    build = os.path.dirname(os.path.abspath(kh.BIN))
    r = run([os.path.join(kh.SRC, "scripts", "package"), build], timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    path = r.stdout.strip().splitlines()[-1]
    assert path.endswith(".deb") and os.path.exists(path), r.stdout
    return path


@pytest.fixture(scope="module")
def package(deb):
    if installed():
        pytest.fail("a korvane package is already installed here; the test would replace it")
    before = package_paths()
    r = dpkg("-i", deb)
    try:
        assert r.returncode == 0, r.stdout + r.stderr
        yield before
    finally:
        shutil.rmtree("/run/korvane", ignore_errors=True)
        if installed() or os.path.exists("/var/lib/dpkg/info/korvane.list"):
            dpkg("--purge", "korvane")


def test_control_fields(deb):
    r = run(["dpkg-deb", "-f", deb, "Depends"])
    depends = [d.strip().split()[0] for d in r.stdout.split(",")]
    # The libraries the daemon links, as Debian packages name them.
    for lib in ("libc6", "libssl3", "libpcre2-8-0", "libtinyxml2-9", "zlib1g", "libpam0g", "adduser"):
        assert lib in depends, r.stdout
    r = subprocess.run(["sh", "-c", 'dpkg-deb --ctrl-tarfile "$1" | tar -xO ./conffiles', "-", deb],
                       capture_output=True, text=True, timeout=60)
    # The configuration is made by postinst, not shipped: see below.
    assert r.stdout.split() == ["/etc/default/korvane", "/etc/logrotate.d/korvane"], r.stderr


def test_installed_files_owners_and_modes(package, deb):
    user = pwd.getpwnam("korvane")
    assert user.pw_uid < 1000 and user.pw_shell == "/usr/sbin/nologin"
    expected = {
        "/usr/sbin/korvane": ("root", "root", 0o755),
        SCHEMA: ("root", "root", 0o644),
        "/usr/share/man/man8/korvane.8.gz": ("root", "root", 0o644),
        UNIT: ("root", "root", 0o644),
        "/etc/logrotate.d/korvane": ("root", "root", 0o644),
        "/etc/default/korvane": ("root", "root", 0o644),
        "/etc/korvane": ("root", "korvane", 0o770),
        CONF: ("root", "korvane", 0o640),
        CREDENTIALS: ("root", "root", 0o600),
        BUNDLED: ("root", "root", 0o644),
        LOGDIR: ("korvane", "adm", 0o2750),
        "/var/cache/korvane": ("korvane", "korvane", 0o750),
    }
    for path, want in expected.items():
        assert owner_mode(path) == want, path
    # The bundled configuration as it stands, but for its disk store, which
    # the service keeps in the package's cache directory, and the web
    # interface's user and password, made at installation.
    with open(os.path.join(kh.SRC, "etc", "korvane.xml")) as source:
        bundled = source.read().replace("<directory>var/cache</directory>",
                                        "<directory>/var/cache/korvane</directory>")
    with open(BUNDLED) as f:
        assert f.read() == bundled
    user, password = credentials()
    assert user == "admin" and re.fullmatch(r"[0-9a-f]{32}", password), password
    with open(CONF) as made:
        assert made.read() == bundled.replace(
            "<interfaceuser></interfaceuser>", "<interfaceuser>admin</interfaceuser>").replace(
            "<interfacepassword></interfacepassword>", "<interfacepassword>%s</interfacepassword>" % password)
    r = run(["dpkg-query", "-W", "-f=${Conffiles}", "korvane"])
    assert {line.split()[0] for line in r.stdout.strip().splitlines()} == {
        "/etc/default/korvane", "/etc/logrotate.d/korvane"}
    # A reinstallation keeps the configuration and its password.
    r = dpkg("-i", deb)
    assert r.returncode == 0, r.stdout + r.stderr
    assert credentials() == (user, password)
    with open(CONF) as kept:
        assert "<interfacepassword>%s</interfacepassword>" % password in kept.read()


def credentials():
    with open(CREDENTIALS) as f:
        user, _, password = f.read().strip().partition(":")
    return user, password


def test_unit_manual_and_logrotate_pass_their_checkers(package):
    r = run(["systemd-analyze", "verify", UNIT])
    assert r.returncode == 0 and "korvane.service" not in r.stderr, r.stderr
    r = run(["man", "--warnings", "-l", "/usr/share/man/man8/korvane.8.gz"], env=dict(os.environ, MANPAGER="cat",
                                                                                    MANWIDTH="100"))
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert "--check" in r.stdout and "USR1" in r.stdout and "/var/log/korvane" in r.stdout
    r = run(["logrotate", "-d", "/etc/logrotate.d/korvane"])
    assert r.returncode == 0 and "error" not in r.stderr.lower(), r.stderr


def test_installed_check_passes_as_the_service_user(package):
    # A network namespace of its own, so that a proxy already on port 8080
    # of this machine cannot make the check of the default listener fail.
    cmd = as_korvane(["/usr/sbin/korvane", "--check"] + unit_files())
    r = run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "-"] + cmd)
    assert (r.returncode, r.stdout) == (0, "%s: configuration OK\n" % CONF), r.stdout + r.stderr
    assert os.listdir(LOGDIR) == [], "a check creates no log file"


@pytest.fixture
def tmp_path():
    # Reachable by the service user, unlike pytest's own.
    import pathlib
    path = kh.make_tmpdir()
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


def test_service_user_serves_logs_and_rotates(package, tmp_path):
    port = free_port()
    tree = ElementTree.parse(CONF)
    listen = tree.getroot().find("network/listen")
    listen.find("port").text = str(port)
    config = str(tmp_path / "korvane.xml")
    tree.write(config, encoding="UTF-8", xml_declaration=True)
    os.chmod(config, 0o644)
    files = unit_files()
    files[files.index("-c") + 1] = config

    logs = [os.path.join(LOGDIR, n) for n in ("korvane.log", "access.log", "extended.log")]
    with ScriptedOrigin() as origin:
        proc = subprocess.Popen(as_korvane(["/usr/sbin/korvane", "-f"] + files), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            wait_port(port, proc=proc)
            proxy = "http://127.0.0.1:%d" % port
            status, body, err = curl(proxy, origin.url("/first"))
            assert (status, b"origin" in body) == (200, True), err
            # The interface is behind the login made at installation.
            assert "Web interface login" in interface(port) and "Top Menu" not in interface(port)
            user, password = credentials()
            assert "Top Menu" in interface(port, "username=%s&password=%s" % (user, password))
            end = kh.deadline(10)
            while time.monotonic() < end and not all(os.path.exists(p) for p in logs):
                time.sleep(0.05)
            for path in logs:
                assert owner_mode(path) == ("korvane", "adm", 0o640), path

            # The logrotate fragment, forced now: its non-systemd branch finds
            # the daemon through the PID file.
            os.makedirs("/run/korvane", exist_ok=True)
            with open("/run/korvane/korvane.pid", "w") as f:
                f.write("%d\n" % proc.pid)
            r = run(["logrotate", "-f", "-s", str(tmp_path / "logrotate.state"), "/etc/logrotate.d/korvane"])
            assert r.returncode == 0, r.stderr
            access = os.path.join(LOGDIR, "access.log")
            end = kh.deadline(10)
            status = 0
            while time.monotonic() < end and not os.path.exists(access):
                status, body, err = curl(proxy, origin.url("/second"))
                time.sleep(0.1)
            assert status == 200, err
            with open(access) as f:
                assert "/second" in f.read()
            with open(access + ".1") as f:
                assert "/first" in f.read()
            # logrotate moved the files; the daemon renamed or deleted none.
            assert not [n for n in os.listdir(LOGDIR) if re.match(r"\d{14}-", n)], os.listdir(LOGDIR)
            assert proc.poll() is None
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                status = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                status = None
            stderr = proc.stderr.read().decode(errors="replace")
    assert status == 0, stderr


def interface(port, form=None):
    """The statistics page of the interface through the proxy; with form, posted."""
    head = "%s http://korvane.admin/stats HTTP/1.1\r\nHost: korvane.admin\r\nConnection: close\r\n" % (
        "POST" if form else "GET")
    if form:
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n" % len(form)
    return raw_exchange(port, (head + "\r\n" + (form or "")).encode()).decode(errors="replace")


def test_purge_leaves_only_the_system_user(package):
    before = package
    r = dpkg("--purge", "korvane")
    assert r.returncode == 0, r.stdout + r.stderr
    # man-db's own page cache is not the package's (mandb ages it out).
    left = {p for p in package_paths() - before if not p.startswith("/var/cache/man/")}
    assert left == set(), sorted(left)
    assert not glob.glob("/etc/systemd/system/*/korvane.service")
    # Documented: the user and group stay, files elsewhere may be theirs.
    assert pwd.getpwnam("korvane") and grp.getgrnam("korvane")


def earlier_package(deb, tmp):
    """The package as earlier versions were: a lower version that ships the
    bundled configuration, interface open, as a conffile."""
    root = os.path.join(tmp, "earlier")
    assert run(["dpkg-deb", "-R", deb, root], timeout=600).returncode == 0
    os.remove(os.path.join(root, "DEBIAN", "preinst"))
    with open(os.path.join(root, "DEBIAN", "control")) as f:
        control = re.sub(r"^Version: .*$", "Version: 0.0.1", f.read(), flags=re.M)
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(control)
    shutil.copyfile(os.path.join(root, BUNDLED.lstrip("/")), os.path.join(root, CONF.lstrip("/")))
    with open(os.path.join(root, "DEBIAN", "conffiles"), "a") as f:
        f.write(CONF + "\n")
    path = os.path.join(tmp, "earlier.deb")
    # Not compressed: a sanitizer build's daemon takes minutes to compress.
    r = run(["dpkg-deb", "-Znone", "--root-owner-group", "--build", root, path], timeout=600)
    assert r.returncode == 0, r.stderr
    return path


def test_upgrade_replaces_an_unchanged_open_configuration(deb, tmp_path):
    """Runs after the purge above: it installs and purges on its own."""
    if installed():
        pytest.fail("a korvane package is already installed here; the test would replace it")
    earlier = earlier_package(deb, str(tmp_path))
    try:
        for changed in (False, True):
            r = dpkg("-i", earlier)
            assert r.returncode == 0, r.stdout + r.stderr
            with open(CONF) as f:
                text = f.read()
            assert "<interfacepassword></interfacepassword>" in text
            if changed:
                text = text.replace("<comment>This machine</comment>", "<comment>Mine</comment>")
                with open(CONF, "w") as f:
                    f.write(text)
            r = dpkg("-i", deb)
            assert r.returncode == 0, r.stdout + r.stderr
            with open(CONF) as f:
                after = f.read()
            if changed:
                # The admin's file stays as it is.
                assert after == text
            else:
                _, password = credentials()
                assert "<interfacepassword>%s</interfacepassword>" % password in after
                assert owner_mode(CONF) == ("root", "korvane", 0o640)
            assert not glob.glob(CONF + ".dpkg-*")
            r = dpkg("--purge", "korvane")
            assert r.returncode == 0, r.stdout + r.stderr
    finally:
        if installed() or os.path.exists("/var/lib/dpkg/info/korvane.list"):
            dpkg("--purge", "korvane")
