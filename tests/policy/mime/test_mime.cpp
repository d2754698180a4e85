// The MIME filter section: both modes on the declared Content-Type with
// host and path conditions and profiles, the block and its variables and
// access-log record, and the schema positions the section reads.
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
#include "http/protocol/protocol.h"
#include "net/socket/socket.h"
#include "policy/mime/mime.h"
#include "settings/templates/templates.h"

using namespace config_fixture;

namespace {

using Fields = std::map<std::string, std::string>;

std::string rule(const char *list, const Fields &values) {
  Fields f = {{"enabled", "true"}, {"comment", ""}, {"usergroups", ""}, {"profiles", ""},
              {"host", ""},        {"file", ""},    {"mime", ""},       {"template", ""}};
  for (const auto &[k, v] : values) f[k] = v;
  std::string out = std::string("<") + list + ">";
  for (const auto &[k, v] : f) out += "<" + k + ">" + v + "</" + k + ">";
  return out + "</" + list + ">";
}
std::string allow(const Fields &values) { return rule("allow", values); }
std::string deny(const Fields &values) { return rule("deny", values); }

class MimeTest : public ::testing::Test {
 protected:
  // The shipped schema must be in place before MimeSection is built, since its constructor checks
  // the fields against it, as the death test below shows. Pointing the transaction's log at the
  // fixture lets the tests read what a block records.
  void SetUp() override {
    schema_use_shipped();
    mime_section = new MimeSection();
    template_section = new TemplateSection();
    conn.client_ip = xstrdup("127.0.0.1");
    conn.tx->log = &log;
  }
  // Frees whatever the last exchange and block left behind. A peer of -1 means no socket pair is
  // open.
  void TearDown() override {
    delete mime_section;
    mime_section = nullptr;
    delete template_section;
    template_section = nullptr;
    for (HEADER *h : {conn.tx->request, conn.tx->response})
      if (h) http_header_free(h);
    delete conn.client_socket;
    if (peer >= 0) close(peer);
    free(conn.client_ip);
  }

  // Each call builds a whole section document, so the mode, the default template and the rules all
  // replace what was loaded before.
  void load(const std::string &mode, const std::string &rules, const std::string &default_template = "") {
    std::unique_ptr<tinyxml2::XMLDocument> doc(
        doc_parse("<korvane><mime-filtering><enabled>true</enabled><mode>" + mode + "</mode><template>" +
                  default_template + "</template>" + rules + "</mime-filtering></korvane>"));
    mime_section->load(doc.get(), true);
  }
  // A request for url answered with that Content-Type (null: none).
  void exchange(const std::string &url, const char *type) {
    for (HEADER *h : {conn.tx->request, conn.tx->response})
      if (h) http_header_free(h);
    std::string req = "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.tx->request = http_header_parse_request(req.c_str());
    ASSERT_NE(conn.tx->request, nullptr) << url;
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n";
    if (type) resp += std::string("Content-Type: ") + type + "\r\n";
    conn.tx->response = http_header_parse_response((resp + "\r\n").c_str());
    ASSERT_NE(conn.tx->response, nullptr);
  }
  // Maps the result to one string: "" when nothing matched, "global" when the section's global
  // policy answers, and otherwise the matching rule's comment.
  std::string verdict(const std::string &url, const char *type) {
    exchange(url, type);
    const Mime *m = mime_section->check(&conn);
    return !m ? "" : m == &MimeSection::global_policy() ? "global" : m->comment;
  }

  CONNECTION_T conn;
  LogEntry log;
  // -1 means no socket pair is open.
  int peer = -1;
};

}  // namespace

TEST_F(MimeTest, ModesOnTheDeclaredType) {
  // One allow rule limited to a host, then two deny rules: one on the type alone, one on both type
  // and path.
  const std::string rules = allow({{"comment", "trusted"}, {"host", "^update\\.vendor\\.test$"}}) +
                            deny({{"comment", "exe"}, {"mime", "^application/x-msdownload"}}) +
                            deny({{"comment", "video"}, {"mime", "^video/"}, {"file", "\\.mp4$"}});
  struct {
    const char *mode, *url, *type, *expect;
  } cases[] = {
      {"denylist", "http://a.test/x", "application/x-msdownload", "exe"},
      // The whole Content-Type value is matched, ignoring case.
      {"denylist", "http://a.test/x", "Application/X-MSDownload; charset=binary", "exe"},
      {"denylist", "http://update.vendor.test/x", "application/x-msdownload", ""},
      {"denylist", "http://a.test/x", "text/html", ""},
      // A type pattern never matches a response without Content-Type.
      {"denylist", "http://a.test/x", nullptr, ""},
      {"denylist", "http://a.test/clip.mp4", "video/mp4", "video"},
      {"denylist", "http://a.test/clip.webm", "video/webm", ""},
      // The path is matched normalised: an encoded or dotted spelling of
      // the same file is still caught.
      {"denylist", "http://a.test/clip.%6dp4", "video/mp4", "video"},
      {"denylist", "http://a.test/x/../clip.mp4", "video/mp4", "video"},
      // Allow list: anything not allowed is the global policy, also
      // without Content-Type; an allowed response a deny rule matches is
      // blocked by it.
      {"allowlist", "http://a.test/x", "text/html", "global"},
      {"allowlist", "http://a.test/x", nullptr, "global"},
      {"allowlist", "http://update.vendor.test/x", "text/plain", ""},
      {"allowlist", "http://update.vendor.test/x", "application/x-msdownload", "exe"},
  };
  for (const auto &c : cases) {
    // The section is reloaded for each case because the mode changes between cases.
    load(c.mode, rules);
    EXPECT_EQ(verdict(c.url, c.type), c.expect) << c.mode << " " << c.url << " " << (c.type ? c.type : "-");
  }
  // With no rules, deny-list mode lets everything pass and allow-list mode turns everything to the
  // global policy.
  load("denylist", "");
  EXPECT_EQ(verdict("http://a.test/", "text/html"), "");
  load("allowlist", "");
  EXPECT_EQ(verdict("http://a.test/", "text/html"), "global");
}

TEST_F(MimeTest, ProfilesAndBypass) {
  // The first rule applies only to transactions with the "kids" profile. The second is disabled,
  // so "text/plain" is never blocked by it.
  load("denylist", deny({{"comment", "kids"}, {"profiles", "kids"}, {"mime", "^image/"}}) +
                       deny({{"comment", "off"}, {"enabled", "false"}, {"mime", "text"}}));
  EXPECT_EQ(verdict("http://a.test/", "image/png"), "");
  conn.tx->profiles.push_back("kids");
  EXPECT_EQ(verdict("http://a.test/", "image/png"), "kids");
  EXPECT_EQ(verdict("http://a.test/", "text/plain"), "");
  // The mime filter's bypass bit skips the check completely.
  conn.tx->bypass = BYPASS_MIMEFILTER;
  EXPECT_EQ(verdict("http://a.test/", "image/png"), "");
  // A different bit leaves the mime filter active, so the profile rule blocks again.
  conn.tx->bypass = 0x1;  // the URL filter's bit
  EXPECT_EQ(verdict("http://a.test/", "image/png"), "kids");
}

TEST_F(MimeTest, BlockSetsVariablesSendsThePageAndRecordsADenial) {
  struct {
    // Columns: the response type, the rule's template, the section's template, then the expected
    // X-Template and the expected MIME and REASON variables. The rule's template wins over the
    // section's, and "blocked" is expected when neither is set. A missing type shows as
    // "(UNKNOWN)" and "(none)".
    const char *type, *rule_template, *section_template, *sent, *mime_var, *reason;
  } cases[] = {
      {"application/zip", "noaccess", "nofile", "noaccess", "application/zip", "application/zip"},
      {"application/zip", "", "nofile", "nofile", "application/zip", "application/zip"},
      {nullptr, "", "", "blocked", "(UNKNOWN)", "(none)"},
  };
  for (const auto &c : cases) {
    // Allow-list mode without rules blocks every response.
    load("allowlist", "", c.section_template);
    // The deny rule carries the template under test. The empty allow rule follows it in the same
    // list.
    if (*c.rule_template) load("allowlist", deny({{"template", c.rule_template}}) + allow({}), c.section_template);
    int fds[2];
    // The block page goes to the client socket, so one end of a socket pair stands in for it and
    // the test reads from the peer end.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.client_socket = new Socket(fds[0]);
    peer = fds[1];
    exchange("http://a.test/f", c.type);
    log.Reset();
    // A stale MIME value shows that the block overwrites the variable instead of keeping it.
    conn.tx->variables = {{"MIME", "stale"}};
    // False means the response was blocked. The pass case at the end returns true.
    EXPECT_FALSE(mime_section->check_and_block(&conn));
    // The page must be flushed before the non-blocking recv, or nothing may be there to read.
    conn.client_socket->Flush();
    char buf[65536];
    ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
    // A failed or empty recv gives an empty string instead of a negative length.
    std::string out(buf, n > 0 ? n : 0);
    // rfind with position 0 checks that the output starts with this status line.
    EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << out;
    EXPECT_NE(out.find(std::string("X-Template: ") + c.sent + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(conn.tx->variables["FILTER"], "MiMe Filter");
    EXPECT_EQ(conn.tx->variables["MIME"], c.mime_var);
    EXPECT_EQ(conn.tx->variables["REASON"], c.reason);
    EXPECT_EQ(log.status, 403);
    EXPECT_STREQ(log.cachecode(), "TCP_DENIED");
    EXPECT_STREQ(log.peercode(), "DIRECT");
    EXPECT_EQ(log.peer_host, "korvane");
    EXPECT_EQ(log.filter, "mime-filter");
    EXPECT_EQ(log.reason, c.reason);
    // The connection's own response head is back in place.
    ASSERT_NE(conn.tx->response, nullptr);
    EXPECT_EQ(conn.tx->response->status, 200);
    EXPECT_EQ(conn.tx->response->content_length, 5u);
    // The socket and peer are released for each case so the next case gets a fresh pair and
    // TearDown does not close them twice.
    delete conn.client_socket;
    conn.client_socket = nullptr;
    close(peer);
    peer = -1;
  }
  load("denylist", "");
  exchange("http://a.test/", "text/html");
  log.Reset();
  // True means the response passed, and a pass writes no access-log record, so the status stays at
  // its reset value.
  EXPECT_TRUE(mime_section->check_and_block(&conn));
  EXPECT_EQ(log.status, 0);
}

// A request reads the rules in force when it began: a reload meanwhile
// neither changes its verdict nor frees the rule (and its copy of the item
// for the match page) it holds.
TEST_F(MimeTest, RequestKeepsItsSnapshotAcrossAReload) {
  load("denylist", deny({{"comment", "old"}, {"mime", "^image/"}}));
  // Holding the current settings in the transaction makes later checks on this transaction read
  // this rule set.
  conn.tx->settings = settings_current();
  exchange("http://a.test/", "image/png");
  const Mime *held = mime_section->check(&conn);
  ASSERT_NE(held, nullptr);
  load("denylist", deny({{"comment", "new"}, {"mime", "^text/"}}));
  EXPECT_EQ(held->comment, "old");
  ASSERT_NE(held->item, nullptr);
  for (const auto &f : held->item->fields) {
    if (f.name == "comment") {
      EXPECT_EQ(f.string_value, "old");
    }
  }
  // The transaction still holds the old settings, so it keeps the old verdicts after the reload.
  EXPECT_EQ(verdict("http://a.test/", "image/png"), "old");
  EXPECT_EQ(verdict("http://a.test/", "text/plain"), "");
  // Once the held settings are dropped, the next checks read the newly loaded rules.
  conn.tx->settings.reset();
  EXPECT_EQ(verdict("http://a.test/", "image/png"), "");
  EXPECT_EQ(verdict("http://a.test/", "text/plain"), "new");
}

TEST(MimeSchemaDeathTest, MistypedFieldIsAStartupError) {
  // The threadsafe style runs the death test in a freshly started process instead of a fork of
  // this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mistype = []() {
    // The error goes to stderr so EXPECT_EXIT can match its text.
    log_to_stderr();
    schema_use_shipped();
    auto *t = sectionxml->FirstChildElement("section")
                  ->FirstChildElement("mime-filtering")
                  ->FirstChildElement("template")
                  ->FirstChildElement("mime")
                  ->FirstChildElement("profiles")
                  ->FirstChildElement("type");
    // Changes the declared type of the profiles field in the loaded schema, so the next
    // constructor finds a mismatch and exits with code 1.
    t->SetText("STRING");
    MimeSection section;
  };
  EXPECT_EXIT(mistype(), ::testing::ExitedWithCode(1),
              "section mime-filtering: subsection allow field 3 \\(profiles\\) is STRING, expected STRING_LIST");
}
