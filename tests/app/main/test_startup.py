"""Starting as an admin would: relative paths, a daemon that reports whether
it started, start-up problems that end it, the check mode, and HUP reading
the configuration again."""
import os
import signal
import socket
import subprocess
import time

import pytest

import korvane_harness as kh
from http_peers import free_port


@pytest.fixture
def tmp():
    path = kh.make_tmpdir()
    yield path
    kh.shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def reaper():
    # The daemon double-forks; adopting orphans lets the test wait for it.
    kh.set_subreaper()
    kh.reap_adopted()
    yield
    kh.reap_adopted()


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def start(args, cwd):
    return subprocess.run([kh.BIN] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30 * kh.SLOW)


def test_daemon_with_relative_paths_starts_and_serves(tmp, reaper):
    port = free_port()
    kh.write_config(tmp, listen=[port])
    r = start(["-c", "korvane.xml", "-s", "section.xml", "-p", "k.pid", "-l", "k.log", "-a", "a.log"], tmp)
    assert r.returncode == 0, r.stderr
    pid = int(open(os.path.join(tmp, "k.pid")).read())
    try:
        # Started means listening: the command returned only once it was so.
        assert connects(port)
        assert os.path.exists(os.path.join(tmp, "a.log")), "the access log is opened at start-up"
    finally:
        os.kill(pid, signal.SIGTERM)
        assert kh.wait_pid(pid) == 0


@pytest.mark.parametrize("case", ["port-taken", "log-unwritable", "bad-config"])
def test_failed_start_says_why_and_leaves_no_pid_file(tmp, reaper, case):
    port = free_port()
    config, section = kh.write_config(tmp, listen=[port])
    args = ["-c", config, "-s", section, "-p", os.path.join(tmp, "k.pid")]
    holder = None
    if case == "port-taken":
        holder = socket.socket()
        holder.bind(("127.0.0.1", port))
        holder.listen()
        expected = "cannot listen on 127.0.0.1:%d: Address already in use" % port
    elif case == "log-unwritable":
        args += ["-a", os.path.join(tmp, "missing", "a.log")]
        expected = "cannot open the access log %s: No such file or directory" % os.path.join(tmp, "missing", "a.log")
    else:
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("<url-filtering>", "<url-filterng>").replace("</url-filtering>", "</url-filterng>"))
        expected = "unknown section url-filterng"
    try:
        r = start(args, tmp)
        assert r.returncode == 1
        assert expected in r.stderr, r.stderr
        assert not os.path.exists(os.path.join(tmp, "k.pid"))
    finally:
        if holder:
            holder.close()


def test_check_mode(tmp):
    port = free_port()
    config, section = kh.write_config(tmp, listen=[port])
    r = start(["--check", "-c", config, "-s", section, "-a", os.path.join(tmp, "a.log"),
               "-l", os.path.join(tmp, "k.log")], tmp)
    assert (r.returncode, r.stdout) == (0, "%s: configuration OK\n" % config), r.stderr
    assert not os.path.exists(os.path.join(tmp, "a.log")), "a check creates nothing"
    assert not os.path.exists(os.path.join(tmp, "k.log")), "not even the diagnostic log"
    assert not connects(port), "a check serves nothing"
    holder = socket.socket()
    holder.bind(("127.0.0.1", port))
    holder.listen()
    try:
        r = start(["--check", "-c", config, "-s", section, "-a", os.path.join(tmp, "no", "a.log")], tmp)
        assert r.returncode == 1
        assert "cannot listen on 127.0.0.1:%d: Address already in use" % port in r.stdout
        assert "cannot open the access log" in r.stdout
    finally:
        holder.close()


def test_hup_reads_the_configuration_again_and_listens_again(tmp):
    first, second = free_port(), free_port()
    with kh.Daemon(tmp, listen=[first]) as d:
        d.wait_ready()
        assert connects(first)
        # The new file moves the listener; a flawed file later changes nothing.
        kh.write_config(tmp, listen=[second])
        d.send(signal.SIGHUP)
        d.wait_log(r"configuration %s reloaded" % d.config)
        # The accept loop lets go of a closed listener within its poll wait.
        end = kh.deadline(10)
        while (not connects(second) or connects(first)) and time.monotonic() < end:
            time.sleep(0.05)
        assert connects(second) and not connects(first)
        with open(d.config) as f:
            text = f.read()
        with open(d.config, "w") as f:
            f.write(text.replace("<url-filtering>", "<url-filterng>").replace("</url-filtering>", "</url-filterng>"))
        d.send(signal.SIGHUP)
        d.wait_log(r"not reloaded, the running one stays: .*unknown section url-filterng")
        end = kh.deadline(10)
        while not connects(second) and time.monotonic() < end:
            time.sleep(0.05)
        assert connects(second)
        assert d.stop() == 0
