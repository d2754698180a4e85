// The forwarding rule walk: which rules become candidates for a request,
// the route and port stored on the connection, credentials kept to their
// rule, and the CARP choice between the parents and this proxy.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "http/protocol/protocol.h"
#include "policy/forward/forward.h"
#include "services/icp/icp.h"

using namespace config_fixture;

namespace {

// A forwarding rule as the tests write it. An aggregate such as {"p.test", 3} sets host and route.
// `port` -1 leaves the parent's default port in force, and `protocols` 7 sets the bits 1, 2 and 4
// that the cases below use for HTTP, ftp and CONNECT.
struct Rule {
  std::string host;
  int route = 0;
  int port = -1;
  int protocols = 7;
  std::string user = "", password = "";
  std::string profiles = "";
};

// Fields the tests do not vary are fixed: no domain, ICP relation and port 0, and
// `passcredentials` false.
std::string rule_xml(const Rule &r) {
  return "<forward><enabled>true</enabled><comment/><usergroups/><profiles>" + r.profiles + "</profiles><host>" +
         r.host + "</host><username>" + r.user + "</username><password>" + r.password +
         "</password><domain/><port>" + std::to_string(r.port) +
         "</port><icprelation>0</icprelation><icpport>0</icpport><route>" + std::to_string(r.route) +
         "</route><protocols>" + std::to_string(r.protocols) + "</protocols><passcredentials>false</passcredentials>" +
         "</forward>";
}

class ForwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_shipped();
    // A rule naming "self.test" points at this proxy, and CARP hashes this name as a member
    // alongside the parents.
    s_strncpy(proxyhost, "self.test", sizeof(proxyhost));
    forward_section = new ForwardSection();
  }
  void TearDown() override {
    delete forward_section;
    forward_section = nullptr;
    proxyhost[0] = 0;
    // The request, the parent host and the proxy credentials are owned by the connection and
    // released here. They are set to null afterwards so the next test starts clean.
    http_header_free(conn.tx->request);
    conn.tx->request = nullptr;
    free(conn.tx->parent_host);
    free(conn.proxy_user);
    free(conn.proxy_password);
    free(conn.proxy_domain);
    conn.tx->parent_host = conn.proxy_user = conn.proxy_password = conn.proxy_domain = nullptr;
    // What forwarding keeps on the connection goes with it.
    for (int slot = SLOTS_NAMED; slot < CONNECTION_SLOTS; slot++)
      if (connection_slot(&conn, slot)) connection_slot_clear(&conn, slot);
  }

  // `carpmodulus` is always 0 and `icpaccess` is always empty in these tests; only `carp` varies.
  void load(const std::vector<Rule> &rules, bool carp = false) {
    std::string xml = std::string("<korvane><forward><enabled>true</enabled><carp>") + (carp ? "true" : "false") +
                      "</carp><carpmodulus>0</carpmodulus><icpaccess/>";
    for (const Rule &r : rules) xml += rule_xml(r);
    xml += "</forward></korvane>";
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(xml));
    forward_section->load(doc.get(), true);
  }

  // The route chosen for the request: "host:port/route", or "direct".
  std::string route_for(const char *head, unsigned int flags = 0) {
    // The previous head is freed before parsing the next, because one connection serves several
    // requests in a test.
    http_header_free(conn.tx->request);
    conn.tx->request = http_header_parse_request(head);
    EXPECT_NE(conn.tx->request, nullptr) << head;
    // The flags are replaced, not OR-ed, and the route is reset to Direct. A walk that picks no
    // rule therefore reads "direct", not the previous result.
    conn.tx->flags = flags;
    conn.tx->route = Route::Direct;
    forward_section->forward_do(&conn);
    if (conn.tx->route == Route::Direct) return "direct";
    // A parent route without a host would print "?", which no expectation contains.
    return std::string(conn.tx->parent_host ? conn.tx->parent_host : "?") + ":" + std::to_string(conn.tx->parent_port) + "/" +
           std::to_string(static_cast<int>(conn.tx->route));
  }

  CONNECTION_T conn;
};

const char kGet[] = "GET http://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n";
const char kFtp[] = "GET ftp://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n";
const char kOther[] = "GET gopher://origin.test/x HTTP/1.1\r\nHost: origin.test\r\n\r\n";
const char kConnect[] = "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443\r\n\r\n";

// Parents default to port 3128 for route 0 and 443 for route 3. A rule with an empty host ends the
// walk direct before later rules are reached. For ftp, the route-2 rule on port 1080 is skipped
// and the next rule is used.
TEST_F(ForwardTest, RuleWalk) {
  struct Case {
    const char *what;
    std::vector<Rule> rules;
    const char *head;
    unsigned int flags;
    std::string expected;
  } cases[] = {
      {"default port of an HTTP parent", {{"p.test", 0}}, kGet, 0, "p.test:3128/0"},
      {"default port of a tunnelling parent", {{"p.test", 3}}, kGet, 0, "p.test:443/3"},
      {"explicit port", {{"p.test", 2, 1080}}, kGet, 0, "p.test:1080/2"},
      {"a direct rule ends the walk", {{""}, {"p.test"}}, kGet, 0, "direct"},
      {"never to itself", {{"self.test"}}, kGet, 0, "direct"},
      {"CONNECT needs bit 4", {{"p.test", 0, -1, 1}}, kConnect, 0, "direct"},
      {"CONNECT with bit 4", {{"p.test", 0, -1, 4}}, kConnect, 0, "p.test:3128/0"},
      {"ftp needs bit 2", {{"p.test", 0, -1, 1}}, kFtp, 0, "direct"},
      {"ftp with bit 2", {{"p.test", 0, -1, 2}}, kFtp, 0, "p.test:3128/0"},
      {"other schemes pass", {{"p.test", 0, -1, 1}}, kOther, 0, "p.test:3128/0"},
      {"ftp never through SOCKS", {{"s.test", 2, 1080}, {"p.test", 0}}, kFtp, 0, "p.test:3128/0"},
      {"TLS to the server skips an HTTP parent", {{"p.test", 0}}, kGet, CONN_USE_TLS, "direct"},
      {"TLS to the server through a tunnel", {{"p.test", 3}}, kGet, CONN_USE_TLS, "p.test:443/3"},
      {"profile mismatch", {{"p.test", 0, -1, 7, "", "", "staff"}}, kGet, 0, "direct"},
  };
  for (const Case &c : cases) {
    // Every case reloads the section from its own rule list.
    load(c.rules);
    EXPECT_EQ(route_for(c.head, c.flags), c.expected) << c.what;
  }
}

TEST_F(ForwardTest, BypassAndDisabledSectionGoDirect) {
  load({{"p.test"}});
  // `BYPASS_FORWARD` sends the request direct even though the rule matches; clearing it restores
  // the parent.
  conn.tx->bypass = BYPASS_FORWARD;
  EXPECT_EQ(route_for(kGet), "direct");
  conn.tx->bypass = 0;
  EXPECT_EQ(route_for(kGet), "p.test:3128/0");
  std::unique_ptr<tinyxml2::XMLDocument> doc(
      doc_parse("<korvane><forward><enabled>false</enabled>" + rule_xml({"p.test"}) + "</forward></korvane>"));
  forward_section->load(doc.get(), true);
  EXPECT_EQ(route_for(kGet), "direct");
}

TEST_F(ForwardTest, CredentialsFollowTheChosenRule) {
  // a.test takes HTTP only (protocols 1) and carries credentials; b.test takes ftp only (protocols
  // 2) and has none.
  load({{"a.test", 0, -1, 1, "kv", "pw"}, {"b.test", 0, -1, 2}});
  EXPECT_EQ(route_for(kGet), "a.test:3128/0");
  ASSERT_NE(conn.proxy_user, nullptr);
  EXPECT_STREQ(conn.proxy_user, "kv");
  EXPECT_STREQ(conn.proxy_password, "pw");
  // The next request on the connection goes to a parent without any.
  EXPECT_EQ(route_for(kFtp), "b.test:3128/0");
  // Choosing b.test clears the credentials set by the earlier a.test choice on the same
  // connection.
  EXPECT_EQ(conn.proxy_user, nullptr);
  EXPECT_EQ(conn.proxy_password, nullptr);
  // And direct, none either.
  EXPECT_EQ(route_for(kGet), "a.test:3128/0");
  conn.tx->bypass = BYPASS_FORWARD;
  // A bypassed walk goes direct and also clears the credentials that the a.test route just set.
  route_for(kGet);
  EXPECT_EQ(conn.proxy_user, nullptr);
  conn.tx->bypass = 0;
}

TEST_F(ForwardTest, CarpChoosesTheOwnerAndFailsOver) {
  const char *members[] = {"p1.test", "p2.test"};
  load({{members[0]}, {members[1]}}, true);
  // For a spread of URLs, the member with the highest hash owns each;
  // this proxy ("self.test") keeps its own share.
  int owned[3] = {0, 0, 0};
  for (int n = 0; n < 60; n++) {
    std::string url = "http://origin.test:80/" + std::to_string(n);
    std::string head = "GET http://origin.test/" + std::to_string(n) + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    // The hashed URL carries the explicit port 80, unlike the request line.
    uint32_t h1 = carp_hash(url, members[0]), h2 = carp_hash(url, members[1]), self = carp_hash(url, "self.test");
    // This proxy wins ties (`>=`), and a tie between the parents goes to p2 because `h1 > h2` is
    // strict.
    std::string expected = self >= h1 && self >= h2 ? "direct" : (h1 > h2 ? "p1.test:3128/0" : "p2.test:3128/0");
    EXPECT_EQ(route_for(head.c_str()), expected) << url;
    // "direct" counts in slot 0; otherwise the digit in "p1"/"p2" picks slot 1 or 2.
    owned[expected == "direct" ? 0 : expected[1] - '0']++;
  }
  // Over 60 URLs, each parent and this proxy must own at least one.
  for (int count : owned) EXPECT_GT(count, 0);

  // A refused connection marks the owner dead: its URL goes to the next.
  for (int n = 0; n < 60; n++) {
    std::string url = "http://origin.test:80/" + std::to_string(n);
    std::string head = "GET http://origin.test/" + std::to_string(n) + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    uint32_t h1 = carp_hash(url, members[0]), h2 = carp_hash(url, members[1]), self = carp_hash(url, "self.test");
    // Only the first URL that p1 owns strictly is used.
    if (!(h1 > h2 && h1 > self)) continue;
    ASSERT_EQ(route_for(head.c_str()), "p1.test:3128/0");
    EXPECT_TRUE(forward_section->route_failed(&conn));
    // p1 is now dead, so ownership passes between p2 and this proxy. A tie goes to this proxy,
    // which matches the `>=` rule above.
    EXPECT_EQ(route_for(head.c_str()), h2 > self ? "p2.test:3128/0" : "direct") << url;
    break;
  }
}

TEST_F(ForwardTest, FailoverAttemptsAreCountedPerRequest) {
  // A URL that p1 owns, over p2 and this proxy.
  std::string head;
  // Searches up to 200 URLs for one that p1 owns strictly.
  for (int n = 0; head.empty() && n < 200; n++) {
    std::string url = "http://origin.test:80/" + std::to_string(n);
    uint32_t h1 = carp_hash(url, "p1.test"), h2 = carp_hash(url, "p2.test"), self = carp_hash(url, "self.test");
    if (h1 > h2 && h1 > self) head = "GET http://origin.test/" + std::to_string(n) + " HTTP/1.1\r\nHost: origin.test\r\n\r\n";
  }
  ASSERT_FALSE(head.empty());
  // Each request of a kept-alive connection meets one refusal (a reload in
  // between brings p1 back): every one may still fail over, however many
  // came before it on the connection.
  for (int request = 1; request <= 6; request++) {
    // Each reload revives p1, so every iteration begins with p1 as owner.
    load({{"p1.test"}, {"p2.test"}}, true);
    ASSERT_EQ(route_for(head.c_str()), "p1.test:3128/0") << request;
    EXPECT_TRUE(forward_section->route_failed(&conn)) << request;
    // Ends the request. Every one of the six requests still fails over, so the limit on attempts
    // does not grow across requests on one connection.
    conn.tx->contexts_clear();  // the request ends
  }
}

}  // namespace
