#include <gtest/gtest.h>

#include "base/filebuf/filebuf.h"
#include "core/connection/connection.h"
#include "core/stats/stats.h"

namespace {

uint64_t value_of(Stats &s, const std::string &group, const std::string &name) {
  for (const StatGroupRows &g : s.Snapshot())
    if (g.name == group)
      for (const StatRow &r : g.rows)
        if (r.name == name) return r.value;
  return UINT64_MAX;  // absent
}

}  // namespace

TEST(Stats, KeyedGroupKeepsTheRecentlyCounted) {
  Stats s;
  s.AddGroup("hosts", STAT_SHARE);
  s.Limit("hosts", STAT_LIMIT, 0);
  // A group limited to 100 holds 99: the 100th key replaces one.
  for (int i = 0; i < 99; i++) s.IncrementKey("hosts", "h" + std::to_string(i));
  size_t n = s.Snapshot()[0].rows.size();
  EXPECT_EQ(n, 99u);
  s.IncrementKey("hosts", "new");
  EXPECT_EQ(s.Snapshot()[0].rows.size(), 99u);  // one made room
  EXPECT_EQ(value_of(s, "hosts", "new"), 1u);
}

TEST(Stats, IncrementDecrementAndPercentages) {
  Stats s;
  s.AddGroup("cache", STAT_SHARE);
  s.AddCounter("cache", "hit", STAT_COUNT);
  s.AddCounter("cache", "miss", STAT_COUNT);
  EXPECT_EQ(s.Increment("cache", "hit", 3), 3u);
  EXPECT_EQ(s.Increment("cache", "miss"), 1u);
  EXPECT_EQ(s.Increment("cache", "nothing"), 0u);
  EXPECT_EQ(s.Increment("nogroup", "hit"), 0u);
  Filebuf page;
  s.Display(&page);
  std::string html(page.data(), page.size());
  EXPECT_NE(html.find("<td width=\"40%\">hit</td><td>3 (75%)</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("<td width=\"40%\">miss</td><td>1 (25%)</td>"), std::string::npos);
  EXPECT_EQ(s.Decrement("cache", "miss"), 0u);
  EXPECT_EQ(s.Decrement("cache", "miss"), 0u);  // clamps at zero
  EXPECT_EQ(value_of(s, "cache", "miss"), 0u);
  EXPECT_EQ(stat_percent(5, 0), 0u);
}

TEST(Stats, NamesAreEscapedOnThePage) {
  Stats s;
  s.AddGroup("mimes", STAT_SHARE);
  s.IncrementKey("mimes", "text/<script>");
  Filebuf page;
  s.Display(&page);
  std::string html(page.data(), page.size());
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("text/&lt;script&gt;"), std::string::npos);
}

TEST(Stats, RuleStatisticsAndCacheOutcomes) {
  // The rule's set: its own groups, shared by reference.
  Stats *rule = userstats_new();
  EXPECT_EQ(value_of(*rule, "requests", "HTTP requests"), 0u);
  EXPECT_EQ(value_of(*rule, "system", "memory size"), UINT64_MAX);  // global only
  EXPECT_EQ(userstats_ref(rule), rule);
  EXPECT_EQ(rule->references.load(), 2);
  userstats_release(rule);
  EXPECT_EQ(rule->references.load(), 1);

  // Cache outcomes go to the global set and to the connection's rule's; a
  // hit turned miss by a failed validation is taken back.
  globalstats_init();
  CONNECTION_T conn;
  conn.user_stats = rule;
  uint64_t hits = value_of(globalstats, "cache", "hit");
  statincr_cachehit(&conn);
  statincr_cachehit(&conn);
  statdecr_cachehit(&conn);
  statincr_cachemiss(&conn);
  statincr_cacherefreshmiss(&conn);
  statincr_cachehit(nullptr);
  EXPECT_EQ(value_of(globalstats, "cache", "hit"), hits + 2);
  EXPECT_EQ(value_of(*rule, "cache", "hit"), 1u);
  EXPECT_EQ(value_of(*rule, "cache", "miss"), 1u);
  EXPECT_EQ(value_of(*rule, "cache refresh", "miss"), 1u);
  statincr_cachestored(1000);
  statincr_cachestored(24);
  EXPECT_EQ(value_of(globalstats, "cache store", "objects stored"), 2u);
  EXPECT_EQ(value_of(globalstats, "cache store", "bytes stored"), 1024u);
  conn.user_stats = nullptr;
  userstats_release(rule);  // the last reference frees it (checked by the sanitizer build)
}
