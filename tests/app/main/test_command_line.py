"""The command line: help, version, required files, option quirks."""
import grp
import os
import pwd
import re

import pytest

import korvane_harness as kh

LEVELS = [(1, "requests"), (2, "network"), (4, "url filtering"), (8, "header filtering"),
          (16, "mime filtering"), (32, "cookie filtering"), (64, "redirections"),
          (128, "templates"), (256, "keyword filtering"), (512, "rewriting"), (1024, "limits"),
          (2048, "caching"), (4096, "prefetching"), (8192, "ICP"), (16384, "forwarding"),
          (65536, "antivirus"), (131072, "external parsers"), (262144, "ICAP"),
          (524288, "DNS blacklist"), (1048576, "URL blacklist"), (2097152, "URL commands"),
          (4194304, "modules"), (8388608, "security"), (16777216, "warnings"),
          (33554432, "errors"), (67108864, "profiles"), (134217728, "debug")]

VERSION = r" - VERSION - \d+\.\d+\.\d+ - BUILD - \d{8}"


def expected_help(prog, timeout=1, pool=1, snd=0, rcv=0, keep=(900, 75, 9),
                  level=134217727, old_logs=1, connections=16384):
    lines = [
        " -c <file>            : configuration file (required)",
        " -s <file>            : section schema file (required)",
        " -l <file>            : diagnostic log file",
        " -a <file>            : access log file",
        " -e <file>            : extended log file",
        " --json-log <file>    : access log in JSON lines, the extended log's fields named",
        " -r <file>            : performance log file",
        " -H <hostname>        : proxy host name (overrides the configuration)",
        " -p <file>            : PID file (written when daemonising; --check reads it)",
        " -u <user>            : user to run as",
        " -g <group>           : group to run as",
        " -x <service>         : PAM service name (default: korvane)",
        " -K <principal>       : Kerberos service principal (HTTP/host@REALM, HTTP@host or GSS_C_NO_NAME);",
        "                        without it Kerberos is off; the keytab is KRB5_KTNAME",
        " -P <size:age>        : password cache size and age in seconds (default: 8111:600; 0:0 turns it off)",
        " -t <connections>     : connections served at once (at most 16384; default: %d)" % connections,
        " -z <power>           : a connection's stack is 2 to this power bytes (16 to 30; default: 20)",
        " -T <seconds>         : an ended connection's stack is kept this long for the next (default: %d)" % timeout,
        " -C <seconds>         : minimum time a client socket is presumed available (default: %d)" % pool,
        " -b <snd:rcv>         : TCP send and receive buffer sizes (default: %d:%d; 0: the kernel's)" % (snd, rcv),
        " -k <idle:intvl:count>: TCP keep-alive parameters (default: %d:%d:%d)" % keep,
        " -o <factor>          : overload factor (default: 1)",
        " -J <bytes>           : diagnostic log size limit (default: 52428800; 0: none)",
        " -j <0|1|2>           : a full or rotated log is 0 deleted, 1 renamed and gzipped, 2 renamed (default: %d)"
        % old_logs,
        " -f                   : stay in the foreground (log lines also on standard output)",
        " -h, --help           : show this help and exit",
        " -v, --version        : show the version and exit",
        " --check              : check the schema, the configuration (every pattern compiled), the listeners",
        "                        and the log files as a start would, beside a running daemon too; print",
        "                        every problem and exit 1, or exit 0",
        " --thread-per-connection : serve each connection on a worker thread of its own instead of on fibers",
        " -d <level>           : log level, the sum of these bits (default: %d):" % level,
    ] + [" %9d = %s" % lv for lv in LEVELS]
    return "\nUsage: %s [options]\n\n" % prog + "".join(l + "\n" for l in lines)


def split_help(stderr):
    """(banner, version line, rest) of a help text."""
    banner, version, rest = stderr.split("\n", 2)
    return banner, version, rest


@pytest.mark.parametrize("args", [[], ["-h"], ["--help"]], ids=["no-args", "h", "long"])
def test_help_exits_zero_with_exact_text_on_standard_output(args):
    """Asked for, the help is the command's output (korvane -h | less)."""
    r = kh.run(args)
    assert r.returncode == 0
    assert r.stderr == ""
    banner, version, rest = split_help(r.stdout)
    assert banner.strip()
    assert re.fullmatch(VERSION, version)
    assert rest == expected_help(kh.BIN)


def test_help_shows_values_of_earlier_options():
    r = kh.run(["-T", "7", "-C", "3", "-b", "16384:4096", "-k", "60:30", "-d", "6", "-j", "0", "-t", "99", "-h"])
    assert r.returncode == 0
    assert split_help(r.stdout)[2] == expected_help(kh.BIN, timeout=7, pool=3, snd=16384, rcv=4096,
                                                    keep=(60, 30, 9), level=6, old_logs=0, connections=99)


def test_help_lists_what_the_daemon_takes_and_nothing_it_ignores():
    """Every option of the help is taken (it is not refused and not said to
    do nothing); the options old command lines carry are still taken, but
    each is said to do nothing, and the help does not offer them."""
    text = kh.run(["-h"]).stdout
    listed = set(re.findall(r"^ (-\w|--[\w-]+)(?: <[^>]+>)?", text, re.M)) | {"--help", "--version"}
    assert {"-r", "-K", "-c", "-s", "--check"} <= listed
    for option in sorted(listed - {"-h", "--help", "-v", "--version"}):
        takes = re.search(r"^ %s <" % re.escape(option), text, re.M)
        value = {"-P": "100:60", "-z": "20"}.get(option, "1")
        r = kh.run([option] + ([value] if takes else []) + ["-v"])
        assert (r.returncode, r.stderr) == (0, ""), option
    for option in ["-L", "-m", "-M", "-S", "-E", "-I", "-y"]:
        assert not re.search(r"^ %s\b" % option, text, re.M), option
        r = kh.run([option, "x", "-v"])
        assert r.returncode == 0
        assert r.stderr == "%s: option %s has no effect and is ignored\n" % (kh.BIN, option), option


@pytest.mark.parametrize("option", ["-v", "--version"])
def test_version_line(option):
    r = kh.run([option])
    assert r.returncode == 0
    assert r.stderr == ""
    assert re.fullmatch(r"\S.*" + VERSION + "\n", r.stdout), r.stdout


@pytest.mark.parametrize("args,message", [
    (["-Q", "-h"], "unknown option -Q\n"),
    (["-f", "-c"], "missing argument for option -c\n"),
    (["--chek"], "unknown option --chek\n"),
], ids=["short", "missing-argument", "long"])
def test_unknown_option_is_refused_with_the_help(args, message):
    """A mistyped option would otherwise start the daemon without it."""
    r = kh.run(args)
    assert r.returncode == 1
    assert r.stderr.startswith(message)
    assert expected_help(kh.BIN) in r.stderr


def test_password_cache_option_needs_a_colon():
    r = kh.run(["-P", "100"])
    assert r.returncode == 1
    assert expected_help(kh.BIN) in r.stderr


@pytest.mark.parametrize("value", ["99", "64", "-1", "20x", ""])
def test_stack_size_outside_what_a_thread_can_have_is_refused(value):
    # 2 to the power 64 overflowed to a zero-byte stack.
    r = kh.run(["-z", value, "-h"])
    assert r.returncode == 1
    assert "-z %s: the stack size must be a power of two from 16 to 30" % value in r.stderr


@pytest.fixture
def files(tmp_path):
    cfg, sec = kh.write_config(str(tmp_path))
    return cfg, sec, str(tmp_path / "absent.xml")


@pytest.mark.parametrize("case,expected", [
    ("no-c", "config file option missing\n"),
    ("no-s", "section file option missing\n"),
    ("c-absent", "couldn't stat {absent}\n"),
    ("s-absent", "couldn't stat {absent}\n"),
])
def test_required_files(files, case, expected):
    cfg, sec, absent = files
    args = {
        "no-c": ["-f", "-s", sec],
        "no-s": ["-f", "-c", cfg],
        "c-absent": ["-f", "-c", absent, "-s", sec],
        "s-absent": ["-f", "-c", cfg, "-s", absent],
    }[case]
    r = kh.run(args)
    assert (r.returncode, r.stderr) == (1, expected.format(absent=absent))


@pytest.mark.parametrize("option,message", [("-u", "getpwnam: unknown user\n"),
                                            ("-g", "getgrnam: unknown group\n")])
def test_unknown_user_or_group(files, option, message):
    cfg, sec, _ = files
    r = kh.run(["-f", "-c", cfg, "-s", sec, option, "no-such-korvane-account"])
    assert (r.returncode, r.stderr) == (1, message)


def test_arguments_are_hidden_from_process_listing():
    tmp = kh.make_tmpdir()
    try:
        with kh.Daemon(tmp, extra=["-x", "secret-value"]) as d:
            d.wait_ready()
            with open("/proc/%d/cmdline" % d.pid, "rb") as f:
                cmdline = f.read()
            assert cmdline.startswith(kh.BIN.encode() + b"\0")
            assert cmdline[len(kh.BIN) + 1:].strip(b"\0") == b""
            assert d.stop() == 0
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="changing user needs root")
def test_privilege_drop_resets_supplementary_groups():
    try:
        user = pwd.getpwnam("nobody")
        group = grp.getgrnam("nogroup")
    except KeyError:
        pytest.skip("no nobody/nogroup accounts")
    tmp = kh.make_tmpdir()
    try:
        with kh.Daemon(tmp, extra=["-u", "nobody", "-g", "nogroup"]) as d:
            d.wait_ready()
            st = kh.proc_status(d.pid)
            assert st["Uid"].split() == [str(user.pw_uid)] * 4
            assert st["Gid"].split() == [str(group.gr_gid)] * 4
            # Root's supplementary groups are gone; only nobody's own remain.
            own = {g.gr_gid for g in grp.getgrall() if "nobody" in g.gr_mem} | {group.gr_gid}
            assert set(int(g) for g in st["Groups"].split()) <= own
            assert 0 not in set(int(g) for g in st["Groups"].split())
            assert d.stop() == 0
    finally:
        kh.shutil.rmtree(tmp, ignore_errors=True)
