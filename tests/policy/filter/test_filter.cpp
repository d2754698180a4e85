// The URL filter section: both modes, the host, path and destination
// conditions with profiles, the normalised path, the block and its
// access-log record, and the schema positions the section reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "base/mem/mem.h"
#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "policy/filter/filter.h"
#include "settings/templates/templates.h"

using namespace config_fixture;

namespace {

using Fields = std::map<std::string, std::string>;

// Builds one rule element for the URL filter XML. Every field starts from a default (enabled
// "true", the rest empty) and the caller's values override them. Because `Fields` is a `std::map`,
// the child elements come out in key order (comment, destinations, enabled, file, host, profiles,
// template, usergroups), not in the order of the defaults list.
std::string rule(const char *list, const Fields &values) {
  Fields f = {{"enabled", "true"}, {"comment", ""}, {"usergroups", ""}, {"profiles", ""},
              {"host", ""},        {"file", ""},    {"destinations", ""}, {"template", ""}};
  // A key that is not among the defaults is added as an extra child element rather than ignored.
  for (const auto &[k, v] : values) f[k] = v;
  std::string out = std::string("<") + list + ">";
  for (const auto &[k, v] : f) out += "<" + k + ">" + v + "</" + k + ">";
  return out + "</" + list + ">";
}
// Splits a comma-separated list and drops empty pieces, so "staff,kids" gives two names and ""
// gives an empty list, whatever the split yields for empty text.
StringList names_of(const std::string &text) {
  StringList out;
  for (const auto &n : StringList(text, ','))
    if (!n.empty()) out.push_back(n);
  return out;
}

std::string allow(const Fields &values) { return rule("allow", values); }
std::string deny(const Fields &values) { return rule("deny", values); }

// Names the tests resolve, and how often the resolver was asked.
std::map<std::string, std::string> names;
// Counts every resolver call, failed ones included; tests reset it before each check whose lookup
// count they assert.
int lookups = 0;
// Resolves only the hosts in `names`. It returns 0 and fills `out` when the host is listed and its
// address parses as IPv4, and -1 otherwise. An unknown host therefore looks like a failed lookup.
int fake_resolver(const char *host, struct in_addr *out) {
  lookups++;
  auto it = names.find(host);
  if (it == names.end()) return -1;
  return inet_pton(AF_INET, it->second.c_str(), out) == 1 ? 0 : -1;
}

class FilterTest : public ::testing::Test {
 protected:
  // Each test gets a fresh section pair from the shipped schema, and the process resolver is
  // swapped for `fake_resolver`. The previous resolver is kept so TearDown can put it back.
  void SetUp() override {
    schema_use_shipped();
    filter_section = new FilterSection();
    template_section = new TemplateSection();
    saved_resolver = net_resolver_install(fake_resolver);
    // Reassigned in full so entries a test adds (such as ok.example.test) do not carry into the
    // next test.
    names = {{"intra.example.test", "10.0.0.5"}, {"ext.example.test", "192.0.2.1"}};
    lookups = 0;
    // Allocated with `xstrdup` and released with `free` in TearDown.
    conn.client_ip = xstrdup("127.0.0.1");
    // Points the transaction's log at the fixture's `log`, so a block's access-log fields can be
    // read back directly.
    conn.tx->log = &log;
  }
  void TearDown() override {
    net_resolver_install(saved_resolver);
    delete filter_section;
    filter_section = nullptr;
    delete template_section;
    template_section = nullptr;
    // Only a request that was parsed is freed; the same guard appears in `request()`, which
    // replaces the head on every call.
    if (conn.tx->request) http_header_free(conn.tx->request);
    conn.tx->request = nullptr;
    delete conn.client_socket;
    conn.client_socket = nullptr;
    // `peer` stays -1 unless `attach_client` ran and was not already closed by the test.
    if (peer >= 0) close(peer);
    free(conn.client_ip);
  }

  // Reloads the same section each time. An empty `default_template` yields an empty section
  // template element, which the block test reads as "no section template". A load that throws
  // leaves the earlier rules running.
  void load(const std::string &mode, const std::string &rules, const std::string &default_template = "") {
    std::unique_ptr<tinyxml2::XMLDocument> doc(
        doc_parse("<korvane><url-filtering><enabled>true</enabled><mode>" + mode + "</mode><template>" +
                  default_template + "</template>" + rules + "</url-filtering></korvane>"));
    filter_section->load(doc.get(), true);
  }
  // The Host header is always "x", so the host rules in these tests match the host of the
  // request-line URL, not this header.
  void request(const std::string &url) {
    if (conn.tx->request) http_header_free(conn.tx->request);
    std::string head = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.tx->request = http_header_parse_request(head.c_str());
    ASSERT_NE(conn.tx->request, nullptr) << url;
  }
  // The verdict: "" passes, "global" is the section's policy, otherwise
  // the comment of the blocking rule.
  std::string verdict(const std::string &url) {
    request(url);
    const Filter *f = filter_section->check(&conn);
    // The global policy is told apart by pointer identity with `FilterSection::global_policy()`;
    // any other non-null filter is reported by its comment.
    return !f ? "" : f == &FilterSection::global_policy() ? "global" : f->comment;
  }
  // `fds[0]` becomes the client side that the filter writes its answer to; `fds[1]` is kept as
  // `peer` so `answer()` can read what was sent.
  void attach_client() {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.client_socket = new Socket(fds[0]);
    peer = fds[1];
  }
  // Flushes the socket, then drains `peer` without blocking. The loop stops when `recv` returns 0
  // or -1, which is what happens once nothing more is queued.
  std::string answer() {
    conn.client_socket->Flush();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }

  CONNECTION_T conn;
  LogEntry log;
  int peer = -1;
  net_resolver_fn saved_resolver = nullptr;
};

}  // namespace

// `filter_path_normalise` produces the form the rules match. Unreserved escapes are decoded (%61
// becomes a, %7e becomes ~), dot segments are removed, encoded ones included, and climbing above
// the root stops at "/".
TEST(FilterPath, NormalisedBeforeMatching) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"/admin", "/admin"},
      {"/%61dmin", "/admin"},
      {"/%41DMIN/%7euser", "/ADMIN/~user"},
      {"/x/../admin", "/admin"},
      {"/./admin/./", "/admin/"},
      {"/%2e%2e/admin", "/admin"},
      {"/a/b/%2E%2E/%2e/c", "/a/c"},
      {"/../../admin", "/admin"},
      {"/a/..", "/"},
      // Reserved characters keep their encoding in this form (the decoded
      // slash is a second form the rules also see).
      {"/a%2Fb/%25%3F", "/a%2Fb/%25%3F"},
      // Repeated slashes are one.
      {"//secret", "/secret"},
      {"/a//b///c", "/a/b/c"},
      // A broken escape stays as it is.
      {"/%6", "/%6"},
      {"/%zz%", "/%zz%"},
      // The query is decoded but its slashes and dots are data.
      {"/p?x=/../%61", "/p?x=/../a"},
      {"/", "/"},
  };
  // The input is printed beside a mismatch, since several inputs share one expected output.
  for (const auto &c : cases) EXPECT_EQ(filter_path_normalise(c.in), c.out) << c.in;
}

TEST_F(FilterTest, RegistersAsARequestCheck) {
  // Adding `filter_reqcheck` at the request-check stage is expected to succeed with 0.
  EXPECT_EQ(processors.Add(filter_reqcheck, STAGE_REQUEST_CHECK), 0);
}

TEST_F(FilterTest, ModesWithAllowAndDenyRules) {
  const std::string rules = allow({{"comment", "allow-docs"}, {"host", "^www\\.example\\.test$"}, {"file", "^/docs/"}}) +
                            deny({{"comment", "deny-host"}, {"host", "example\\.test$"}}) +
                            deny({{"comment", "deny-exe"}, {"file", "\\.exe$"}});
  struct {
    const char *mode, *url, *expect;
  } cases[] = {
      // Deny list: a deny rule blocks unless an allow rule matches too.
      {"denylist", "http://other.test/", ""},
      {"denylist", "http://www.example.test/", "deny-host"},
      {"denylist", "http://WWW.Example.TEST/docs/a", ""},
      {"denylist", "http://other.test/setup.EXE", "deny-exe"},
      // Allow list: nothing allowed is the global policy; an allowed
      // request that a deny rule matches is blocked by that rule.
      {"allowlist", "http://other.test/", "global"},
      {"allowlist", "http://www.example.test/docs/a", "deny-host"},
  };
  for (const auto &c : cases) {
    // The section is reloaded for every case because the mode changes from case to case.
    load(c.mode, rules);
    EXPECT_EQ(verdict(c.url), c.expect) << c.mode << " " << c.url;
  }
  // With only a path allow rule and a path deny rule: /docs/x is allowed and passes, while
  // /docs/x.exe is both allowed and denied, and the deny rule named "exe" decides.
  load("allowlist", allow({{"comment", "docs"}, {"file", "^/docs/"}}) + deny({{"comment", "exe"}, {"file", "\\.exe$"}}));
  EXPECT_EQ(verdict("http://a.test/docs/x"), "");
  EXPECT_EQ(verdict("http://a.test/docs/x.exe"), "exe");

  // Without rules: the deny list lets everything through, the allow list
  // blocks everything.
  load("denylist", "");
  EXPECT_EQ(verdict("http://a.test/"), "");
  load("allowlist", "");
  EXPECT_EQ(verdict("http://a.test/"), "global");
}

TEST_F(FilterTest, EncodedAndDottedPathsMeetThePlainRule) {
  load("denylist", deny({{"comment", "admin"}, {"file", "^/admin"}}));
  // Each spelling reduces to a path starting with /admin. For example, "/x%2f..%2fadmin" in its
  // decoded-slash form is /x/../admin, then /admin; "/%2fadmin" becomes //admin, then /admin.
  for (const char *path : {"/admin", "/%61dmin", "/%41dmin/x", "/x/../admin", "/./admin", "/%2e%2e/admin",
                           "//admin", "/%2fadmin", "/%2Fadmin", "/x%2f..%2fadmin"})
    EXPECT_EQ(verdict(std::string("http://a.test") + path), "admin") << path;
  // "^/admin" is anchored, so an admin segment further down the path does not match.
  EXPECT_EQ(verdict("http://a.test/x/admin"), "");

  // An allow exception must hold for every spelling: /public%2f..%2fadmin
  // is /admin to a server that decodes the slash.
  load("denylist", deny({{"comment", "all"}, {"file", "^/"}}) + allow({{"comment", "pub"}, {"file", "^/public"}}));
  EXPECT_EQ(verdict("http://a.test/public/x"), "");
  // In the normalised form the %2f stays encoded, so the path starts with /public and the allow
  // rule matches. In the decoded-slash form it is /admin, which the allow rule misses, so the deny
  // rule "all" decides.
  EXPECT_EQ(verdict("http://a.test/public%2f..%2fadmin"), "all");
}

TEST_F(FilterTest, RuleSelectionByProfilesAndGroups) {
  // The "off" rule has no conditions at all, so it would match any request if it were used. No
  // case ever yields "off", which shows a disabled rule is skipped.
  load("denylist", deny({{"comment", "kids"}, {"profiles", "kids"}, {"host", "games"}}) +
                       deny({{"comment", "not-staff"}, {"profiles", "!staff"}, {"host", "news"}}) +
                       deny({{"comment", "group"}, {"usergroups", "interns"}, {"host", "mail"}}) +
                       deny({{"comment", "off"}, {"enabled", "false"}}));
  struct {
    const char *profiles, *groups, *url, *expect;
  } cases[] = {
      {"kids", "", "http://games.test/", "kids"},
      {"staff", "", "http://games.test/", ""},
      {"", "", "http://games.test/", ""},
      // A negated list needs some profile to apply.
      {"", "", "http://news.test/", ""},
      {"kids", "", "http://news.test/", "not-staff"},
      {"staff,kids", "", "http://news.test/", ""},
      {"", "interns", "http://mail.test/", "group"},
      {"", "staff", "http://mail.test/", ""},
  };
  for (const auto &c : cases) {
    // Profiles and groups are replaced for each case, so nothing from an earlier row carries over.
    conn.tx->profiles = names_of(c.profiles);
    conn.tx->user_groups = names_of(c.groups);
    EXPECT_EQ(verdict(c.url), c.expect) << c.profiles << "|" << c.groups << " " << c.url;
  }
}

TEST_F(FilterTest, DestinationAddresses) {
  load("denylist", deny({{"comment", "intranet"}, {"destinations", "10.0.0.0-10.255.255.255"}}) +
                       deny({{"comment", "intranet-too"}, {"destinations", "10.0.0.5"}}) +
                       allow({{"comment", "whitelisted"}, {"host", "^ok\\."}, {"destinations", "10.0.0.9"}}));
  struct {
    const char *url, *expect;
    int lookups;
  } cases[] = {
      {"http://intra.example.test/", "intranet", 1},
      {"http://ext.example.test/", "", 1},
      {"http://10.9.8.7/", "intranet", 0},
      // A host that does not resolve cannot be excluded.
      {"http://unknown.example.test/", "intranet", 1},
  };
  for (const auto &c : cases) {
    // Reset per case so each row's count covers exactly one check.
    lookups = 0;
    EXPECT_EQ(verdict(c.url), c.expect) << c.url;
    // Several rules with addresses share one lookup per check.
    EXPECT_EQ(lookups, c.lookups) << c.url;
  }
  // The allow rule's address condition counts as well.
  names["ok.example.test"] = "10.0.0.9";
  EXPECT_EQ(verdict("http://ok.example.test/"), "");
  names["ok.example.test"] = "10.0.0.8";
  EXPECT_EQ(verdict("http://ok.example.test/"), "intranet");

  // Offline: the address condition holds without any lookup.
  conn.tx->flags |= CONN_OFFLINE;
  lookups = 0;
  EXPECT_EQ(verdict("http://ext.example.test/"), "intranet");
  EXPECT_EQ(lookups, 0);
}

TEST_F(FilterTest, SwitchedOffByOptionOrBypassBit) {
  load("allowlist", "");
  // `BYPASS_URLFILTER` turns the check off even in an allow list with no rules, which would
  // otherwise return the global policy.
  conn.tx->bypass = BYPASS_URLFILTER;
  EXPECT_EQ(verdict("http://a.test/"), "");
  conn.tx->bypass = 0x4;  // another filter's bit changes nothing here
  EXPECT_EQ(verdict("http://a.test/"), "global");
  // A disabled section passes everything, even in an allow list with no rules.
  std::unique_ptr<tinyxml2::XMLDocument> doc(
      doc_parse("<korvane><url-filtering><enabled>false</enabled><mode>allowlist</mode><template/>"
                "</url-filtering></korvane>"));
  filter_section->load(doc.get(), true);
  EXPECT_EQ(verdict("http://a.test/"), "");
}

// A pattern that does not compile would make its rule match every host:
// the load is refused, naming it, and the running rules stay.
TEST_F(FilterTest, BadPatternIsRefusedAndTheRunningRulesStay) {
  load("denylist", deny({{"comment", "ads"}, {"host", "^ads\\."}}));
  try {
    // The broken rule also has file "^/x". If it had loaded and matched every host, any.test/x
    // below would be blocked as "broken".
    load("denylist", deny({{"comment", "broken"}, {"host", "(unclosed"}, {"file", "^/x"}}));
    ADD_FAILURE() << "loaded";
  } catch (FieldError &e) {
    // The error names the failing field and the comment of the rule it belongs to.
    EXPECT_EQ(e.field, "host");
    EXPECT_EQ(e.rule_comment, "broken");
  }
  EXPECT_EQ(verdict("http://any.test/x"), "");
  // The rule from the first load still applies after the refused load.
  EXPECT_EQ(verdict("http://ads.test/x"), "ads");
}

TEST_F(FilterTest, BlockSendsTheTemplateAndRecordsADenial) {
  // The template named by the rule, else the section's, else "blocked".
  struct {
    const char *rule_template, *section_template, *sent;
  } cases[] = {{"noaccess", "nofile", "noaccess"}, {"", "nofile", "nofile"}, {"", "", "blocked"}};
  for (const auto &c : cases) {
    // The rule has no comment, and the section template comes from the third `load` argument.
    load("denylist", deny({{"host", "bad"}, {"template", c.rule_template}}), c.section_template);
    attach_client();
    request("http://bad.test/p?q=1");
    // Reset before the check, so every field asserted below was written by this block.
    log.Reset();
    // REASON is set beforehand so the check can be seen to remove it.
    conn.tx->variables = {{"REASON", "stale"}, {"URL", "http://bad.test/p?q=1"}};
    // `filter_reqcheck` returns 1 when it blocks and sends the answer.
    EXPECT_EQ(filter_reqcheck(&conn, nullptr), 1);
    std::string out = answer();
    // `rfind` with position 0 only matches at the start, so this requires the answer to begin with
    // the 403 status line.
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::string("X-Template: ") + c.sent + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(conn.tx->variables["FILTER"], "URL Filter");
    EXPECT_EQ(conn.tx->variables.count("REASON"), 0u);
    EXPECT_EQ(log.status, 403);
    EXPECT_STREQ(log.cachecode(), "TCP_DENIED");
    EXPECT_STREQ(log.peercode(), "DIRECT");
    EXPECT_EQ(log.peer_host, "korvane");
    EXPECT_EQ(log.filter, "url-filter");
    EXPECT_EQ(log.reason, "-");
    // The socket pair is torn down per case so the next `attach_client` reads only that case's
    // answer.
    delete conn.client_socket;
    conn.client_socket = nullptr;
    close(peer);
    peer = -1;
  }
  // A request that passes is left alone.
  request("http://good.test/");
  log.Reset();
  // A request that passes returns 0, and the log keeps the status 0 it had after `Reset`.
  EXPECT_EQ(filter_reqcheck(&conn, nullptr), 0);
  EXPECT_EQ(log.status, 0);
}

TEST_F(FilterTest, WebInterfaceRequestsAreNeverFiltered) {
  load("allowlist", "");
  // korvane.admin is let through even though this allow list with no rules blocks a.test below
  // under the same settings.
  request("http://korvane.admin/");
  EXPECT_EQ(filter_reqcheck(&conn, nullptr), 0);
  request("http://a.test/");
  EXPECT_EQ(filter_reqcheck(&conn, nullptr), 1);
}

TEST_F(FilterTest, MatchPageNamesTheDecidingRule) {
  // The XML entities parse to "no <games>". The page must escape them again, so only the escaped
  // text appears.
  load("denylist", deny({{"comment", "no &lt;games&gt;"}, {"host", "games"}}));
  // Subsection 1's first item is the single deny rule loaded here, as the comment found in the
  // page shows.
  const Item *item = &filter_section->subsections[1].items[0];
  std::string page = filter_match_html("URL filter match for games.test/", item, false);
  EXPECT_NE(page.find("<title>URL filter match for games.test/</title>"), std::string::npos);
  EXPECT_NE(page.find("no &lt;games&gt;"), std::string::npos) << page;
  EXPECT_EQ(page.find("no <games>"), std::string::npos);
  // With no item, the page names "Global Policy" when the flag is true and "None" when it is
  // false.
  EXPECT_NE(filter_match_html("t", nullptr, true).find("Global Policy"), std::string::npos);
  EXPECT_NE(filter_match_html("t", nullptr, false).find("None"), std::string::npos);
}

TEST(FilterSchemaDeathTest, MistypedFieldIsAStartupError) {
  // The "threadsafe" style re-runs the test binary for the death test, so the schema change below
  // happens only in the child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mistype = []() {
    log_to_stderr();
    schema_use_shipped();
    auto *t = sectionxml->FirstChildElement("section")
                  ->FirstChildElement("url-filtering")
                  ->FirstChildElement("template")
                  ->FirstChildElement("filter")
                  ->FirstChildElement("destinations")
                  ->FirstChildElement("type");
    // The destinations field's type in the shipped schema is changed from IP_RANGE_LIST;
    // constructing the section must then exit with status 1 and the message checked below.
    t->SetText("STRING");
    FilterSection section;
  };
  EXPECT_EXIT(mistype(), ::testing::ExitedWithCode(1),
              "section url-filtering: subsection allow field 6 \\(destinations\\) is STRING, expected IP_RANGE_LIST");
}
