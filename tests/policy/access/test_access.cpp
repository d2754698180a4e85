// The access section: rule lists in both orders, rule matching (interfaces,
// client ranges, forwarded addresses, fixed and authenticated users), the
// set-up of an admitted request, and the authentication flow with Basic
// credentials checked by the password cache and a real PAM service.
#include <crypt.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "core/stats/stats.h"
#include "policy/access/access.h"
#include "services/password_cache/pam_fixture.h"
#include "services/password_cache/password_cache.h"

using namespace config_fixture;

namespace {

using Fields = std::map<std::string, std::string>;

// A rule element with every field given: values override the defaults.
std::string rule(const char *list, const Fields &values) {
  Fields f = {{"enabled", "true"},   {"comment", ""},  {"logchanges", "false"}, {"usergroups", ""},
              {"interfaces", ""},    {"clients", ""},  {"authenticate", "false"}, {"user", ""},
              {"password", ""},      {"rights", "proxy"}, {"bypass", ""},        {"interfaceuser", ""},
              {"interfacepassword", ""}, {"profiles", ""}};
  for (const auto &[k, v] : values) f[k] = v;
  std::string out = std::string("<") + list + ">";
  for (const auto &[k, v] : f) out += "<" + k + ">" + v + "</" + k + ">";
  return out + "</" + list + ">";
}

std::string basic(const std::string &user_password) {
  return "Basic " + base64_encode(reinterpret_cast<const unsigned char *>(user_password.data()),
                                  user_password.size());
}

class AccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every log line goes to a file the tests read back.
    log_dir = new TempDir();
    s_strncpy(logfile, log_dir->file("korvane.log").c_str(), sizeof(logfile));
    loglevel = ~0u;
    daemonize = 1;
    pam_why_not = pam.start();
  }
  static void TearDownTestSuite() {
    pam.stop();
    delete log_dir;
    log_dir = nullptr;
  }

  void SetUp() override {
    schema_use_shipped();
    access_section = new AccessSection();
    password_cache = password_cache_create(101);
    s_strncpy(proxyhost, "proxy.lan", sizeof(proxyhost));
    conn.client_ip = xstrdup("10.1.1.1");
    conn.interface_ip = xstrdup("127.0.0.1");
    conn.listen_port = 3128;
    conn.tx->log = new LogEntry();
    conn.tx->body = new Filebuf();
    log_mark = log_text().size();
  }
  void TearDown() override {
    delete access_section;
    access_section = nullptr;
    password_cache_destroy(password_cache);
    password_cache = nullptr;
    proxyhost[0] = '\0';
    authflag = 0;
    // The transaction would free what is left on it again.
    if (conn.tx->request) http_header_free(conn.tx->request);
    if (conn.tx->response) http_header_free(conn.tx->response);
    conn.tx->request = conn.tx->response = nullptr;
    url_commands_clear(&conn);
    delete conn.tx->log;
    delete conn.tx->body;
    conn.tx->log = nullptr;
    conn.tx->body = nullptr;
    free(conn.client_ip);
    free(conn.interface_ip);
    free(conn.user);
    // The daemon's connection release gives the rule's statistics back.
    userstats_release(conn.user_stats);
    conn.user_stats = nullptr;
  }

  void need_pam() {
    if (!pam_why_not.empty()) GTEST_SKIP() << pam_why_not;
  }

  void load(const std::string &globals, const std::string &rules) {
    std::unique_ptr<tinyxml2::XMLDocument> doc(
        doc_parse("<korvane><access>" + globals + rules + "</access></korvane>"));
    access_section->load(doc.get(), true);
  }
  void load_deny_first(const std::string &rules) { load("<defaultdeny>false</defaultdeny><ntlm>false</ntlm>", rules); }
  void load_allow_first(const std::string &rules) { load("<defaultdeny>true</defaultdeny><ntlm>false</ntlm>", rules); }

  // A new request on the connection, as the pipeline starts one: the
  // per-request state is cleared, the per-connection state stays.
  void request(const std::string &head) {
    if (conn.tx->request) http_header_free(conn.tx->request);
    if (conn.tx->response) http_header_free(conn.tx->response);
    conn.tx->response = nullptr;
    conn.tx->request = http_header_parse_request(head.c_str());
    ASSERT_NE(conn.tx->request, nullptr) << head;
    conn.tx->rights = 0;
    conn.tx->variables.clear();
    conn.tx->user_groups.clear();
    conn.tx->log->Reset();
    conn.keepalive_client = 1;
  }
  void proxy_request(const std::string &extra = "") {
    request("GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n" + extra + "\r\n");
  }
  int auth() { return access_auth(&conn, conn.tx->body); }
  int status() const { return conn.tx->response ? conn.tx->response->status : 0; }
  std::string header(const char *name) const {
    std::string all;
    if (!conn.tx->response) return all;
    for (const auto &h : conn.tx->response->headers)
      if (h.name == name) all += (all.empty() ? "" : "|") + h.value;
    return all;
  }
  bool pending() const { return conn.auth_flags & AUTH_PENDING; }

  static std::string log_text() {
    std::ifstream f(log_dir->file("korvane.log"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // What was logged since the test began.
  std::string new_log() const { return log_text().substr(log_mark); }

  CONNECTION_T conn;
  size_t log_mark = 0;
  static TempDir *log_dir;
  static pam_fixture::PamService pam;
  static std::string pam_why_not;
};
TempDir *AccessTest::log_dir = nullptr;
pam_fixture::PamService AccessTest::pam;
std::string AccessTest::pam_why_not;

}  // namespace

TEST(AccessSchema, ShippedConfigurationAdmitsThisMachineOnly) {
  schema_use_shipped();
  auto section = std::make_unique<AccessSection>();
  access_section = section.get();
  std::string path = source_path("etc/korvane.xml");
  ASSERT_EQ(config_load(3, path.c_str()), 1) << config_error_get();

  struct Case {
    const char *ip;
    bool admitted;
  } cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}, {"10.0.0.1", false}};
  for (const auto &c : cases) {
    CONNECTION_T conn;
    conn.client_ip = xstrdup(c.ip);
    EXPECT_EQ(section->check_and_setup(&conn), c.admitted) << c.ip;
    if (c.admitted) {
      EXPECT_EQ(conn.tx->rights, RIGHT_PROXY | RIGHT_CONNECT | RIGHT_INTERFACE);
    }
    // The daemon's connection release gives the rule's statistics back.
    userstats_release(conn.user_stats);
    free(conn.client_ip);
  }
  access_section = nullptr;
  delete document;
  document = nullptr;
}

TEST(AccessSchemaDeathTest, MistypedRuleFieldIsAStartupError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto mistype = []() {
    log_to_stderr();
    schema_use_shipped();
    auto *t = sectionxml->FirstChildElement("section")
                  ->FirstChildElement("access")
                  ->FirstChildElement("template")
                  ->FirstChildElement("access")
                  ->FirstChildElement("rights")
                  ->FirstChildElement("type");
    t->SetText("STRING");
    AccessSection section;
  };
  EXPECT_EXIT(mistype(), ::testing::ExitedWithCode(1),
              "section access: subsection allow field 9 \\(rights\\) is STRING, expected STRING_SELECT_MANY");
}

TEST_F(AccessTest, RegistersAsTheAccessStage) {
  // Constructing a second time (as a reload of tests does) adds nothing.
  EXPECT_EQ(processors.Add(access_auth, STAGE_ACCESS), 0);
}

TEST_F(AccessTest, RequestReadsTheRulesItBeganWithAcrossAReload) {
  load_allow_first(rule("allow", {{"clients", "10.1.1.1"}, {"comment", "before"}}));
  proxy_request();
  conn.tx->settings = settings_current();  // as the pipeline does when a request begins
  const Access *admitting = access_section->check(&conn, nullptr, nullptr).get();
  ASSERT_NE(admitting, nullptr);
  // A reload while the request runs: this client is no longer admitted.
  load_allow_first(rule("allow", {{"clients", "10.9.9.9"}, {"comment", "after"}}));
  // The running request keeps its rules, alive with nothing but its
  // snapshot holding them...
  EXPECT_EQ(admitting->comment, "before");
  EXPECT_EQ(access_section->check(&conn, nullptr, nullptr).get(), admitting);
  EXPECT_TRUE(access_section->check_and_setup(&conn));
  // ...and the next request reads the new ones.
  conn.tx->settings.reset();
  proxy_request();
  EXPECT_EQ(access_section->check(&conn, nullptr, nullptr), nullptr);
  EXPECT_FALSE(access_section->check_and_setup(&conn));
}

TEST_F(AccessTest, BothListOrders) {
  const std::string rules =
      rule("allow", {{"clients", "10.1.1.1,10.1.1.3"}, {"rights", "proxy,transparent"}}) +
      rule("deny", {{"clients", "10.1.1.0-10.1.1.2"}});
  struct Case {
    bool default_deny;
    const char *ip;
    bool admitted;
    unsigned int rights;
  } cases[] = {
      // Allow first: an allow rule is needed and a deny rule overrides it.
      {true, "10.1.1.3", true, RIGHT_PROXY | RIGHT_TRANSPARENT},
      {true, "10.1.1.1", false, 0},
      {true, "10.2.0.1", false, 0},
      // Deny first: no deny rule gives the default rule; a deny rule needs
      // an allow rule to be overridden.
      {false, "10.2.0.1", true, DEFAULT_RULE_RIGHTS},
      {false, "10.1.1.1", true, RIGHT_PROXY | RIGHT_TRANSPARENT},
      {false, "10.1.1.2", false, 0},
  };
  for (const auto &c : cases) {
    if (c.default_deny)
      load_allow_first(rules);
    else
      load_deny_first(rules);
    free(conn.client_ip);
    conn.client_ip = xstrdup(c.ip);
    proxy_request();
    EXPECT_EQ(access_section->check_and_setup(&conn), c.admitted) << c.default_deny << " " << c.ip;
    EXPECT_EQ(conn.tx->rights, c.rights) << c.default_deny << " " << c.ip;
  }
}

TEST_F(AccessTest, DefaultRuleIsAnonymousWithoutInterfaceOrBypassRights) {
  load_deny_first("");
  proxy_request();
  EXPECT_EQ(auth(), 0);
  EXPECT_EQ(conn.identity, "anonymous@10.1.1.1");
  EXPECT_TRUE(conn.tx->rights & RIGHT_PROXY);
  EXPECT_TRUE(conn.tx->rights & RIGHT_CONNECT);
  EXPECT_FALSE(conn.tx->rights & RIGHT_INTERFACE);
  EXPECT_FALSE(conn.tx->rights & RIGHT_BYPASS);
  EXPECT_FALSE(pending());
  EXPECT_EQ(conn.tx->response, nullptr);
}

TEST_F(AccessTest, RefusedClientGetsNoAccessAndTheLogRecord) {
  load_allow_first("");
  proxy_request();
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 403);  // the page says what the log says
  LogEntry &log = *conn.tx->log;
  EXPECT_STREQ(log.cachecode(), "TCP_DENIED");
  EXPECT_EQ(log.status, 403);
  EXPECT_EQ(log.size, 0);
  EXPECT_STREQ(log.peercode(), "DIRECT");
  EXPECT_EQ(log.peer_host, "korvane");
  EXPECT_EQ(log.filter, "access-section");
  EXPECT_EQ(log.reason, "access policy restrictions");
  std::string logged = new_log();
  EXPECT_NE(logged.find("[IP:10.1.1.1] access policy has refused connection on port 3128"), std::string::npos);
  EXPECT_NE(logged.find("[IP:10.1.1.1] Access Denied by Access Restrictions"), std::string::npos);
}

TEST_F(AccessTest, InterfaceEntries) {
  struct Case {
    const char *entry;
    const char *local;
    int port;
    bool admitted;
  } cases[] = {
      {"*:3128", "127.0.0.1", 3128, true},   {"*:3128", "10.0.0.5", 3128, true},
      {"*:3128", "127.0.0.1", 8080, false},  {"10.0.0.1:*", "10.0.0.1", 8080, true},
      {"10.0.0.1:*", "10.0.0.2", 8080, false}, {"10.0.0.1", "10.0.0.1", 3128, false},
      {"*:*", "192.168.1.1", 1, true},       {"10.0.0.1:80x", "10.0.0.1", 80, false},
      {"10.0.0.9:1,10.0.0.1:80", "10.0.0.1", 80, true},
  };
  for (const auto &c : cases) {
    load_allow_first(rule("allow", {{"interfaces", c.entry}}));
    free(conn.interface_ip);
    conn.interface_ip = xstrdup(c.local);
    conn.listen_port = c.port;
    proxy_request();
    EXPECT_EQ(access_section->check_and_setup(&conn), c.admitted) << c.entry << " " << c.local << ":" << c.port;
  }
}

TEST_F(AccessTest, ForwardedAddressOnlyFromTrustedProxies) {
  const std::string rules = rule("allow", {{"clients", "10.1.2.3"}});
  const std::string untrusted = "<defaultdeny>true</defaultdeny><ntlm>false</ntlm>";
  const std::string trusted = untrusted + "<trustedproxies>10.1.1.1</trustedproxies>";
  struct Case {
    const std::string *globals;
    const char *forwarded;
    bool admitted;
  } cases[] = {
      {&untrusted, "10.1.2.3", false},  // anyone can write the header
      {&trusted, "10.1.2.3", true},
      {&trusted, "6.6.6.6, 10.1.2.3", true},  // the entry the proxy added
      {&trusted, "10.1.2.3, 6.6.6.6", false},
  };
  for (const auto &c : cases) {
    load(*c.globals, rules);
    proxy_request(std::string("X-Forwarded-For: ") + c.forwarded + "\r\n");
    EXPECT_EQ(access_section->check_and_setup(&conn), c.admitted) << c.forwarded;
    if (c.admitted) {
      EXPECT_EQ(conn.identity, "anonymous@10.1.2.3");
    }
  }

  // A forwarded value that is no address ends the pass without a match.
  load(trusted, rules);
  proxy_request("X-Forwarded-For: bogus\r\n");
  EXPECT_FALSE(access_section->check_and_setup(&conn));
  EXPECT_NE(new_log().find("xforwardedfor malformatted: bogus"), std::string::npos);
  // In the deny-first order the default rule still admits.
  load("<defaultdeny>false</defaultdeny><ntlm>false</ntlm><trustedproxies>10.1.1.1</trustedproxies>",
       rule("deny", {{"clients", "10.0.0.0-10.255.255.255"}}));
  EXPECT_TRUE(access_section->check_and_setup(&conn));
  EXPECT_EQ(conn.tx->rights, DEFAULT_RULE_RIGHTS);
}

TEST_F(AccessTest, SetupAppliesTheRule) {
  load_allow_first(rule("allow", {{"profiles", "staff,lab,staff"},
                                  {"logchanges", "true"},
                                  {"bypass", "urlfilter,keywordfilter,limits"},
                                  {"rights", "interface,urlcommands"},
                                  {"interfaceuser", "admin"},
                                  {"interfacepassword", "adminpw"}}));
  conn.tx->profiles = StringList("old", ',');
  conn.tx->bypass = 0x2;
  proxy_request();
  ASSERT_TRUE(access_section->check_and_setup(&conn));
  EXPECT_EQ(conn.tx->profiles, StringList("staff,lab", ','));
  EXPECT_EQ(conn.tx->bypass, 0x2u | 0x1 | 0x100 | 0x400);
  EXPECT_EQ(conn.tx->rights, RIGHT_INTERFACE | RIGHT_URLCOMMANDS);
  EXPECT_EQ(conn.interface_user, "admin");
  EXPECT_EQ(conn.interface_password, "adminpw");
  std::string logged = new_log();
  EXPECT_NE(logged.find("Added Profile: staff"), std::string::npos);
  EXPECT_NE(logged.find("Added Profile: lab"), std::string::npos);
}

TEST_F(AccessTest, ChallengeWithoutCredentials) {
  load_allow_first(rule("allow", {{"authenticate", "true"}}));
  // A proxy request: 407 with the proxy's realm.
  proxy_request();
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 407);
  EXPECT_EQ(header("Proxy-Authenticate"), "Basic realm=\"proxy.lan\"");
  EXPECT_TRUE(pending());
  EXPECT_EQ(conn.keepalive_client, 0);
  EXPECT_EQ(conn.tx->log->status, 407);
  EXPECT_EQ(conn.tx->log->reason, "Proxy Authentication Required");
  EXPECT_EQ(conn.tx->variables["FILTER"], "access-restrictions");
  EXPECT_EQ(conn.tx->body->size(), 0u);

  // An origin-form request: 401; credentials in the URL keep the client.
  request("GET / HTTP/1.1\r\nHost: proxy.lan\r\n\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 401);
  EXPECT_EQ(header("WWW-Authenticate"), "Basic realm=\"proxy.lan\"");
  EXPECT_EQ(conn.tx->log->reason, "WWW Authentication Required");
  EXPECT_EQ(conn.keepalive_client, 0);

  // With NTLM on, Negotiate and NTLM are offered ahead of Basic.
  load("<defaultdeny>true</defaultdeny><ntlm>true</ntlm>", rule("allow", {{"authenticate", "true"}}));
  proxy_request();
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(header("Proxy-Authenticate"), "Negotiate|NTLM|Basic realm=\"proxy.lan\"");
}

TEST_F(AccessTest, BasicAgainstPamAndThePasswordCache) {
  need_pam();
  load_allow_first(rule("allow", {{"authenticate", "true"}, {"rights", "proxy,connect"}}));

  // A wrong password: challenged again and remembered as negative.
  proxy_request("Proxy-Authorization: " + basic("webuser:bad-secret") + "\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 407);
  EXPECT_EQ(check_password_cache("webuser", "bad-secret"), PASSWORD_NEGATIVE);
  EXPECT_NE(new_log().find("[pam: 7: PAM_AUTH_ERR] Authentication failure"), std::string::npos);

  // The negative entry refuses at once.
  proxy_request("Proxy-Authorization: " + basic("webuser:bad-secret") + "\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(conn.tx->log->reason, "negative in password cache");
  EXPECT_NE(new_log().find("[IP:10.1.1.1] password cache: authentication failed for webuser"), std::string::npos);

  // The right password admits and is remembered as positive.
  proxy_request("Proxy-Authorization: " + basic("webuser:webpw") + "\r\n");
  EXPECT_EQ(auth(), 0);
  EXPECT_FALSE(pending());
  ASSERT_NE(conn.user, nullptr);
  EXPECT_STREQ(conn.user, "webuser");
  EXPECT_EQ(conn.identity, "webuser@10.1.1.1");
  EXPECT_EQ(conn.tx->rights, RIGHT_PROXY | RIGHT_CONNECT);
  EXPECT_EQ(conn.tx->log->filter, "-");
  EXPECT_EQ(check_password_cache("webuser", "webpw"), PASSWORD_POSITIVE);

  // The next request's own credentials decide, not the user admitted before.
  proxy_request("Proxy-Authorization: " + basic("other:not-his") + "\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(conn.user, nullptr);
  proxy_request();
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 407);

  // A cached pair does not go to PAM: with the service gone it still passes,
  // unless lookups are switched off.
  char saved[sizeof(pamfile)];
  memcpy(saved, pamfile, sizeof(pamfile));
  s_strncpy(pamfile, "korvane-test-no-such-service", sizeof(pamfile));
  proxy_request("Proxy-Authorization: " + basic("webuser:webpw") + "\r\n");
  EXPECT_EQ(auth(), 0);
  authflag = 1;
  proxy_request("Proxy-Authorization: " + basic("webuser:webpw") + "\r\n");
  EXPECT_EQ(auth(), 1);
  memcpy(pamfile, saved, sizeof(pamfile));
  authflag = 0;

  // No password ever reaches the log.
  std::string logged = log_text();
  EXPECT_EQ(logged.find("bad-secret"), std::string::npos);
  EXPECT_EQ(logged.find("webpw"), std::string::npos);
  EXPECT_EQ(logged.find("not-his"), std::string::npos);
}

TEST_F(AccessTest, OriginFormCredentialsOnlyForTheProxyItself) {
  need_pam();
  load_allow_first(rule("allow", {{"authenticate", "true"}, {"rights", "transparent"}}));
  std::string auth_line = "Authorization: " + basic("webuser:webpw") + "\r\n";
  request("GET / HTTP/1.1\r\nHost: PROXY.lan\r\n" + auth_line + "\r\n");
  EXPECT_EQ(auth(), 0);
  // Credentials meant for another site are not the proxy's.
  request("GET / HTTP/1.1\r\nHost: intranet.test\r\n" + auth_line + "\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 401);
  EXPECT_EQ(conn.keepalive_client, 1);  // the client did send credentials
  // Proxy-Authorization does not count for an origin-form request.
  request("GET / HTTP/1.1\r\nHost: proxy.lan\r\nProxy-Authorization: " + basic("webuser:webpw") + "\r\n\r\n");
  EXPECT_EQ(auth(), 1);
}

TEST_F(AccessTest, CredentialLengths) {
  need_pam();
  load_allow_first(rule("allow", {{"authenticate", "true"}}));
  const char *too_long = "authentication failed either username or password is more than 510 characters";
  struct Case {
    std::string user, password;
    bool length_refused;
  } cases[] = {
      {std::string(510, 'u'), "pw", false},
      {std::string(511, 'u'), "pw", true},
      {"webuser", std::string(510, 'p'), false},
      {"webuser", std::string(511, 'p'), true},
      {"", "webpw", true},
  };
  for (const auto &c : cases) {
    log_mark = log_text().size();
    proxy_request("Proxy-Authorization: " + basic(c.user + ":" + c.password) + "\r\n");
    EXPECT_EQ(auth(), 1);
    EXPECT_EQ(conn.tx->log->reason == "unacceptable credential length", c.length_refused) << c.user.size();
    EXPECT_EQ(new_log().find(too_long) != std::string::npos, c.length_refused) << c.user.size();
    // Refused lengths never reach PAM or the cache.
    EXPECT_EQ(new_log().find("[pam:") == std::string::npos, c.length_refused) << c.user.size();
  }
}

TEST_F(AccessTest, SchemeWordsAndMalformedCredentials) {
  need_pam();
  load_allow_first(rule("allow", {{"authenticate", "true"}}));
  std::string b64 = basic("webuser:webpw").substr(6);
  struct Case {
    std::string value;
    int pending_clear;  // result with no challenge outstanding
    int pending_set;    // result with one outstanding
  } cases[] = {
      // Credentials that cannot be read are no credentials: the client is
      // challenged again, never admitted without rights.
      {"Basic " + b64, 0, 0},
      {"basic " + b64, 0, 0},         // the scheme ignores case
      {"Basicish " + b64, 1, 1},      // a whole word: no scheme
      {"BasicBasic " + b64, 1, 1},
      {"Basic", 1, 1},                // no space
      {"Basic YWI=", 1, 1},           // fewer than four bytes
      {"Basic YWJjZGVm", 1, 1},       // no ":"
      {"Basic " + base64_encode(reinterpret_cast<const unsigned char *>("webuser\0x:webpw"), 15), 1, 1},
      {"Basic " + std::string(11000, 'A'), 1, 1},  // more than the buffer holds
  };
  for (const auto &c : cases) {
    for (bool outstanding : {false, true}) {
      conn.auth_flags = outstanding ? AUTH_PENDING : 0;
      proxy_request("Proxy-Authorization: " + c.value + "\r\n");
      int result = auth();
      EXPECT_EQ(result, outstanding ? c.pending_set : c.pending_clear) << c.value.substr(0, 20) << outstanding;
      if (result == 1) {
        EXPECT_EQ(status(), 407) << c.value.substr(0, 20);
      }
      // Without a check the request carries no rights.
      if (result == 0 && c.pending_clear == 0 && c.pending_set == 1) {
        EXPECT_EQ(conn.tx->rights, 0u);
      }
    }
  }
}

TEST_F(AccessTest, FixedUserAndPassword) {
  struct crypt_data data {};
  std::string hashed = crypt_r("right", "$6$fixedsalt$", &data);
  for (const std::string &stored : {std::string("right"), hashed, password_ssha256("right", "salt")}) {
    load_allow_first(rule("allow", {{"user", "bob"}, {"password", stored}, {"rights", "proxy,connect"}}) +
                     rule("allow", {{"rights", "transparent"}}));
    // Without credentials the rule matches and asks for them.
    conn.auth_flags = 0;
    proxy_request();
    EXPECT_EQ(auth(), 1) << stored;
    EXPECT_EQ(status(), 407);
    proxy_request("Proxy-Authorization: " + basic("bob:right") + "\r\n");
    EXPECT_EQ(auth(), 0) << stored;
    EXPECT_EQ(conn.tx->rights, RIGHT_PROXY | RIGHT_CONNECT);
    EXPECT_EQ(conn.identity, "bob@10.1.1.1");
    // A wrong password fits no rule with a user; the credentials are then
    // ignored and the rule still asks for the right ones.
    proxy_request("Proxy-Authorization: " + basic("bob:wrong") + "\r\n");
    EXPECT_EQ(auth(), 1) << stored;
    EXPECT_EQ(status(), 407);
    // The hash text itself is no password.
    proxy_request("Proxy-Authorization: " + basic("bob:" + stored) + "\r\n");
    EXPECT_EQ(auth(), stored == "right" ? 0 : 1) << stored;
  }
  // A rule without a user is for clients that name none.
  load_allow_first(rule("allow", {{"rights", "transparent"}}));
  conn.auth_flags = 0;
  proxy_request("Proxy-Authorization: " + basic("carol:x") + "\r\n");
  EXPECT_EQ(auth(), 0);  // no rule for carol: treated as anonymous
  EXPECT_EQ(conn.tx->rights, RIGHT_TRANSPARENT);
  EXPECT_EQ(conn.identity, "anonymous@10.1.1.1");
  EXPECT_EQ(conn.user, nullptr);
}

TEST_F(AccessTest, UserPatternAndGroups) {
  need_pam();
  // Groups come from the directory; here a stand-in gives them.
  struct Groups : ExchangeFilter {
    Groups() : ExchangeFilter("groups") {}
    void user_directory(Transaction &tx, const char *user) override {
      tx.user_groups = StringList(strcmp(user, "webuser") == 0 ? "staff" : "guest", ',');
    }
  } directory;
  filters.add(&directory);
  load_allow_first(rule("allow", {{"authenticate", "true"}, {"usergroups", "staff"}}));
  proxy_request();
  EXPECT_EQ(auth(), 1);  // unauthenticated: matched, so challenged
  proxy_request("Proxy-Authorization: " + basic("webuser:webpw") + "\r\n");
  EXPECT_EQ(auth(), 0);
  proxy_request("Proxy-Authorization: " + basic("other:otherpw") + "\r\n");
  EXPECT_EQ(auth(), 1);  // right password, wrong group

  load_allow_first(rule("allow", {{"authenticate", "true"}, {"user", "^web"}}));
  proxy_request("Proxy-Authorization: " + basic("webuser:webpw") + "\r\n");
  EXPECT_EQ(auth(), 0);
  // Another user on the same connection is matched by his own name, not by
  // the one admitted before.
  proxy_request("Proxy-Authorization: " + basic("other:otherpw") + "\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(new_log().find("PAM: authentication succeeded for other"), std::string::npos);
  proxy_request("Proxy-Authorization: " + basic("WEBUSER:webpw") + "\r\n");
  EXPECT_EQ(auth(), 1);  // the pattern ignores case, PAM does not
  EXPECT_NE(new_log().find("PAM_USER_UNKNOWN"), std::string::npos);
}

// A user pattern the matcher gives up on keeps the user out, whichever
// list the rule is on: a deny rule holds, an allow rule does not. The rule
// is chosen before any password is checked.
TEST_F(AccessTest, UserPatternThatGivesUpKeepsTheUserOut) {
  const std::string costly = "^(?:a+)+c|^evil";
  const std::string deny = rule("deny", {{"authenticate", "true"}, {"user", costly}, {"comment", "costly"}});
  const std::string allow_all = rule("allow", {{"authenticate", "true"}});
  const std::string allow = rule("allow", {{"authenticate", "true"}, {"user", costly}, {"comment", "costly"}});
  const std::string long_name = std::string(30, 'a') + "b";  // the pattern gives up on it
  struct Case {
    bool default_deny;
    std::string rules, user;
    bool admitted;
  } cases[] = {
      {false, deny, long_name, false},  // before: no match, the default rule admitted
      {false, deny, "webuser", true},
      {false, deny, "evil", false},
      {true, allow_all + deny, long_name, false},  // before: the allow rule admitted
      {true, allow_all + deny, "webuser", true},
      {true, allow, long_name, false},
      {true, allow, "evil", true},
  };
  for (const Case &c : cases) {
    if (c.default_deny)
      load_allow_first(c.rules);
    else
      load_deny_first(c.rules);
    proxy_request();
    access_section->read_lock();
    bool admitted = access_section->check(&conn, c.user.c_str(), "pw") != nullptr;
    access_section->unlock();
    EXPECT_EQ(admitted, c.admitted) << c.default_deny << " " << c.rules << " " << c.user;
  }
  std::string log = new_log();
  EXPECT_NE(log.find("access deny rule \"costly\": the user pattern gave up at its match limit; taken as a match"),
            std::string::npos);
  EXPECT_NE(log.find("access allow rule \"costly\": the user pattern gave up at its match limit; taken as no match"),
            std::string::npos);
}

TEST_F(AccessTest, DirectoryUsersGoToTheDirectory) {
  struct Directory : ExchangeFilter {
    Directory() : ExchangeFilter("directory") {}
    void user_directory(Transaction &tx, const char *) override { tx.user_groups = StringList("a,b", ','); }
    BindResult directory_bind(Transaction &, const char *user, const char *) override {
      return strcmp(user, "dir") == 0 ? BindResult::Accepted : BindResult::Refused;
    }
  } directory;
  filters.add(&directory);
  load_allow_first(rule("allow", {{"authenticate", "true"}}));
  proxy_request("Proxy-Authorization: " + basic("dir:pw") + "\r\n");
  EXPECT_EQ(auth(), 0);
  EXPECT_EQ(check_password_cache("dir", "pw"), PASSWORD_POSITIVE);
  proxy_request("Proxy-Authorization: " + basic("nobody:pw") + "\r\n");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(check_password_cache("nobody", "pw"), PASSWORD_NEGATIVE);
  EXPECT_EQ(conn.tx->log->reason, "Invalid LDAP Auth");
}

TEST_F(AccessTest, PasswordCommandFlushesOnlyTheCallersOwnEntry) {
  load_allow_first(rule("allow", {{"user", "webuser"}, {"password", "webpw"}, {"rights", "proxy,urlcommands"}}) +
                   rule("allow", {{"clients", "10.9.9.9"}, {"rights", "proxy"}}));
  update_password_cache("webuser", "old", PASSWORD_NEGATIVE);
  update_password_cache("other", "x", PASSWORD_NEGATIVE);
  auto with_command = [&](const std::string &who, const std::string &credentials) {
    proxy_request(credentials.empty() ? "" : "Proxy-Authorization: " + basic(credentials) + "\r\n");
    std::string host = "xx--password[" + who + "].example.test";
    connection_slot_set(&conn, SLOT_URL_COMMANDS, url_command_parse(host.data()));
    ASSERT_NE(url_commands_of(&conn), nullptr);
  };
  // Not admitted: challenged, nothing flushed, nothing told.
  with_command("webuser", "");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(conn.tx->variables.count("PASSCOUNT"), 0u);
  EXPECT_EQ(check_password_cache("webuser", "old"), PASSWORD_NEGATIVE);
  url_commands_clear(&conn);
  // Admitted as webuser, asking about another user: the request goes on.
  with_command("other", "webuser:webpw");
  EXPECT_EQ(auth(), 0);
  EXPECT_EQ(conn.tx->variables.count("PASSCOUNT"), 0u);
  EXPECT_EQ(check_password_cache("other", "x"), PASSWORD_NEGATIVE);
  url_commands_clear(&conn);
  // Its own name: flushed and reported.
  with_command("webuser", "webuser:webpw");
  EXPECT_EQ(auth(), 1);
  EXPECT_EQ(status(), 200);
  EXPECT_EQ(conn.tx->variables["USERNAME"], "webuser");
  EXPECT_EQ(conn.tx->variables["PASSCOUNT"], "1");
  EXPECT_NE(new_log().find("[IP:10.1.1.1] 1 records for user: webuser flushed from cache"), std::string::npos);
  EXPECT_EQ(check_password_cache("webuser", "old"), 0);
  url_commands_clear(&conn);
}

TEST_F(AccessTest, FixedUserWithoutPasswordNeedsThatUser) {
  load_allow_first(rule("allow", {{"user", "bob"}}));
  proxy_request();
  EXPECT_EQ(auth(), 1);  // no credentials: challenged, not admitted
  proxy_request("Proxy-Authorization: " + basic("alice:any") + "\r\n");
  EXPECT_EQ(auth(), 1);
  proxy_request("Proxy-Authorization: " + basic("bob:anything") + "\r\n");
  EXPECT_EQ(auth(), 0);
}

TEST(AccessCodes, RefusalCodesAndTheirReset) {
  struct Case {
    int code;
    int status;
    const char *variable;
    const char *reason;
  } cases[] = {
      {1, 403, "Access Policy Denied", "Access Policy Denied"},
      {2, 407, "Proxy Authentication Required", "Proxy Authentication Required"},
      {3, 401, "WWW Authentication Required", "WWW Authentication Required"},
      {4, 401, "unacceptable credential length", "unacceptable credential length"},
      {5, 403, "negative in password cache", "negative in password cache"},
      {6, 403, "Invalid LSA Auth", "Invalid LSA Auth"},
      {7, 403, "Invalid LDAP Auth", "Invalid LDAP Auth"},
      {8, 403, "Invalid SSO Auth", "Invalid SSO Auth"},
      {9, 403, "Access Policy Denied", "Unspecified"},
      {0, 403, "Access Policy Denied", "Unspecified"},
  };
  CONNECTION_T conn;
  LogEntry log;
  conn.tx->log = &log;
  for (const auto &c : cases) {
    set_access_error_code(&conn, c.code);
    EXPECT_EQ(log.status, c.status) << c.code;
    EXPECT_EQ(log.reason, c.reason) << c.code;
    EXPECT_EQ(conn.tx->variables["REASON"], c.variable) << c.code;
    EXPECT_EQ(conn.tx->variables["FILTER"], "access-restrictions");
    EXPECT_EQ(log.filter, "access-restrictions");
    EXPECT_STREQ(log.cachecode(), "TCP_DENIED");
    EXPECT_STREQ(log.peercode(), "DIRECT");
    EXPECT_EQ(log.peer_host, "korvane");
  }
  unset_access_error_code(&conn);
  EXPECT_EQ(conn.tx->variables.count("FILTER"), 0u);
  EXPECT_EQ(conn.tx->variables.count("REASON"), 0u);
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.filter, "-");
  EXPECT_EQ(log.reason, "-");
  EXPECT_EQ(log.peer_host, "-");
  EXPECT_STREQ(log.cachecode(), "UNSPECIFIED");
  EXPECT_STREQ(log.peercode(), "NONE");
  conn.tx->log = nullptr;

  EXPECT_STREQ(pam_result_format(26), "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ");
  EXPECT_STREQ(pam_result_format(32), "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values");
  EXPECT_STREQ(pam_result_format(0), "");
  EXPECT_STREQ(pam_result_format(33), "");
}
