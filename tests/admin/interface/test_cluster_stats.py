"""Statistics of three nodes: every /metrics series names its node, and
the statistics page of any node shows each node's requests, bytes and
cache hits as its heartbeat last published them, and their sum."""
import re

from cluster_peers import wait_until
from http_peers import curl
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_cluster_config import nodes  # noqa: F401 (fixture)
from test_interface import ask, login, parse_exposition


def totals(d, session):
    """{node: (requests, bytes, hits)} of the node list, "all nodes" included."""
    page = ask(d, "/stats", cookie=session).text
    rows = re.findall(r"<tr class=\"list\w+\"><td>(node\d|all nodes)</td>(?:<td>[^<]*</td>){3}"
                      r"<td>(\d+)</td><td>(\d+)</td><td>(\d+)</td></tr>", page)
    return {name: tuple(int(v) for v in values) for name, *values in rows}


def test_metrics_name_the_node_and_the_page_sums_the_nodes(nodes):
    _, origin, daemons = nodes
    # Node k proxies k requests.
    for k, d in enumerate(daemons, 1):
        for _ in range(k):
            assert curl(d.proxy, origin.url("/index"))[0] == 200
    session, _ = login(daemons[0])
    for k, d in enumerate(daemons, 1):
        samples = parse_exposition(ask(d, "/metrics", cookie=session).text)
        assert all(labels == '{node="node%d"}' % k for series in samples.values() for labels, _ in series), k
        [(_, requests)] = samples["korvane_requests_http_requests_total"]
        assert requests >= k

    def settled():
        t = totals(daemons[2], session)
        nodes_only = [t.get("node%d" % k) for k in (1, 2, 3)]
        if None in nodes_only or any(t["node%d" % k][0] < k for k in (1, 2, 3)):
            return None
        return t

    t = wait_until(settled, seconds=5)
    assert t, totals(daemons[2], session)
    assert all(t["node%d" % k][1] > 0 for k in (1, 2, 3))
    assert t["all nodes"] == tuple(sum(t["node%d" % k][i] for k in (1, 2, 3)) for i in range(3))
    assert t["all nodes"][0] >= 6
