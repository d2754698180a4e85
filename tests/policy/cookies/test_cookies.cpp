// The cookie filter: parsing and building cookie lines, the judgement of
// both modes with the server-only conditions (domain, path, expiry), the
// judgement inside the head serialiser, and the "cookies" page.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/filebuf/filebuf.h"
#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/filter.h"
#include "core/headio/header_io.h"
#include "http/protocol/protocol.h"
#include "policy/cookies/cookies.h"

using namespace config_fixture;

namespace {

// Gives the parsed expiry in one fixed form, or "-" when no date was read, so the table states
// both in one column.
std::string expiry_text(const CookieHeader &c) {
  if (!c.has_expiry) return "-";
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &c.expiry);
  return buf;
}

// Joins the kept pairs as name=value in parsed order, with commas between; empty means no pair was
// kept, as for "path=/only".
std::string pairs_text(const CookieHeader &c) {
  std::string out;
  for (const auto &[n, v] : c.pairs) out += (out.empty() ? "" : ",") + n + "=" + v;
  return out;
}

}  // namespace

// Build writes the pairs first and then the attributes it knows, with lower-case names, four-digit
// years and hyphenated dates; SameSite is not one of them, so it stays a pair.
TEST(CookieHeaderTest, ParseAndBuild) {
  struct Case {
    const char *value;
    const char *pairs;
    const char *domain;
    const char *path;
    const char *expiry;
    // 0 unless a $Version pair was read; the case with $Version=1 gives 1, and Build ends that
    // line with version=1.
    int version;
    // What Build writes back; it is empty when no pair was kept, even though a path was read.
    const char *built;
  } cases[] = {
      // Bare words (secure, HttpOnly) carry no value and are dropped.
      {"a=1; path=/x; expires=Wed, 09-Jun-2021 10:18:14 GMT; secure", "a=1", "", "/x", "2021-06-09 10:18:14", 0,
       "a=1; path=/x; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"id=7; Domain=.example.test; Expires=Thu, 01 Jan 2037 00:00:00 GMT; HttpOnly; SameSite=Lax", "id=7,SameSite=Lax",
       ".example.test", "", "2037-01-01 00:00:00", 0,
       "id=7; SameSite=Lax; domain=.example.test; expires=Thu, 01-Jan-2037 00:00:00 GMT"},
      // Two-digit years as the C library reads them.
      {"t=1; expires=Fri, 31-Dec-99 23:59:59 GMT", "t=1", "", "", "1999-12-31 23:59:59", 0,
       "t=1; expires=Fri, 31-Dec-1999 23:59:59 GMT"},
      {"t=1; expires=Sun, 01-Jan-68 00:00:00 GMT", "t=1", "", "", "2068-01-01 00:00:00", 0,
       "t=1; expires=Sun, 01-Jan-2068 00:00:00 GMT"},
      // An unreadable date stays an ordinary pair.
      {"t=1; expires=tomorrow", "t=1,expires=tomorrow", "", "", "-", 0, "t=1; expires=tomorrow"},
      {"$Version=1; sid=abc; $Path=/app", "sid=abc", "", "/app", "-", 1, "sid=abc; path=/app; version=1"},
      {"a=1;b=2;  c=3; empty=; novalue", "a=1,b=2,c=3", "", "", "-", 0, "a=1; b=2; c=3"},
      {"path=/only", "", "", "/only", "-", 0, ""},
      {"", "", "", "", "-", 0, ""},
  };
  for (const auto &c : cases) {
    CookieHeader cookie(c.value);
    EXPECT_EQ(pairs_text(cookie), c.pairs) << c.value;
    EXPECT_EQ(cookie.domain, c.domain) << c.value;
    EXPECT_EQ(cookie.path, c.path) << c.value;
    EXPECT_EQ(expiry_text(cookie), c.expiry) << c.value;
    EXPECT_EQ(cookie.version, c.version) << c.value;
    EXPECT_EQ(cookie.Build(), c.built) << c.value;
  }
}

namespace {

// Braced initialisers in the tables fill these fields in order, so {"server", "ads\\.test$"} sets
// direction and domain; a null years or hours leaves that element out of the rule.
struct Rule {
  const char *direction = "both";  // server, client, both
  const char *domain = "";
  const char *path = "";
  const char *years = nullptr;  // "2030,2040": active year range
  const char *hours = nullptr;
  const char *profiles = "";
  const char *timemode = "absolute";
};

// One allow or deny element, enabled, with an empty comment and empty user groups, and the given
// profiles, domain, path, direction and time mode.
std::string rule(const char *list, const Rule &r) {
  std::string out = std::string("<") + list + "><enabled>true</enabled><comment/><usergroups/><profiles>" +
                    r.profiles + "</profiles><domain>" + r.domain + "</domain><path>" + r.path +
                    "</path><direction>" + r.direction + "</direction><timemode>" + r.timemode + "</timemode>";
  // The year and hour elements are written, marked active, only when the case gives them.
  if (r.years) out += std::string("<year active=\"true\">") + r.years + "</year>";
  if (r.hours) out += std::string("<hour active=\"true\">") + r.hours + "</hour>";
  return out + "</" + list + ">";
}

// Each test gets a fresh section over the shipped schema; TearDown checks that its destructor
// clears the cookie_section global and removes the HeadCookie point, and frees the heads the test
// parsed.
class CookieFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_shipped();
    cookie_section = new CookieSection();
  }
  void TearDown() override {
    delete cookie_section;
    // The delete must have reset the global itself; nothing else here assigns it.
    EXPECT_EQ(cookie_section, nullptr);
    EXPECT_FALSE(filters.has(FilterPoint::HeadCookie));
    http_header_free(conn.tx->request);
    http_header_free(conn.tx->response);
  }
  // Mode 1 writes allowlist and any other value denylist; the table tests call this once per case
  // with that case's whole rule set.
  void load(int mode, const std::string &rules, bool enabled = true) {
    std::string globals = std::string("<enabled>") + (enabled ? "true" : "false") + "</enabled><mode>" +
                          (mode ? "allowlist" : "denylist") + "</mode>";
    std::unique_ptr<tinyxml2::XMLDocument> doc(
        doc_parse("<korvane><cookies-filtering>" + globals + rules + "</cookies-filtering></korvane>"));
    cookie_section->load(doc.get(), true);
  }
  // Judges one header value, parsed from text, on the fixture's connection, so the bypass bits set
  // on its transaction apply.
  bool passes(int direction, const char *value) {
    return cookie_section->check(direction, &conn, CookieHeader(value));
  }
  // The judgement here happens inside header_serialise through head_cookie_filter; the returned
  // text is what would go on the wire.
  std::string wire(const HEADER *h, int mode) {
    Filebuf buffer;
    HEADER_SEND_CONTEXT ctx;
    ctx.connection = &conn;
    ctx.cookie_filter = head_cookie_filter;
    int keepalive = 1;
    // ctx points at this local, so it must not be used after the call returns.
    ctx.keepalive_client = &keepalive;
    ctx.request_host = "example.test";
    EXPECT_EQ(header_serialise(&buffer, h, &ctx, mode), 0);
    return std::string(buffer.data(), buffer.size());
  }
  CONNECTION_T conn;
};

// kLongLived carries a domain, a path and an expiry of 2037-01-01 00:00, giving every server-side
// condition something to judge; kSession has no expiry and a different domain.
const char kLongLived[] = "id=1; domain=.ads.test; path=/track; expires=Thu, 01 Jan 2037 00:00:00 GMT";
const char kSession[] = "sid=2; domain=.shop.test; path=/";

}  // namespace

// Constructing the section registers HeadCookie, loading the shipped configuration must return 1,
// and the point is gone again once the section is destroyed.
TEST(CookieSchema, ShippedSchemaConstructsAndTheDefaultConfigurationLoads) {
  schema_use_shipped();
  auto section = std::make_unique<CookieSection>();
  EXPECT_TRUE(filters.has(FilterPoint::HeadCookie));
  std::string path = source_path("etc/korvane.xml");
  ASSERT_EQ(config_load(3, path.c_str()), 1) << config_error_get();
  delete document;
  document = nullptr;
  section.reset();
  EXPECT_FALSE(filters.has(FilterPoint::HeadCookie));
}

// The schema edit and the exit happen in the death test's child process, so the parent's schema is
// left as it was.
TEST(CookieSchemaDeathTest, MistypedRuleFieldIsAStartupError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mistype = []() {
    // EXPECT_EXIT matches the message against stderr, so the log has to go there.
    log_to_stderr();
    schema_use_shipped();
    sectionxml->FirstChildElement("section")
        ->FirstChildElement("cookies-filtering")
        ->FirstChildElement("template")
        ->FirstChildElement("cookie")
        ->FirstChildElement("domain")
        ->FirstChildElement("type")
        ->SetText("INT");
    CookieSection section;
  };
  // The parentheses are escaped because the expected message is a regular expression.
  EXPECT_EXIT(mistype(), ::testing::ExitedWithCode(1),
              "section cookies-filtering: subsection allow field 10 \\(domain\\) is INT, expected STRING");
}

// Each case loads its own mode and rules, then judges one cookie; for example kLongLived expires
// 2037, which lies in 2030..2040 but not 2040..2050, and its hour 0 falls in the repeating range
// 0..1.
TEST_F(CookieFilterTest, JudgementOfBothModes) {
  struct Case {
    const char *what;
    // 0 is a deny list, where a cookie passes unless a rule stops it; 1 is an allow list, where it
    // is blocked unless a rule admits it.
    int mode;
    std::string rules;
    int direction;
    const char *value;
    bool pass;
  } cases[] = {
      {"deny list without rules", 0, "", COOKIE_FROM_SERVER, kLongLived, true},
      {"allow list without rules", 1, "", COOKIE_FROM_CLIENT, "a=1", false},
      {"deny by domain", 0, rule("deny", {"server", "ads\\.test$"}), COOKIE_FROM_SERVER, kLongLived, false},
      {"domain of another site", 0, rule("deny", {"server", "ads\\.test$"}), COOKIE_FROM_SERVER, kSession, true},
      {"deny by path", 0, rule("deny", {"both", "", "^/track"}), COOKIE_FROM_SERVER, kLongLived, false},
      {"allow saves a denied cookie", 0,
       rule("deny", {"server", "ads\\.test$"}) + rule("allow", {"server", "", "^/track"}), COOKIE_FROM_SERVER,
       kLongLived, true},
      {"in the allow list a deny rule wins", 1,
       rule("allow", {"both"}) + rule("deny", {"server", "ads\\.test$"}), COOKIE_FROM_SERVER, kLongLived, false},
      {"allow list admits what it names", 1, rule("allow", {"server", "shop\\.test$"}), COOKIE_FROM_SERVER,
       kSession, true},
      // Expiry ranges.
      {"expiry year inside the deny range", 0, rule("deny", {"server", "", "", "2030,2040"}), COOKIE_FROM_SERVER,
       kLongLived, false},
      {"expiry year outside the deny range", 0, rule("deny", {"server", "", "", "2040,2050"}), COOKIE_FROM_SERVER,
       kLongLived, true},
      {"session cookie against a date rule", 0, rule("deny", {"server", "", "", "1900,9999"}),
       COOKIE_FROM_SERVER, kSession, true},
      {"repeating hours", 0, rule("deny", {"server", "", "", nullptr, "0,1", "", "repeating"}),
       COOKIE_FROM_SERVER, kLongLived, false},
      // Direction of the rule.
      {"server-only rule and a client cookie", 0, rule("deny", {"server"}), COOKIE_FROM_CLIENT, "a=1", true},
      {"client-only rule and a server cookie", 0, rule("deny", {"client"}), COOKIE_FROM_SERVER, kSession, true},
      {"client-only rule and a client cookie", 0, rule("deny", {"client"}), COOKIE_FROM_CLIENT, "a=1", false},
      // What a client sends back carries no domain, path or date to judge:
      // such conditions do not stop the rule.
      {"client cookie and server-side conditions", 0,
       rule("deny", {"both", "never-matches", "^/nothing$", "2090,2091"}), COOKIE_FROM_CLIENT, "a=1", false},
      // Profiles.
      {"rule for another profile", 0, rule("deny", {"both", "", "", nullptr, nullptr, "staff"}),
       COOKIE_FROM_CLIENT, "a=1", true},
  };
  for (const auto &c : cases) {
    load(c.mode, c.rules);
    EXPECT_EQ(passes(c.direction, c.value), c.pass) << c.what;
  }
}

// Disabled, even an allow list with no rules passes the cookie; enabled, the same list blocks it
// until the cookie bypass bit is set, which then clears both directions.
TEST_F(CookieFilterTest, OffOrBypassedPassesEverything) {
  load(1, "", false);
  EXPECT_TRUE(passes(COOKIE_FROM_CLIENT, "a=1"));
  load(1, "");
  EXPECT_FALSE(passes(COOKIE_FROM_CLIENT, "a=1"));
  conn.tx->bypass = BYPASS_COOKIE;
  EXPECT_TRUE(passes(COOKIE_FROM_CLIENT, "a=1"));
  EXPECT_TRUE(passes(COOKIE_FROM_SERVER, kLongLived));
  conn.tx->bypass = 0x2;  // the header filter's bit
  EXPECT_FALSE(passes(COOKIE_FROM_CLIENT, "a=1"));
}

TEST_F(CookieFilterTest, SerialiserDropsBlockedAndKeepsPassingLinesIntact) {
  // A server rule denying ads.test domains, and a client rule with no conditions that denies every
  // client cookie.
  load(0, rule("deny", {"server", "ads\\.test$"}) + rule("deny", {"client"}));
  conn.tx->response = http_header_parse_response(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: id=1; Domain=.ads.test; Path=/\r\n"
      "Set-Cookie: sid=2; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=Strict\r\n"
      "set-cookie2: v=3; Domain=x.ads.test; Version=1\r\n"
      "Set-Cookie: flag; Secure\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_NE(conn.tx->response, nullptr);
  // id=1 and the set-cookie2 line both have ads.test domains and are dropped, the lower-case
  // header name included; sid=2 is written as received, not in Build's rewritten form, which would
  // have dropped Secure and HttpOnly.
  std::string out = wire(conn.tx->response, SEND_CLIENT);
  EXPECT_EQ(out.find("id=1"), std::string::npos) << out;
  EXPECT_EQ(out.find("v=3"), std::string::npos) << out;
  // Every attribute the server sent, in its order and spelling.
  EXPECT_NE(out.find("\r\nSet-Cookie: sid=2; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=Strict\r\n"),
            std::string::npos)
      << out;
  // No pair to judge by: written as received.
  EXPECT_NE(out.find("\r\nSet-Cookie: flag; Secure\r\n"), std::string::npos) << out;

  // Requests: Cookie and Cookie2 are judged as client cookies.
  conn.tx->request = http_header_parse_request(
      "GET /p HTTP/1.1\r\nHost: example.test\r\nCookie: a=1; b=2\r\nCookie2: $Version=1\r\nX-Other: 1\r\n\r\n");
  ASSERT_NE(conn.tx->request, nullptr);
  // The client rule blocks both Cookie and Cookie2, so "Cookie" appears nowhere, while other lines
  // are kept.
  out = wire(conn.tx->request, SEND_ORIGIN);
  EXPECT_EQ(out.find("Cookie"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Other: 1"), std::string::npos) << out;

  // With the cookie bypass bit, the same request keeps its Cookie line as sent.
  conn.tx->bypass = BYPASS_COOKIE;
  out = wire(conn.tx->request, SEND_ORIGIN);
  EXPECT_NE(out.find("\r\nCookie: a=1; b=2\r\n"), std::string::npos) << out;
}

// An allow list with no rules would block every cookie, yet the Set-Cookie in an ICAP response
// head goes out untouched.
TEST_F(CookieFilterTest, IcapHeadsAreNotJudged) {
  load(1, "");
  HEADER *icap = header_new();
  icap->type = HEADER_ICAP_RESPONSE;
  icap->status = 200;
  icap->headers.push_back(HTTP_HEADER{1, "Set-Cookie", "a=1"});
  std::string out = wire(icap, SEND_CLIENT);
  EXPECT_NE(out.find("Set-Cookie: a=1\r\n"), std::string::npos) << out;
  http_header_free(icap);
}

// The page lists the request's cookies, Cookie2 included, before the response's, and escapes the
// path, names and values, quotes too; the expiry is shown in Build's hyphenated form.
TEST_F(CookieFilterTest, CookiesPageListsBothSidesEscaped) {
  conn.tx->request = http_header_parse_request(
      "GET /a<b> HTTP/1.1\r\nHost: example.test\r\nCookie: x=<script>; y=2\r\nCookie2: z=3\r\n\r\n");
  ASSERT_NE(conn.tx->request, nullptr);
  header_set(&conn.tx->request->host, "example.test");
  conn.tx->response = http_header_parse_response(
      "HTTP/1.1 200 OK\r\nSet-Cookie: s=\"q\"; domain=.example.test; path=/; "
      "expires=Thu, 01 Jan 2037 00:00:00 GMT\r\n\r\n");
  ASSERT_NE(conn.tx->response, nullptr);
  std::string page = cookies_page(&conn);
  EXPECT_NE(page.find("<title>Cookies for example.test/a&lt;b&gt;</title>"), std::string::npos) << page;
  // No raw <script> anywhere means the cookie value was escaped wherever it appears.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>x</td><td>&lt;script&gt;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>z</td><td>3</td>"), std::string::npos) << page;
  size_t sent = page.find("Sent cookie"), received = page.find("Received cookie");
  ASSERT_NE(sent, std::string::npos);
  ASSERT_NE(received, std::string::npos);
  EXPECT_LT(sent, received);
  EXPECT_NE(page.find("<td>Expires</td><td>Thu, 01-Jan-2037 00:00:00 GMT</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>Domain</td><td>.example.test</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>s</td><td>&quot;q&quot;</td>"), std::string::npos) << page;
}
