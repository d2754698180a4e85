#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/hash/hash.h"
#include "base/mem/mem.h"

TEST(HashKey, KnownValues) {
  struct {
    unsigned int buckets;
    const char *key;
    unsigned int want;
  } cases[] = {
      {8111, "a", 1970},  // 20*97 + 24 + 6 + 8111
      {8111, "", 0},
      {8111, nullptr, 0},
      // 'a' gives 10081, 'b' 10101
      {100000, "ab", 20182},
      // 0xE9 is -23 as a signed byte: -460 + (-6) + (-2) + 8111 = 7643; the
      // arithmetic shifts round towards minus infinity.
      {100000, "\xE9", 7643},
      // Two 0xFF bytes (-1): 2 * (-20 - 1 - 1 + 8111) = 16178
      {100000, "\xFF\xFF", 16178},
      {256, "a", 10081 % 256},
  };
  for (const auto &c : cases)
    EXPECT_EQ(hash_key(c.buckets, c.key), c.want) << (c.key ? c.key : "(null)");
}

TEST(HashKey, SumWrapsAt32Bits) {
  // Each 'z' adds 20*122+30+7+8111 = 10588; 500000 of them exceed 2^32.
  std::string key(500000, 'z');
  uint32_t want = static_cast<uint32_t>(500000ull * 10588ull);
  EXPECT_EQ(hash_key(4294967291u, key.c_str()), want % 4294967291u);
}

class HashTable : public ::testing::Test {
 protected:
  HASH_TABLE *t = hash_create(8111);
  ~HashTable() override { hash_destroy(t); }
  HASH_ENTRY *put(const char *key, const char *value) {
    return hash_insert(t, key, xstrdup(value));
  }
};

TEST_F(HashTable, InsertSearchPurge) {
  HASH_ENTRY *e = put("example.org", "1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->timestamp, 0);
  EXPECT_EQ(e->spare, 0);
  EXPECT_EQ(hash_search(t, "example.org"), e);
  EXPECT_EQ(hash_search(t, "example.net"), nullptr);
  EXPECT_EQ(hash_search(t, nullptr), nullptr);
  hash_purge(t, "absent");  // no error
  hash_purge(t, "example.org");
  EXPECT_EQ(hash_search(t, "example.org"), nullptr);
}

TEST_F(HashTable, InsertOfExistingKeyKeepsOldValue) {
  HASH_ENTRY *first = put("key", "old");
  // The second value is freed by the table (the leak checker would notice).
  HASH_ENTRY *second = put("key", "new");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(static_cast<char *>(second->value), "old");
}

TEST_F(HashTable, KeysCompareCaselesslyButHashWithCase) {
  // With one bucket every key shares the chain, so the caseless compare shows.
  HASH_TABLE *one = hash_create(1);
  HASH_ENTRY *e = hash_insert(one, "Example", xstrdup("v"));
  EXPECT_EQ(hash_search(one, "example"), e);
  EXPECT_EQ(hash_insert(one, "EXAMPLE", xstrdup("w")), e);
  hash_destroy(one);
  // "E" and "e" hash apart in 8111 buckets: a mixed-case lookup misses.
  ASSERT_NE(hash_key(8111, "Example"), hash_key(8111, "example"));
  put("Example", "v");
  EXPECT_EQ(hash_search(t, "example"), nullptr);
}

TEST_F(HashTable, CollidingKeysChainInInsertionOrder) {
  // The sum ignores order, so anagrams share a bucket.
  ASSERT_EQ(hash_key(8111, "ab"), hash_key(8111, "ba"));
  HASH_ENTRY *ab = put("ab", "1");
  HASH_ENTRY *ba = put("ba", "2");
  EXPECT_EQ(ab->next, ba);
  EXPECT_EQ(hash_search(t, "ba"), ba);
  hash_purge(t, "ab");
  EXPECT_EQ(hash_search(t, "ba"), ba);
  EXPECT_EQ(hash_search(t, "ab"), nullptr);
}

TEST(HashExpire, BoundaryIsInclusive) {
  // hash_expire reads the clock itself; retry when a second ticked during a
  // round so the boundary is checked against a known "now".
  for (int attempt = 0; attempt < 5; attempt++) {
    HASH_TABLE *t = hash_create(8111);
    time_t now = time(nullptr);
    hash_insert(t, "sixty", xstrdup("x"))->timestamp = now - 60;
    hash_insert(t, "fiftynine", xstrdup("x"))->timestamp = now - 59;
    hash_insert(t, "ancient", xstrdup("x"))->timestamp = 0;
    hash_insert(t, "future", xstrdup("x"))->timestamp = now + 3600;
    int removed = hash_expire(t, 60);
    bool stable = time(nullptr) == now;
    if (stable) {
      EXPECT_EQ(removed, 2);
      EXPECT_EQ(hash_search(t, "sixty"), nullptr);
      EXPECT_EQ(hash_search(t, "ancient"), nullptr);
      EXPECT_NE(hash_search(t, "fiftynine"), nullptr);
      EXPECT_NE(hash_search(t, "future"), nullptr);
    }
    hash_destroy(t);
    if (stable) return;
  }
  FAIL() << "clock kept ticking during every round";
}

TEST_F(HashTable, ExpireEmptiesWholeChains) {
  HASH_TABLE *one = hash_create(1);
  for (const char *k : {"a", "b", "c", "d"}) hash_insert(one, k, xstrdup(k));
  hash_search(one, "c")->timestamp = time(nullptr);
  EXPECT_EQ(hash_expire(one, 10), 3);
  EXPECT_EQ(one->table[0], hash_search(one, "c"));
  EXPECT_EQ(one->table[0]->next, nullptr);
  hash_destroy(one);
}
