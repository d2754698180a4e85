"""Every example configuration shipped in etc/examples is one the daemon
accepts: each is checked as an admin would check it before use. Files an
example names (a certificate and key) are made beside the copy, as the
admin would put theirs."""
import glob
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest

import korvane_harness as kh
from http_peers import free_port

EXAMPLES = sorted(glob.glob(os.path.join(kh.SRC, "etc", "examples", "*.xml")))
SCHEMA = os.path.join(kh.SRC, "etc", "section.xml")


@pytest.fixture
def tmp():
    path = kh.make_tmpdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


def make_named_files(example, directory):
    """A self-signed pair for each tlscert/tlskey pair the example names."""
    root = ET.parse(example).getroot()
    for listen in root.iter("listen"):
        cert, key = listen.findtext("tlscert"), listen.findtext("tlskey")
        if not cert or not key:
            continue
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=proxy.example", "-keyout", os.path.join(directory, key),
                        "-out", os.path.join(directory, cert)], check=True, capture_output=True)


def test_there_are_examples():
    assert EXAMPLES, "etc/examples holds the example configurations"


@pytest.mark.parametrize("example", EXAMPLES, ids=[os.path.basename(e) for e in EXAMPLES])
def test_example_passes_the_check(example, tmp):
    copy = os.path.join(tmp, os.path.basename(example))
    # The ports an example names may be taken on this machine: free ones
    # stand in for them, so only the example itself can fail the check.
    text = open(example).read()
    for port in sorted(set(re.findall(r"<port>(\d+)</port>", text))):
        text = text.replace("<port>%s</port>" % port, "<port>%d</port>" % free_port())
    with open(copy, "w") as out:
        out.write(text)
    make_named_files(example, tmp)
    r = subprocess.run([kh.BIN, "--check", "-c", copy, "-s", SCHEMA, "-a", os.path.join(tmp, "a.log"),
                        "-l", os.path.join(tmp, "k.log")], cwd=tmp, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=30 * kh.SLOW)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("configuration OK\n"), r.stdout
