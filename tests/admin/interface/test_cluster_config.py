"""The configuration shared by three nodes through Redis: a change saved
on one node's interface is live on the others within seconds, each node
keeping its own listener and node name; a published configuration that
does not load (a pattern that does not compile) is refused by every node,
which logs why and keeps what it runs; the statistics page lists the
nodes with their version, generation and last contact."""
import re
from xml.etree import ElementTree

import pytest

from cluster_peers import RedisServer, cluster_nodes, cluster_section, wait_until
from http_peers import ScriptedOrigin, curl
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_editor import post, rule_ids, view, with_url_filter
from test_interface import ask, daemon, login

DENY_LOCAL = dict(subsection="deny", action="add", F0="true", F1="origin", F4=r"^127\.0\.0\.1$", F5="", F6="",
                  F7="")
# Sets the shared configuration as a node's save does: document first, the
# generation last, in one step.
PUBLISH = ("redis.call('HSET', KEYS[1], 'document', ARGV[1], 'origin', 'by-hand', 'run', 'by-hand')\n"
           "return redis.call('HINCRBY', KEYS[1], 'generation', 1)\n")


@pytest.fixture
def nodes(tmpdir):
    origin = ScriptedOrigin().start()
    try:
        with RedisServer(tmpdir) as redis:
            def make(path, name):
                d = daemon(path, user="admin", password="s3cret")
                with_url_filter(d)
                cluster_section(d.config, redis.address, name="test", node=name)
                return d
            with cluster_nodes(tmpdir, make) as daemons:
                yield redis, origin, daemons
    finally:
        origin.stop()


def passes(d, url):
    return b"origin" in curl(d.proxy, url)[1]


def node_rows(d, session):
    """(node, version, generation) of each row of the node list."""
    page = ask(d, "/stats", cookie=session).text
    return re.findall(r"<tr class=\"list\w+\"><td>(node\d)</td><td>([^<]*)</td><td>(\d+)</td><td>[^<]* s ago\)</td>",
                      page)


def test_a_change_saved_on_one_node_is_live_on_every_node(nodes):
    redis, origin, (n1, n2, n3) = nodes
    url = origin.url("/index")
    session, token = login(n2)
    assert all(passes(d, url) for d in (n1, n2, n3))
    post(n2, session, token, section="url-filtering", **DENY_LOCAL)
    assert len(rule_ids(view(n2, session))) == 1
    # Changed on node 2 only until it is saved.
    assert passes(n1, url) and not passes(n2, url)
    saved = ask(n2, "/save", "POST", "save=yes&token=" + token, cookie=session).text
    assert "File saved" in saved and "Published to the cluster as generation 1" in saved
    for d in (n1, n3):
        assert wait_until(lambda: not passes(d, url), seconds=5), d.port
        d.wait_log("cluster: configuration generation 1 from node2 loaded")
    # What is published holds nothing of node 2's own.
    shared = ElementTree.fromstring(redis.command("HGET", "test:config", "document"))
    assert shared.find("network") is None and shared.find("cluster") is None
    assert len(shared.findall("url-filtering/deny")) == 1
    # Each node kept its own listener and name, in force and in its file.
    for n, d in enumerate((n1, n2, n3), 1):
        assert "Top Menu" in ask(d, "/stats", cookie=session).text
        root = ElementTree.parse(d.config).getroot()
        assert [l.findtext("port") for l in root.findall("network/listen")] == [str(d.port)]
        assert root.findtext("cluster/node") == "node%d" % n
        assert len(root.findall("url-filtering/deny")) == 1
        # A node that took the generation keeps the file it replaced.
        if d is not n2:
            kept = ElementTree.parse(d.config + ".previous").getroot()
            assert kept.find("url-filtering/deny") is None
    # Every node is listed, on every node, running generation 1.
    for d in (n1, n3):
        rows = wait_until(lambda: node_rows(d, session) if all(
            g == "1" for _, _, g in node_rows(d, session)) else None, seconds=5)
        assert [name for name, _, _ in rows] == ["node1", "node2", "node3"], rows
        assert all(version for _, version, _ in rows)


def test_a_configuration_that_does_not_load_is_refused_by_every_node(nodes):
    redis, origin, daemons = nodes
    url = origin.url("/index")
    root = ElementTree.parse(daemons[0].config).getroot()
    for part in root.findall("network") + root.findall("cluster"):
        root.remove(part)
    rule = ElementTree.SubElement(root.find("url-filtering"), "deny")
    for name, value in (("enabled", "true"), ("comment", "broken"), ("usergroups", ""), ("profiles", ""),
                        ("host", "^ads("), ("file", ""), ("destinations", ""), ("template", "")):
        ElementTree.SubElement(rule, name).text = value
    document = ElementTree.tostring(root, encoding="unicode")
    assert redis.command("EVAL", PUBLISH, 1, "test:config", document) == 1
    for d in daemons:
        d.wait_log(r"cluster: configuration generation 1 from by-hand refused, still running generation 0: "
                   r".*missing closing parenthesis", seconds=5)
    # Nothing of it went live, and each node still runs what it ran.
    session, _ = login(daemons[0])
    assert all(passes(d, url) for d in daemons)
    assert len(node_rows(daemons[0], session)) == 3
    assert all(g == "0" for _, _, g in node_rows(daemons[0], session))
    for d in daemons:
        assert ElementTree.parse(d.config).getroot().find("url-filtering/deny") is None
