"""--check beside a running daemon and regular expressions checked before
they go live: the check takes none of the daemon's ports and calls none of
them taken, names every problem of a file (each bad pattern with its rule,
field and line), and the same compile check refuses a start and keeps the
running configuration through a HUP."""
import os
import signal
import socket
import subprocess
import time
from xml.etree import ElementTree

import pytest

import korvane_harness as kh
from http_peers import ProxyDaemon, ScriptedOrigin, curl, free_port


@pytest.fixture
def tmp():
    path = kh.make_tmpdir()
    yield path
    kh.shutil.rmtree(path, ignore_errors=True)


def edit(config, change):
    """Rewrites the configuration file through change(root)."""
    tree = ElementTree.parse(config)
    change(tree.getroot())
    tree.write(config, encoding="UTF-8", xml_declaration=True)


def url_deny(host, comment="Ads"):
    """A change adding a URL-filter deny rule on host."""
    def change(root):
        section = root.find("url-filtering")
        section.find("enabled").text = "true"
        rule = ElementTree.SubElement(section, "deny")
        for name, value in (("enabled", "true"), ("comment", comment), ("host", host)):
            ElementTree.SubElement(rule, name).text = value
    return change


def add_listener(port):
    def change(root):
        rule = ElementTree.SubElement(root.find("network"), "listen")
        for name, value in (("enabled", "true"), ("comment", "extra"), ("port", str(port)),
                            ("address", "127.0.0.1")):
            ElementTree.SubElement(rule, name).text = value
    return change


def line_of(path, text):
    with open(path) as f:
        for number, line in enumerate(f, 1):
            if text in line:
                return number
    raise AssertionError("%s not in %s" % (text, path))


def check(config, section, *extra):
    return kh.run(["--check", "-c", config, "-s", section] + list(extra))


def held(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen()
    return s


def test_check_beside_the_running_daemon(tmp):
    with kh.Daemon(tmp, listen=[free_port()]) as d:
        d.wait_ready()
        d.wait_log(r"listening on 127\.0\.0\.1:")
        # Known by running this same program, or named by its PID file.
        r = check(d.config, d.section)
        assert (r.returncode, r.stdout) == (0, "%s: configuration OK\n" % d.config), r.stdout + r.stderr
        pidfile = os.path.join(tmp, "k.pid")
        with open(pidfile, "w") as f:
            f.write("%d\n" % d.pid)
        r = check(d.config, d.section, "-p", pidfile)
        assert (r.returncode, r.stdout) == (0, "%s: configuration OK\n" % d.config), r.stdout + r.stderr
        # A PID file naming another process: the daemon's port is taken.
        with open(pidfile, "w") as f:
            f.write("%d\n" % os.getpid())
        r = check(d.config, d.section, "-p", pidfile)
        assert r.returncode == 1 and "Address already in use" in r.stdout, r.stdout

        # A port some other process holds is still a problem.
        other = free_port()
        holder = held(other)
        try:
            edit(d.config, add_listener(other))
            r = check(d.config, d.section)
            assert r.returncode == 1
            assert r.stdout == ("cannot listen on 127.0.0.1:%d: Address already in use (not by the running daemon)\n"
                                % other), r.stdout
        finally:
            holder.close()

        # A bad pattern is named with its rule, field, line and PCRE2's words.
        edit(d.config, url_deny("^ads(", comment="Ad servers"))
        r = check(d.config, d.section)
        assert r.returncode == 1
        assert r.stdout == ('%s:%d: section url-filtering, rule deny #1 ("Ad servers"), field host, value "^ads(": '
                            "is not a valid regular expression: missing closing parenthesis at offset 5\n"
                            % (d.config, line_of(d.config, "^ads("))), r.stdout
        assert d.proc.poll() is None
        assert d.stop() == 0


def test_check_names_every_problem(tmp):
    config, section = kh.write_config(tmp, listen=[free_port()])
    port = free_port()
    holder = held(port)
    try:
        def faults(root):
            root.find("keywords-filtering/threshold").text = "lots"
        edit(config, faults)
        edit(config, url_deny("[ads"))
        edit(config, url_deny("ok\\.example", comment="fine"))
        edit(config, url_deny("x{3,1}", comment="reversed"))
        edit(config, add_listener(port))
        r = check(config, section, "-a", os.path.join(tmp, "no", "a.log"))
    finally:
        holder.close()
    assert r.returncode == 1
    lines = r.stdout.splitlines()
    assert len(lines) == 5, r.stdout
    assert "section keywords-filtering, field threshold, value \"lots\": must be an integer" in lines[0]
    assert 'rule deny #1 ("Ads"), field host, value "[ads": is not a valid regular expression' in lines[1]
    assert 'rule deny #3 ("reversed"), field host, value "x{3,1}": is not a valid regular expression' in lines[2]
    assert lines[3].startswith("cannot listen on 127.0.0.1:%d: Address already in use" % port)
    assert lines[4] == "cannot open the access log %s: No such file or directory" % os.path.join(tmp, "no", "a.log")


def test_start_with_a_bad_pattern_is_refused(tmp):
    config, section = kh.write_config(tmp, listen=[free_port()])
    edit(config, url_deny("(?<name"))
    r = kh.run(["-f", "-c", config, "-s", section, "-l", os.path.join(tmp, "k.log")])
    assert r.returncode == 1
    assert ('configuration file %s not loaded: %s:%d: section url-filtering, rule deny #1 ("Ads"), field host, '
            'value "(?<name": is not a valid regular expression' % (config, config, line_of(config, "(?&lt;name"))
            in r.stderr), r.stderr


def test_hup_with_a_bad_pattern_keeps_the_running_configuration(tmp):
    """Once live, a deny rule whose pattern did not compile matched every
    request: the HUP must leave the running rules as they were."""
    origin = ScriptedOrigin().start()
    try:
        d = ProxyDaemon(tmp)
        edit(d.config, url_deny("^never\\.example$"))
        with d:
            d.wait_ready()
            url = origin.url("/index")
            assert b"origin" in curl(d.proxy, url)[1]
            edit(d.config, url_deny("^ads(", comment="Broken"))
            d.send(signal.SIGHUP)
            d.wait_log(r"not reloaded, the running one stays: .*rule deny #2 \(\"Broken\"\), field host, "
                       r"value \"\^ads\(\": is not a valid regular expression")
            assert b"origin" in curl(d.proxy, url)[1]
            assert d.stop() == 0
    finally:
        origin.stop()


def reload_commands():
    """The unit's ExecReload lines, in order, with the daemon's path."""
    with open(os.path.join(kh.SRC, "packaging", "korvane.service.in")) as f:
        lines = [l[len("ExecReload="):] for l in f.read().splitlines() if l.startswith("ExecReload=")]
    return [l.replace("@KORVANE_SBINDIR@/korvane", kh.BIN) for l in lines]


def service_reload(d):
    """Runs the ExecReload lines as systemd does: one after the other, the
    first that fails failing the reload. Returns (status, standard error)."""
    env = dict(os.environ, MAINPID=str(d.pid), KORVANE_FILES="-c %s -s %s" % (d.config, d.section),
               KORVANE_OPTS="")
    for command in reload_commands():
        r = subprocess.run(["sh", "-c", command], env=env, capture_output=True, text=True, timeout=30 * kh.SLOW)
        if r.returncode != 0:
            return r.returncode, r.stderr
    return 0, ""


def test_service_reload_checks_the_file_before_the_hup(tmp):
    """systemctl reload fails, and the daemon gets no HUP, for a file the
    daemon would refuse; a good file is checked beside the daemon (its
    listener is no problem) and then read."""
    with kh.Daemon(tmp, listen=[free_port()]) as d:
        d.wait_ready()
        d.wait_log(r"listening on 127\.0\.0\.1:")
        assert service_reload(d) == (0, "")
        d.wait_log(r"configuration %s reloaded" % d.config)
        edit(d.config, url_deny("^ads("))
        status, stderr = service_reload(d)
        assert status == 1
        assert 'rule deny #1 ("Ads"), field host, value "^ads(": is not a valid regular expression' in stderr
        time.sleep(0.5)
        assert "not reloaded" not in d.log_text(), "the refused file was never sent a HUP"
        assert d.log_text().count("reloaded") == 1
        assert d.stop() == 0


def test_check_beside_a_daemon_whose_program_file_was_replaced(tmp):
    """An upgrade puts a new program file where the running daemon's was;
    the check run from the new one still knows the daemon's listener."""
    binary = os.path.join(tmp, "korvane")
    kh.shutil.copy(kh.BIN, binary)
    port = free_port()
    config, section = kh.write_config(tmp, listen=[port])
    with open(os.path.join(tmp, "out.txt"), "w") as out:
        proc = subprocess.Popen([binary, "-f", "-c", config, "-s", section, "-l", os.path.join(tmp, "k.log"),
                                 "-r", os.path.join(tmp, "performance.log")],
                                stdout=out, stderr=out, stdin=subprocess.DEVNULL)
    try:
        end = kh.deadline(20)
        while time.monotonic() < end and proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        kh.shutil.copy(kh.BIN, binary + ".new")
        os.rename(binary + ".new", binary)
        r = subprocess.run([binary, "--check", "-c", config, "-s", section], capture_output=True, text=True,
                           timeout=30 * kh.SLOW)
        assert (r.returncode, r.stdout) == (0, "%s: configuration OK\n" % config), r.stdout + r.stderr
    finally:
        proc.terminate()
        proc.wait(timeout=20 * kh.SLOW)
