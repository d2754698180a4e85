/*
 * Tests the template code from outside. Free-function tests cover variable substitution through
 * variables_parse, status and failure texts, and the built-in pages. The Templates fixture
 * installs the embedded schema and creates a fresh global template_section. It writes rule files
 * into a temporary directory and loads rules from generated XML before any lookup. Its connection
 * writes to one end of a Unix socket pair, so whatever send emits can be read back from the other
 * end and compared byte for byte.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/filebuf/filebuf.h"
#include "config/section/config_fixture.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "net/socket/socket.h"
#include "settings/templates/schema_fragment.h"
#include "settings/templates/templates.h"

using namespace config_fixture;

namespace {

// A null buffer prints as "<null>", so a missing page and an empty page (which gives "") compare
// differently.
std::string text(const Filebuf *b) { return b ? std::string(b->data() ? b->data() : "", b->size()) : "<null>"; }

// URL holds all four HTML-special characters, EMPTY is defined but empty, and A is "1".
// Substitution rewrites the Filebuf in place, and html selects escaping.
std::string substitute(const std::string &in, bool html = false) {
  VariableMap vars = {
      {"URL", "http://h/?a=<b>&c=\"d\""}, {"EMPTY", ""}, {"A", "1"}};
  Filebuf b;
  b.Add(in.data(), in.size());
  variables_parse(vars, &b, html);
  return text(&b);
}

// Case trace: in "a@@@A@", "@@" becomes "@" and then "@A@" becomes "1", giving "a@1". Unknown and
// empty variables both vanish, and a lone trailing "@" is dropped.
TEST(Substitution, Table) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"x@A@y", "x1y"},
      {"user@@host", "user@host"},
      {"@MISSING@|@EMPTY@|", "||"},
      {"@A@@A@", "11"},
      {"a@@@A@", "a@1"},
      {"tail@", "tail"},
  };
  for (auto &c : cases) EXPECT_EQ(substitute(c.in), c.out) << c.in;
  // No closing "@" within 64 bytes: the "@" and the next 64 bytes go.
  std::string open = "<@" + std::string(70, 'n') + ">";
  // 70 n's minus the 64 dropped bytes leaves 6 n's before ">".
  EXPECT_EQ(substitute(open), "<" + std::string(6, 'n') + ">");
  // A 62-character name closed at offset 63 still counts as a name; being unknown, it is removed
  // and only "!" remains.
  std::string longest = "@" + std::string(62, 'N') + "@!";
  EXPECT_EQ(substitute(longest), "!");
}

// Escaping applies only to substituted values, not to the template's own markup. With html false
// the same value passes through unchanged.
TEST(Substitution, HtmlEscapingOnlyForHtml) {
  EXPECT_EQ(substitute("<a href=\"@URL@\">", true),
            "<a href=\"http://h/?a=&lt;b&gt;&amp;c=&quot;d&quot;\">");
  EXPECT_EQ(substitute("@URL@", false), "http://h/?a=<b>&c=\"d\"");
}

// Unlisted status codes such as 418 map to "Unknown". Negative failure codes from -1 to -4 each
// name a built-in page.
TEST(StatusTexts, CodesAndFailures) {
  EXPECT_STREQ(code_to_error(200), "OK");
  EXPECT_STREQ(code_to_error(502), "Service Temporarily Unavailable");
  EXPECT_STREQ(code_to_error(530), "Login incorrect");
  EXPECT_STREQ(code_to_error(418), "Unknown");
  EXPECT_STREQ(error_to_template(-4), "badauth");
  EXPECT_STREQ(error_to_template(-3), "nodns");
  EXPECT_STREQ(error_to_template(-2), "noconnect");
  EXPECT_STREQ(error_to_template(-1), "unknown");
}

// No non-empty page in this list may be marked for substitution; "empty" passes only because its
// length is 0.
TEST(BuiltinPages, ImagesAndTypes) {
  struct {
    const char *name;
    long length;
    const char *mime;
  } cases[] = {{"tinygif", 43, "image/gif"},   {"logo1", 4554, "image/gif"},
               {"logo", 2768, "image/gif"},    {"checkeredgif", 64, "image/gif"},
               {"uparrow", 96, "image/gif"},   {"downarrow", 97, "image/gif"},
               {"tinyswf", 327, "application/x-shockwave"}, {"empty", 0, "text/plain"}};
  for (auto &c : cases) {
    const BUILTIN_TEMPLATE *t = builtin_template_find(c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->length, c.length) << c.name;
    EXPECT_STREQ(t->mime_type, c.mime) << c.name;
    EXPECT_FALSE(t->parse && c.length > 0) << c.name;
  }
  // The logo starts with the GIF89a signature. The stylesheet is sent as is, while the PAC file is
  // substituted.
  EXPECT_EQ(memcmp(builtin_template_find("logo")->content, "GIF89a", 6), 0);
  EXPECT_FALSE(builtin_template_find("interface.css")->parse);
  EXPECT_TRUE(builtin_template_find("proxy.pac")->parse);
}

// Accumulates 6 bits per digit and emits a byte whenever 8 bits are pending. For example, "R0lG"
// gives 24 bits and so the 3 bytes "GIF". Decoding stops at the first non-digit. High bits shifted
// out of bits never reach an emitted byte.
std::string base64_decoded(const std::string &text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, count = 0;
  for (char c : text) {
    size_t v = digits.find(c);
    if (v == std::string::npos) break;  // "=" padding
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// A refusal page must show its logo wherever it comes from: the image is in
// the page, and relative links go to the interface's own name.
TEST(BuiltinPages, LogoInThePageAndBaseAtTheInterface) {
  std::string page = builtin_template_find("blocked")->content;
  std::string head = builtin_template_find("htmlheader")->content;
  // Relative links resolve against the interface host named in the common header's base element.
  EXPECT_NE(head.find("<base href=\"http://korvane.admin/\">"), std::string::npos) << head;
  static const std::string prefix = "<img src=\"data:image/gif;base64,";
  size_t at = page.find(prefix);
  ASSERT_NE(at, std::string::npos) << page;
  // The image data runs from just after the prefix to the next double quote.
  size_t start = at + prefix.size(), end = page.find('"', start);
  std::string image = base64_decoded(page.substr(start, end - start));
  ASSERT_EQ(image.size(), sizeof image_logo);
  EXPECT_EQ(memcmp(image.data(), image_logo, sizeof image_logo), 0);
  // The page must not also link to the logo template by path.
  EXPECT_EQ(page.find("/template/logo"), std::string::npos);
}

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema is installed from the embedded fragment before the section is created and loaded.
    schema_use_text(kTemplatesSchema);
    template_section = new TemplateSection();
    int fds[2];
    // The connection writes to fds[0], and answer reads what a client would receive from fds[1].
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.client_socket = new Socket(fds[0]);
    peer = fds[1];
    // Makes send emit the keep-alive headers checked below.
    conn.keepalive_client = 1;
    conn.tx->log = &log;
    // Duplicated so that TearDown can free it.
    conn.client_ip = strdup("127.0.0.1");
    // The "<x>" in URL and the "&" in REASON reveal whether a page escapes its values.
    conn.tx->variables = {{"URL", "http://h/<x>"}, {"HTTP_HOST", "h"}, {"INTERFACE", "127.0.0.1"},
                      {"PORT", "8080"}, {"REASON", "r&d"}};
  }
  void TearDown() override {
    delete template_section;
    template_section = nullptr;
    delete conn.client_socket;
    conn.client_socket = nullptr;
    free(conn.client_ip);
    conn.client_ip = nullptr;
    close(peer);
  }
  // The directory path comes first, so relative file names in the rules resolve inside the
  // temporary directory.
  void load(const std::string &rules) {
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse(
        "<korvane><templates><path>" + dir.path() + "</path>" + rules + "</templates></korvane>"));
    template_section->load(doc.get(), true);
  }
  // For example, rule("x", "f", "<code>403</code>") emits two code elements; the first one, 403,
  // takes effect.
  static std::string rule(const std::string &name, const std::string &file,
                          const std::string &extra = "") {
    // The first element of a name wins, so extra overrides the defaults.
    return "<template><enabled>true</enabled><name>" + name + "</name><file>" + file + "</file>" +
           extra + "<code>-1</code><suppress>0</suppress><parse>true</parse></template>";
  }
  static std::string disabled_rule(const std::string &name, const std::string &file) {
    std::string r = rule(name, file);
    // The first "true" is always the enabled value, because enabled precedes name and file.
    return r.replace(r.find("true"), 4, "false");
  }
  std::string page(const char *name, int *code = nullptr, std::string *mime = nullptr) {
    // get returns an owned buffer, or null when there is no page; the unique_ptr deletes it.
    std::unique_ptr<Filebuf> b(template_section->get(&conn, name, code, mime));
    return text(b.get());
  }
  std::string answer() {
    // Flush pushes buffered output into the socket. The non-blocking recv loop then drains it and
    // stops when nothing is left.
    conn.client_socket->Flush();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, n);
    return without_date(out);
  }
  // The Date line carries the current time.
  static std::string without_date(std::string head) {
    size_t at = head.find("\r\nDate: ");
    // Erases from after the preceding CRLF through the Date line's own CRLF, so "A\r\nDate:
    // X\r\nB" becomes "A\r\nB".
    if (at != std::string::npos) head.erase(at + 2, head.find("\r\n", at + 2) - at);
    return head;
  }

  TempDir dir;
  CONNECTION_T conn;
  LogEntry log;
  int peer = -1;
};

// Lookup ignores case, so "BLOCKED" finds the built-in page even though a rule of that name
// exists. Rules only add new names such as blocked2.
TEST_F(Templates, BuiltinWinsAndRulesAddNewNames) {
  dir.write("custom.html", "<p>@URL@ (@REASON@) user@@host</p>");
  load(rule("blocked", "custom.html") +
       rule("blocked2", "custom.html", "<mime>text/html</mime><code>403</code>"));
  int code = 0;
  std::string mime;
  std::string blocked = page("BLOCKED", &code, &mime);
  EXPECT_NE(blocked.find("http://h/&lt;x&gt; is blocked"), std::string::npos);
  EXPECT_EQ(blocked.find("custom"), std::string::npos);
  EXPECT_EQ(blocked.rfind("<!DOCTYPE html>", 0), 0u);  // common head first
  EXPECT_NE(blocked.find("<style"), std::string::npos);
  EXPECT_EQ(code, 0);  // a built-in page reports no rule code
  EXPECT_EQ(mime, "text/html");

  code = 0;
  // The rule's MIME type enables escaping: REASON becomes "r&amp;d" and "@@" becomes "@".
  EXPECT_EQ(page("blocked2", &code, &mime), "<p>http://h/&lt;x&gt; (r&amp;d) user@host</p>");
  EXPECT_EQ(code, 403);
  EXPECT_EQ(mime, "text/html");
  EXPECT_EQ(page("nosuchpage"), "<null>");
}

// Suppressed and disabled rules give no page, and parse false leaves variables untouched. The two
// "staff" rules are tried in order.
TEST_F(Templates, RuleSelectionAndFiles) {
  dir.write("plain.txt", "@URL@");
  load(rule("off", "plain.txt", "<suppress>1</suppress>") +
       rule("staff", "plain.txt", "<profiles>staff</profiles><code>201</code>") +
       rule("staff", "/nonexistent/file.txt") + rule("raw", "plain.txt", "<parse>false</parse>") +
       disabled_rule("disabled", "plain.txt"));
  EXPECT_EQ(page("off"), "<null>");
  EXPECT_EQ(page("disabled"), "<null>");
  EXPECT_EQ(page("raw"), "@URL@");
  // Without the profile the second rule applies: an unreadable file is an
  // empty page, not a missing one.
  int code = 0;
  // Starts non-empty to show that get overwrites it with the rule's empty MIME type.
  std::string mime = "x";
  EXPECT_EQ(page("staff", &code, &mime), "");
  // -1 is the matched rule's default code, not a value left unset.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(mime, "");
  // With the profile present, the first staff rule matches, and its file and code take over.
  conn.tx->profiles.push_back("staff");
  EXPECT_EQ(page("staff", &code), "http://h/<x>");  // not HTML: values as they are
  EXPECT_EQ(code, 201);
}

TEST_F(Templates, BuiltinPageContents) {
  std::string pac = page("proxy.pac");
  EXPECT_NE(pac.find("FindProxyForURL"), std::string::npos);
  // The PAC body is built from the INTERFACE and PORT variables.
  EXPECT_NE(pac.find("\"PROXY 127.0.0.1:8080;DIRECT\""), std::string::npos);
  EXPECT_EQ(pac.find("<"), std::string::npos);
  std::string downloading = page("downloading");
  EXPECT_NE(downloading.find("<meta http-equiv=\"refresh\" content=\"1; URL=http://h/&lt;x&gt;\">"),
            std::string::npos);
  std::string badauth = page("badauth");
  EXPECT_NE(badauth.find("Site h:"), std::string::npos);
  // "@@" in the built-in text yields a literal "@".
  EXPECT_NE(badauth.find("'@'"), std::string::npos);
  EXPECT_EQ(page("logo").size(), 2768u);
}

// The rule's 403 overrides the 200 passed to send. Content-Length 8 is the length of "<b>h</b>".
TEST_F(Templates, SendWritesHeadBodyAndLogRecord) {
  dir.write("teapot.html", "<b>@HTTP_HOST@</b>");
  load(rule("teapot", "teapot.html", "<mime>text/html</mime><code>403</code>"));
  ASSERT_TRUE(template_section->send("teapot", &conn, 200));
  EXPECT_EQ(answer(),
            "HTTP/1.1 403 Forbidden\r\n"
            "X-Template: teapot\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 8\r\n"
            "Cache-Control: no-cache\r\n"
            "Connection: keep-alive\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "\r\n"
            "<b>h</b>");
  EXPECT_EQ(log.status, 403);
  EXPECT_EQ(log.size, 8);
  EXPECT_STREQ(log.cachecode(), "TCP_MISS");
  EXPECT_STREQ(log.peercode(), "DIRECT");
  EXPECT_EQ(log.peer_host, "korvane");
  EXPECT_EQ(log.mime_type, "text/html");
  // send installs its own response while writing and puts the previous one back afterwards.
  EXPECT_EQ(conn.tx->response, nullptr);  // restored

  // Without a rule code, the status passed in is used.
  ASSERT_TRUE(template_section->send("empty", &conn, 200));
  std::string empty = answer();
  EXPECT_EQ(empty.rfind("HTTP/1.1 200 OK\r\nX-Template: empty\r\nContent-Type: text/plain\r\n"
                        "Content-Length: 0\r\n",
                        0),
            0u);

  EXPECT_FALSE(template_section->send("nosuchpage", &conn, 200));
  // Once the client is detached, send reports failure and writes nothing, even for a page that
  // exists.
  conn.tx->flags |= CONN_CLIENT_DETACHED;
  EXPECT_FALSE(template_section->send("blocked", &conn, 200));
  EXPECT_EQ(answer(), "");
}

}  // namespace
