// The directory client's text helpers and its cache, without a server.
#include <gtest/gtest.h>

#include "core/connection/connection.h"
#include "services/ldap/directory.h"

// Each of *, (, ), backslash and NUL becomes a backslash and two lowercase hex digits, for example
// "a*" gives "a\2a". All other bytes, UTF-8 included, pass unchanged, so "x)(uid=*" can no longer
// open a second filter term.
TEST(LdapNames, FilterEscapeFollowsRfc4515) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"alice", "alice"},
      {"a*", "a\\2a"},
      {"x)(uid=*", "x\\29\\28uid=\\2a"},
      {"back\\slash", "back\\5cslash"},
      {std::string("nul\0x", 5), "nul\\00x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 passes as it is
  };
  for (const Case &c : cases) EXPECT_EQ(ldap_filter_escape(c.in), c.out) << c.in;
}

TEST(LdapNames, UserFormsAndDomain) {
  struct Case {
    const char *name, *login, *domain, *user_domain;
  } cases[] = {
      {"alice", "alice", "", ""},
      {"alice@test.local", "alice", "test.local", "test.local"},
      {"TEST\\alice", "alice", "TEST", "TEST"},
      {"uid=alice,ou=people,DC=test,dc=local", "uid=alice,ou=people,DC=test,dc=local", "", "DC=test,dc=local"},
  };
  for (const Case &c : cases) {
    LdapUserName u = ldap_user_name(c.name);
    EXPECT_EQ(u.login, c.login) << c.name;
    EXPECT_EQ(u.domain, c.domain) << c.name;
    EXPECT_EQ(ldap_user_domain(c.name), c.user_domain) << c.name;
  }
}

TEST(LdapNames, ScanFilterEscapesTheUserAndKeepsTheRuleCondition) {
  LdapServer s;
  s.login_attributes = StringList("uid,mail", ',');
  s.user_filter = "&(objectClass=person)";
  // user_filter gets a parenthesis on each side, with one attribute term per login attribute ORed
  // inside. An empty name becomes a presence test, attr=*.
  EXPECT_EQ(ldap_scan_filter(s, ""), "(&(objectClass=person)(|(uid=*)(mail=*)))");
  EXPECT_EQ(ldap_scan_filter(s, "x*)(uid=admin"),
            "(&(objectClass=person)(|(uid=x\\2a\\29\\28uid=admin)(mail=x\\2a\\29\\28uid=admin)))");
  // A name with a domain is also looked for by its bare login, and the
  // backslash form by its user@domain spelling.
  s.login_attributes = StringList("uid", ',');
  // The first term keeps the full escaped name. A domain form adds the bare login, and the
  // backslash form also adds login@DOMAIN.
  EXPECT_EQ(ldap_scan_filter(s, "bob@test.local"), "(&(objectClass=person)(|(uid=bob@test.local)(uid=bob)))");
  EXPECT_EQ(ldap_scan_filter(s, "TEST\\bob"),
            "(&(objectClass=person)(|(uid=TEST\\5cbob)(uid=bob)(uid=bob@TEST)))");
  s.user_filter.clear();
  // Without user_filter, only the OR remains, and with no login attributes the result is empty.
  EXPECT_EQ(ldap_scan_filter(s, "bob"), "(|(uid=bob))");
  s.login_attributes.clear();
  EXPECT_EQ(ldap_scan_filter(s, "bob"), "");
}

TEST(LdapNames, DnComponents) {
  // Components are split on commas, and the blank after a comma is dropped while the space inside
  // "proxy users" stays.
  EXPECT_EQ(ldap_dn_components("cn=proxy users, ou=groups,dc=test,dc=local"),
            StringList("cn=proxy users,ou=groups,dc=test,dc=local", ','));
  // An escaped comma does not split, so "Smith\, John" stays one component.
  StringList escaped = ldap_dn_components("cn=Smith\\, John,dc=x");
  ASSERT_EQ(escaped.size(), 2u);
  EXPECT_EQ(escaped[0], "cn=Smith\\, John");
  EXPECT_TRUE(ldap_dn_components("").empty());
}

// Each test starts with the directory enabled and a 600 second cache life. TearDown installs
// nullptr so later tests find the directory off.
class LdapCache : public ::testing::Test {
 protected:
  void SetUp() override { install(600); }
  void TearDown() override { ldap_settings_install(nullptr); }
  static void install(int ttl) {
    auto s = std::make_shared<LdapSettings>();
    s->enabled = true;
    s->cache_ttl = ttl;
    ldap_settings_install(s);
  }
  static void store(const char *login, const char *domain, const char *dn, const char *profiles) {
    LdapCacheEntry e;
    e.login = login;
    e.domain = domain;
    e.dn = dn;
    e.profiles = StringList(profiles, ',');
    ldap_cache_store(e);
  }
};

TEST_F(LdapCache, EveryUserFormFindsTheEntry) {
  store("carol", "test.local", "uid=carol,dc=test,dc=local", "cn=staff,dc=test,dc=local");
  LdapCacheEntry e;
  // Login and domain match in any case, and both the user@domain and the backslash spellings find
  // the entry.
  for (const char *name : {"carol", "CAROL", "carol@test.local", "carol@TEST.LOCAL", "TEST.LOCAL\\carol"}) {
    ASSERT_TRUE(ldap_cache_find(name, &e)) << name;
    EXPECT_EQ(e.dn, "uid=carol,dc=test,dc=local");
  }
  EXPECT_FALSE(ldap_cache_find("carol@other.example", &e));
  EXPECT_FALSE(ldap_cache_find("OTHER\\carol", &e));
}

TEST_F(LdapCache, SameLoginInTwoDomainsAndReplacement) {
  store("dave", "a.example", "uid=dave,dc=a", "cn=x");
  store("dave", "b.example", "uid=dave,dc=b", "cn=y");
  // Entries are keyed on login and domain in any case, so this one replaces the a.example entry,
  // leaving two.
  store("dave", "A.EXAMPLE", "uid=dave2,dc=a", "cn=z");  // replaces the first
  LdapCacheEntry e;
  ASSERT_TRUE(ldap_cache_find("dave@a.example", &e));
  EXPECT_EQ(e.dn, "uid=dave2,dc=a");
  ASSERT_TRUE(ldap_cache_find("b.example\\dave", &e));
  EXPECT_EQ(e.profiles, StringList("cn=y", ','));
  EXPECT_EQ(ldap_cache_entries().size(), 2u);
  // A drop goes by login alone: the domain given is ignored, and both dave entries go.
  EXPECT_EQ(ldap_cache_drop("dave@whatever"), 2);
  EXPECT_FALSE(ldap_cache_find("dave", &e));
}

TEST_F(LdapCache, NoTimeToLiveMeansNoCaching) {
  install(0);
  store("erin", "d", "uid=erin", "");
  // With a life of 0, the entry is still stored but never found. The expire call below counts and
  // removes it.
  EXPECT_FALSE(ldap_cache_find("erin", nullptr));
  EXPECT_EQ(ldap_cache_expire(), 1);
  EXPECT_TRUE(ldap_cache_entries().empty());
}

TEST_F(LdapCache, NewRulesEmptyTheCache) {
  store("frank", "d", "uid=frank", "");
  // Installing settings again empties the cache, even with the same life.
  install(600);
  EXPECT_FALSE(ldap_cache_find("frank", nullptr));
}

TEST_F(LdapCache, PageData) {
  store("gina", "test.local", "uid=gina,dc=test", "cn=a,dc=test");
  store("hal", "test.local", "uid=hal,dc=test", "");
  // Names are comma separated. A name not in the cache gets a row with placeholder texts, and an
  // empty list returns every entry.
  auto rows = ldap_page_rows("gina,nobody");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].profiles, "cn=a,dc=test");
  EXPECT_EQ(rows[1].domain, "No matching Domain");
  EXPECT_EQ(rows[1].profiles, "No matching groups");
  EXPECT_EQ(ldap_page_rows("").size(), 2u);
  std::string text = ldap_page_text();
  EXPECT_NE(text.find("gina\tuid=gina,dc=test\tcn=a,dc=test\n"), std::string::npos);
  // Fields are tab separated, and an entry with no profiles ends after its DN.
  EXPECT_NE(text.find("hal\tuid=hal,dc=test\n"), std::string::npos);
}

TEST(LdapDirectory, DisabledOrUnreachable) {
  // Off: nobody is known and no password is judged.
  EXPECT_EQ(check_dn_cache("alice", nullptr, nullptr), -1);
  // On, with a server nobody listens on: not found because the directory
  // could not be asked (never as a user it does not know), and a password
  // check reports the failure rather than a refusal.
  auto s = std::make_shared<LdapSettings>();
  s->enabled = true;
  s->timeout = 2;
  LdapServer srv;
  srv.host = "127.0.0.1";
  // Nothing listens on port 1, so every connection is refused.
  srv.port = 1;  // closed
  srv.base_dn = "dc=test,dc=local";
  srv.domain = "test.local";
  srv.login_attributes = StringList("uid", ',');
  srv.usable = true;
  s->servers.push_back(srv);
  ldap_settings_install(s);
  std::string dn;
  EXPECT_EQ(check_dn_cache("alice", &dn, nullptr), LDAP_DIRECTORY_UNAVAILABLE);
  CONNECTION_T conn;
  conn.user_dn = "uid=alice,dc=test,dc=local";
  // -1 reports that the check failed, not that the password was refused.
  EXPECT_EQ(auth_ldap(&conn, "alice", "alicepw"), -1);
  // An empty password would be an anonymous bind: refused before any server.
  EXPECT_EQ(auth_ldap(&conn, "alice", ""), 0);
  // Reset so later tests find the directory off.
  ldap_settings_install(nullptr);
}
