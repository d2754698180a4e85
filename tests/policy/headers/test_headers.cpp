// The header filter: the line verdicts of both modes, directions, profiles
// and the add list; what the filtered head puts on the wire for headers
// the proxy keeps in fields of their own; and the log lines about removed
// credentials.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/filebuf/filebuf.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "http/protocol/protocol.h"
#include "policy/headers/headers.h"

using namespace config_fixture;

namespace {

// A header rule row: name pattern, value pattern, direction, and optionally profiles and enabled.
struct Rule {
  const char *name;
  const char *value;
  const char *direction;  // "request", "response" or "request,response"
  const char *profiles = "";
  bool enabled = true;
};

// Builds one rule element of the given list kind (allow, deny or add).
std::string rule(const char *list, const Rule &r) {
  return std::string("<") + list + "><enabled>" + (r.enabled ? "true" : "false") + "</enabled><comment/>" +
         "<usergroups/><profiles>" + r.profiles + "</profiles><name>" + r.name + "</name><value>" + r.value +
         "</value><direction>" + r.direction + "</direction></" + list + ">";
}

// Seven header lines, two of which carry credentials (Cookie and Authorization).
const char kRequest[] =
    "GET http://example.test/page HTTP/1.1\r\n"
    "Host: example.test\r\n"
    "User-Agent: Agent/1.0\r\n"
    "Referer: http://ref.test/\r\n"
    "Accept: text/html\r\n"
    "X-Custom: one\r\n"
    "Cookie: session=s3cr3t\r\n"
    "Authorization: Basic dXNlcjpwYXNz\r\n"
    "\r\n";

// Two WWW-Authenticate challenges, so a rule can remove one by its value and leave the other.
const char kResponse[] =
    "HTTP/1.1 401 Unauthorized\r\n"
    "Content-Type: text/html\r\n"
    "Content-Length: 10\r\n"
    "WWW-Authenticate: NTLM\r\n"
    "WWW-Authenticate: Basic realm=\"r\"\r\n"
    "X-Powered-By: thing\r\n"
    "\r\n";

class HeaderFilterTest : public ::testing::Test {
 protected:
  // The suite logs to a file in a temporary directory with every log level bit set, so the
  // filter's removed and added lines can be read back.
  static void SetUpTestSuite() {
    log_dir = new TempDir();
    s_strncpy(logfile, log_dir->file("korvane.log").c_str(), sizeof(logfile));
    loglevel = ~0u;
    daemonize = 1;
  }
  static void TearDownTestSuite() {
    delete log_dir;
    log_dir = nullptr;
  }

  void SetUp() override {
    schema_use_shipped();
    header_section = new HeaderSection();
    conn.tx->request = http_header_parse_request(kRequest);
    conn.tx->response = http_header_parse_response(kResponse);
    ASSERT_NE(conn.tx->request, nullptr);
    ASSERT_NE(conn.tx->response, nullptr);
    // Remembers the current log length so `new_log()` returns only what this test wrote.
    log_mark = log_text().size();
  }
  void TearDown() override {
    delete header_section;
    header_section = nullptr;
    http_header_free(conn.tx->request);
    http_header_free(conn.tx->response);
    conn.tx->request = conn.tx->response = nullptr;
  }

  // A mode of 0 is the deny list and any other value is the allow list.
  void load(int mode, const std::string &rules, bool enabled = true) {
    std::string globals = std::string("<enabled>") + (enabled ? "true" : "false") + "</enabled><mode>" +
                          (mode ? "allowlist" : "denylist") + "</mode>";
    std::unique_ptr<tinyxml2::XMLDocument> doc(
        doc_parse("<korvane><header-filtering>" + globals + rules + "</header-filtering></korvane>"));
    header_section->load(doc.get(), true);
  }

  // The names of the lines in force, in order, with the values of those
  // written verbatim.
  static std::string lines(const HEADER *h) {
    // Reads the filtered list once `HEADER_FILTERED` is set; otherwise the received lines are
    // still the ones in force.
    const auto &list = (h->flags & HEADER_FILTERED) ? h->filtered_headers : h->headers;
    std::string out;
    for (const auto &line : list) out += (out.empty() ? "" : "|") + line.name;
    return out;
  }

  // Serialises the head in the given send mode (`SEND_ORIGIN` or `SEND_CLIENT`) with keep-alive on
  // toward the client, and expects a result of 0.
  std::string wire(const HEADER *h, int mode) {
    Filebuf buffer;
    HEADER_SEND_CONTEXT ctx;
    int keepalive = 1;
    ctx.keepalive_client = &keepalive;
    EXPECT_EQ(header_serialise(&buffer, h, &ctx, mode), 0);
    return std::string(buffer.data(), buffer.size());
  }

  static std::string log_text() {
    std::ifstream f(log_dir->file("korvane.log"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string new_log() const { return log_text().substr(log_mark); }

  CONNECTION_T conn;
  size_t log_mark = 0;
  static TempDir *log_dir;
};
TempDir *HeaderFilterTest::log_dir = nullptr;

// Counts occurrences, overlapping ones included, because the search restarts one character after
// each hit.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

}  // namespace

TEST(HeaderSchema, ShippedSchemaConstructsAndTheDefaultConfigurationLoads) {
  schema_use_shipped();
  auto section = std::make_unique<HeaderSection>();
  std::string path = source_path("etc/korvane.xml");
  // A result of 1 means the default configuration loaded; otherwise the error text is printed.
  ASSERT_EQ(config_load(3, path.c_str()), 1) << config_error_get();
  // The loaded global `document` is deleted and cleared so later tests do not see it.
  delete document;
  document = nullptr;
}

TEST(HeaderSchemaDeathTest, MistypedRuleFieldIsAStartupError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mistype = []() {
    log_to_stderr();
    schema_use_shipped();
    // The direction field's type is set to STRING; the section constructor must refuse it and exit
    // with status 1.
    sectionxml->FirstChildElement("section")
        ->FirstChildElement("header-filtering")
        ->FirstChildElement("template")
        ->FirstChildElement("header")
        ->FirstChildElement("direction")
        ->FirstChildElement("type")
        ->SetText("STRING");
    HeaderSection section;
  };
  EXPECT_EXIT(mistype(), ::testing::ExitedWithCode(1),
              "section header-filtering: subsection allow field 6 \\(direction\\) is STRING, expected "
              "STRING_SELECT_MANY or INT");
}

TEST_F(HeaderFilterTest, VerdictsOfBothModes) {
  // Name patterns match regardless of case: "^x-custom$" removes X-Custom. A rule with an empty
  // name matches on its value alone, so "^text/" removes Accept: text/html. X-Custom's value "one"
  // misses "^two$", so that line stays.
  struct Case {
    const char *what;
    int mode;
    std::string rules;
    const char *request_lines;
  } cases[] = {
      {"deny list, no rules: everything stays", 0, "",
       "Host|User-Agent|Referer|Accept|X-Custom|Cookie|Authorization"},
      {"a deny rule removes its line", 0, rule("deny", {"^x-custom$", "", "request"}),
       "Host|User-Agent|Referer|Accept|Cookie|Authorization"},
      {"a value pattern narrows the rule", 0,
       rule("deny", {"^x-custom$", "^two$", "request"}) + rule("deny", {"", "^text/", "request"}),
       "Host|User-Agent|Referer|X-Custom|Cookie|Authorization"},
      {"an allow rule saves a denied line", 0,
       rule("deny", {"^(accept|x-custom)$", "", "request"}) + rule("allow", {"^accept$", "", "request"}),
       "Host|User-Agent|Referer|Accept|Cookie|Authorization"},
      {"a deny rule for responses leaves requests alone", 0, rule("deny", {"^User-Agent$", "", "response"}),
       "Host|User-Agent|Referer|Accept|X-Custom|Cookie|Authorization"},
      {"a disabled rule does nothing", 0, rule("deny", {"^User-Agent$", "", "request", "", false}),
       "Host|User-Agent|Referer|Accept|X-Custom|Cookie|Authorization"},
      {"a rule for another profile does nothing", 0, rule("deny", {"^User-Agent$", "", "request", "staff"}),
       "Host|User-Agent|Referer|Accept|X-Custom|Cookie|Authorization"},
      {"a negated profile the connection lacks", 0,
       rule("deny", {"^User-Agent$", "", "request", "!staff"}),
       "Host|Referer|Accept|X-Custom|Cookie|Authorization"},
      {"allow list without rules removes everything", 1, "", ""},
      {"allow list keeps what an allow rule matches", 1, rule("allow", {"^(host|accept|x-custom)$", "", "request"}),
       "Host|Accept|X-Custom"},
      {"in the allow list a deny rule wins", 1,
       rule("allow", {"^(host|accept|x-custom)$", "", "request"}) + rule("deny", {"^accept$", "", "request"}),
       "Host|X-Custom"},
  };
  // Every case runs with the single profile "guest". A "!staff" rule therefore applies, while a
  // "staff" rule does not.
  conn.tx->profiles = StringList("guest", ',');
  for (const auto &c : cases) {
    load(c.mode, c.rules);
    // The same request head is filtered again in every case.
    header_section->filter(&conn, HEADER_DIR_REQUEST);
    EXPECT_EQ(lines(conn.tx->request), c.request_lines) << c.what;
    HEADER *req = conn.tx->request;
    EXPECT_TRUE(req->flags & (HEADER_FILTERED | HEADER_FILTERED_AS_IS)) << c.what;
    // A head that keeps every line is not copied: the received list stays
    // in force (the table runs on one head, so each case also undoes the last).
    bool kept_all = std::string(c.request_lines) == "Host|User-Agent|Referer|Accept|X-Custom|Cookie|Authorization";
    // Exactly one of the two flags is set: AS_IS when no line was removed, FILTERED otherwise.
    EXPECT_EQ(bool(req->flags & HEADER_FILTERED_AS_IS), kept_all) << c.what;
    EXPECT_EQ(bool(req->flags & HEADER_FILTERED), !kept_all) << c.what;
    if (kept_all) {
      EXPECT_TRUE(req->filtered_headers.empty()) << c.what;
    }
  }
}

TEST_F(HeaderFilterTest, AddListAfterFilteringInBothDirections) {
  // An allow list with no allow rules removes every received line, and then the add rules append
  // theirs. A rule for "request,response" adds to both heads.
  load(1, rule("add", {"X-Added", "yes", "request,response"}) + rule("add", {"X-Empty", "", "request"}) +
              rule("add", {"X-Response-Only", "r", "response"}));
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  header_section->filter(&conn, HEADER_DIR_RESPONSE);
  // Everything received is gone; the add rules with a value are appended.
  EXPECT_EQ(lines(conn.tx->request), "X-Added");
  EXPECT_EQ(lines(conn.tx->response), "X-Added|X-Response-Only");
  std::string out = wire(conn.tx->request, SEND_ORIGIN);
  EXPECT_NE(out.find("\r\nX-Added: yes\r\n"), std::string::npos) << out;
  // X-Empty has an empty value, so it is not appended at all.
  EXPECT_EQ(out.find("X-Empty"), std::string::npos) << out;
  EXPECT_EQ(out.find("User-Agent"), std::string::npos) << out;
  EXPECT_EQ(out.find("Referer"), std::string::npos) << out;
  EXPECT_EQ(out.find("Authorization"), std::string::npos) << out;
}

TEST_F(HeaderFilterTest, OffOrBypassedLeavesTheHeadAlone) {
  // With the section disabled, the head is not marked as filtered.
  load(1, "", false);
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  EXPECT_FALSE(conn.tx->request->flags & HEADER_FILTERED);

  load(1, "");
  conn.tx->bypass = BYPASS_HEADER;
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  EXPECT_FALSE(conn.tx->request->flags & HEADER_FILTERED);
  // Bits of other filters do not stop the header filter, which marks the head again.
  conn.tx->bypass = 0x1 | 0x4 | 0x10;  // other filters' bits
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  EXPECT_TRUE(conn.tx->request->flags & (HEADER_FILTERED | HEADER_FILTERED_AS_IS));
}

TEST_F(HeaderFilterTest, DedicatedHeadersLeaveTheWireWhenRemoved) {
  // The three request headers and Content-Type are removed outright. The WWW-Authenticate rule
  // also needs a value starting with "ntlm", which matches "NTLM" regardless of case, so only that
  // challenge goes.
  load(0, rule("deny", {"^(user-agent|referer|authorization)$", "", "request"}) +
              rule("deny", {"^www-authenticate$", "^ntlm", "response"}) +
              rule("deny", {"^content-type$", "", "response"}));
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  header_section->filter(&conn, HEADER_DIR_RESPONSE);

  std::string request = wire(conn.tx->request, SEND_ORIGIN);
  for (const char *gone : {"User-Agent", "Referer", "Authorization"})
    EXPECT_EQ(request.find(gone), std::string::npos) << gone << "\n" << request;
  EXPECT_NE(request.find("X-Custom: one"), std::string::npos) << request;
  EXPECT_NE(request.find("Host: example.test"), std::string::npos) << request;

  // One of the two challenges goes; the other is still written.
  std::string response = wire(conn.tx->response, SEND_CLIENT);
  EXPECT_EQ(count(response, "WWW-Authenticate:"), 1u) << response;
  EXPECT_NE(response.find("WWW-Authenticate: Basic realm=\"r\"\r\n"), std::string::npos) << response;
  EXPECT_EQ(response.find("Content-Type"), std::string::npos) << response;
  // Removing Content-Type also clears the parsed `mime_type`.
  EXPECT_EQ(conn.tx->response->mime_type, nullptr);
  // The framing is untouched.
  EXPECT_NE(response.find("Content-Length: 10\r\n"), std::string::npos) << response;
}

TEST_F(HeaderFilterTest, AddingADedicatedHeaderReplacesItsField) {
  // An add rule for a header the proxy keeps in its own field replaces that field. The log shows
  // that Content-Length is refused in the response direction too, and Host is kept at its received
  // value.
  load(0, rule("add", {"User-Agent", "Filtered/2.0", "request"}) + rule("add", {"Via", "1.1 gateway", "request"}) +
              rule("add", {"Content-Length", "99", "request,response"}) +
              rule("add", {"Host", "elsewhere.test", "request"}) +
              rule("add", {"Content-Type", "text/plain; charset=utf-8", "response"}));
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  header_section->filter(&conn, HEADER_DIR_RESPONSE);

  std::string request = wire(conn.tx->request, SEND_ORIGIN);
  EXPECT_EQ(count(request, "User-Agent:"), 1u) << request;
  EXPECT_NE(request.find("User-Agent: Filtered/2.0\r\n"), std::string::npos) << request;
  EXPECT_EQ(count(request, "Via:"), 1u) << request;
  EXPECT_NE(request.find("Via: 1.1 gateway\r\n"), std::string::npos) << request;
  // The proxy writes framing and the target itself: such add rules are
  // refused, not written beside its own lines.
  EXPECT_EQ(request.find("Content-Length"), std::string::npos) << request;
  EXPECT_EQ(count(request, "Host:"), 1u) << request;
  EXPECT_NE(request.find("Host: example.test\r\n"), std::string::npos) << request;

  std::string response = wire(conn.tx->response, SEND_CLIENT);
  EXPECT_EQ(count(response, "Content-Length:"), 1u) << response;
  EXPECT_NE(response.find("Content-Length: 10\r\n"), std::string::npos) << response;
  EXPECT_EQ(count(response, "Content-Type:"), 1u) << response;
  // The added value's parameters are not part of `mime_type`; only "text/plain" is kept.
  EXPECT_STREQ(conn.tx->response->mime_type, "text/plain");
  EXPECT_NE(new_log().find("not added: to client: Content-Length"), std::string::npos);
}

TEST_F(HeaderFilterTest, CredentialsAreNotLogged) {
  // Only Host is allowed, so every other request line is removed and logged. The added
  // Proxy-Authorization is logged without its value.
  load(1, rule("allow", {"^host$", "", "request"}) + rule("add", {"Proxy-Authorization", "Basic cGFyZW50", "request"}));
  header_section->filter(&conn, HEADER_DIR_REQUEST);
  std::string log = new_log();
  EXPECT_NE(log.find("added: to client: Proxy-Authorization: (withheld)"), std::string::npos) << log;
  EXPECT_EQ(log.find("cGFyZW50"), std::string::npos) << log;
  EXPECT_NE(log.find("removed: from client: X-Custom: one"), std::string::npos) << log;
  // Lines holding credentials are logged with "(withheld)" in place of the value, while an
  // ordinary line such as X-Custom is logged with its value.
  EXPECT_NE(log.find("removed: from client: Cookie: (withheld)"), std::string::npos) << log;
  EXPECT_NE(log.find("removed: from client: Authorization: (withheld)"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
  EXPECT_EQ(log.find("dXNlcjpwYXNz"), std::string::npos) << log;
}
