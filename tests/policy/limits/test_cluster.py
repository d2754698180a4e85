"""Limits counted across three nodes that share a Redis server: a user's
request maximum and download quota hold over requests sent round-robin
(the overshoot no more than the batching allows), a node cut off from
Redis goes on serving and counting, and once Redis is back (its data
lost) the nodes put every request back, none twice; a rule with a time
window keeps its counts under a key that expires when the window ends."""
import base64
import time
from xml.etree import ElementTree

import pytest

from cluster_peers import RedisServer, cluster_nodes, cluster_section, wait_until
from http_peers import ProxyDaemon
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_limits import SizedOrigin, configure, get, limit_rule

ALICE = "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(b"alice:alice-pw").decode()
BOB = "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(b"bob:bob-pw").decode()
# Requests are spaced by a little more than two flush periods (100 ms):
# the cluster's count reaches every node within that.
PACE = 0.25


@pytest.fixture
def origin():
    with SizedOrigin() as o:
        yield o


@pytest.fixture
def redis(tmpdir):
    with RedisServer(tmpdir) as r:
        yield r


def user_rules(d):
    """Allow rules for the fixed users alice and bob, each giving the
    user's own profile, before the bundled rules."""
    tree = ElementTree.parse(d.config)
    access = tree.getroot().find("access")
    for at, (user, password) in enumerate((("alice", "alice-pw"), ("bob", "bob-pw"))):
        rule = ElementTree.Element("allow")
        for name, value in (("enabled", "true"), ("comment", user), ("logchanges", "false"), ("usergroups", ""),
                            ("interfaces", ""), ("clients", "127.0.0.1"), ("authenticate", "false"),
                            ("user", user), ("password", password), ("rights", "proxy"), ("bypass", ""),
                            ("interfaceuser", ""), ("interfacepassword", ""), ("profiles", user)):
            ElementTree.SubElement(rule, name).text = value
        access.insert(at, rule)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


class Nodes:
    """Three daemons, each in its own directory, with the same rules and
    cluster section."""

    def __init__(self, tmpdir, redis, rules):
        def make(path, name):
            d = ProxyDaemon(path)
            configure(d, rules)
            user_rules(d)
            cluster_section(d.config, redis.address, name="test", node=name)
            return d
        self._nodes = cluster_nodes(tmpdir, make)
        self.daemons = []

    def __enter__(self):
        self.daemons = self._nodes.__enter__()
        return self

    def __exit__(self, *exc):
        return self._nodes.__exit__(*exc)

    def round_robin(self, url, count, user=ALICE, pace=PACE):
        """count requests, node 1, 2, 3, 1, ...; their statuses and body
        lengths."""
        out = []
        for i in range(count):
            status, _, body = get(self.daemons[i % 3].port, url, user)
            out.append((status, len(body)))
            time.sleep(pace)
        return out


def test_request_maximum_and_download_quota_hold_across_nodes(tmpdir, redis, origin):
    n = 10
    quota = 100000
    rules = [limit_rule(comment="alice's requests", profiles="alice", maxrequests=str(n)),
             limit_rule(comment="bob's volume", profiles="bob", download=str(quota))]
    with Nodes(tmpdir, redis, rules) as nodes:
        # Alone, each node would let 3 * n through.
        results = nodes.round_robin(origin.url("/bytes/10"), n + 6)
        served = sum(1 for status, _ in results if status == 200)
        assert n <= served <= n + 3, results
        assert all(status == 403 for status, _ in results[-3:]), results
        # Another user's rule counts apart.
        results = nodes.round_robin(origin.url("/bytes/5000"), quota // 5000 + 6, user=BOB)
        downloaded = sum(length for status, length in results if status == 200)
        assert quota - 5000 <= downloaded <= quota + quota // 100 + 5000, results
        assert all(status == 403 for status, _ in results[-3:]), results
        assert get(nodes.daemons[0].port, origin.url("/bytes/10"), ALICE)[0] == 403


def test_redis_lost_and_back_counts_catch_up(tmpdir, redis, origin):
    rules = [limit_rule(comment="alice's requests", profiles="alice", maxrequests="1000")]
    with Nodes(tmpdir, redis, rules) as nodes:
        url = origin.url("/bytes/1")
        made = nodes.round_robin(url, 12, pace=0.02)
        key = wait_until(lambda: redis.keys("test:limit:*:requests"))
        assert len(key) == 1, key
        key = key[0]
        assert wait_until(lambda: redis.counter(key) == 12), redis.command("HGETALL", key)
        # Three fields, one per node, and no expiry: the rule has no window.
        assert len(redis.command("HKEYS", key)) == 3 and redis.command("TTL", key) == -1
        redis.stop()
        for d in nodes.daemons:
            d.wait_log("cluster: Redis at .* unreachable")
        # Nothing is refused while Redis is away, and the nodes go on
        # counting: the 1000 are still enforced locally.
        made += nodes.round_robin(url, 12, pace=0.02)
        assert all(status == 200 for status, _ in made), made
        # Back, empty: every node puts its whole share back, none twice.
        redis.start()
        made += nodes.round_robin(url, 6, pace=0.02)
        assert all(status == 200 for status, _ in made), made
        assert wait_until(lambda: redis.keys(key) and redis.counter(key) == len(made), seconds=15), \
            redis.command("HGETALL", key)
        time.sleep(0.5)
        assert redis.counter(key) == len(made)


def test_a_window_key_expires_when_the_window_ends(tmpdir, redis, origin):
    now = time.localtime()
    first = min(now.tm_hour, 22)
    rules = [limit_rule(comment="two hours", profiles="alice", maxrequests="100", hour="%d,%d" % (first, first + 1),
                        timemode="repeating")]
    end = time.mktime((now.tm_year, now.tm_mon, now.tm_mday, first + 2, 0, 0, 0, 0, -1))
    with Nodes(tmpdir, redis, rules) as nodes:
        nodes.round_robin(origin.url("/bytes/1"), 3, pace=0.02)
        keys = wait_until(lambda: redis.keys("test:limit:*:requests"))
        assert len(keys) == 1 and keys[0].endswith(":%d:requests" % end), (keys, end)
        assert wait_until(lambda: redis.counter(keys[0]) == 3)
        ttl = redis.command("TTL", keys[0])
        assert 0 < ttl <= end + 60 - time.time() + 1, ttl
