// Hot-path costs of the hash table and of regular expression matching.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/hash/hash.h"
#include "base/mem/mem.h"
#include "base/regexp/regexp.h"

// Cost of hashing one key against its length: keys of 8, 64 and 512 bytes, all 'x'; 8111 is the
// same first argument that the search benchmark gives hash_create.
static void BM_hash_key(benchmark::State &state) {
  std::string key(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(hash_key(8111, key.c_str()));
  // Counting key bytes makes the report show hashing throughput in bytes per second.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_hash_key)->Arg(8)->Arg(64)->Arg(512);

// Lookups in a table holding many host names (the DNS cache's use).
static void BM_hash_search(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  HASH_TABLE *table = hash_create(8111);
  std::vector<std::string> keys;
  for (int i = 0; i < n; i++) {
    keys.push_back("host" + std::to_string(i) + ".example.org");
    hash_insert(table, keys.back().c_str(), xstrdup("v"));
  }
  // Lookups walk the keys in insertion order and wrap from the last to the first, so every search
  // hits a present key.
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash_search(table, keys[i].c_str()));
    if (++i == keys.size()) i = 0;
  }
  hash_destroy(table);
}
BENCHMARK(BM_hash_search)->Arg(1000)->Arg(50000);

// A failed search: the URL contains none of the pattern's alternatives, so matching runs to the
// end of the text; Arg(1024) adds 1024 'a's to show the cost per byte.
static void BM_reg_exec(benchmark::State &state) {
  REGEX *re = reg_compile("(ads?|banner|track(er|ing))\\.[a-z]+/", 1);
  std::string url = "http://www.example.com/some/long/path/to/a/resource/index.html?q=1&x=";
  url += std::string(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(reg_exec(re, url.c_str()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(url.size()));
  reg_free(re);
}
BENCHMARK(BM_reg_exec)->Arg(0)->Arg(1024);

static void BM_reg_match_groups(benchmark::State &state) {
  REGEX *re = reg_compile("^(https?)://([^/:]+)(:[0-9]+)?(/.*)?$", 1);
  const char *url = "http://www.example.com:8080/path/to/resource?x=1";
  // Room for ten offsets: the pattern has four groups, so the whole match and the groups make five
  // spans of two offsets each.
  size_t ov[10];
  size_t len = strlen(url);
  for (auto _ : state) benchmark::DoNotOptimize(reg_match(re, url, len, ov, 5));
  reg_free(re);
}
BENCHMARK(BM_reg_match_groups);
