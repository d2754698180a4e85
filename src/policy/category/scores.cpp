/*
 * Keeps category scores of host names: it maps the 31 category names to indices, reads and writes
 * the one-line records of hint and cache files, and holds a bounded score cache. ScoreCache keeps
 * a list ordered by last use beside a hash index of iterators into that list, and one mutex guards
 * both, so lookups, stores, loads and writes may come from different threads. Keys are lower-cased
 * and lose trailing dots, so "Example.COM." and "example.com" share one entry. An added counter
 * tracks entries the next file write must save, and write subtracts only what it saved.
 */
#include "policy/category/scores.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <iterator>

// category_index and category_name both go by position in this table, so a name's index is its
// place here: "adult" is 1 and "business" is 30.
static const char *const CATEGORY_NAMES[CATEGORY_COUNT] = {
    "ads",      "adult",    "adult_education", "arts",      "chat",          "drugs",  "education", "fileshare",
    "finance",  "gambling", "games",           "government", "hacking",      "hate",   "highrisk",  "housekeeping",
    "instantmessaging", "jobs", "leisure",     "mail",      "multimedia",    "news",   "porn",      "proxy",
    "searchengines", "shopping", "social",     "sports",    "systemutils",   "travel", "business"};

// Longest host name a file line may give.
static constexpr size_t HOST_MAX = 1024;
// Lines longer than this are not records.
static constexpr size_t LINE_MAX_BYTES = 2047;

int category_index(std::string_view name) {
  for (int i = 0; i < CATEGORY_COUNT; i++)
    if (name == CATEGORY_NAMES[i]) return i;
  return -1;
}

// An index outside 0..30 gives an empty string rather than a null pointer, so the result can be
// printed directly.
const char *category_name(int index) { return index >= 0 && index < CATEGORY_COUNT ? CATEGORY_NAMES[index] : ""; }

bool score_range_parse(const std::string &text, int *low, int *high) {
  if (text.empty()) return false;
  size_t split = std::string::npos;
  // Scans backwards and stops at index 1, so a "-" at the front is never a split point. For
  // example, "3-" splits at 1 and gives low 3 and high 0, because atoi of the empty remainder is
  // 0.
  for (size_t i = text.size(); i-- > 1;)
    if (text[i] == '-' && isdigit(static_cast<unsigned char>(text[i - 1]))) {
      split = i;
      break;
    }
  // With no split the whole text is one number, so "7" or "-1" sets low equal to high.
  if (split == std::string::npos) {
    *low = *high = atoi(text.c_str());
  } else {
    *low = atoi(text.substr(0, split).c_str());
    *high = atoi(text.c_str() + split + 1);
  }
  return true;
}

// Reads a decimal number of at most max_digits digits from the front of
// text; false when there is none.
static bool take_number(std::string_view *text, size_t max_digits, long long *value) {
  size_t j = 0;
  // A leading "-" is taken as a sign, but a lone "-" still fails below because no digit follows,
  // and the text is then left unconsumed.
  bool negative = j < text->size() && (*text)[j] == '-';
  if (negative) j++;
  long long v = 0;
  size_t digits = 0;
  // Stops after max_digits digits even when more follow. The caller then meets a digit where it
  // expects a separator and rejects the line, so a ten-digit score never overflows an int.
  while (j < text->size() && isdigit(static_cast<unsigned char>((*text)[j])) && digits < max_digits) {
    v = v * 10 + ((*text)[j] - '0');
    j++;
    digits++;
  }
  if (digits == 0) return false;
  *value = negative ? -v : v;
  text->remove_prefix(j);
  return true;
}

bool score_line_parse(std::string_view line, std::string *host, Scores *scores, time_t *stored) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t tab = line.find('\t');
  // CR and LF are stripped first. The host must be non-empty and at most HOST_MAX bytes, so a line
  // without a TAB is refused, such as the empty first line of a written file.
  if (tab == 0 || tab == std::string_view::npos || tab > HOST_MAX) return false;
  std::string_view name = line.substr(0, tab);
  for (char c : name)
    if (isspace(static_cast<unsigned char>(c)) || c == ',') return false;
  std::string_view rest = line.substr(tab + 1);
  Scores out;
  // All 32 numbers are required, each followed by a comma except the last. A missing or extra
  // field, or a space after a comma, fails the whole line.
  for (int i = 0; i < SCORE_SLOTS; i++) {
    long long value = 0;
    if (!take_number(&rest, 9, &value)) return false;
    out[i] = static_cast<int>(value);
    if (i + 1 < SCORE_SLOTS) {
      if (rest.empty() || rest.front() != ',') return false;
      rest.remove_prefix(1);
    }
  }
  long long when = 0;
  // The time is optional. When present it must be a non-negative number of up to 18 digits that
  // ends the line, so "\t-5" or "\t12x" is refused.
  if (!rest.empty()) {
    if (rest.front() != '\t') return false;
    rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '-' || !take_number(&rest, 18, &when) || !rest.empty()) return false;
  }
  // Outputs are set only after the whole line has been checked, so a rejected line leaves host,
  // scores and stored untouched.
  host->assign(name);
  *scores = out;
  if (stored) *stored = static_cast<time_t>(when);
  return true;
}

std::string score_line_format(const std::string &host, const Scores &scores, time_t stored) {
  // The break goes before each record, so a written file starts with an empty line and does not
  // end with a line break.
  std::string out = "\n" + host + "\t";
  for (int i = 0; i < SCORE_SLOTS; i++) {
    if (i) out += ",";
    out += std::to_string(scores[i]);
  }
  if (stored > 0) out += "\t" + std::to_string(static_cast<long long>(stored));
  return out;
}

// A capacity of 0 becomes 1, so store always keeps the entry it has just added. A max_age of 0 or
// less turns expiry off in find and load.
ScoreCache::ScoreCache(size_t capacity, time_t max_age) : capacity_(capacity ? capacity : 1), max_age_(max_age) {}

std::string ScoreCache::key(const std::string &host) {
  std::string k = host;
  for (char &c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  while (!k.empty() && k.back() == '.') k.pop_back();
  return k;
}

bool ScoreCache::find(const std::string &host, Scores *scores) {
  std::string k = key(host);
  pthread_mutex_lock(&lock_);
  auto it = index_.find(k);
  bool found = false;
  if (it != index_.end()) {
    // An expired entry is dropped by the lookup that meets it and reported as a miss. With max_age
    // 86400, an entry stored at t misses at t+86401.
    if (max_age_ > 0 && time(nullptr) - it->second->stored > max_age_) {
      order_.erase(it->second);
      index_.erase(it);
    } else {
      // splice moves the node to the front without copying it, so the iterator held in index_
      // stays valid.
      order_.splice(order_.begin(), order_, it->second);
      *scores = it->second->scores;
      found = true;
    }
  }
  pthread_mutex_unlock(&lock_);
  return found;
}

void ScoreCache::store(const std::string &host, const Scores &scores, bool added, time_t stored) {
  std::string k = key(host);
  // A host that is empty or all dots gives an empty key and is not stored.
  if (k.empty()) return;
  if (stored <= 0) stored = time(nullptr);
  pthread_mutex_lock(&lock_);
  auto it = index_.find(k);
  if (it != index_.end()) {
    it->second->scores = scores;
    it->second->stored = stored;
    order_.splice(order_.begin(), order_, it->second);
    if (added) added_++;
  } else {
    order_.push_front(Entry{k, scores, stored});
    index_[k] = order_.begin();
    if (added) added_++;
    // A new entry can push the list past capacity; the least recently used entries at the back
    // then leave both the list and the index.
    while (order_.size() > capacity_) {
      index_.erase(order_.back().host);
      order_.pop_back();
    }
  }
  pthread_mutex_unlock(&lock_);
}

void ScoreCache::remove(const std::string &host) {
  std::string k = key(host);
  pthread_mutex_lock(&lock_);
  auto it = index_.find(k);
  if (it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  pthread_mutex_unlock(&lock_);
}

size_t ScoreCache::added() const {
  pthread_mutex_lock(&lock_);
  size_t n = added_;
  pthread_mutex_unlock(&lock_);
  return n;
}

size_t ScoreCache::size() const {
  pthread_mutex_lock(&lock_);
  size_t n = order_.size();
  pthread_mutex_unlock(&lock_);
  return n;
}

std::vector<ScoreCache::Entry> ScoreCache::snapshot(bool clear_added) {
  std::vector<Entry> out;
  pthread_mutex_lock(&lock_);
  out.assign(order_.begin(), order_.end());
  if (clear_added) added_ = 0;
  pthread_mutex_unlock(&lock_);
  return out;
}

int ScoreCache::load(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return -1;
  time_t now = time(nullptr);
  // Lines without a time were learnt before the file was last written.
  struct stat st;
  time_t written = fstat(fileno(f), &st) == 0 ? st.st_mtime : now;
  char *line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  std::vector<Entry> lines;
  while ((n = getline(&line, &capacity, f)) >= 0) {
    // getline has already read the whole over-long line, so skipping it keeps the next record
    // aligned at a line start.
    if (static_cast<size_t>(n) > LINE_MAX_BYTES) continue;
    std::string host;
    Scores scores;
    time_t stored = 0;
    if (!score_line_parse(std::string_view(line, static_cast<size_t>(n)), &host, &scores, &stored)) continue;
    if (stored <= 0) stored = written;
    if (stored > now) stored = now;  // a clock set back must not make it last longer
    // With max_age 86400, a line learnt two days ago is skipped here instead of being loaded and
    // then dropped at the first find.
    if (max_age_ > 0 && now - stored > max_age_) continue;
    std::string k = key(host);
    if (!k.empty()) lines.push_back(Entry{std::move(k), scores, stored});
  }
  free(line);
  fclose(f);

  // A file lists the most recently used first, as write leaves it: its
  // lines go in that order in front of what the cache held before it, so
  // that a restart keeps the order and a later file counts as newer. When
  // the cache is full, what it held before goes first, then the file's
  // oldest lines are left out.
  int taken = 0;
  pthread_mutex_lock(&lock_);
  auto older = order_.begin();
  for (Entry &e : lines) {
    // Trace with capacity 3, cache [A,B] and file lines X,Y,Z,W. X goes in front of A, giving
    // [X,A,B]. Y gives [X,Y,A,B], and B is evicted. Z gives [X,Y,Z,A], and A, the last old entry,
    // is evicted, so older becomes end. W then finds a full cache with no old entries left, and
    // the loop stops.
    if (older == order_.end() && order_.size() >= capacity_) break;
    // A host met before (in another hint file, or earlier in this one)
    // keeps its first scores.
    if (index_.count(e.host)) continue;
    std::string k = e.host;
    // The key is copied before the entry is moved into the list, because the index still needs it.
    index_[k] = order_.insert(older, std::move(e));
    taken++;
    if (order_.size() > capacity_) {
      auto last = std::prev(order_.end());
      if (last == older) older = order_.end();
      index_.erase(last->host);
      order_.erase(last);
    }
  }
  pthread_mutex_unlock(&lock_);
  return taken;
}

bool ScoreCache::write(const std::string &path) {
  // mkstemp rewrites the XXXXXX in place, so it needs a mutable, NUL-terminated buffer.
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return false;
  // close and unlink can overwrite errno, so the failing call's error is passed in and restored
  // for the caller.
  auto fail = [&](int error) {
    close(fd);
    unlink(name.data());
    errno = error;
    return false;
  };
  // mkstemp creates the file readable by its owner only; this widens it to group read.
  if (fchmod(fd, 0640) != 0) return fail(errno);
  // The count of added entries is cleared only once the file is in place.
  pthread_mutex_lock(&lock_);
  size_t counted = added_;
  pthread_mutex_unlock(&lock_);
  std::vector<Entry> entries = snapshot(false);
  std::string text;
  for (const Entry &e : entries) {
    text += score_line_format(e.host, e.scores, e.stored);
    // Text is written out in chunks of about 64 KiB, so the formatted buffer stays small however
    // many entries there are.
    if (text.size() >= 65536) {
      // A short write can leave errno at 0; EIO is reported then, so a failure never comes back
      // with errno 0.
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return fail(errno ? errno : EIO);
      text.clear();
    }
  }
  if (!text.empty() && ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return fail(errno ? errno : EIO);
  // Data reaches the disk before the rename, so a crash leaves either the old file or the complete
  // new one under path.
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int error = errno;
    unlink(name.data());
    errno = error;
    return false;
  }
  // rename replaces path in one step. On failure the temporary file is removed and the old file
  // stays as it was.
  if (rename(name.data(), path.c_str()) != 0) {
    int error = errno;
    unlink(name.data());
    errno = error;
    return false;
  }
  // For example, with counted 10 and three stores made during the write, added_ goes from 13 to 3.
  pthread_mutex_lock(&lock_);
  // What was added while the file was written waits for the next write.
  added_ = added_ >= counted ? added_ - counted : 0;
  pthread_mutex_unlock(&lock_);
  return true;
}
