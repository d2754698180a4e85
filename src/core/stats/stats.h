// Named counters in named groups, shown on the web interface and exported
// for monitoring. Values are 64-bit atomics; a group's mutex guards only its
// list of counters (lookups, additions, pruning).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class Filebuf;
struct CONNECTION_T;

enum : int { STAT_PLAIN = 0, STAT_SHARE = 1 };
enum : int { STAT_COUNT = 1, STAT_SIZE = 2, STAT_TEXT = 4, STAT_CALLBACK = 8 };
// Counters kept at most in a per-key group (one fewer, as pruning makes room
// before an addition).
constexpr unsigned STAT_LIMIT = 100;

typedef uint64_t (*stat_value_fn)();
typedef std::string (*stat_text_fn)();

class StatCounter {
 public:
  int type = STAT_COUNT;
  std::string name;
  std::atomic<time_t> updated{0};
  std::atomic<uint64_t> value{0};
  stat_value_fn callback = nullptr;
  stat_text_fn text_callback = nullptr;

  uint64_t Value() const { return callback ? callback() : value.load(); }
  // The value as text: decimal, a size, or the callback's text.
  std::string Get() const;
};

class StatGroup {
 public:
  StatGroup(const std::string &name, int kind);
  ~StatGroup();
  int kind;
  std::string name;
  std::atomic<uint64_t> total{0};
  std::atomic<time_t> updated{0};
  unsigned limit = 0;
  int prune_mode = 0;  // 0 the counter updated longest ago, 1 the smallest

  // Caller holds lock.
  StatCounter *Find(std::string_view counter);
  // Makes room when the group is full, then adds the counter.
  StatCounter *Add(std::string_view counter, int type);
  void Prune();

  pthread_mutex_t lock;
  std::list<std::unique_ptr<StatCounter>> counters;  // in order of addition
  // By name (the views point into the counters' own names): per-key groups
  // hold a hundred counters and are looked up for every request.
  std::unordered_map<std::string_view, StatCounter *> index;
};

// A copy of one counter for display.
struct StatRow {
  std::string name;
  std::string text;
  uint64_t value;
};
struct StatGroupRows {
  std::string name;
  int kind;
  uint64_t total;
  std::vector<StatRow> rows;
  bool keyed = false;  // one counter per key (host, user, ...), the oldest pruned
};

class Stats {
 public:
  void AddGroup(const std::string &name, int kind);
  void AddCounter(std::string_view group, std::string_view name, int type);
  void AddCounter(std::string_view group, std::string_view name, stat_value_fn callback, int type);
  void AddCounter(std::string_view group, std::string_view name, stat_text_fn callback);
  void Limit(std::string_view group, unsigned limit, int prune_mode);
  // The new value; 0 when the group or counter does not exist. Decrements
  // stop at 0.
  uint64_t Increment(std::string_view group, std::string_view counter, uint64_t amount = 1);
  uint64_t Decrement(std::string_view group, std::string_view counter);
  // Counts the counter named by key, adding it first (pruning to make room)
  // when it is new.
  void IncrementKey(std::string_view group, std::string_view key);
  // Copies of every group, in order, taken under each group's lock.
  std::vector<StatGroupRows> Snapshot();
  // The statistics as HTML rows.
  void Display(Filebuf *page);

  // Holders of a shared set (an access rule's, and the connections it
  // admitted).
  std::atomic<int> references{1};

  // The group of that name, or null. Groups are built at start-up and never
  // removed, so a pointer may be kept.
  StatGroup *group(std::string_view name);

 private:
  std::vector<std::unique_ptr<StatGroup>> groups_;  // built at start-up, then fixed
};

extern Stats globalstats;
// The global groups in their order; once at start-up.
void globalstats_init();
// Counts a finished request (kind, host, MIME type, user, client address);
// installed as a transaction callback by globalstats_init.
void stats_count_request(CONNECTION_T *conn);
// A whole percentage of total; 0 for an empty total.
unsigned stat_percent(uint64_t value, uint64_t total);

// The statistics of one access rule: requests, cache and cache refresh
// outcomes, hosts and MIME types. A new set holds one reference.
Stats *userstats_new();
Stats *userstats_ref(Stats *stats);
// Drops one reference; the last frees the set.
void userstats_release(Stats *stats);

// Cache outcomes, on the global statistics and on the statistics of the
// rule that admitted the connection (when it has them).
void statincr_cachehit(CONNECTION_T *conn);
void statdecr_cachehit(CONNECTION_T *conn);
void statincr_cachemiss(CONNECTION_T *conn);
void statincr_cacherefreshhit(CONNECTION_T *conn);
void statincr_cacherefreshmiss(CONNECTION_T *conn);
// An object stored whole in the cache, of that many bytes (head and body).
void statincr_cachestored(uint64_t bytes);
