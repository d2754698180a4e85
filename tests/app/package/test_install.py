"""Installing without the package (cmake --install into a staging
directory): a new configuration gets web interface credentials of its own,
an existing one is kept as it is."""
import os
import re
import shutil
import stat
import subprocess

import pytest

import korvane_harness as kh


@pytest.fixture
def destdir():
    path = kh.make_tmpdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


def install(destdir):
    build = os.path.dirname(os.path.abspath(kh.BIN))
    r = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], capture_output=True, text=True,
                       timeout=300, env=dict(os.environ, DESTDIR=destdir))
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def test_new_configuration_has_interface_credentials(destdir):
    install(destdir)
    conf = os.path.join(destdir, "etc", "korvane", "korvane.xml")
    credentials = os.path.join(destdir, "etc", "korvane", "interface.credentials")
    with open(credentials) as f:
        user, _, password = f.read().strip().partition(":")
    assert user == "admin" and re.fullmatch(r"[0-9a-f]{32}", password)
    assert stat.S_IMODE(os.stat(credentials).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(conf).st_mode) == 0o640
    with open(os.path.join(kh.SRC, "etc", "korvane.xml")) as f:
        bundled = f.read()
    with open(conf) as f:
        assert f.read() == bundled.replace("<interfaceuser></interfaceuser>", "<interfaceuser>admin</interfaceuser>") \
            .replace("<interfacepassword></interfacepassword>", "<interfacepassword>%s</interfacepassword>" % password)
    # A second install keeps the configuration and its password.
    with open(conf, "a") as f:
        f.write("<!-- mine -->\n")
    assert "Keeping the existing configuration" in install(destdir)
    with open(conf) as f:
        assert f.read().endswith("<!-- mine -->\n")
    with open(credentials) as f:
        assert f.read().strip() == "admin:" + password
