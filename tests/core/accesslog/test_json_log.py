"""The JSON log (--json-log): one object per line that jq parses, with the
extended log's fields named, numbers as numbers, and whatever hostile bytes
a client sends kept inside their strings."""
import json
import os
import subprocess
import time

from http_peers import ProxyDaemon, ScriptedOrigin, curl, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
import korvane_harness as h


def json_records(path, count, seconds=10):
    """The file's lines as jq parses them, once at least count are there."""
    end = h.deadline(seconds)
    text = b""
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path, "rb") as f:
                text = f.read()
            if text.count(b"\n") >= count:
                break
        time.sleep(0.05)
    assert text.count(b"\n") >= count, text
    assert text.endswith(b"\n")
    # jq reads the file as a stream of values; -c writes one per line back,
    # so a value that spans lines or two on a line would change the count.
    r = subprocess.run(["jq", "-c", "."], input=text, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr.decode(errors="replace") + "\n" + text.decode(errors="replace")
    out = r.stdout.decode().splitlines()
    assert len(out) == text.count(b"\n")
    return [json.loads(line) for line in out]


def test_json_lines_parsed_by_jq(tmpdir):
    json_log = os.path.join(tmpdir, "access.json")
    with ScriptedOrigin() as origin, ProxyDaemon(tmpdir, extra=["--json-log", json_log]) as proxy:
        status, body, err = curl(proxy.proxy, origin.url("/plain"), "-A", "curl-test", "-e", "http://ref/")
        assert status == 200, err
        # Control bytes in a head are refused before anything is recorded
        # (the last request below); the unit table covers their escapes.
        hostile_agent = b'ua "quoted" \\back\\ {"status":1} caf\xc3\xa9 \xe9\xff'
        target = origin.url("/h\"q\\b\xc3\xa9\xff?x=\"1\"").encode("latin-1")
        raw_exchange(proxy.port, b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
                     + hostile_agent + b"\r\nConnection: close\r\n\r\n")
        # A control byte in the target is refused (400) and still logged.
        raw_exchange(proxy.port, b"GET " + origin.url("/c\x01d").encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     b"Connection: close\r\n\r\n")
        records = json_records(json_log, 3)

    plain, hostile, refused = records
    assert plain["status"] == 200 and plain["method"] == "GET"
    assert plain["url"] == origin.url("/plain")
    assert plain["user_agent"] == "curl-test" and plain["referer"] == "http://ref/"
    assert plain["client"] == "127.0.0.1" and plain["interface_ip"] == "127.0.0.1"
    assert plain["interface_port"] == proxy.port
    assert plain["user"] is None and plain["filter"] is None and plain["profiles"] == []
    assert plain["cache_code"] == "TCP_MISS" and plain["peer_code"] == "DIRECT"
    assert plain["mime_type"] == "text/plain"
    for key in ("status", "size", "elapsed_ms", "client_id", "start", "interface_port"):
        assert isinstance(plain[key], (int, float)) and not isinstance(plain[key], bool), key
    assert plain["size"] > 0
    assert abs(plain["start"] - time.time()) < 300
    assert plain["record_id"].startswith("%.3f-%d-127.0.0.1-%d" % (plain["start"], plain["client_id"], proxy.port))
    assert time.strftime("%Y-%m-%dT", time.gmtime()) in plain["date"]

    # Valid UTF-8 stays, each byte that starts none becomes U+FFFD, quotes
    # and backslashes come back as they were sent.
    assert hostile["user_agent"] == 'ua "quoted" \\back\\ {"status":1} caf\u00e9 \ufffd\ufffd'
    assert hostile["url"] == origin.url('/h"q\\b%C3%A9%FF?x="1"')
    assert hostile["status"] == 200
    assert refused["status"] == 400 and refused["url"] is None
    assert refused["filter"] == "security-restrictions"
