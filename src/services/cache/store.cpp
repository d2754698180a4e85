/*
 * Keeps the on-disk side of a cache store: where each object file lives, the exclusive lock that
 * lets one daemon use the directory, the tab-separated journal records of stored entries, and a
 * list of files waiting to be deleted. Records written by journal_record are read back by
 * journal_parse_line, which also accepts shorter records of five or nine fields. Paths queued with
 * unlink_list_add are deleted one at a time by unlink_thread. unlink_list_zap takes a path off the
 * list before it is used again, so a queued deletion cannot remove the new object.
 */
#include "services/cache/store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <condition_variable>

#include "base/hash/hash.h"
#include "base/log/log.h"
#include "base/misc/misc.h"

std::string Store::object_path(const char *key) const {
  char md5[33];
  md5_string(key, md5);
  char bucket[8];
  // The bucket directory comes from hash_key over 256 and the file name from the key's MD5; "%.2x"
  // pads the bucket to at least two hex digits, so 10 gives "0a".
  snprintf(bucket, sizeof bucket, "%.2x", hash_key(256, key));
  return directory + "/" + bucket + "/" + md5;
}

std::string store_lock(Store *s, int *holder_pid) {
  if (holder_pid) *holder_pid = 0;
  // A store that already holds its lock succeeds again without reopening the file; an empty string
  // is the only sign of success.
  if (s->lock_fd >= 0) return std::string();
  std::string path = s->lock_path();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, STORE_FILE_MODE);
  if (fd < 0) return "cache store " + s->directory + ": cannot open " + path + ": " + strerror(errno);
  // With LOCK_NB a second daemon fails at once instead of waiting. Only EWOULDBLOCK means another
  // holder, whose PID is read as the leading digits of the file's first 31 bytes.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    std::string holder;
    if (err == EWOULDBLOCK) {
      char text[32] = {};
      ssize_t n = pread(fd, text, sizeof text - 1, 0);
      for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++) holder += text[i];
    }
    close(fd);
    if (err != EWOULDBLOCK) return "cache store " + s->directory + ": cannot lock " + path + ": " + strerror(err);
    // Nine digits at most, so atoi cannot overflow an int; otherwise *holder_pid stays 0.
    if (holder_pid && !holder.empty() && holder.size() < 10) *holder_pid = atoi(holder.c_str());
    return "cache store " + s->directory + " is in use by another daemon (process " +
           (holder.empty() ? std::string("unknown") : holder) + ")";
  }
  // Whoever finds the store taken reads who has it.
  std::string pid = std::to_string(getpid()) + "\n";
  // Truncating first keeps a shorter PID from leaving digits of the previous holder's behind. A
  // failed write is only logged, because the lock is held either way.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    putlog(L_WARN | L_CACHE, "%s: [system: write:%d:%s] process ID not written", path.c_str(), errno, strerror(errno));
  s->lock_fd = fd;
  return std::string();
}

void store_unlock(Store *s) {
  if (s->lock_fd < 0) return;
  // Closing the only descriptor of the lock releases it.
  close(s->lock_fd);
  s->lock_fd = -1;
}

bool journal_key_ok(const char *key) {
  if (!key || !*key) return false;
  // TAB separates fields and CR/LF end records, so a key holding them would break the journal; 256
  // bytes of the line are kept for the nine other fields.
  return strpbrk(key, "\t\r\n") == nullptr && strlen(key) < JOURNAL_LINE_MAX - 256;
}

std::string journal_record(const CACHEMAP *e, bool append) {
  // The record describes the object file: one a 304 rewrote has its new
  // length, even while the old mapping is still in use.
  size_t size = e->rewritten_size ? e->rewritten_size : e->size;
  char buf[JOURNAL_LINE_MAX];
  // The ten fields go in the order journal_parse_line reads them. An appended record puts its
  // newline before the record instead of after it.
  int n = snprintf(buf, sizeof buf, append ? "\n%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s" : "%d\t%s\t%zu\t%lu\t%lu\t%lu\t%lu\t%lu\t%u\t%s\n",
                   static_cast<int>(e->flags), e->key, size, static_cast<unsigned long>(e->retrieved),
                   static_cast<unsigned long>(e->atime), e->min_age, e->max_age, e->validate_age, e->lm_factor,
                   e->digest.c_str());
  // A record that would not fit in JOURNAL_LINE_MAX is dropped entirely: the caller gets an empty
  // string, never a cut line.
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

static bool number(const std::string &text, unsigned long long *out, unsigned long long most) {
  if (text.empty()) return false;
  const char *p = text.c_str();
  // strtoull would accept a minus sign and wrap the value, so it is refused here; errno catches
  // overflow, *end catches trailing text, and most is the field's own limit.
  if (*p == '-') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(p, &end, 10);
  if (errno || *end || v > most) return false;
  *out = v;
  return true;
}

bool journal_parse_line(const std::string &line, JournalRecord *out) {
  std::vector<std::string> f;
  size_t start = 0;
  while (start < line.size()) {
    size_t tab = line.find('\t', start);
    if (tab == std::string::npos) tab = line.size();
    // Runs of TABs count as one.
    if (tab > start) f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  if (!f.empty() && !f.back().empty() && f.back().back() == '\r') f.back().pop_back();
  // Flags, key, size, retrieved and atime are the least a record may have.
  if (f.size() < 5) return false;
  unsigned long long v[8] = {};
  if (!number(f[0], &v[0], UINT_MAX) || !number(f[2], &v[1], JOURNAL_SIZE_MAX) ||
      !number(f[3], &v[2], JOURNAL_TIME_MAX) || !number(f[4], &v[3], JOURNAL_TIME_MAX))
    return false;
  if (!journal_key_ok(f[1].c_str())) return false;
  out->fields = static_cast<int>(f.size());
  out->flags = static_cast<unsigned int>(v[0]);
  out->key = f[1];
  out->size = static_cast<size_t>(v[1]);
  out->retrieved = static_cast<time_t>(v[2]);
  out->atime = static_cast<time_t>(v[3]);
  // The ages and lm_factor are read only when all four are present, the digest only from a tenth
  // field; anything the line lacks keeps the value *out already held.
  if (f.size() >= 9) {
    for (int i = 0; i < 4; i++)
      if (!number(f[5 + i], &v[4 + i], i < 3 ? JOURNAL_TIME_MAX : UINT_MAX)) return false;
    out->min_age = static_cast<unsigned long>(v[4]);
    out->max_age = static_cast<unsigned long>(v[5]);
    out->validate_age = static_cast<unsigned long>(v[6]);
    out->lm_factor = static_cast<unsigned int>(v[7]);
  }
  if (f.size() >= 10) out->digest = f[9];
  return true;
}

// ---- the deletion list ----------------------------------------------------------------

namespace {
std::mutex unlink_mutex;
std::condition_variable unlink_cond;
std::deque<std::string> unlink_paths;
// Pause between two deletions, so that cleaning never floods the disk.
constexpr useconds_t UNLINK_PACE_US = 10000;
}  // namespace

void unlink_list_add(const std::string &path) {
  {
    std::lock_guard<std::mutex> g(unlink_mutex);
    unlink_paths.push_back(path);
  }
  // Notified after the lock is released, so the woken thread can take the lock at once.
  unlink_cond.notify_one();
}

void unlink_list_zap(const std::string &path) {
  std::lock_guard<std::mutex> g(unlink_mutex);
  for (auto it = unlink_paths.begin(); it != unlink_paths.end();)
    it = *it == path ? unlink_paths.erase(it) : it + 1;
}

size_t unlink_list_count() {
  std::lock_guard<std::mutex> g(unlink_mutex);
  return unlink_paths.size();
}

void unlink_list_flush() {
  std::deque<std::string> paths;
  {
    std::lock_guard<std::mutex> g(unlink_mutex);
    paths.swap(unlink_paths);
  }
  // Deletes everything queued at once, unpaced and outside the lock; paths added meanwhile stay
  // for the thread.
  for (const std::string &p : paths) unlink(p.c_str());
}

// Never returns: waits while the list is empty, then takes one path at a time.
void *unlink_thread(void *) {
  for (;;) {
    std::string path;
    size_t left;
    int r, saved;
    {
      std::unique_lock<std::mutex> g(unlink_mutex);
      unlink_cond.wait(g, [] { return !unlink_paths.empty(); });
      path = unlink_paths.front();
      unlink_paths.pop_front();
      left = unlink_paths.size();
      // Deleted before the list is released: a path zapped for a new object
      // is never deleted under it.
      r = unlink(path.c_str());
      saved = errno;
    }
    usleep(UNLINK_PACE_US);
    // ENOENT is not reported, since the file is already gone; left is how many were still queued
    // when this path was taken.
    if (r != 0 && saved != ENOENT)
      putlog(L_WARN | L_CACHE, "%s: delete failed, another %u to be deleted", path.c_str(), static_cast<unsigned>(left));
  }
  return nullptr;
}
