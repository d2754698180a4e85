"""The cluster section and the link to Redis: a flawed address refused at
--check with file and line, the link's state logged once per change and
shown on the statistics page as Redis goes away and comes back, and the
password sent but never shown."""
import re
from xml.etree import ElementTree

import pytest

import korvane_harness as h
from cluster_peers import RedisServer, cluster_section, wait_until
from http_peers import ProxyDaemon, raw_exchange
from peer_fixtures import tmpdir  # noqa: F401 (fixture)


def page(d, path, cookie=None):
    head = "GET http://korvane.admin%s HTTP/1.1\r\nHost: korvane.admin\r\nConnection: close\r\n" % path
    if cookie:
        head += "Cookie: korvane_session=%s\r\n" % cookie
    return raw_exchange(d.port, (head + "\r\n").encode()).decode("utf-8", "replace")


def stats(d):
    return page(d, "/stats")


@pytest.mark.parametrize("value", ["127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "::1:6379", "redis.sock", ""])
def test_a_flawed_redis_address_is_refused_at_check(tmpdir, value):
    config, section = h.write_config(tmpdir)
    cluster_section(config, value)
    r = h.run(["--check", "-c", config, "-s", section])
    out = r.stdout + r.stderr
    assert r.returncode == 1, out
    assert re.search(r"korvane\.xml:\d+: section cluster, field redis, value \"%s\": " % re.escape(value), out), out


@pytest.mark.parametrize("value", ["127.0.0.1", "/run/korvane.sock", "[::1]", "127.0.0.1:99999"])
def test_a_flawed_proxy_address_is_refused_at_check(tmpdir, value):
    config, section = h.write_config(tmpdir)
    cluster_section(config, "127.0.0.1:6379", address=value)
    r = h.run(["--check", "-c", config, "-s", section])
    out = r.stdout + r.stderr
    assert r.returncode == 1, out
    assert re.search(r"korvane\.xml:\d+: section cluster, field address, value \"%s\": " % re.escape(value), out), out


def test_without_the_section_or_off_nothing_changes(tmpdir):
    config, section = h.write_config(tmpdir)
    # Off, an unfinished address is kept and not checked.
    cluster_section(config, "unfinished", enabled=False)
    r = h.run(["--check", "-c", config, "-s", section])
    assert r.returncode == 0, r.stdout + r.stderr
    d = ProxyDaemon(tmpdir, rights="proxy,interface")
    cluster_section(d.config, "127.0.0.1:1", enabled=False)
    with d:
        page = stats(d)
        assert "Top Menu" in page and "cluster:" not in page
        assert "cluster" not in d.log_text()


def test_lost_and_regained_once_each_on_the_log_and_the_page(tmpdir):
    with RedisServer(tmpdir, password="pw-Xq81") as redis:
        d = ProxyDaemon(tmpdir, rights="proxy,interface")
        cluster_section(d.config, redis.address, password="pw-Xq81")
        with d:
            d.wait_log(r"cluster: connected to Redis at 127\.0\.0\.1:%d" % redis.port)
            assert re.search(r"cluster: connected to 127\.0\.0\.1:%d since \d{4}-" % redis.port, stats(d))
            redis.stop()
            d.wait_log(r"cluster: Redis at 127\.0\.0\.1:%d unreachable" % redis.port)
            assert "unreachable since" in stats(d)
            # Reconnection is tried again and again (a bounded back-off):
            # the loss is still one line.
            wait_until(lambda: False, seconds=1.5)
            assert d.log_text().count("unreachable") == 1
            redis.start()
            wait_until(lambda: d.log_text().count("cluster: connected") == 2, seconds=15)
            assert d.log_text().count("cluster: connected") == 2, d.log_text()
            assert "connected to 127.0.0.1:%d since" % redis.port in stats(d)
            # The password went with AUTH, and shows nowhere.
            assert "pw-Xq81" not in d.log_text() + stats(d)
            cookie = re.search(r"korvane_session=([0-9a-f]+)", stats(d)).group(1)
            editor = page(d, "/config?section=cluster", cookie)
            assert "Redis password" in editor and "pw-Xq81" not in editor


def test_a_refused_password_is_unreachable(tmpdir):
    with RedisServer(tmpdir, password="right") as redis:
        d = ProxyDaemon(tmpdir, rights="proxy,interface")
        cluster_section(d.config, redis.address, password="wrong-Zk4")
        with d:
            d.wait_log(r"cluster: Redis at 127\.0\.0\.1:%d unreachable \(the password was refused" % redis.port)
            assert "wrong-Zk4" not in d.log_text()
