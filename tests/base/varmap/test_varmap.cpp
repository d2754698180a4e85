// The per-request variable table: lookups by exact name, erase and reuse of
// holes, references that survive growth, and recycled tables that carry no
// earlier request's names or values; deferred groups read as if set when
// deferred.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/varmap/varmap.h"

namespace {

std::vector<std::string> names(const VariableMap &m) {
  std::vector<std::string> out;
  for (const VariableMap::Entry *e : m.sorted()) out.push_back(e->first + "=" + e->second);
  return out;
}

TEST(VariableMap, SetFindEraseByExactName) {
  VariableMap m;
  m["FILTER"] = "URL Filter";
  m.set("REASON", "listed");
  m.set("REASON", "relisted");  // overwrites
  m.set("", "empty name");
  EXPECT_EQ(m.size(), 3u);
  ASSERT_NE(m.get("REASON"), nullptr);
  EXPECT_EQ(*m.get("REASON"), "relisted");
  // Names are case-sensitive, and a prefix or extension is another name.
  for (const char *other : {"reason", "REASO", "REASONS", "FILTE"}) EXPECT_EQ(m.count(other), 0u) << other;
  // Names of every length up to a few words, each differing from a stored
  // one in a single byte, at every position (the compare goes by words).
  for (size_t len = 1; len <= 40; len++) {
    std::string stored(len, 'n');
    m.set(stored, std::to_string(len));
    for (size_t at = 0; at < len; at++) {
      std::string other = stored;
      other[at] = 'N';
      EXPECT_EQ(m.count(other), 0u) << len << " " << at;
    }
    ASSERT_NE(m.get(stored), nullptr) << len;
    EXPECT_EQ(*m.get(stored), std::to_string(len));
    m.erase(stored);
  }
  EXPECT_EQ(m.find("FILTER")->second, "URL Filter");
  EXPECT_EQ(m.find("nothing"), m.end());

  EXPECT_EQ(m.erase("FILTER"), 1u);
  EXPECT_EQ(m.erase("FILTER"), 0u);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m.count("FILTER"), 0u);
  // Iteration skips the erased entry; a new name takes its place.
  EXPECT_EQ(names(m), (std::vector<std::string>{"=empty name", "REASON=relisted"}));
  m.set("MIME", "text/html");
  EXPECT_EQ(names(m), (std::vector<std::string>{"=empty name", "MIME=text/html", "REASON=relisted"}));
  size_t seen = 0;
  for (const auto &e : m) seen += e.live;
  EXPECT_EQ(seen, 3u);
}

TEST(VariableMap, ReferencesSurviveGrowth) {
  VariableMap m;
  std::string &first = m["FIRST"];
  first = "short";  // kept in the string itself: moving the entry would move it
  const std::string *value = m.get("FIRST");
  const char *bytes = value->c_str();
  for (int i = 0; i < 200; i++) m.set("V" + std::to_string(i), std::to_string(i));
  EXPECT_EQ(m.get("FIRST"), value);
  EXPECT_EQ(value->c_str(), bytes);
  EXPECT_EQ(*value, "short");
  EXPECT_EQ(*m.get("V199"), "199");
  EXPECT_EQ(m.size(), 201u);
}

// Names alike in length and ending hash alike and share one probe chain;
// erasing and refilling leaves stale slots and reuses entries under new
// names, which must never make a lookup answer for another name.
TEST(VariableMap, CollidingNamesThroughEraseAndReuse) {
  VariableMap m;
  auto name = [](int i) {
    std::string n = "ab_common";  // one length, one ending: one hash
    n[0] = static_cast<char>('A' + i % 26);
    n[1] = static_cast<char>('A' + i / 26);
    return n;
  };
  constexpr int N = 26 * 10;
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < N; i++)
      if ((i + round) % 3 != 0) m.set(name(i), std::to_string(i * 10 + round));
    for (int i = 0; i < N; i++) {
      const std::string *v = m.get(name(i));
      if ((i + round) % 3 != 0) {
        ASSERT_NE(v, nullptr) << name(i) << " round " << round;
        EXPECT_EQ(*v, std::to_string(i * 10 + round));
      }
    }
    // Erase a third, in an order unlike the insertion one.
    for (int i = N - 1; i >= 0; i--)
      if (i % 3 == round % 3) m.erase(name(i));
    for (int i = 0; i < N; i++)
      if (i % 3 == round % 3) {
        EXPECT_EQ(m.get(name(i)), nullptr) << name(i) << " round " << round;
      }
  }
  size_t live = 0;
  for (const auto &e : m) {
    live++;
    EXPECT_EQ(m.get(e.first), &e.second);
  }
  EXPECT_EQ(live, m.size());
}

TEST(VariableMap, RecycledTablesCarryNothingOver) {
  {
    VariableMap a;
    for (int i = 0; i < 40; i++) a.set("OLD" + std::to_string(i), std::string(100, 'x'));
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.begin(), a.end());
    EXPECT_EQ(a.count("OLD1"), 0u);
  }
  // A map on the same thread takes the spare table with the old strings.
  VariableMap b;
  b.set("NEW", "");
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(*b.get("NEW"), "");
  for (int i = 0; i < 40; i++) EXPECT_EQ(b.count("OLD" + std::to_string(i)), 0u);
  EXPECT_EQ(names(b), (std::vector<std::string>{"NEW="}));
  b = {{"A", "1"}, {"B", "2"}};  // replaces everything
  EXPECT_EQ(names(b), (std::vector<std::string>{"A=1", "B=2"}));
  VariableMap::release_spares();
}

// A deferred group reads exactly as the same lines set at once would:
// through every lookup (one name is set alone), a listing, an erase or a
// set of one of its names, a second group of the prefix, and a cleared map.
TEST(VariableMap, DeferredGroupReadsAsIfSetWhenDeferred) {
  const std::string long_name(1100, 'N');
  auto fill = [&](VariableMap &m) {
    m.set("HOST", "example");
    m.defer("CLIENT");
    m.defer_line("User-Agent", "curl");
    m.defer_line("Accept", "*/*");
    m.defer_line("ACCEPT", "text/html");  // the later line of a name wins
    m.defer_line(long_name, "long");
    m.defer("SERVER");
    m.defer_line("Server", "nginx");
  };
  const std::string cut = "CLIENT[" + std::string(1016, 'n');  // 1023 bytes
  const std::vector<std::string> all = {"CLIENT[accept]=text/html", cut + "=long", "CLIENT[user-agent]=curl",
                                        "HOST=example", "SERVER[server]=nginx"};
  {
    VariableMap m;
    fill(m);
    ASSERT_NE(m.get("CLIENT[user-agent]"), nullptr);
    EXPECT_EQ(*m.get("CLIENT[user-agent]"), "curl");
    EXPECT_EQ(m.count("CLIENT[User-Agent]"), 0u);
    EXPECT_EQ(m.find(cut)->second, "long");
    EXPECT_EQ(*m.get("SERVER[server]"), "nginx");
    EXPECT_EQ(m.size(), 5u);
    EXPECT_EQ(names(m), all);
  }
  {
    VariableMap m;  // listed first
    fill(m);
    EXPECT_EQ(names(m), all);
    size_t seen = 0;
    for (const auto &e : m) seen += e.live;
    EXPECT_EQ(seen, 5u);
  }
  {
    VariableMap m;  // only the group asked for is set, and a name like a prefix sets none
    fill(m);
    EXPECT_EQ(m.count("CLIENT"), 0u);
    EXPECT_EQ(m.count("CLIENTS[accept]"), 0u);
    EXPECT_EQ(m.erase("CLIENT[accept]"), 1u);
    EXPECT_EQ(m.count("CLIENT[accept]"), 0u);
    m["SERVER[server]"] = "changed";
    m.set("CLIENT[user-agent]", "set later");
    EXPECT_EQ(*m.get("SERVER[server]"), "changed");
    EXPECT_EQ(*m.get("CLIENT[user-agent]"), "set later");
    // Listing sets the rest, and brings back nothing erased or changed.
    EXPECT_EQ(names(m), (std::vector<std::string>{cut + "=long", "CLIENT[user-agent]=set later", "HOST=example",
                                                  "SERVER[server]=changed"}));
    // A second group of a prefix: names the first had and the second lacks
    // stay, as with values set at once.
    m.defer("SERVER");
    m.defer_line("Via", "1.1 proxy");
    m.defer("SERVER");
    m.defer_line("Server", "apache");
    EXPECT_EQ(*m.get("SERVER[via]"), "1.1 proxy");
    EXPECT_EQ(*m.get("SERVER[server]"), "apache");
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.count("SERVER[via]"), 0u);
    // A recycled map's groups carry nothing over either.
    m.defer("CLIENT");
    m.defer_line("Host", "a");
    EXPECT_EQ(names(m), (std::vector<std::string>{"CLIENT[host]=a"}));
  }
  VariableMap::release_spares();
}

}  // namespace
