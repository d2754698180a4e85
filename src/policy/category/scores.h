// Category scores of host names: the 31 category names, the score cache
// (bounded, least recently used entries go first, entries older than a day
// are asked again), its file format, and the score-range text of a rule.
#pragma once

#include <pthread.h>
#include <time.h>

#include <array>
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr int CATEGORY_COUNT = 31;
constexpr int SCORE_SLOTS = 32;  // the last is never filled by a lookup
using Scores = std::array<int, SCORE_SLOTS>;

// Index of a category name (exact, case-sensitive), or -1.
int category_index(std::string_view name);
const char *category_name(int index);

// A rule's score range: a low and a high number joined by "-", or one
// number. The split is at the last "-" that follows a digit, so "-1" is the
// number -1 and "-5--1" runs from -5 to -1; each side is read as a decimal
// number (text that is not one reads as 0). False for an empty text.
bool score_range_parse(const std::string &text, int *low, int *high);

// One line of a hint or cache file: the host, a TAB and 32 numbers
// separated by ",", then a TAB and the time the scores were learnt (seconds
// since the epoch), which lines written before times were kept lack
// (*stored is then 0). False for anything else; reads stay within the line.
bool score_line_parse(std::string_view line, std::string *host, Scores *scores, time_t *stored = nullptr);
// The line as written (with the line break in front); without the time
// when stored is 0.
std::string score_line_format(const std::string &host, const Scores &scores, time_t stored = 0);

class ScoreCache {
 public:
  explicit ScoreCache(size_t capacity, time_t max_age);
  // The host's scores when known and not too old; the entry becomes the
  // most recently used.
  bool find(const std::string &host, Scores *scores);
  // Adds or replaces, learnt at the time stored (0: now); added counts
  // towards what the next write must save. A host already present is not
  // counted again.
  void store(const std::string &host, const Scores &scores, bool added = true, time_t stored = 0);
  void remove(const std::string &host);
  // Entries added since the last write.
  size_t added() const;
  size_t size() const;
  struct Entry {
    std::string host;
    Scores scores;
    time_t stored;  // when the scores were learnt
  };
  // Every entry, most recently used first; clears the count of added
  // entries when clear_added.
  std::vector<Entry> snapshot(bool clear_added);
  // Reads a hint or cache file into the cache: hosts already present are
  // skipped, and nothing read counts as added. The file's order (most
  // recently used first, as write leaves it) is kept, in front of the
  // entries already present, which go first when the cache is full; lines
  // past the capacity are left out. Entries keep the time they
  // were learnt (a line without one is as old as the file), so that they
  // expire as they would have without the restart; those already too old
  // are not taken. The number of lines taken, -1 when the file cannot be
  // opened.
  int load(const std::string &path);
  // Writes every entry with its time to path through a temporary file in
  // the same directory (mode 0640) renamed over it. False with errno on
  // failure.
  bool write(const std::string &path);

 private:
  static std::string key(const std::string &host);
  mutable pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t capacity_;
  time_t max_age_;
  size_t added_ = 0;
};
