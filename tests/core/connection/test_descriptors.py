"""Running out of descriptors: the accept failure is logged once per
episode, the idle pools are freed, and the proxy serves again once
descriptors are free."""
import os
import resource
import socket
import time

import korvane_harness as h
from http_peers import ProxyDaemon, curl
from peer_fixtures import tmpdir, origin  # noqa: F401 (fixtures)

HELD = 40  # connections opened past the limit


def test_exhausted_descriptors_log_once_and_recover(tmpdir, origin):
    with ProxyDaemon(tmpdir) as d:
        code, _, err = curl(d.proxy, origin.url("/warm"))
        assert code == 200, err
        in_use = len(os.listdir("/proc/%d/fd" % d.pid))
        soft, hard = resource.prlimit(d.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (in_use + 4, hard))
        held = []
        try:
            for _ in range(HELD):
                s = socket.create_connection(("127.0.0.1", d.port), timeout=5)
                held.append(s)
            # Long enough for the accept loop to retry many times.
            time.sleep(1.5 * h.SLOW)
            log = d.log_text()
            assert log.count("failed to accept a new connection") == 1, log[-2000:]
            assert "failure opening file descriptor, attempting to free resources" in log
        finally:
            for s in held:
                s.close()
            resource.prlimit(d.pid, resource.RLIMIT_NOFILE, (soft, hard))
        code, _, err = curl(d.proxy, origin.url("/again"))
        assert code == 200, err
