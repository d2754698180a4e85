"""pytest fixtures shared by the end-to-end tests: a scratch directory and
the origin servers. A test module imports the ones it uses."""

import shutil

import pytest

import korvane_harness as h
from http_peers import Nginx, ScriptedOrigin


@pytest.fixture
def tmpdir():
    d = h.make_tmpdir()
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def origin():
    with ScriptedOrigin() as o:
        yield o


@pytest.fixture
def nginx(tmpdir):
    with Nginx(tmpdir) as n:
        yield n
