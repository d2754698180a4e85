"""Interface sessions and failed logins shared by three nodes through
Redis: a login on one node is a session on the others and a logout on any
ends it everywhere; failures on different nodes lock the address out on
all; without Redis a node opens and keeps sessions of its own."""

import pytest

from cluster_peers import RedisServer, cluster_nodes, cluster_section
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_interface import ask, daemon, login


@pytest.fixture
def nodes(tmpdir):
    with RedisServer(tmpdir) as redis:
        def make(path, name):
            d = daemon(path, user="admin", password="s3cret")
            cluster_section(d.config, redis.address, name="test", node=name)
            return d
        with cluster_nodes(tmpdir, make) as daemons:
            yield redis, daemons


def test_a_session_opened_on_one_node_is_one_on_every_node(nodes):
    redis, (n1, n2, n3) = nodes
    session, token = login(n1)
    for d in (n1, n2, n3):
        a = ask(d, "/stats", cookie=session)
        assert "Top Menu" in a.text, d.port
        assert a.token() == token
    assert redis.keys("test:session:*") == ["test:session:" + session]
    assert 3500 < redis.command("TTL", "test:session:" + session) <= 3600
    # The form token is the session's on every node: a change made on node
    # 2 with it is taken.
    other, _ = login(n2)
    assert "Logged out" in ask(n3, "/logout", "POST", "token=" + token, cookie=session).text
    for d in (n1, n2, n3):
        assert "Web interface login" in ask(d, "/stats", cookie=session).text, d.port
        assert "Top Menu" in ask(d, "/stats", cookie=other).text, d.port
    assert redis.keys("test:session:*") == ["test:session:" + other]


def test_failed_logins_on_different_nodes_lock_the_address_out_everywhere(nodes):
    redis, daemons = nodes
    # Five failures, spread so that no node alone sees the five.
    for i in range(5):
        a = ask(daemons[i % 3], "/stats", "POST", "username=admin&password=wrong")
        assert "Top Menu" not in a.text and not a.session()
    for d in daemons:
        a = ask(d, "/stats", "POST", "username=admin&password=s3cret")
        assert "Too many failed logins" in a.text and not a.session(), d.port
    assert redis.command("TTL", "test:login-lock:127.0.0.1") > 0


def test_without_redis_a_node_keeps_its_own_sessions(nodes):
    redis, (n1, n2, n3) = nodes
    shared, _ = login(n1)
    redis.stop()
    for d in (n1, n2):
        d.wait_log("cluster: Redis at .* unreachable")
    own, _ = login(n1)
    assert "Top Menu" in ask(n1, "/stats", cookie=own).text
    # A session kept only in Redis waits for it.
    assert "Web interface login" in ask(n1, "/stats", cookie=shared).text
    redis.start()
    n2.wait_log("cluster: connected to Redis.*\n(.|\n)*cluster: connected to Redis")
    n1.wait_log("cluster: connected to Redis.*\n(.|\n)*cluster: connected to Redis")
    # The node's own session stays valid on it; a new login is shared again.
    assert "Top Menu" in ask(n1, "/stats", cookie=own).text
    again, _ = login(n1)
    assert "Top Menu" in ask(n2, "/stats", cookie=again).text
