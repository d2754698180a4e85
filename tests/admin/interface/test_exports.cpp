#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "admin/interface/interface.h"
#include "services/ldap/directory.h"

// The directory cache for export: a line per entry, TAB-separated, with
// the profiles only when there are any, and nothing inside a value that
// could split a line or a field.
TEST(LdapExport, LinesFieldsAndBounds) {
  ldap_cache_clear();
  EXPECT_EQ(interface_ldapcache_lines(), "");
  time_t now = time(nullptr);
  ldap_cache_store(LdapCacheEntry{"alice", "uid=alice,ou=people,dc=test", "test.local",
                                  StringList("cn=staff,ou=groups,dc=test", ','), now});
  EXPECT_EQ(interface_ldapcache_lines(), "alice\tuid=alice,ou=people,dc=test\tcn=staff,ou=groups,dc=test\n");
  ldap_cache_clear();
  ldap_cache_store(LdapCacheEntry{"bob", "uid=bob\tx\n,dc=test", "test.local", StringList(), now});
  EXPECT_EQ(interface_ldapcache_lines(), "bob\tuid=bob\\09x\\0a,dc=test\n");
  // Profiles are written whole, up to the bound.
  ldap_cache_clear();
  StringList many;
  for (int i = 0; i < 1000; i++) many.push_back("cn=group" + std::to_string(i));
  ldap_cache_store(LdapCacheEntry{"carol", "uid=carol", "", many, now});
  std::string line = interface_ldapcache_lines();
  std::string profiles = line.substr(line.rfind('\t') + 1);
  ASSERT_EQ(profiles.back(), '\n');
  profiles.pop_back();
  EXPECT_LE(profiles.size(), LDAP_EXPORT_PROFILES_MAX);
  EXPECT_GT(profiles.size(), LDAP_EXPORT_PROFILES_MAX - 16);
  EXPECT_EQ(profiles.rfind("cn=group", 0), 0u);
  EXPECT_NE(profiles.back(), ',');
  EXPECT_EQ(profiles.substr(profiles.rfind(',') + 1).rfind("cn=group", 0), 0u);
  ldap_cache_clear();
}
