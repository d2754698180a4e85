/*
 * Maintains a chained hash table of string-keyed entries: hash_create allocates the bucket array,
 * hash_key picks a bucket, and search, insert and purge walk that bucket's chain, comparing keys
 * without regard to case. Each entry owns a copied key and its value, both released with free() by
 * purge, expire and destroy. hash_expire removes entries by their timestamp field, which owners
 * set after insertion.
 */
#include "base/hash/hash.h"

#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include "base/mem/mem.h"

static constexpr const char *KV_MODULE = "src/base/hash";

// buckets must be positive, since hash_key takes the sum modulo it.
HASH_TABLE *hash_create(unsigned int buckets) {
  KV_ASSERT(buckets > 0);
  auto *table = static_cast<HASH_TABLE *>(xmalloc(sizeof(HASH_TABLE)));
  if (!table) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(HASH_TABLE));
  table->buckets = buckets;
  size_t size = sizeof(HASH_ENTRY *) * buckets;
  table->table = static_cast<HASH_ENTRY **>(xmalloc(size));
  if (!table->table) assertion_failure(KV_MODULE, __LINE__, __func__, size);
  return table;
}

// Bytes are taken as signed and shifted arithmetically; the sum wraps at 32
// bits. Cache object paths on disk depend on these exact values.
unsigned int hash_key(unsigned int buckets, const char *key) {
  uint32_t sum = 0;
  if (key) {
    for (const char *p = key; *p; p++) {
      int32_t c = static_cast<signed char>(*p);
      // Example: the key "A" gives 20*65 + 16 + 4 + 8111 = 9431, which lands in bucket 31 of a
      // 100-bucket table.
      sum += static_cast<uint32_t>(20 * c) + static_cast<uint32_t>(c >> 2) +
             static_cast<uint32_t>(c >> 4) + 8111u;
    }
  }
  // A null key sums to 0 and so lands in bucket 0, as does any key when buckets is 0.
  return buckets ? sum % buckets : 0;
}

HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key) {
  if (!table || !key) return nullptr;
  for (HASH_ENTRY *e = table->table[hash_key(table->buckets, key)]; e; e = e->next)
    if (!strcasecmp(e->key, key)) return e;
  return nullptr;
}

HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value) {
  KV_ASSERT(table && key);
  // link holds the address of the pointer being examined, so a new entry is stored at the chain's
  // end without a separate tail pointer.
  HASH_ENTRY **link = &table->table[hash_key(table->buckets, key)];
  for (; *link; link = &(*link)->next) {
    if (!strcasecmp((*link)->key, key)) {
      // The table owns values: a duplicate's value is released, not stored.
      free(value);
      return *link;
    }
  }
  auto *entry = static_cast<HASH_ENTRY *>(xmalloc(sizeof(HASH_ENTRY)));
  if (!entry) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(HASH_ENTRY));
  entry->key = xstrdup(key);
  entry->value = value;
  *link = entry;
  return entry;
}

static void entry_free(HASH_ENTRY *e) {
  free(e->key);
  free(e->value);
  free(e);
}

void hash_purge(HASH_TABLE *table, const char *key) {
  if (!table || !key) return;
  for (HASH_ENTRY **link = &table->table[hash_key(table->buckets, key)]; *link;
       link = &(*link)->next) {
    if (!strcasecmp((*link)->key, key)) {
      HASH_ENTRY *e = *link;
      *link = e->next;
      entry_free(e);
      return;
    }
  }
}

int hash_expire(HASH_TABLE *table, time_t age) {
  if (!table) return 0;
  // Example: an age of 60 at time 1000 gives a limit of 940, so entries stamped 940 or earlier are
  // removed; an age of 0 removes every entry stamped now or earlier.
  time_t limit = time(nullptr) - age;
  int removed = 0;
  for (unsigned int i = 0; i < table->buckets; i++) {
    // link advances only past kept entries, so after an unlink the same slot is tested again with
    // the following entry.
    HASH_ENTRY **link = &table->table[i];
    while (*link) {
      HASH_ENTRY *e = *link;
      if (e->timestamp <= limit) {
        *link = e->next;
        entry_free(e);
        removed++;
      } else {
        link = &e->next;
      }
    }
  }
  return removed;
}

void hash_destroy(HASH_TABLE *table) {
  if (!table) return;
  for (unsigned int i = 0; i < table->buckets; i++) {
    HASH_ENTRY *e = table->table[i];
    while (e) {
      HASH_ENTRY *next = e->next;
      entry_free(e);
      e = next;
    }
  }
  free(table->table);
  free(table);
}
