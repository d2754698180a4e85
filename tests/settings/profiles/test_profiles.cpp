// profile_find and the profile rules run on a connection.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/extensions/filter.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "settings/general/general.h"
#include "settings/profiles/profiles.h"

using namespace config_fixture;

TEST(ProfileFind, Table) {
  struct Case {
    const char *have, *want;
    bool result;
  } cases[] = {
      {"", "", true},
      {"a", "", true},
      {"", "a", false},
      {"", "!guest", false},  // no profile at all: even a negation fails
      {"staff,lab", "!lab,staff", false},
      {"staff,lab", "staff,!lab", true},
      {"c", "!a,!b", true},
      {"c", "a,b", false},
      {"b", "a,b", true},
      {"a", "!a", false},
      {"Staff", "staff", false},  // exact comparison
      {"lab", "x,!lab,lab", false},
  };
  // As the rows show, the wanted list is read in order and the first entry naming a held profile
  // decides: true for a plain name, false for a negated one. If none decides, a list with a
  // negation matches and a list of plain names does not, and no held profile at all fails any
  // non-empty list.
  for (const auto &c : cases)
    EXPECT_EQ(profile_find(StringList(c.have, ','), StringList(c.want, ',')), c.result)
        << "have " << c.have << " want " << c.want;
}

namespace {

// A profile rule element: enabled, logging changes, and the given fields.
std::string rule(const std::map<std::string, std::string> &fields, bool enabled = true) {
  // Every rule turns on change logging, so the log tests can look for change messages.
  std::string xml = std::string("<profile><enabled>") + (enabled ? "true" : "false") +
                    "</enabled><logchanges>true</logchanges>";
  for (const auto &[name, value] : fields) {
    // A value starting with "<" is inserted as a whole element, which the time rules need for
    // their "active" attribute.
    if (value.rfind("<", 0) == 0)
      xml += value;
    else
      xml += "<" + name + ">" + value + "</" + name + ">";
  }
  return xml + "</profile>";
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_shipped();
    general_section = new GeneralSection();
    profile_section = new ProfileSection();
    // proxyhost is a global buffer; clearing it in SetUp and TearDown keeps a value from crossing
    // between tests.
    proxyhost[0] = 0;
  }
  void TearDown() override {
    delete profile_section;
    delete general_section;
    profile_section = nullptr;
    general_section = nullptr;
    proxyhost[0] = 0;
  }
  void rules(const std::string &xml) {
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse("<korvane><profiles>" + xml + "</profiles></korvane>"));
    profile_section->load(doc.get(), true);
  }
  // Applies the rules once to conn and returns the resulting profiles as a comma list.
  std::string run() {
    profile_section->profiles_update(&conn);
    return conn.tx->profiles.join(',');
  }
  CONNECTION_T conn;
};

}  // namespace

TEST_F(ProfilesTest, EarlierChangesAreSeenByLaterRules) {
  // Rules: add a; if a, add b; if b, remove a; if a, add never, which misses because a is gone by
  // then; a disabled rule adding off. The seed survives, giving "seed,b".
  rules(rule({{"add", "a"}}) + rule({{"profiles", "a"}, {"add", "b"}}) +
        rule({{"profiles", "b"}, {"remove", "a"}}) + rule({{"profiles", "a"}, {"add", "never"}}) +
        rule({{"add", "off"}}, false));
  conn.tx->profiles = StringList("seed", ',');
  EXPECT_EQ(run(), "seed,b");
  // The next update adds a again, then the third rule removes it again.
  EXPECT_EQ(run(), "seed,b");
}

TEST_F(ProfilesTest, AddingTwiceNeitherDuplicatesNorLogsAndRemovalAlwaysLogs) {
  rules(rule({{"add", "a,a"}, {"remove", "ghost"}}));
  // With daemonize at 0 the change messages reach standard output, where they are captured; it is
  // set back to 1 afterwards.
  daemonize = 0;
  conn.tx->profiles = StringList("a", ',');
  testing::internal::CaptureStdout();
  run();
  std::string out = testing::internal::GetCapturedStdout();
  daemonize = 1;
  // "a" is already held, so "a,a" changes nothing and logs nothing, while removing "ghost", which
  // was never held, is still logged.
  EXPECT_EQ(conn.tx->profiles.join(','), "a");
  EXPECT_EQ(out.find("Added Profile: a"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed Profile: ghost"), std::string::npos) << out;
}

TEST_F(ProfilesTest, ConditionsOnRequestAndResponse) {
  rules(rule({{"mime", "^text/html"}, {"add", "html"}}) + rule({{"ports", "443"}, {"add", "tls-port"}}) +
        rule({{"host", "EXAMPLE\\.org$"}, {"add", "host"}}) + rule({{"file", "^/admin"}, {"add", "file"}}) +
        rule({{"protocol", "^ftp$"}, {"add", "ftp"}}) +
        rule({{"requestheader", "X-Test: 1"}, {"add", "rqh"}}) +
        rule({{"responseheader", "Server: demo"}, {"add", "rsh"}}) + rule({{"urlcommands", "process"}, {"add", "cmd"}}) +
        rule({{"usergroups", "admins"}, {"add", "group"}}));

  // No request yet: only the port rule applies, for want of a port to test.
  EXPECT_EQ(run(), "tls-port");

  HEADER request;
  request.port = 80;
  request.scheme = const_cast<char *>("http");
  request.host = const_cast<char *>("www.example.org");
  request.path = const_cast<char *>("/admin/index.html");
  request.raw_text = const_cast<char *>("GET / HTTP/1.1\r\nX-Test: 1\r\n\r\n");
  conn.tx->request = &request;
  conn.tx->profiles.clear();
  EXPECT_EQ(run(), "host,file,rqh");

  HEADER response;
  response.raw_text = const_cast<char *>("HTTP/1.1 200 OK\r\nServer: demo\r\n\r\n");
  conn.tx->response = &response;
  conn.tx->profiles.clear();
  EXPECT_EQ(run(), "host,file,rqh,rsh");  // no Content-Type: the MIME rule waits
  response.content_type = const_cast<char *>("text/html; charset=utf-8");
  conn.tx->profiles.clear();
  conn.tx->user_groups = StringList("users,admins", ',');
  // Profiles come out in the order of the rules, so "html" from the first rule leads.
  EXPECT_EQ(run(), "html,host,file,rqh,rsh,group");

  request.port = 443;
  request.scheme = const_cast<char *>("ftp");
  conn.tx->profiles.clear();
  // Port 443 and scheme ftp now satisfy the port and protocol rules as well.
  EXPECT_EQ(run(), "html,tls-port,host,file,ftp,rqh,rsh,group");

  // The headers are locals, so the connection drops its pointers to them before the test ends.
  conn.tx->request = nullptr;
  conn.tx->response = nullptr;
}

// A pattern the matcher gives up on: the rule neither adds nor removes
// (which profiles restrict is not known here), the rules after it still
// run, and the error names the rule and the field.
TEST_F(ProfilesTest, APatternThatGivesUpAppliesNothingOfItsRule) {
  // The nested repetition in the host pattern hits the match limit on 30 "a"s and a "b"; "evil"
  // matches the second branch and "good" simply fails.
  rules(rule({{"comment", "costly"}, {"host", "^(?:a+)+c|^evil"}, {"add", "open"}, {"remove", "strict"}}) +
        rule({{"add", "later"}}));
  HEADER request;
  request.port = 80;
  std::string host = std::string(30, 'a') + "b";
  request.host = host.data();
  conn.tx->request = &request;
  struct Case {
    const char *host;
    const char *profiles;
  } cases[] = {
      {"evil", "open,later"},
      {host.c_str(), "strict,later"},
      {"good", "strict,later"},
  };
  // Each row starts from "strict": a match adds "open" and removes "strict", a plain miss keeps
  // "strict", and the rule that gave up also keeps it; the second rule adds "later" every time.
  for (const Case &c : cases) {
    request.host = const_cast<char *>(c.host);
    conn.tx->profiles = StringList("strict", ',');
    daemonize = 0;
    testing::internal::CaptureStdout();
    std::string got = run();
    std::string out = testing::internal::GetCapturedStdout();
    daemonize = 1;
    EXPECT_EQ(got, c.profiles) << c.host;
    bool logged = out.find("profiles rule \"costly\": the host pattern gave up at its match limit; rule not applied") !=
                  std::string::npos;
    // Only the row that hits the limit is logged; c.host is compared by pointer, and that row's
    // pointer is host.c_str() itself.
    EXPECT_EQ(logged, c.host == host.c_str()) << out;
  }
  conn.tx->request = nullptr;
}

TEST_F(ProfilesTest, UrlCommandsMatchByNameOfAnyOfTheRequestsCommands) {
  rules(rule({{"urlcommands", "process,bypass"}, {"add", "cmd"}}));
  struct {
    const char *host;  // with the commands in front
    const char *profiles;
  } cases[] = {
      {"www.test", ""},
      {"xx--bypass.www.test", "cmd"},
      {"xx--source.xx--process[all].www.test", "cmd"},
      {"xx--source.www.test", ""},
      {"xx--bypasses.www.test", ""},
  };
  for (const auto &c : cases) {
    std::string host = c.host;
    // The "xx--" commands in front of the host are parsed into the connection's command slot,
    // which the rule reads; it is cleared after each case.
    connection_slot_set(&conn, SLOT_URL_COMMANDS, url_command_parse(host.data()));
    conn.tx->profiles = StringList();
    EXPECT_EQ(run(), c.profiles) << c.host;
    url_commands_clear(&conn);
  }
}

TEST_F(ProfilesTest, ProxyHostFromCommandLineWinsOverGeneralSection) {
  std::unique_ptr<tinyxml2::XMLDocument> general(doc_parse(
      "<korvane><general><hostname>proxy.lan</hostname><tmpdir>/tmp</tmpdir><linelength>80</linelength>"
      "<poolsize>1</poolsize><pooltimeout>1</pooltimeout><verifyservers>true</verifyservers></general></korvane>"));
  // The general hostname is "proxy.lan" and proxyhost starts empty, so the rule matches that
  // hostname; once proxyhost is set it is tested instead and the rule misses.
  general_section->load(general.get(), true);
  rules(rule({{"proxyhost", "^proxy\\.lan$"}, {"add", "lan"}}));
  EXPECT_EQ(run(), "lan");
  s_strncpy(proxyhost, "other.host", sizeof proxyhost);
  conn.tx->profiles.clear();
  EXPECT_EQ(run(), "");
}

TEST_F(ProfilesTest, TimeRules) {
  // Ranges 0,23 and 0,59 cover every hour and minute, and a range marked active='false' does not
  // hold back its rule, so "inactive" is added.
  rules(rule({{"hour", "<hour active='true'>22,6</hour>"}, {"timemode", "repeating"}, {"add", "night"}}) +
        rule({{"hour", "<hour active='true'>0,23</hour>"}, {"minute", "<minute active='true'>0,59</minute>"},
              {"timemode", "repeating"}, {"add", "always"}}) +
        rule({{"hour", "<hour active='false'>22,6</hour>"}, {"add", "inactive"}}) +
        rule({{"weekday", "<weekday active='true'>sunday,saturday</weekday>"}, {"add", "week"}}));
  EXPECT_EQ(run(), "always,inactive,week");
}

// Stands for the categorisation pass: sees what the rules made and changes
// it before the log record is written.
class SecondPass : public ExchangeFilter {
 public:
  // The filter is registered under the name "second".
  SecondPass() : ExchangeFilter("second") {}
  // Runs after the rules: records the list they produced, then appends "late".
  void profiles_updated(Transaction &tx) override {
    seen = tx.profiles.join(',');
    tx.profiles.push_back("late");
  }
  std::string seen;
};

TEST_F(ProfilesTest, FiltersRunAfterTheRulesAndBeforeTheLogRecord) {
  rules(rule({{"add", "a"}}));
  LogEntry entry;
  conn.tx->log = &entry;
  {
    SecondPass pass;
    // filters is a global registry; once the block ends and pass is destroyed, a new run gives
    // just "a", so the filter no longer takes part.
    filters.add(&pass);
    EXPECT_EQ(run(), "a,late");
    EXPECT_EQ(pass.seen, "a");
    // The log record holds the list as the filter left it.
    EXPECT_EQ(entry.profiles, "a,late");
  }
  conn.tx->profiles = StringList();
  EXPECT_EQ(run(), "a");
  conn.tx->log = nullptr;
}

TEST_F(ProfilesTest, LogRecordAndGeneralSettingsFollow) {
  std::unique_ptr<tinyxml2::XMLDocument> general(doc_parse(
      "<korvane><general><hostname>h</hostname><tmpdir>/tmp</tmpdir><linelength>80</linelength>"
      "<poolsize>1</poolsize><pooltimeout>1</pooltimeout><verifyservers>true</verifyservers><connection><enabled>true</enabled>"
      "<profiles>fast</profiles><ctimeout>5</ctimeout><timeout>6</timeout><keeptimeout>7</keeptimeout>"
      "<maxdbuffer>0</maxdbuffer><maxubuffer>0</maxubuffer><bufferwait/><compressout>false</compressout>"
      "<compressin>false</compressin><xforwardedfor>false</xforwardedfor><via>false</via></connection>"
      "</general></korvane>"));
  general_section->load(general.get(), true);
  // Adds "fast" and two 1500-character names; the general rule for "fast" then sets the timeouts
  // 5, 6 and 7 on the connection.
  rules(rule({{"add", "fast," + std::string(1500, 'x') + "," + std::string(1500, 'y')}}));

  LogEntry entry;
  conn.tx->log = &entry;
  run();
  conn.tx->log = nullptr;
  const std::string &logged = entry.profiles;
  EXPECT_EQ(conn.ctimeout, 5);
  EXPECT_EQ(conn.timeout, 6);
  EXPECT_EQ(conn.keeptimeout, 7);
  // The logged list is cut to PROFILES_LOG_MAX characters and still begins with the first
  // profiles, "fast,xxx".
  EXPECT_EQ(logged.size(), PROFILES_LOG_MAX);
  EXPECT_EQ(logged.rfind("fast,xxx", 0), 0u);
}
