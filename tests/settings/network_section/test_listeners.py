"""The daemon opens the listeners of its network settings at start-up."""
import socket

import korvane_harness as kh


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_listen_rules_open_two_loopback_ports():
    tmp = kh.make_tmpdir()
    ports = [free_port(), free_port()]
    while ports[1] == ports[0]:
        ports[1] = free_port()
    try:
        with kh.Daemon(tmp, listen=["127.0.0.1:%d" % ports[0], ("127.0.0.2", ports[1])]) as d:
            d.wait_log(r"listening on 127\.0\.0\.1:%d" % ports[0])
            d.wait_log(r"listening on 127\.0\.0\.2:%d" % ports[1])
            d.wait_log(r"proxy hostname: localhost")
            for address, port in (("127.0.0.1", ports[0]), ("127.0.0.2", ports[1])):
                with socket.create_connection((address, port), timeout=5 * kh.SLOW):
                    pass
            assert d.stop() == 0
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)


def test_flawed_configuration_ends_start_up_naming_the_field():
    tmp = kh.make_tmpdir()
    try:
        config, section = kh.write_config(tmp)
        with open(config) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace("<linelength>80</linelength>", "<linelength>eighty</linelength>"))
        result = kh.run(["-f", "-c", config, "-s", section])
        assert result.returncode == 1
        assert "flawed XML file, section general, element : linelength must be an integer" in result.stdout
        assert 'section general, field linelength, value "eighty"' in result.stderr
        # A mistake of the admin's is no broken invariant: no assertion lines.
        assert "ASSERTION" not in result.stdout and "System Unstable" not in result.stdout
        assert "korvane.xml:" in result.stderr
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)


def test_schema_that_does_not_parse_exits_one():
    # An empty file is what a daemon sees while an editor rewrites it in
    # place; at log level 0 the error lines are filtered, and standard error
    # alone names the file.
    tmp = kh.make_tmpdir()
    try:
        config, section = kh.write_config(tmp)
        for text, level in (("<section><general>", []), ("", ["-d", "0"])):
            with open(section, "w") as f:
                f.write(text)
            result = kh.run(["-f", "-c", config, "-s", section] + level)
            assert result.returncode == 1
            assert ("Error when parsing section.xml" in result.stdout) == (not level)
            assert "section file %s not loaded: " % section in result.stderr, result.stderr
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)
