// General settings: the rule getters with and without a matching rule, the
// global options, and the refused line length.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/misc/misc.h"
#include "config/section/config_fixture.h"
#include "config/section/configdoc.h"
#include "core/connection/connection.h"
#include "net/ssl/ssl.h"
#include "settings/general/general.h"

using namespace config_fixture;

namespace {

// Globals shared by every load in this file; the refusal test expects linelength 64 to survive a
// bad file.
const char *const kGlobals =
    "<hostname>proxy.lan</hostname><tmpdir>/var/tmp</tmpdir><linelength>64</linelength>"
    "<poolsize>12</poolsize><pooltimeout>34</pooltimeout><verifyservers>false</verifyservers>";

// A rule for profiles; extra elements come first, so they win over the
// defaults that follow (a field reads the first element of its name).
std::string connection_rule(const std::string &profiles, const std::string &extra) {
  return "<connection><enabled>true</enabled><profiles>" + profiles + "</profiles>" + extra +
         "<compressout>false</compressout><compressin>false</compressin>"
         "<xforwardedfor>false</xforwardedfor><via>false</via><maxdbuffer>0</maxdbuffer>"
         "<maxubuffer>0</maxubuffer></connection>";
}

class GeneralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_shipped();
    // general_section is the process-wide pointer that the code under test reads, so each test
    // installs a fresh one.
    general_section = new GeneralSection();
  }
  void TearDown() override {
    delete general_section;
    general_section = nullptr;
    // Loading sets ssl_verify_server from verifyservers, here false; it is put back to true and
    // the global document is deleted, so later tests start from defaults.
    ssl_verify_server = true;
    delete document;
    document = nullptr;
  }
  void load(const std::string &rules) {
    std::unique_ptr<tinyxml2::XMLDocument> doc(
        doc_parse(std::string("<korvane><general>") + kGlobals + rules + "</general></korvane>"));
    general_section->load(doc.get(), true);
  }
  // A default connection; tests steer rule matching through conn.tx->profiles.
  CONNECTION_T conn;
};

}  // namespace

TEST_F(GeneralTest, DefaultsWithoutAMatchingRule) {
  // The first rule wants profile "other" and the second is disabled, so a connection with no
  // profiles matches neither.
  load(connection_rule("other", "<ctimeout>1</ctimeout><via>true</via>") +
       "<connection><enabled>false</enabled><ctimeout>2</ctimeout><compressout>true</compressout>"
       "<compressin>true</compressin><xforwardedfor>true</xforwardedfor><via>true</via><maxdbuffer>0</maxdbuffer>"
       "<maxubuffer>0</maxubuffer></connection>");
  GeneralSection &g = *general_section;
  conn.ctimeout = conn.timeout = conn.keeptimeout = 1;
  // All three timeouts start at 1 and are overwritten with 60; the return value is the connect
  // timeout, as the later calls returning 1 and 3 also show.
  EXPECT_EQ(g.set_general_properties(&conn), 60);
  EXPECT_EQ(conn.ctimeout, 60);
  EXPECT_EQ(conn.timeout, 60);
  EXPECT_EQ(conn.keeptimeout, 60);
  EXPECT_EQ(g.maxdbuffer_get(&conn), 0u);
  EXPECT_EQ(g.maxubuffer_get(&conn), 0u);
  EXPECT_EQ(g.bufferwait_get(&conn), 0);
  // Without a matching rule CONNECT reaches HTTPS only.
  EXPECT_TRUE(g.cportrange_check(&conn, 443));
  EXPECT_FALSE(g.cportrange_check(&conn, 25));
  EXPECT_FALSE(g.cportrange_check(&conn, 8443));
  // With no matching rule no MIME type is chosen for encoding and every flag reads 0.
  EXPECT_FALSE(g.encodemime_check(&conn, "text/html"));
  EXPECT_EQ(g.compressout_get(&conn), 0);
  EXPECT_EQ(g.compressin_get(&conn), 0);
  EXPECT_EQ(g.xforwardedfor_get(&conn), 0);
  EXPECT_EQ(g.via_get(&conn), 0);
}

TEST_F(GeneralTest, FirstMatchingRuleGivesItsValues) {
  // Three rules in order: "!staff", "staff" and a catch-all with empty profiles; the first rule
  // that matches supplies the values.
  load(connection_rule("!staff", "<ctimeout>1</ctimeout>") +
       connection_rule("staff",
                       "<ctimeout>10</ctimeout><timeout>20</timeout><keeptimeout>30</keeptimeout>"
                       "<maxdbuffer>2m</maxdbuffer><maxubuffer>64k</maxubuffer><bufferwait>5</bufferwait>"
                       "<connectports>443,8443</connectports><compressmime>^text/</compressmime>"
                       "<compressout>true</compressout><compressin>TRUE</compressin>"
                       "<xforwardedfor>true</xforwardedfor><via>true</via>") +
       connection_rule("", "<ctimeout>3</ctimeout>"));
  GeneralSection &g = *general_section;
  conn.tx->profiles = StringList("staff", ',');
  // The timeout getters also store their value on the connection, as the checks on conn below
  // show.
  EXPECT_EQ(g.ctimeout_get(&conn), 10);
  EXPECT_EQ(g.timeout_get(&conn), 20);
  EXPECT_EQ(g.keeptimeout_get(&conn), 30);
  EXPECT_EQ(conn.ctimeout, 10);
  EXPECT_EQ(conn.timeout, 20);
  EXPECT_EQ(conn.keeptimeout, 30);
  // Size suffixes are binary: 2m = 2 * 1048576 = 2097152 and 64k = 64 * 1024 = 65536.
  EXPECT_EQ(g.maxdbuffer_get(&conn), 2097152u);
  EXPECT_EQ(g.maxubuffer_get(&conn), 65536u);
  EXPECT_EQ(g.bufferwait_get(&conn), 5);
  // connectports is a list of single ports: 8443 is listed, 25 is not.
  EXPECT_TRUE(g.cportrange_check(&conn, 8443));
  EXPECT_FALSE(g.cportrange_check(&conn, 25));
  // "^text/" matches "TEXT/html", so the pattern ignores case; a null type never matches.
  EXPECT_TRUE(g.encodemime_check(&conn, "TEXT/html"));
  EXPECT_FALSE(g.encodemime_check(&conn, "image/png"));
  EXPECT_FALSE(g.encodemime_check(&conn, nullptr));
  EXPECT_EQ(g.compressout_get(&conn), 1);
  // compressin was given as "TRUE" and still reads as 1 here.
  EXPECT_EQ(g.compressin_get(&conn), 1);
  EXPECT_EQ(g.xforwardedfor_get(&conn), 1);
  EXPECT_EQ(g.via_get(&conn), 1);

  // Without the profile, the first rule (!staff) applies; with no profile at
  // all a negated list does not match and the catch-all rule applies.
  conn.tx->profiles = StringList("guest", ',');
  // "guest" does not hold staff, so "!staff" matches first and its ctimeout 1 is returned.
  EXPECT_EQ(g.set_general_properties(&conn), 1);
  conn.tx->profiles.clear();
  EXPECT_EQ(g.set_general_properties(&conn), 3);
  // An empty CONNECT port list and an empty pattern.
  EXPECT_TRUE(g.cportrange_check(&conn, 25));
  EXPECT_FALSE(g.encodemime_check(&conn, "text/html"));
}

TEST_F(GeneralTest, GlobalOptions) {
  // With no connection rules only the globals are read; loading also sets html_line_length and
  // ssl_verify_server.
  load("");
  GeneralSection &g = *general_section;
  EXPECT_EQ(g.hostname_get(), "proxy.lan");
  EXPECT_EQ(g.tmpdir_get(), "/var/tmp");
  EXPECT_EQ(g.linelength_get(), 64);
  EXPECT_EQ(g.poolsize_get(), 12);
  EXPECT_EQ(g.pooltimeout_get(), 34);
  EXPECT_EQ(html_line_length, 64);
  EXPECT_FALSE(ssl_verify_server);
}

TEST_F(GeneralTest, LineLengthMustBePositive) {
  // Scratch directory for the configuration files written below.
  TempDir dir;
  std::string good = dir.write("good.xml", std::string("<korvane><general>") + kGlobals + "</general></korvane>");
  // config_load returns 1 when the file is taken and 0 when it is refused.
  ASSERT_EQ(config_load(3, good.c_str()), 1);
  // Zero, negative and empty line lengths are each refused.
  for (const char *bad : {"0", "-1", ""}) {
    std::string path = dir.write(
        "bad.xml", std::string("<korvane><general><hostname>h</hostname><tmpdir>/tmp</tmpdir><linelength>") + bad +
                       "</linelength><poolsize>1</poolsize><pooltimeout>1</pooltimeout><verifyservers>true</verifyservers>"
                       "</general></korvane>");
    // On refusal the error names the field, and every value from the good file stays in place,
    // html_line_length and hostname included.
    EXPECT_EQ(config_load(3, path.c_str()), 0) << bad;
    EXPECT_NE(config_error_get().find("field linelength"), std::string::npos) << config_error_get();
    EXPECT_EQ(general_section->linelength_get(), 64);
    EXPECT_EQ(general_section->hostname_get(), "proxy.lan");
    EXPECT_EQ(html_line_length, 64);
  }
}
