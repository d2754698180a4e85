"""The proxy auto-configuration script (section "pac") at
http://korvane.admin/proxy.pac and /wpad.dat: served to any admitted client
with its MIME type, 404 while the section is off, a flawed entry refused
with its file and line, and the script as served sends headless Chromium
directly to the direct hosts and networks and through the proxy elsewhere."""
import base64
import os
import re
import subprocess
from xml.etree import ElementTree

import pytest

from http_peers import Dnsmasq, ProxyDaemon, ScriptedOrigin, curl, set_text
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
import korvane_harness as h

CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
PAC_TYPE = "application/x-ns-proxy-autoconfig"


def pac_proxy(tmpdir, pac, rights="proxy", resolv_conf=None):
    """A proxy whose admitting rule gives rights (no interface right by
    default), with the section pac set from the dict."""
    d = ProxyDaemon(tmpdir, rights=rights, resolv_conf=resolv_conf)
    tree = ElementTree.parse(d.config)
    for name, value in pac.items():
        set_text(tree.getroot(), "pac/" + name, value)
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    return d


def fetch(proxy, path):
    r = subprocess.run(["curl", "-sS", "--max-time", "20", "-x", proxy, "-o", "-", "-w", "\n%{http_code} %{content_type}",
                        "http://korvane.admin" + path], capture_output=True, timeout=30)
    body, _, tail = r.stdout.rpartition(b"\n")
    code, _, ctype = tail.decode().partition(" ")
    return int(code), ctype, body.decode()


def test_served_to_any_admitted_client(tmpdir):
    pac = {"enabled": "true", "proxy": "proxy.example.test:3128",
           "direct": "intranet.example.test, *.corp.example.test 10.0.0.0/8 192.168.1.0/255.255.255.0"}
    with pac_proxy(tmpdir, pac) as d:
        for path in ("/proxy.pac", "/wpad.dat"):
            code, ctype, body = fetch(d.proxy, path)
            assert (code, ctype) == (200, PAC_TYPE), (path, body)
            assert "function FindProxyForURL(url, host)" in body
            assert ('if (host == "intranet.example.test" || dnsDomainIs(host, ".intranet.example.test")) '
                    'return "DIRECT";') in body
            assert 'if (shExpMatch(host, "*.corp.example.test")) return "DIRECT";' in body
            assert 'if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "DIRECT";' in body
            assert 'if (isInNet(host, "192.168.1.0", "255.255.255.0")) return "DIRECT";' in body
            assert body.rstrip().endswith('return "PROXY proxy.example.test:3128";\n}')
        # Other interface pages still need the interface right.
        assert fetch(d.proxy, "/stats")[0] == 403


def test_own_address_when_none_is_given(tmpdir):
    with pac_proxy(tmpdir, {"enabled": "true"}) as d:
        code, _, body = fetch(d.proxy, "/proxy.pac")
        assert code == 200
        assert 'return "PROXY 127.0.0.1:%d";' % d.port in body


def test_off_is_not_found(tmpdir):
    with pac_proxy(tmpdir, {"enabled": "false", "proxy": "p.example.test:1"}) as d:
        for path in ("/proxy.pac", "/wpad.dat"):
            code, ctype, body = fetch(d.proxy, path)
            assert code == 404 and "FindProxyForURL" not in body


@pytest.mark.parametrize("field,value", [("direct", "intranet.example.test, 10.0.0.0/33"),
                                         ("direct", "10.1.2.3/8"),
                                         ("direct", 'a"+alert(1)+"b'),
                                         ("proxy", 'p.example.test:80"; DIRECT')])
def test_flawed_entry_is_refused_with_its_line(tmpdir, field, value):
    config, section = h.write_config(tmpdir)
    tree = ElementTree.parse(config)
    set_text(tree.getroot(), "pac/enabled", "true")
    set_text(tree.getroot(), "pac/" + field, value)
    tree.write(config, encoding="UTF-8", xml_declaration=True)
    r = h.run(["--check", "-c", config, "-s", section])
    out = r.stdout + r.stderr
    assert r.returncode == 1, out
    assert re.search(r"korvane\.xml:\d+: section pac, field %s, value \"" % field, out), out


def chromium(tmpdir, pac_script, resolver_rules):
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
        pytest.skip("chromium and chromium-driver are not installed")
    o = Options()
    o.binary_location = CHROMIUM
    pac_url = "data:%s;base64,%s" % (PAC_TYPE, base64.b64encode(pac_script.encode()).decode())
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
              "--no-first-run", "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--user-data-dir=" + os.path.join(tmpdir, "chrome"),
              "--proxy-pac-url=" + pac_url, "--host-resolver-rules=" + resolver_rules]:
        o.add_argument(a)
    b = webdriver.Chrome(service=Service(DRIVER), options=o)
    b.set_page_load_timeout(30)
    return b


def test_chromium_follows_the_script(tmpdir):
    # direct.example.test is direct by name; netdirect.example.test by its
    # address (127.0.0.9, in the direct network); proxied.example.test is
    # neither and goes through the proxy, which looks it up in dnsmasq.
    near = ScriptedOrigin().start()
    far = ScriptedOrigin(address="127.0.0.9").start()
    dns = Dnsmasq(tmpdir, {"proxied.example.test": "127.0.0.1"}).start()
    d = pac_proxy(tmpdir, {"enabled": "true", "direct": "direct.example.test 127.0.0.9/32"},
                  resolv_conf=dns.resolv_conf)
    b = None
    try:
        with d:
            code, ctype, script = fetch(d.proxy, "/proxy.pac")
            assert (code, ctype) == (200, PAC_TYPE)
            # Chromium resolves nothing by itself: these names only.
            rules = ("MAP direct.example.test 127.0.0.1, MAP netdirect.example.test 127.0.0.9, "
                     "MAP proxied.example.test 127.0.0.7, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
            b = chromium(tmpdir, script, rules)
            urls = {"direct": "http://direct.example.test:%d/index" % near.port,
                    "netdirect": "http://netdirect.example.test:%d/index" % far.port,
                    "proxied": "http://proxied.example.test:%d/index" % near.port}
            for name, url in urls.items():
                b.get(url)
                assert "/index" in b.page_source, (name, b.page_source[:500])
            proxied = [l for l in open(d.access_log).read().splitlines() if "example.test" in l and "/index" in l]
            assert len(proxied) == 1 and urls["proxied"] in proxied[0], proxied
            # What reached the origins directly carries no Via of the proxy.
            via = {r.headers.get("host", "").split(":")[0]: "via" in r.headers
                   for r in near.requests + far.requests if r.target.startswith("/index")}
            assert via == {"direct.example.test": False, "netdirect.example.test": False,
                           "proxied.example.test": True}, via
    finally:
        if b:
            b.quit()
        dns.stop()
        far.stop()
        near.stop()
