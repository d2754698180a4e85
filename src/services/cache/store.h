// Disk stores of the cache: object file names, the journal records and
// their parsing, and the deletion list with its thread.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>

#include "config/xml/xml.h"
#include "services/cache/cache_types.h"

class Store {
 public:
  // Configured.
  int enabled = 0;
  std::string comment;
  StringList profiles;
  std::string directory;  // identity: a store keeps its object across edits
  uint64_t size = 0;
  uint64_t margin = 0;
  int verify = 0;
  bool configured = false;  // named by the current configuration

  // Run time, under the cache lock.
  int journal_fd = -1;
  unsigned int records = 0;   // appended since the last rewrite
  time_t rewritten = 0;       // 0: never
  int objects = 0;
  uint64_t used = 0;
  bool full = false;
  uint64_t target = 0;
  bool swept = false;         // stray files removed once
  bool rewriting = false;     // a rewrite is writing journal.new
  bool rewrite_due = false;
  std::string pending;        // records appended while a rewrite runs
  int lock_fd = -1;           // the lock file, held while this process uses the store
  bool awaited = false;       // held by the process this one replaces: taken once it lets go

  bool usable() const { return configured && enabled && !directory.empty() && size > 0; }
  std::string object_path(const char *key) const;
  std::string journal_path() const { return directory + "/journal"; }
  std::string journal_new_path() const { return directory + "/journal.new"; }
  std::string lock_path() const { return directory + "/lock"; }
};

// Takes the store's lock file (an exclusive flock, the file holding this
// process's ID) unless this process holds it already: one daemon at a time
// reads and writes a store. Empty on success, else why not, naming the
// store and the daemon that holds it; *holder (when given) is then that
// daemon's process ID, 0 when unknown.
std::string store_lock(Store *s, int *holder = nullptr);
// Lets the store go (it left the configuration).
void store_unlock(Store *s);

// Mode of the store directories and of the files in them: cached responses
// are nobody else's to read.
constexpr unsigned int STORE_DIR_MODE = 0700;
constexpr unsigned int STORE_FILE_MODE = 0600;
// Longest journal line read back.
constexpr size_t JOURNAL_LINE_MAX = 8192;

// A key that could break a journal line (TAB, CR or LF; NUL cannot be in a
// C string but is refused where lengths are known) is never cached.
bool journal_key_ok(const char *key);

// One record: "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s". Appends are
// written with a leading line break, rewrites with a trailing one.
std::string journal_record(const CACHEMAP *entry, bool append);

struct JournalRecord {
  int fields = 0;
  unsigned int flags = 0;
  std::string key;
  size_t size = 0;
  time_t retrieved = 0, atime = 0;
  unsigned long min_age = 0, max_age = 0, validate_age = 0;
  unsigned int lm_factor = 0;
  std::string digest;
};
// Largest values a record may hold: times and ages (seconds) and sizes
// beyond them are no record of ours, and would overflow the arithmetic of
// freshness and cleaning.
constexpr unsigned long long JOURNAL_TIME_MAX = 1ULL << 40;
constexpr unsigned long long JOURNAL_SIZE_MAX = 1ULL << 48;
// False for lines to skip (fewer than five fields, a bad number or key, a
// value out of range).
bool journal_parse_line(const std::string &line, JournalRecord *out);

// The deletion list: paths deleted one by one by the deletion thread, at
// about 100 per second.
void unlink_list_add(const std::string &path);
void unlink_list_zap(const std::string &path);
// Deletes every path still listed (graceful exit).
void unlink_list_flush();
size_t unlink_list_count();
void *unlink_thread(void *);
