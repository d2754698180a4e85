"""Reuse of server connections through the daemon, counted by the
origin's accepts: keep-alive reuse, stale pooled sockets, credentials as
part of the key, and a pool that keeps nothing."""
import time

import pytest

from http_peers import Nginx, ProxyDaemon, curl, parse_access, raw_exchange
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)


def daemon(tmpdir, **kw):
    return ProxyDaemon(tmpdir, general={"ctimeout": "3", "timeout": "5"}, **kw)


def test_separate_clients_share_one_server_connection(tmpdir, origin):
    with Nginx(tmpdir) as nginx, daemon(tmpdir) as d:
        for path in ("/a", "/b", "/c"):
            code, body, err = curl(d.proxy, origin.url(path))
            assert (code, body) == (200, b"origin %s\n" % path.encode()), err
        assert origin.accepts == 1
        for _ in range(3):
            assert curl(d.proxy, nginx.url("/1k"))[1] == nginx.files["/1k"]
        assert len(nginx.connections()) == 1
        log = d.log_text()
        assert "Connection Pool: hit[common]" in log
        assert "reusing a common socket from connection pool" in log


def test_stale_pooled_socket_is_retried_once_on_a_new_connection(tmpdir, origin):
    with daemon(tmpdir) as d:
        origin.drop_after = 1   # the second request on a connection gets no answer
        assert curl(d.proxy, origin.url("/first"))[0] == 200
        code, body, err = curl(d.proxy, origin.url("/second"))
        assert (code, body) == (200, b"origin /second\n"), err
        assert origin.accepts == 2
        assert "retry:1 to get response headers" in d.log_text()
        records = [parse_access(l) for l in d.access_lines(2)]
        assert [r["status"] for r in records] == [200, 200]


def test_a_request_not_safe_to_repeat_is_never_sent_twice(tmpdir, origin):
    with daemon(tmpdir) as d:
        origin.drop_after = 1
        assert curl(d.proxy, origin.url("/first"))[0] == 200
        code, _, _ = curl(d.proxy, origin.url("/patch"), "-X", "PATCH", "-D", tmpdir + "/h")
        assert "X-Template: noconnect" in open(tmpdir + "/h").read()
        time.sleep(0.3)
        assert [r.method for r in origin.requests].count("PATCH") == 1
        assert parse_access(d.access_lines(2)[1])["code"] == "TCP_CONNECTION_FAILED"


def test_server_closing_idle_connection_is_not_reused(tmpdir, origin):
    origin.close_idle_after = 0.2
    with daemon(tmpdir) as d:
        assert curl(d.proxy, origin.url("/one"))[0] == 200
        time.sleep(0.6)   # the origin has closed the pooled connection
        code, body, err = curl(d.proxy, origin.url("/two"))
        assert (code, body) == (200, b"origin /two\n"), err
        assert origin.accepts == 2


def test_credentials_are_part_of_the_key_and_never_logged(tmpdir, origin):
    with daemon(tmpdir) as d:
        for user in (b"alice:Secret1@", b"alice:secret1@", b"ALICE:Secret1@", b""):
            reply = raw_exchange(d.port, b"GET http://%s127.0.0.1:%d/ HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"
                                 % (user, origin.port))
            assert reply.startswith(b"HTTP/1.1 200"), reply
        # alice/Secret1 and ALICE/Secret1 share a connection; the password
        # differing only in case does not, nor does the request without
        # credentials.
        assert origin.accepts == 3
        pool_lines = [l for l in d.log_text().splitlines() if "pool" in l.lower()]
        assert any("hit[common]: http://ALICE:*@127.0.0.1" in l for l in pool_lines)
        assert not any("ecret1" in l for l in pool_lines)


@pytest.mark.parametrize("size", [0, -1])
def test_a_pool_that_keeps_nothing(tmpdir, origin, size):
    with daemon(tmpdir, poolsize=size) as d:
        for path in ("/a", "/b"):
            assert curl(d.proxy, origin.url(path))[0] == 200
        assert origin.accepts == 2
        assert d.proc.poll() is None
