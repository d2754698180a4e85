"""The cache spread over three nodes of a cluster in CARP mode: the nodes
that give their proxy address are the array, taken from their heartbeats,
so a URL asked of any node reaches the origin once, through its owner, and
is stored there; a node killed, the others serve its URLs."""
import os
import urllib.parse
from xml.etree import ElementTree

import pytest

from cluster_peers import RedisServer, cluster_nodes, cluster_section
from http_peers import ProxyDaemon, ScriptedOrigin, curl
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_forward import forwarding, owners

NODES = ("node1", "node2", "node3")


def cache_on(d, path):
    tree = ElementTree.parse(d.config)
    cache = tree.getroot().find("cache")
    cache.find("enabled").text = "true"
    cache.find("memsize").text = "16M"
    store = cache.find("store")
    store.find("directory").text = os.path.join(path, "cache")
    store.find("size").text = "50M"
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)


@pytest.fixture
def array(tmpdir):
    origin = ScriptedOrigin().start()
    try:
        with RedisServer(tmpdir) as redis:
            def make(path, name):
                d = ProxyDaemon(path)
                cache_on(d, path)
                forwarding(d.config, [], carp=True)
                cluster_section(d.config, redis.address, name="test", node=name,
                                address="127.0.0.1:%d" % d.port)
                return d
            with cluster_nodes(tmpdir, make, ready="cluster: cache array members: node1, node2, node3",
                               names=NODES) as daemons:
                yield origin, daemons
    finally:
        origin.stop()


def cacheable(n):
    return "/respond?" + urllib.parse.urlencode({"h": "Cache-Control: max-age=600", "n": n})


def picked_urls(origin):
    """Two URLs owned by each node, by the CARP hash of the node names."""
    picked = {name: [] for name in NODES}
    for n in range(1000):
        url = origin.url(cacheable(n))
        owner = owners(url, list(NODES))[0]
        if len(picked[owner]) < 2:
            picked[owner].append(url)
        if all(len(v) == 2 for v in picked.values()):
            return picked
    raise AssertionError(picked)


def origin_count(origin, url):
    target = url[url.index("/respond"):]
    with origin.lock:
        return sum(1 for r in origin.requests if r.target.endswith(target))


def test_a_url_is_fetched_once_for_the_array_and_a_dead_node_is_stood_in_for(array):
    origin, daemons = array
    picked = picked_urls(origin)
    for urls in picked.values():
        for url in urls:
            for d in daemons:
                code, body, err = curl(d.proxy, url)
                assert (code, body) == (200, b"respond\n"), (url, d.port, err)
            assert origin_count(origin, url) == 1, url
    # Killed: its URLs are taken by the next in hash order, from either
    # other node, and served again.
    daemons[0].kill()
    for urls in picked.values():
        for url in urls:
            for d in daemons[1:]:
                code, body, err = curl(d.proxy, url)
                assert (code, body) == (200, b"respond\n"), (url, d.port, err)
    for url in picked["node2"] + picked["node3"]:
        assert origin_count(origin, url) == 1, url
    for url in picked["node1"]:
        assert 2 <= origin_count(origin, url) <= 3, url
