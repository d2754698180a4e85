"""scripts/run started from a clone (its installing and building steps
stubbed, the daemon under test in build/): it names the addresses its
configuration listens on, and what the daemon writes stays in the clone."""
import os
import re
import shutil
import signal
import subprocess
from xml.etree import ElementTree

import pytest

import korvane_harness as kh
from http_peers import free_port, wait_port


@pytest.fixture
def clone():
    path = kh.make_tmpdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


def listen(enabled, port, address):
    el = ElementTree.Element("listen")
    for name, value in (("enabled", enabled), ("comment", ""), ("port", str(port)), ("address", address)):
        ElementTree.SubElement(el, name).text = value
    return el


def make_clone(root, listeners):
    for d in ("scripts", "etc", "build"):
        os.makedirs(os.path.join(root, d))
    shutil.copy(os.path.join(kh.SRC, "scripts", "run"), os.path.join(root, "scripts", "run"))
    for stub in ("deps", "build"):
        with open(os.path.join(root, "scripts", stub), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(root, "scripts", stub), 0o755)
    os.symlink(kh.BIN, os.path.join(root, "build", "korvane"))
    shutil.copy(os.path.join(kh.SRC, "etc", "section.xml"), os.path.join(root, "etc", "section.xml"))
    tree = ElementTree.parse(os.path.join(kh.SRC, "etc", "korvane.xml"))
    network = tree.getroot().find("network")
    for old in network.findall("listen"):
        network.remove(old)
    network.extend(listeners)
    tree.write(os.path.join(root, "etc", "korvane.xml"), encoding="UTF-8", xml_declaration=True)


def test_banner_names_the_configured_listeners_and_logs_stay_in_the_clone(clone):
    first, second = free_port(), free_port("127.0.0.2")
    make_clone(clone, [listen("true", first, "127.0.0.1"), listen("false", 8080, "127.0.0.1"),
                       listen("true", second, "127.0.0.2")])
    out_path = os.path.join(clone, "run.out")
    with open(out_path, "w") as out:
        # Started from elsewhere, as an admin may.
        proc = subprocess.Popen(["sh", os.path.join(clone, "scripts", "run")], cwd="/", stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        wait_port(first, seconds=20, proc=proc)
        wait_port(second, address="127.0.0.2", proc=proc)
        perf = os.path.join(clone, "var", "log", "performance.log")
        text = kh.wait_for_file(perf, seconds=10, predicate=lambda t: t.count("\n") >= 2)
        assert text and text.startswith("Time Stamp (YYYYMMDDhhmmss)"), text
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=30)
    text = open(out_path, errors="replace").read()
    banner = [l for l in text.splitlines() if l.startswith("Web interface:")]
    assert banner == ["Web interface: http://korvane.admin/ through the proxy at 127.0.0.1:%d, 127.0.0.2:%d"
                      % (first, second)], text[:2000]
    # No address with the default port (the random password may hold the
    # digits).
    assert not re.search(r":8080\b", text), text[:2000]
    # Nothing is written outside the clone, and no start-up error.
    assert "failed to open" not in text and "/var/log" not in text, text[:2000]
    assert oct(os.stat(os.path.join(clone, "var", "log")).st_mode & 0o777) == "0o700"
