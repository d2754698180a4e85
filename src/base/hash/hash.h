// Chained hash table with string keys and time-stamp expiry. No lock of its
// own: owners wrap it.
#pragma once

#include <time.h>

#include <cstdint>

struct HASH_ENTRY {
  HASH_ENTRY *next;
  time_t timestamp;  // set by the owner; 0 on insertion
  char *key;         // owned copy
  void *value;       // owned, released with free()
  int spare;
};

struct HASH_TABLE {
  unsigned int buckets;
  HASH_ENTRY **table;
};

HASH_TABLE *hash_create(unsigned int buckets);
unsigned int hash_key(unsigned int buckets, const char *key);
HASH_ENTRY *hash_search(HASH_TABLE *table, const char *key);
HASH_ENTRY *hash_insert(HASH_TABLE *table, const char *key, void *value);
void hash_purge(HASH_TABLE *table, const char *key);
int hash_expire(HASH_TABLE *table, time_t age);
void hash_destroy(HASH_TABLE *table);
