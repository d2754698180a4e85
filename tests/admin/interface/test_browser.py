"""The interface in a real browser: headless Chromium driven by Selenium
through the proxy logs in, opens every page, adds, edits, moves and
deletes a URL-filter rule and sees the running proxy block and then allow a
loopback origin, saves and loads the configuration, and logs out; a block
page shows its logo."""
import os
from xml.etree import ElementTree

import pytest

from http_peers import Dnsmasq, ScriptedOrigin, curl
from peer_fixtures import tmpdir  # noqa: F401 (fixture)
from test_editor import with_url_filter
from test_interface import daemon

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMIUM, DRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
PAGES = ["Active connections", "Statistics", "DNS cache", "Show headers", "View cache entries", "Connection pool",
         "Prefetch queue", "URL blacklist", "Config", "View log entries", "Save settings", "Load settings",
         "Show LDAP Profiles", "Test Vexorin"]


@pytest.fixture
def browser(tmpdir):
    if not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER)):
        pytest.skip("chromium and chromium-driver are not installed")
    drivers = []

    def start(proxy_port):
        o = Options()
        o.binary_location = CHROMIUM
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--user-data-dir=" + os.path.join(tmpdir, "chrome"),
                  "--proxy-server=http://127.0.0.1:%d" % proxy_port, "--proxy-bypass-list=<-loopback>"]:
            o.add_argument(a)
        d = webdriver.Chrome(service=Service(DRIVER), options=o)
        d.set_page_load_timeout(30)
        drivers.append(d)
        return d
    yield start
    for d in drivers:
        d.quit()


def follow(b, element):
    """Clicks and waits for the next page to replace this one. While the
    old document is torn down the driver may answer a probe of it with an
    inspector error instead of "stale"; that only means "not yet"."""
    page = b.find_element(By.TAG_NAME, "html")
    element.click()
    WebDriverWait(b, 20, ignored_exceptions=(WebDriverException,)).until(expected_conditions.staleness_of(page))
    WebDriverWait(b, 20, ignored_exceptions=(WebDriverException,)).until(
        lambda d: d.execute_script("return document.readyState") == "complete")


def submit(b, form_xpath="//form"):
    follow(b, b.find_element(By.XPATH, form_xpath + "//input[@type='submit']"))


def rules(b):
    b.get("http://korvane.admin/config?section=url-filtering")
    return b.find_elements(By.CSS_SELECTOR, "table.entrydialog")


def rule_button(b, index, label):
    follow(b, rules(b)[index].find_element(By.XPATH, ".//input[@type='submit' and @value='%s']" % label))


def test_browser_session(tmpdir, browser):
    origin = ScriptedOrigin().start()
    d = daemon(tmpdir, user="admin", password="s3cret")
    with_url_filter(d)
    try:
        with d:
            url = origin.url("/index")
            b = browser(d.port)
            b.get("http://korvane.admin/")
            assert b.find_elements(By.NAME, "password")
            b.find_element(By.NAME, "username").send_keys("admin")
            b.find_element(By.NAME, "password").send_keys("wrong")
            submit(b)
            assert "Wrong user name or password" in b.page_source
            b.find_element(By.NAME, "username").send_keys("admin")
            b.find_element(By.NAME, "password").send_keys("s3cret")
            submit(b)
            assert "Top Menu" in b.page_source
            cookie = b.get_cookie("korvane_session")
            assert cookie["httpOnly"] and cookie["sameSite"] == "Strict" and cookie["path"] == "/"

            for label in PAGES:
                b.get("http://korvane.admin/")
                follow(b, b.find_element(By.LINK_TEXT, label))
                assert "Top Menu" in b.page_source, label
                # Every page's module is built in.
                assert "not available in this build" not in b.page_source, label
            b.get("http://korvane.admin/userstats")
            assert "HTTP requests" in b.page_source

            assert b"origin" in curl(d.proxy, url)[1]
            b.get("http://korvane.admin/config?section=url-filtering")
            follow(b, b.find_element(By.CSS_SELECTOR, "a[href*='subsection=deny'][href*='dialog=show']"))
            b.find_element(By.NAME, "F1").send_keys("browser rule")
            b.find_element(By.NAME, "F4").send_keys(r"^127\.0\.0\.1$")
            b.find_element(By.XPATH, "//input[@name='F0' and @value='true']").click()
            submit(b, "//form[.//input[@name='action' and @value='add']]")
            assert len(rules(b)) == 1 and "browser rule" in b.page_source
            assert b"origin" not in curl(d.proxy, url)[1]

            # Edit: switched off, the origin is reached again.
            follow(b, rules(b)[0].find_element(By.LINK_TEXT, "Edit"))
            b.find_element(By.XPATH, "//input[@name='F0' and @value='false']").click()
            submit(b, "//form[.//input[@name='action' and @value='edit']]")
            assert b"origin" in curl(d.proxy, url)[1]

            rule_button(b, 0, "Clone")
            assert len(rules(b)) == 2
            first = rules(b)[0].text
            rule_button(b, 0, "Down")
            assert rules(b)[1].text == first
            rule_button(b, 1, "Delete")
            rule_button(b, 0, "Delete")
            assert rules(b) == []

            b.get("http://korvane.admin/save")
            submit(b, "//form[.//input[@name='save']]")
            assert "File saved" in b.page_source
            b.get("http://korvane.admin/load")
            submit(b, "//form[.//input[@name='load']]")
            assert "File loaded" in b.page_source

            submit(b, "//form[@action='logout']")
            assert "Logged out" in b.page_source
            b.get("http://korvane.admin/stats")
            assert "Top Menu" not in b.page_source and b.find_elements(By.NAME, "password")
    finally:
        origin.stop()


def test_block_page_shows_its_logo(tmpdir, browser):
    origin = ScriptedOrigin().start()
    # Any name the page made the browser ask for is looked up here, never
    # by the machine's resolver.
    dns = Dnsmasq(tmpdir, {}).start()
    d = daemon(tmpdir, resolv_conf=dns.resolv_conf)
    with_url_filter(d)
    tree = ElementTree.parse(d.config)
    rule = ElementTree.SubElement(tree.getroot().find("url-filtering"), "deny")
    for name, value in (("enabled", "true"), ("comment", ""), ("usergroups", ""), ("profiles", ""), ("host", ""),
                        ("file", "^/blocked"), ("destinations", ""), ("template", "")):
        ElementTree.SubElement(rule, name).text = value
    tree.write(d.config, encoding="UTF-8", xml_declaration=True)
    try:
        with d:
            b = browser(d.port)
            for url, marker in ((origin.url("/blocked/page"), "is blocked"), ("http://korvane.admin/stats", "Top Menu")):
                b.get(url)
                assert marker in b.page_source, url
                WebDriverWait(b, 20).until(lambda d: d.execute_script(
                    "return Array.prototype.every.call(document.images, function (i) { return i.complete; })"))
                # The logo's own size: an image that failed to load has none.
                sizes = b.execute_script(
                    "return Array.prototype.map.call(document.images, function (i) { return i.naturalWidth; })")
                assert sizes == [96], (url, sizes)
    finally:
        dns.stop()
        origin.stop()
