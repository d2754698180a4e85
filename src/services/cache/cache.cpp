#include "services/cache/cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/process/lifecycle.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/connection/transfer.h"
#include "core/extensions/extensions.h"
#include "core/headio/header_io.h"
#include "core/perflog/perflog.h"
#include "core/request/request.h"
#include "core/stats/stats.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "net/socket/socket.h"
#include "services/cache/freshness.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/services/cache";

CacheSection *cache_section = nullptr;

// Global option positions.
enum {
  O_ENABLED, O_VIOLATIONS, O_MEMSIZE, O_MEMEXTRA, O_MINSIZE, O_MAXSIZE, O_PREFETCH, O_ICPPORT, O_ICPTIMEOUT,
  O_STORESELECT, O_JOURNALMAX, O_CLEANINTERVAL
};
// Store rule fields.
enum { S_ENABLED, S_COMMENT, S_PROFILES, S_DIRECTORY, S_SIZE, S_MARGIN, S_VERIFY };
// Refresh rule fields.
enum { R_ENABLED, R_COMMENT, R_PROFILES, R_STORE, R_MINAGE, R_MAXAGE, R_VALIDATEAGE, R_LMFACTOR };
enum { SUB_STORES, SUB_REFRESH };

namespace {

// Mappings grow in steps of this many bytes.
constexpr size_t MAP_STEP = 65536;
// A mapping is sized at once from the announced length only up to this; a
// larger announcement grows step by step like an unannounced body, so a
// wrong or hostile Content-Length never reserves memory or disk.
constexpr size_t MAP_ANNOUNCED_MAX = 16 * 1024 * 1024;
// Default journal records between rewrites, and the least time between two.
constexpr unsigned int JOURNAL_THRESHOLD_DEFAULT = 128000;
constexpr time_t JOURNAL_REWRITE_GAP = 30;
// How long an exit waits for a running rewrite of a journal to end.
constexpr int JOURNAL_FINAL_WAIT_MS = 30000;
constexpr time_t CLEAN_INTERVAL_DEFAULT = 30;
// Upgrade: how long a new process waits for the replaced one to let its
// stores go, and how often it looks.
constexpr time_t STORE_HANDOVER_SECONDS = 60;
constexpr int STORE_HANDOVER_POLL_MS = 100;
// The process this one replaces (0: none), a fact of the process that
// outlives every load of the section.
static std::atomic<int> replaced_process{0};
// Content a full store is cleaned down to when its margin is small.
constexpr uint64_t STORE_FULL_TARGET = 10000000;
constexpr int CLEAN_PASSES = 128;
// Least seconds between two journal records that only move an access time.
constexpr time_t ATIME_JOURNAL_GAP = 60;

time_t now_time() { return time(nullptr); }

// The directory the daemon was started in, taken before it detaches (and
// moves to "/"): a relative store directory means the same place in the
// foreground and as a daemon.
std::string start_directory() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string("/");
}
const std::string started_in = start_directory();


void wake(CACHEMAP *e) {
  if (e->flags & CACHE_HAS_COND) pthread_cond_broadcast(&e->cond);
}

CACHEMAP *entry_new(const char *key, bool with_cond) {
  auto *e = new CACHEMAP;
  if (with_cond) {
    pthread_cond_init(&e->cond, nullptr);
    e->flags |= CACHE_HAS_COND;
  }
  e->key = xstrdup(key);
  return e;
}

size_t round_up(size_t n) { return (n + MAP_STEP - 1) / MAP_STEP * MAP_STEP; }

// The field name of a head line ("" for a line without a colon).
std::string_view line_name(const char *line, size_t len) {
  const char *colon = static_cast<const char *>(memchr(line, ':', len));
  if (!colon) return std::string_view();
  size_t n = static_cast<size_t>(colon - line);
  while (n && (line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
  return std::string_view(line, n);
}

// The digest of the request's values of the named fields (the client's own
// values, before the proxy changed any).
std::string vary_values(CONNECTION_T *conn, const std::vector<std::string> &names) {
  std::vector<VaryValue> values(names.size());
  for (size_t i = 0; conn && i < names.size(); i++) {
    auto it = conn->tx->variables.find("CLIENT[" + names[i] + "]");
    if (it == conn->tx->variables.end()) continue;
    values[i].present = true;
    values[i].value = it->second;
  }
  return vary_digest(names, values);
}

std::string stored_vary(const HEADER *head) {
  if (!head) return std::string();
  for (const HTTP_HEADER &h : head->headers)
    if (header_line_is(h, VARY_LINE)) return h.value;
  return std::string();
}

constexpr std::string_view VARIANT_MARK = " vary ";

// Lock held. A new entry in the index; a variant joins its URL's list.
void index_put(CacheSection *cs, const std::string &key, CACHEMAP *e) {
  cs->index[key] = e;
  std::string url;
  if (variant_key_parse(key, &url, nullptr)) {
    std::vector<std::string> &list = cs->variants[url];
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  }
}

// Lock held. A variant used: last out.
void variant_used(CacheSection *cs, const std::string &key) {
  std::string url;
  if (!variant_key_parse(key, &url, nullptr)) return;
  auto it = cs->variants.find(url);
  if (it == cs->variants.end()) return;
  std::vector<std::string> &list = it->second;
  auto at = std::find(list.begin(), list.end(), key);
  if (at != list.end()) std::rotate(at, at + 1, list.end());
}

// Lock held. A key leaves the index.
void variant_forget(CacheSection *cs, const std::string &key) {
  std::string url;
  if (!variant_key_parse(key, &url, nullptr)) return;
  auto it = cs->variants.find(url);
  if (it == cs->variants.end()) return;
  std::vector<std::string> &list = it->second;
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
  if (list.empty()) cs->variants.erase(it);
}

const char *header_value(const HEADER *head, const char *name) {
  if (!head) return nullptr;
  for (const HTTP_HEADER &h : head->headers)
    if (header_line_is(h, name)) return h.value.c_str();
  return nullptr;
}

}  // namespace

std::string variant_key(const std::string &url, const std::vector<std::string> &names, const std::string &digest) {
  std::string key = url;
  key += VARIANT_MARK;
  for (size_t i = 0; i < names.size(); i++) key += (i ? "," : "") + names[i];
  return key + " " + digest;
}

bool variant_key_parse(const std::string &key, std::string *url, std::vector<std::string> *names) {
  size_t mark = key.find(VARIANT_MARK);
  if (mark == std::string::npos) return false;
  size_t last = key.rfind(' ');
  size_t from = mark + VARIANT_MARK.size();
  if (last < from || !vary_digest_form(key.substr(last + 1))) return false;
  if (url) *url = key.substr(0, mark);
  if (names) {
    names->clear();
    std::string list = key.substr(from, last - from);
    for (size_t at = 0; at <= list.size();) {
      size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) names->push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return true;
}

// The head text a new entry stores: the server's head without the lines
// above, with the request's Vary values added, and the age it arrived with
// (the server's Age plus the response delay) as its Age.
// The range of a stored body this request is answered with, in a slot of
// the transaction (none: the whole body).
static int range_slot = -1;

static RangeAnswer *served_range(CONNECTION_T *conn) {
  return range_slot < 0 ? nullptr : static_cast<RangeAnswer *>(connection_slot(conn, range_slot));
}

static std::string stored_head_text(CONNECTION_T *conn, const HEADER *resp, long initial_age) {
  const char *raw = resp->raw_text ? resp->raw_text : "";
  // Each line of the head with its length (line breaks left out), the
  // status line first.
  std::vector<std::string_view> lines;
  for (const char *p = raw; *p;) {
    const char *nl = strchr(p, '\n');
    size_t len = nl ? static_cast<size_t>(nl - p + 1) : strlen(p);
    size_t body = len;
    while (body && (p[body - 1] == '\n' || p[body - 1] == '\r')) body--;
    if (body == 0) break;  // the blank line ending the head
    lines.emplace_back(p, body);
    p += len;
  }
  std::vector<std::string> named;
  for (size_t i = 1; i < lines.size(); i++)
    if (field_name_is(line_name(lines[i].data(), lines[i].size()), "Connection")) {
      std::string_view v = lines[i].substr(lines[i].find(':') + 1);
      std::vector<std::string> tokens = connection_tokens(v);
      named.insert(named.end(), tokens.begin(), tokens.end());
    }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i && stored_field_dropped(line_name(lines[i].data(), lines[i].size()), named)) continue;
    out.append(lines[i]);
    out += "\r\n";
  }
  if (initial_age > 0) out += "Age: " + std::to_string(initial_age) + "\r\n";
  std::vector<std::string> names = vary_names(resp);
  if (!names.empty()) out += std::string(VARY_LINE) + ": " + vary_values(conn, names) + "\r\n";
  out += "\r\n";
  return out;
}

// ---- rules ---------------------------------------------------------------------------

Refresh::Refresh(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  profiles = f[R_PROFILES].string_list;
  store_objects = f[R_STORE].int_value;
  min_age = f[R_MINAGE].uint_value;
  max_age = f[R_MAXAGE].uint_value;
  validate_age = f[R_VALIDATEAGE].uint_value;
  lm_factor = f[R_LMFACTOR].uint_value;
}

static void maintenance_start();
static void entry_free(CACHEMAP *e);
static void rewritten_remap(CacheSection *cs, CACHEMAP *e);

CacheSection::CacheSection() : Section("cache", 1) {
  require_field(-1, O_ENABLED, {FIELD_BOOL});
  require_field(-1, O_VIOLATIONS, {FIELD_BOOL});
  for (int p : {O_MEMSIZE, O_MEMEXTRA, O_MINSIZE, O_MAXSIZE}) require_field(-1, p, {FIELD_FILE_SIZE});
  for (int p : {O_PREFETCH, O_ICPPORT, O_ICPTIMEOUT, O_STORESELECT, O_JOURNALMAX, O_CLEANINTERVAL})
    require_field(-1, p, {FIELD_INT, FIELD_UINT});
  require_field(SUB_STORES, S_ENABLED, {FIELD_BOOL});
  require_field(SUB_STORES, S_COMMENT, {FIELD_STRING});
  require_field(SUB_STORES, S_PROFILES, {FIELD_STRING_LIST});
  require_field(SUB_STORES, S_DIRECTORY, {FIELD_STRING});
  require_field(SUB_STORES, S_SIZE, {FIELD_LONG_FILE_SIZE});
  require_field(SUB_STORES, S_MARGIN, {FIELD_FILE_SIZE});
  require_field(SUB_STORES, S_VERIFY, {FIELD_BOOL});
  require_field(SUB_REFRESH, R_ENABLED, {FIELD_BOOL});
  require_field(SUB_REFRESH, R_COMMENT, {FIELD_STRING});
  require_field(SUB_REFRESH, R_PROFILES, {FIELD_STRING_LIST});
  require_field(SUB_REFRESH, R_STORE, {FIELD_BOOL});
  for (int p : {R_MINAGE, R_MAXAGE, R_VALIDATEAGE, R_LMFACTOR}) require_field(SUB_REFRESH, p, {FIELD_FILE_SIZE});
  write_lock();
  update();
  unlock();
  net_transfer_install(NetTransferCache{cache_shared, cache_feeding});
  lifecycle_on_shutdown([] {
    if (cache_section) cache_section->graceful_exit();
  });
  lifecycle_on_hup([] {
    if (cache_section) cache_section->graceful_exit();
  });
  command_pages.Add(cache_show, "cache", PAGE_REQUEST);
  if (range_slot < 0) range_slot = connection_slot_register([](void *r) { delete static_cast<RangeAnswer *>(r); });
}

CacheSection::~CacheSection() {
  command_pages.Remove(cache_show);
  net_transfer_install(NetTransferCache{nullptr, nullptr});
  // Files stay where they are: the journals name them for the next start.
  for (auto &kv : index) {
    CACHEMAP *e = kv.second;
    if (e->data) munmap(e->data, e->mapped);
    if (e->fd >= 0) close(e->fd);
    entry_free(e);
  }
  index.clear();
  for (auto &s : stores) {
    if (s->journal_fd >= 0) close(s->journal_fd);
    store_unlock(s.get());
  }
}

static unsigned int opt_uint(const Field &f) {
  return f.type == FIELD_INT ? static_cast<unsigned int>(std::max(0, f.int_value)) : f.uint_value;
}

unsigned int CacheSection::icpport_get(CONNECTION_T *) {
  mutex_lock();
  // A replaced process leaves the port to its successor.
  unsigned int v = handed_over ? 0 : icp_port;
  unlock();
  return v;
}

unsigned int CacheSection::icptimeout_get(CONNECTION_T *) {
  mutex_lock();
  unsigned int v = icp_timeout;
  unlock();
  return v;
}

void CacheSection::update() {
  enabled = handed_over ? 0 : fields[O_ENABLED].int_value;
  enabled_now.store(enabled != 0, std::memory_order_relaxed);
  serve_violations = fields[O_VIOLATIONS].int_value;
  mem_size = fields[O_MEMSIZE].uint_value;
  mem_extra = fields[O_MEMEXTRA].uint_value;
  min_object = fields[O_MINSIZE].uint_value;
  max_object = fields[O_MAXSIZE].uint_value;
  prefetch_window = opt_uint(fields[O_PREFETCH]);
  icp_port = opt_uint(fields[O_ICPPORT]);
  icp_timeout = opt_uint(fields[O_ICPTIMEOUT]);
  store_selection = static_cast<int>(opt_uint(fields[O_STORESELECT]));
  journal_threshold = opt_uint(fields[O_JOURNALMAX]);
  if (journal_threshold == 0) journal_threshold = JOURNAL_THRESHOLD_DEFAULT;
  clean_interval = opt_uint(fields[O_CLEANINTERVAL]);
  if (clean_interval == 0) clean_interval = CLEAN_INTERVAL_DEFAULT;
  refresh.clear();
  for (const Item &item : subsections[SUB_REFRESH].items) refresh.emplace_back(item);
  stores_update();
}

// ---- removal ---------------------------------------------------------------------------

static void mem_delete(CacheSection *cs, CACHEMAP *e) {
  if (!(e->flags & CACHE_MEM)) return;
  if (e->data) {
    madvise(e->data, e->mapped, MADV_DONTNEED);
    munmap(e->data, e->mapped);
  }
  putlog(L_DEBUG | L_CACHE, "unmapping: %s", e->key);
  e->data = nullptr;
  e->mapped = 0;
  if (e->fd >= 0) close(e->fd);
  e->fd = -1;
  if (e->head) http_header_free(e->head);
  e->head = nullptr;
  e->refreshed = false;
  e->served_head.reset();
  cs->mem_bytes -= std::min(cs->mem_bytes, e->size);
  cs->mem_entries--;
  if (performance_log) performance_log->set_cache_mmaps_deleted(1);
  e->flags &= ~CACHE_MEM;
}

static void disk_delete(CACHEMAP *e) {
  if (!(e->flags & CACHE_DISK) || !e->store) return;
  // A store let go is another process's now: its files are not ours to delete.
  if (e->store->lock_fd < 0) {
    e->flags &= ~CACHE_DISK;
    return;
  }
  putlog(L_DEBUG | L_CACHE, "unlinking: %s", e->key);
  if (e->fd >= 0) close(e->fd);
  e->fd = -1;
  unlink_list_add(e->store->object_path(e->key));
  e->store->used -= std::min(e->store->used, static_cast<uint64_t>(e->size));
  e->store->objects--;
  e->flags &= ~CACHE_DISK;
}

static void entry_free(CACHEMAP *e) {
  if (e->flags & CACHE_HAS_COND) pthread_cond_destroy(&e->cond);
  if (e->head) http_header_free(e->head);
  free(e->key);
  delete e;
}

// Unmaps, hands the file to the deletion list, takes the entry out of the
// index and frees it. No handle may remain.
static void entry_remove(CacheSection *cs, CACHEMAP *e) {
  mem_delete(cs, e);
  disk_delete(e);
  auto it = cs->index.find(e->key);
  if (it != cs->index.end() && it->second == e) {
    cs->index.erase(it);
    variant_forget(cs, e->key);
  } else
    putlog(L_DEBUG | L_CACHE, "cachemaplist: %s not indexed", e->key);
  entry_free(e);
}

// Lock held. Marks the entry unusable and drops the caller's handle (when
// it holds one); the entry goes when no handle remains.
static void invalidate_unlocked(CacheSection *cs, CACHEMAP *e, bool holds_handle) {
  if (!(e->flags & CACHE_INVALID)) {
    putlog(L_DEBUG | L_CACHE, "invalidated: %s", e->key);
    e->flags |= CACHE_INVALID;
    cs->journal_add(e);
  }
  if (holds_handle && e->refcount > 0) e->refcount--;
  if (e->flags & CACHE_WRITING) {
    e->flags &= ~CACHE_WRITING;
    wake(e);
  }
  if (e->refcount == 0) entry_remove(cs, e);
}

// ---- journal -----------------------------------------------------------------------------

void CacheSection::journal_add(CACHEMAP *e) {
  Store *s = e->store;
  // Only the holder of a store writes its journal.
  if (!s || !(e->flags & CACHE_DISK) || s->directory.empty() || s->lock_fd < 0) return;
  std::string rec = journal_record(e, true);
  if (rec.empty()) return;
  if (s->rewriting) {
    s->pending += rec;
    return;
  }
  if (s->journal_fd < 0) {
    std::string path = s->journal_path();
    s->journal_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, STORE_FILE_MODE);
    if (s->journal_fd < 0) {
      putlog(L_ERROR | L_CACHE, "%s: [system: open:%d:%s] unable to open file %s", "journal_add", errno,
             strerror(errno), path.c_str());
      return;
    }
    putlog(L_DEBUG | L_CACHE, "opened new %s", path.c_str());
  }
  if (write(s->journal_fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()))
    putlog(L_ERROR | L_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s", "journal_add", errno,
           strerror(errno), s->journal_fd, s->journal_path().c_str());
  if (++s->records >= journal_threshold) s->rewrite_due = true;
}

bool CacheSection::journal_write(Store *s, bool force) {
  std::string text;
  std::string dir;
  mutex_lock();
  time_t now = now_time();
  if (s->rewriting) {
    unlock();
    return false;
  }
  if (s->directory.empty() || s->lock_fd < 0 || (!force && s->rewritten && now < s->rewritten + JOURNAL_REWRITE_GAP)) {
    if (!s->rewritten) s->rewritten = now;
    unlock();
    return true;
  }
  s->rewrite_due = false;
  s->rewriting = true;
  s->pending.clear();
  for (auto &kv : index) {
    CACHEMAP *e = kv.second;
    if (e->store == s && (e->flags & CACHE_DISK)) text += journal_record(e, false);
  }
  dir = s->directory;
  unlock();

  putlog(L_CACHE, "writing new journal for %s", dir.c_str());
  std::string fresh = dir + "/journal.new";
  bool ok = false;
  int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, STORE_FILE_MODE);
  if (fd < 0) {
    putlog(L_ERROR | L_CACHE, "failed to open new journal: %s", fresh.c_str());
  } else {
    ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fsync(fd) != 0) {
      putlog(L_ERROR | L_CACHE, "%s: [system: fsync:%d:%s] unable to write in journal", fresh.c_str(), errno,
             strerror(errno));
      ok = false;
    }
    if (close(fd) != 0) putlog(L_ERROR | L_CACHE, "%s: [system: fclose] unable to close the file pointer", fresh.c_str());
  }

  mutex_lock();
  if (s->journal_fd >= 0) close(s->journal_fd);
  s->journal_fd = -1;
  if (ok) {
    if (rename(fresh.c_str(), s->journal_path().c_str()) != 0)
      putlog(L_ERROR | L_CACHE, "%s: [system: rename:%d:%s] journal rename failed", fresh.c_str(), errno,
             strerror(errno));
    s->records = 0;
  }
  s->rewritten = now_time();
  s->rewriting = false;
  // What changed meanwhile follows the rewritten records.
  if (!s->pending.empty()) {
    std::string pending;
    pending.swap(s->pending);
    int jfd = open(s->journal_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, STORE_FILE_MODE);
    if (jfd >= 0) {
      if (write(jfd, pending.data(), pending.size()) < 0)
        putlog(L_ERROR | L_CACHE, "%s: [system: write:%d:%s] failed to write to [%d] %s", "journal_write", errno,
               strerror(errno), jfd, s->journal_path().c_str());
      s->journal_fd = jfd;
    }
  }
  unlock();
  return true;
}

bool CacheSection::journal_write_final(Store *s) {
  for (int waited = 0; waited < JOURNAL_FINAL_WAIT_MS; waited += 10) {
    if (journal_write(s, true)) return true;
    usleep(10 * 1000);
  }
  putlog(L_ERROR | L_CACHE, "%s: journal rewrite still running, records since it began may be lost",
         s->directory.c_str());
  return false;
}

void CacheSection::rewrite_due_journals() {
  std::vector<Store *> due;
  mutex_lock();
  for (auto &s : stores)
    if (s->rewrite_due && s->usable() && s->swept) due.push_back(s.get());
  unlock();
  for (Store *s : due) journal_write(s, false);
}

// Calls visit with the path of every file of the object files' name form
// below the store's directory, until it returns false. Only that form: a
// store pointed at the wrong directory never touches anything else.
template <typename Visit>
static void object_files(const Store *s, Visit visit) {
  for (int b = 0; b < 256; b++) {
    char sub[8];
    snprintf(sub, sizeof sub, "%.2x", b);
    std::string dir = s->directory + "/" + sub;
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    bool more = true;
    while (more) {
      struct dirent *de = readdir(d);
      if (!de) break;
      if (strlen(de->d_name) != 32 || strspn(de->d_name, "0123456789abcdef") != 32) continue;
      more = visit(dir + "/" + de->d_name);
    }
    closedir(d);
    if (!more) return;
  }
}

// Whether any object file exists in the store's directory tree.
static bool store_holds_objects(const Store *s) {
  bool found = false;
  object_files(s, [&](const std::string &) {
    found = true;
    return false;
  });
  return found;
}

void CacheSection::journal_read(Store *s) {
  std::string path = s->journal_path();
  FILE *f = fopen(path.c_str(), "r");
  if (!f) {
    path = s->journal_new_path();
    f = fopen(path.c_str(), "r");
  }
  if (!f) {
    // A store that never held an object (a first start) has lost nothing.
    if (store_holds_objects(s))
      putlog(L_WARN | L_CACHE, "store: %s journal missing, all cached objects have been lost", s->directory.c_str());
    else
      putlog(L_CACHE, "store: %s is new", s->directory.c_str());
    return;
  }
  putlog(L_CACHE, "reading journal: %s", path.c_str());
  // A time past now is none this process wrote: taken as now, so that it
  // neither outlives every other entry nor skews the cleaning order.
  const time_t now = now_time();
  std::vector<char> line(JOURNAL_LINE_MAX);
  while (fgets(line.data(), static_cast<int>(line.size()), f)) {
    std::string text(line.data());
    bool whole = !text.empty() && text.back() == '\n';
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!whole && !feof(f)) {
      // Too long to be a record of ours: skip the rest of it.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    if (text.empty()) continue;
    JournalRecord r;
    if (!journal_parse_line(text, &r)) continue;
    r.retrieved = std::min(r.retrieved, now);
    r.atime = std::min(r.atime, now);
    CACHEMAP *e;
    auto it = index.find(r.key);
    if (it != index.end()) {
      e = it->second;
      if (e->refcount > 0) continue;
      if (e->store != s && e->retrieved > r.retrieved) continue;
      if (e->store && e->store != s && (e->flags & CACHE_DISK)) {
        // The newer record of another store wins; the older copy is counted
        // there no more.
        e->store->used -= std::min(e->store->used, static_cast<uint64_t>(e->size));
      }
      // A copy held elsewhere (in memory only, as while an upgrade awaits
      // the store, or in another store) is not this record's object: its
      // mapping goes, this store's file is mapped when next served.
      if (e->store != s) mem_delete(this, e);
    } else {
      e = entry_new(r.key.c_str(), false);
      index_put(this, r.key, e);
    }
    bool mapped = (e->flags & CACHE_MEM) != 0;
    e->size = r.size;
    e->atime = r.atime;
    e->retrieved = r.retrieved;
    e->flags = (r.flags & ~(CACHE_HAS_COND | CACHE_MEM)) | (e->flags & CACHE_HAS_COND) | (mapped ? static_cast<unsigned int>(CACHE_MEM) : 0u);
    if (r.fields >= 9) {
      e->min_age = r.min_age;
      e->max_age = r.max_age;
      e->validate_age = r.validate_age;
      e->lm_factor = r.lm_factor;
    } else {
      select_refresh(nullptr, e);
    }
    if (r.fields >= 10) e->digest = r.digest;
    e->store = s;
  }
  fclose(f);
  const unsigned int cleared = CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION | CACHE_MEM |
                               CACHE_BUFFERWAIT;
  for (auto it = index.begin(); it != index.end();) {
    CACHEMAP *e = it->second;
    ++it;
    if (e->store != s || e->refcount > 0) continue;
    e->flags &= ~cleared;
    if (e->data) e->flags |= CACHE_MEM;
    if ((e->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISK | CACHE_DISCARD)) != CACHE_DISK) {
      putlog(L_DEBUG | L_CACHE, "object %s final state was invalid: %d", e->key, static_cast<int>(e->flags));
      e->flags |= CACHE_DISK;
      s->objects++;
      s->used += e->size;
      e->flags |= CACHE_INVALID;
      entry_remove(this, e);
      continue;
    }
    s->objects++;
    s->used += e->size;
  }
}

// Removes object files the journal does not name, and entries whose file
// is missing, empty or not of the recorded length (cut short, or a record
// that is not its own): nothing on disk is kept that the cache cannot serve.
void CacheSection::sweep(Store *s) {
  std::set<std::string> known;
  for (auto &kv : index)
    if (kv.second->store == s && (kv.second->flags & CACHE_DISK)) known.insert(s->object_path(kv.first.c_str()));
  int removed = 0;
  object_files(s, [&](const std::string &path) {
    if (!known.count(path) && unlink(path.c_str()) == 0) removed++;
    return true;
  });
  if (removed) putlog(L_CACHE, "store: %s: removed %d files the journal does not name", s->directory.c_str(), removed);
  for (auto it = index.begin(); it != index.end();) {
    CACHEMAP *e = it->second;
    ++it;
    if (e->store != s || !(e->flags & CACHE_DISK) || e->refcount > 0) continue;
    struct stat st;
    std::string path = s->object_path(e->key);
    bool found = stat(path.c_str(), &st) == 0;
    if (!found || st.st_size == 0 || static_cast<uint64_t>(st.st_size) != e->size) {
      putlog(L_WARN | L_CACHE, "store: %s: object file of %s missing, empty or not of its recorded length: dropped",
             s->directory.c_str(), e->key);
      if (found) unlink(path.c_str());
      e->flags |= CACHE_INVALID;
      e->flags &= ~CACHE_DISK;
      s->objects--;
      s->used -= std::min(s->used, static_cast<uint64_t>(e->size));
      entry_remove(this, e);
    }
  }
}

void CacheSection::stores_update() {
  for (auto &s : stores) {
    if (s->journal_fd >= 0) close(s->journal_fd);
    s->journal_fd = -1;
    s->configured = false;
  }
  for (const Item &item : subsections[SUB_STORES].items) {
    const FieldVector &f = item.fields;
    std::string dir = f[S_DIRECTORY].string_value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!dir.empty() && dir[0] != '/') dir = started_in + "/" + dir;
    Store *s = nullptr;
    for (auto &old : stores)
      if (!dir.empty() && old->directory == dir) s = old.get();
    if (!s) {
      stores.push_back(std::make_unique<Store>());
      s = stores.back().get();
      s->directory = dir;
    }
    s->configured = true;
    s->enabled = f[S_ENABLED].int_value;
    s->comment = f[S_COMMENT].string_value;
    s->profiles = f[S_PROFILES].string_list;
    s->size = f[S_SIZE].long_value;
    s->margin = f[S_MARGIN].uint_value;
    s->verify = f[S_VERIFY].int_value;
  }
  // Entries of stores no longer in use keep their files but leave the
  // cache; one in use is detached and goes with its last handle.
  for (auto it = index.begin(); it != index.end();) {
    CACHEMAP *e = it->second;
    ++it;
    if (!e->store || e->store->usable()) continue;
    e->flags &= ~CACHE_DISK;
    e->store = nullptr;
    if (e->flags & CACHE_WRITING) continue;
    if (e->refcount == 0) {
      e->flags |= CACHE_INVALID;
      entry_remove(this, e);
    } else {
      e->flags |= CACHE_INVALID;
    }
  }
  // A store taken out of use is read again when it comes back; one that
  // left the configuration is free for another daemon.
  for (auto &sp : stores) {
    if (!enabled || !sp->usable()) {
      sp->swept = false;
      sp->awaited = false;
    }
    if (!sp->usable()) store_unlock(sp.get());
  }
  store_problems.clear();
  // A cache that is off leaves its stores untouched until it is turned on.
  for (auto &sp : stores) {
    Store *s = sp.get();
    if (!enabled || !s->usable() || s->swept) continue;
    // A check neither reads nor changes a store, and may run beside the
    // daemon that holds it.
    if (check_only) continue;
    if (mkdir(s->directory.c_str(), STORE_DIR_MODE) != 0 && errno != EEXIST) {
      putlog(L_ERROR | L_CACHE, "%s [%d:%s]", s->directory.c_str(), errno, strerror(errno));
      continue;
    }
    // Two daemons on one store would overwrite each other's files and
    // journal: the second leaves it out (and a start is refused).
    int holder = 0;
    std::string refused = store_lock(s, &holder);
    int predecessor = replaced_process.load();
    if (!refused.empty() && predecessor && holder == predecessor) {
      // An upgrade: the replaced process lets the store go once this one
      // serves. Until then requests pass it by.
      if (!s->awaited)
        putlog(L_CACHE, "store: %s: held by process %d, which this one replaces: taken once it lets it go",
               s->directory.c_str(), holder);
      if (!s->awaited && !awaited_until) awaited_until = now_time() + STORE_HANDOVER_SECONDS;
      s->awaited = true;
      continue;
    }
    s->awaited = false;
    if (!refused.empty()) {
      putlog(L_ERROR | L_CACHE, "%s: store left out", refused.c_str());
      store_problems.push_back(refused);
      continue;
    }
    store_open(s);
  }
}

void CacheSection::store_open(Store *s) {
  s->objects = 0;
  s->used = 0;
  journal_read(s);
  sweep(s);
  s->swept = true;
  // Compacted by the maintenance thread, outside this lock.
  s->rewrite_due = true;
}

bool CacheSection::stores_take_over() {
  mutex_lock();
  bool waiting = false;
  for (auto &sp : stores) {
    Store *s = sp.get();
    if (!s->awaited) continue;
    if (!enabled || !s->usable() || s->swept) {
      s->awaited = false;
      continue;
    }
    int holder = 0;
    std::string refused = store_lock(s, &holder);
    if (!refused.empty()) {
      if (holder && holder == replaced_process.load() && now_time() < awaited_until) {
        waiting = true;
        continue;
      }
      putlog(L_ERROR | L_CACHE, "%s: store left out", refused.c_str());
      s->awaited = false;
      continue;
    }
    s->awaited = false;
    store_open(s);
    putlog(L_CACHE, "store: %s: taken over, %d objects", s->directory.c_str(), s->objects);
  }
  if (!waiting) awaited_until = 0;
  unlock();
  return waiting;
}

void CacheSection::graceful_exit() {
  putlog(L_CACHE, "starting graceful exit");
  unlink_list_flush();
  std::vector<Store *> list;
  mutex_lock();
  // Only journals that were read: one never read must not be overwritten.
  for (auto &s : stores)
    if (s->usable() && s->swept) list.push_back(s.get());
  unlock();
  // A rewrite the maintenance thread is running holds back the records
  // written meanwhile until it ends: the exit waits for it, then writes
  // the whole journal itself.
  for (Store *s : list) journal_write_final(s);
  putlog(L_CACHE, "graceful exit done");
}

// ---- selection ---------------------------------------------------------------------------

void CacheSection::select_refresh(CONNECTION_T *conn, CACHEMAP *e) {
  for (const Refresh &r : refresh) {
    if (!r.enabled) continue;
    if (conn ? !profile_find(conn->tx->profiles, r.profiles) : !r.profiles.empty()) continue;
    if (!r.store_objects && !(e->flags & CACHE_FORCE)) e->flags |= CACHE_INVALID;
    e->min_age = r.min_age;
    e->max_age = r.max_age;
    e->validate_age = r.validate_age;
    e->lm_factor = r.lm_factor;
    return;
  }
}

Store *CacheSection::select_store(CONNECTION_T *conn) {
  Store *best = nullptr;
  for (auto &sp : stores) {
    Store *s = sp.get();
    // Only a store this process read (and holds).
    if (!s->usable() || !s->swept) continue;
    if (s->used > s->size) s->full = true;
    if (conn && !profile_find(conn->tx->profiles, s->profiles)) continue;
    if (store_selection == 0) {
      if (!best || s->used < best->used) best = s;
    } else if (store_selection == 1) {
      double pct = static_cast<double>(s->used) / static_cast<double>(s->size);
      if (!best || pct < static_cast<double>(best->used) / static_cast<double>(best->size)) best = s;
    }
  }
  return best;
}

// ---- cleaning ------------------------------------------------------------------------------

static unsigned int percent_of(uint64_t part, uint64_t whole) {
  return whole ? static_cast<unsigned int>(part * 100 / whole) : 0;
}

void CacheSection::clean() {
  if (cleaning) return;
  int threshold = mem_entries + 500 >= MAX_MEMENTRIES ? 500 : MAX_MEMENTRIES;
  time_t now = now_time();
  if (cutoff && now < cutoff + clean_interval) {
    if (warning <= 0) {
      if (mem_bytes > mem_size || mem_entries >= MAX_MEMENTRIES) {
        putlog(L_WARN | L_CACHE, "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for next %d seconds",
               mem_entries, mem_bytes, static_cast<unsigned>(mem_size), static_cast<unsigned>(mem_extra),
               static_cast<int>(cutoff + clean_interval - now));
        putlog(L_WARN | L_CACHE,
               "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if system has more free memory - increase Memory cache size, else increase Memory free extra",
               static_cast<unsigned>(mem_size), static_cast<unsigned>(mem_extra));
      }
      for (auto &s : stores)
        if (s->usable() && s->used > s->size) {
          putlog(L_WARN | L_CACHE, "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%", s->directory.c_str(),
                 s->objects, static_cast<unsigned long long>(s->used), percent_of(s->used, s->size));
          putlog(L_WARN | L_CACHE, "disk store %s is underdimensioned, please consider increasing it", s->directory.c_str());
        }
    }
    warning = 1;
    return;
  }
  cutoff = now;
  putlog(L_CACHE, "cleaning triggered");
  cleaning = true;
  time_t oldest = 0, newest = 0;
  bool any = false;
  for (auto &kv : index) {
    CACHEMAP *e = kv.second;
    if (e->refcount > 0) continue;
    if (!any || e->atime < oldest) oldest = e->atime;
    if (!any || e->atime > newest) newest = e->atime;
    any = true;
  }
  if (!any) {
    putlog(L_WARN | L_CACHE, "no new objects to clean");
    cutoff = 0;
    cleaning = false;
    return;
  }
  for (auto &s : stores) {
    if (!s->usable()) continue;
    putlog(L_CACHE, "before cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
           s->directory.c_str(), s->objects, static_cast<unsigned long long>(s->used), percent_of(s->used, s->size),
           s->full ? 1 : 0);
    if (s->full || s->used > s->size)
      s->target = s->margin >= STORE_FULL_TARGET ? (s->used > s->margin ? s->used - s->margin : 0) : STORE_FULL_TARGET;
    else
      s->target = s->size;
    // A target above the size would never bring a full store back under it.
    s->target = std::min(s->target, s->size);
  }
  putlog(L_CACHE, "before cleaning: memory: %d entries, bytes %u, used: %u%%", mem_entries,
         static_cast<unsigned>(mem_bytes), percent_of(mem_bytes, mem_size));
  size_t mem_target = mem_bytes <= mem_size ? mem_size : (mem_size > mem_extra ? mem_size - mem_extra : 0);
  // A fixed number of passes from the least recently used on, the last
  // taking every entry: the count never depends on the access times.
  const uint64_t span = static_cast<uint64_t>(newest) - static_cast<uint64_t>(oldest);
  for (int pass = 1; pass <= CLEAN_PASSES; pass++) {
    time_t cut = pass == CLEAN_PASSES
                     ? newest
                     : static_cast<time_t>(static_cast<uint64_t>(oldest) + span / CLEAN_PASSES * static_cast<uint64_t>(pass));
    for (auto it = index.begin(); it != index.end();) {
      CACHEMAP *e = it->second;
      ++it;
      if (e->refcount > 0) continue;
      if (e->flags & CACHE_DISCARD) {
        if (now > e->retrieved + CACHE_DISCARD_WINDOW) invalidate_unlocked(this, e, false);
        continue;
      }
      if (e->atime > cut) continue;
      if (!(e->flags & (CACHE_MEM | CACHE_DISK))) {
        // Neither mapped nor on disk: nothing to serve it from.
        invalidate_unlocked(this, e, false);
        continue;
      }
      if ((e->flags & CACHE_DISK) && e->store) {
        if (e->store->used > e->store->target) {
          invalidate_unlocked(this, e, false);
          continue;
        }
        e->store->full = false;
      }
      if ((e->flags & CACHE_MEM) && (mem_bytes > mem_target || mem_entries > threshold)) {
        if (e->flags & CACHE_DISK)
          mem_delete(this, e);
        else
          invalidate_unlocked(this, e, false);
      }
    }
  }
  putlog(L_CACHE, "after cleaning: memory: %d entries, bytes %u, used: %u%%", mem_entries,
         static_cast<unsigned>(mem_bytes), percent_of(mem_bytes, mem_size));
  if (mem_bytes > (mem_size > mem_extra ? mem_size - mem_extra : 0)) {
    warning = 2;
    putlog(L_WARN | L_CACHE, "memory cache: underdimensioned, please consider increasing memory cache size");
  } else {
    warning = 0;
  }
  for (auto &s : stores)
    if (s->usable())
      putlog(L_CACHE, "after cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
             s->directory.c_str(), s->objects, static_cast<unsigned long long>(s->used), percent_of(s->used, s->size),
             s->full ? 1 : 0);
  cleaning = false;
}

// ---- entries -------------------------------------------------------------------------------

// The body length a stored head announces (a 304's Content-Length is that
// of the representation it confirms, not of a body).
static size_t announced_length(const HEADER *h) {
  if (bodyless_status(h->status) || !(h->flags & HEADER_CONTENT_LENGTH)) return 0;
  return h->content_length;
}

// Lock held. Waits until no reader uses the mapping outside the lock.
static void wait_unpinned(CacheSection *cs, CACHEMAP *e) {
  while (e->pins > 0 && (e->flags & CACHE_HAS_COND)) cs->cond_wait(&e->cond);
}

// Reserves blocks of the object file up to need (and some ahead) before the
// shared mapping is written there: a full disk is a failed store, never a
// SIGBUS. Only the writer touches fd and allocated, so this needs no lock.
// 0, or the error (ENOSPC for a full disk).
static int reserve_disk(CACHEMAP *e, size_t need) {
  size_t length = round_up(std::max(need, e->allocated + std::max(MAP_STEP, e->allocated / 2)));
  int r = posix_fallocate(e->fd, 0, static_cast<off_t>(length));
  if (r != 0) {
    putlog(L_WARN | L_CACHE, "%s: [system: posix_fallocate:%d:%s] failed to reserve %zu bytes", e->key, r, strerror(r),
           length);
    return r;
  }
  e->allocated = length;
  return 0;
}

// Lock held. Makes room for extra more bytes after size. False when the
// entry must be given up (no space on the store's disk, no memory).
//
// The first mapping reserves address space for the whole object when its
// size is known and bounded (the announced length up to MAP_ANNOUNCED_MAX,
// else the maximum object size), so the mapping normally never moves while
// readers stream from it; the file behind it grows in steps, each reserved
// on the disk before it is written.
static bool resize(CacheSection *cs, CACHEMAP *e, size_t extra) {
  size_t need = e->size + extra;
  if (need > e->mapped) {
    size_t length;
    if (!e->data) {
      size_t reserve = 0;
      if (e->announced && e->announced <= MAP_ANNOUNCED_MAX)
        reserve = e->head_length + e->announced;
      else if (cs->max_object && !(e->flags & CACHE_FORCE))
        reserve = e->head_length + cs->max_object;
      length = std::max(round_up(need), reserve);
    } else {
      length = round_up(std::max(need, e->mapped + std::max(MAP_STEP, e->mapped / 2)));
    }
    wait_unpinned(cs, e);
    void *p;
    if (e->data)
      p = mremap(e->data, e->mapped, length, MREMAP_MAYMOVE);
    else
      p = e->fd >= 0 ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, e->fd, 0)
                     : mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
      putlog(L_ERROR | L_CACHE, "%s: [system: %s:%d:%s] unable to create memory map", e->key,
             e->data ? "mremap" : "mmap", errno, strerror(errno));
      putlog(L_ERROR | L_CACHE,
             "cache: memory: %d objects, %u bytes, Memory cache size: %u bytes, Memory free extra: %u bytes",
             cs->mem_entries, static_cast<unsigned>(cs->mem_bytes), static_cast<unsigned>(cs->mem_size),
             static_cast<unsigned>(cs->mem_extra));
      return false;
    }
    if (!e->data) {
      e->flags |= CACHE_MEM;
      cs->mem_entries++;
      if (performance_log) performance_log->set_cache_mmaps_created(1);
    }
    e->data = static_cast<char *>(p);
    e->mapped = length;
  }
  if (e->fd >= 0 && need > e->allocated && reserve_disk(e, need) != 0) {
    if (e->store) e->store->full = true;
    return false;
  }
  return true;
}

// Lock held. The first append of a new entry: its file in the store.
static bool create_file(CacheSection *cs, CACHEMAP *e) {
  Store *s = e->store;
  if (!s) {
    putlog(L_DEBUG | L_CACHE, "caching only in memory");
    e->flags &= ~CACHE_DISK;
    return true;
  }
  std::string path = s->object_path(e->key);
  std::string dir = path.substr(0, path.rfind('/'));
  if (mkdir(dir.c_str(), STORE_DIR_MODE) != 0 && errno != EEXIST) {
    int err = errno;
    putlog(L_ERROR | L_CACHE, "%s [%d:%s]", dir.c_str(), err, strerror(err));
    if (err == ENOSPC) {
      s->full = true;
      return false;
    }
    putlog(L_ERROR | L_CACHE, "store: %s: failed to create cache directory structure", s->directory.c_str());
  }
  unlink_list_zap(path);
  // A new object gets a new file: one truncated in place would cut the
  // mapping of whoever still reads the old one (a request here, or the
  // process this one replaced), which then faults.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    putlog(L_WARN | L_CACHE, "%s: [system: unlink:%d:%s]", path.c_str(), errno, strerror(errno));
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, STORE_FILE_MODE);
  if (fd < 0) {
    int err = errno;
    putlog(L_ERROR | L_CACHE, "%s [%d:%s]", s->directory.c_str(), err, strerror(err));
    if (err == ENOSPC) {
      s->full = true;
      return false;
    }
    e->store = nullptr;
    e->flags &= ~CACHE_DISK;
    return true;
  }
  e->fd = fd;
  s->objects++;
  e->flags |= CACHE_DISK;
  cs->journal_add(e);
  return true;
}

// Lock held: appends under the lock (used for the head). -1 when the entry
// was given up (the caller's handle is then released).
static int add_unlocked(CacheSection *cs, CACHEMAP *e, const void *data, size_t length) {
  if (e->flags & CACHE_INVALID) {
    invalidate_unlocked(cs, e, true);
    return -1;
  }
  if (!e->data && !(e->flags & CACHE_DISK) && e->store && !create_file(cs, e)) {
    invalidate_unlocked(cs, e, true);
    return -1;
  }
  if (!resize(cs, e, length)) {
    invalidate_unlocked(cs, e, true);
    return -1;
  }
  memcpy(e->data + e->size, data, length);
  e->size += length;
  cs->mem_bytes += length;
  if ((e->flags & CACHE_DISK) && e->store) {
    e->store->used += length;
    if (e->store->used > e->store->size) e->store->full = true;
  }
  if (cs->max_object && e->size - e->head_length > cs->max_object && !(e->flags & (CACHE_FORCE | CACHE_INVALID))) {
    putlog(L_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", e->size,
           static_cast<unsigned>(cs->max_object));
    invalidate_unlocked(cs, e, true);
    return -1;
  }
  wake(e);
  return 0;
}

int cache_add(CACHEMAP *e, const void *data, size_t length) {
  CacheSection *cs = cache_section;
  if (!cs || !e) return -1;
  if (length == 0) return 0;
  // The disk reservation, the slow part, runs before the lock is taken.
  if (e->fd >= 0 && e->size + length > e->allocated) {
    int r = reserve_disk(e, e->size + length);
    if (r != 0) {
      cs->mutex_lock();
      if (r == ENOSPC && e->store) e->store->full = true;
      invalidate_unlocked(cs, e, true);
      cs->unlock();
      return -1;
    }
  }
  cs->mutex_lock();
  if (e->flags & CACHE_INVALID) {
    invalidate_unlocked(cs, e, true);
    cs->unlock();
    return -1;
  }
  if (!e->data && !(e->flags & CACHE_DISK) && e->store && !create_file(cs, e)) {
    invalidate_unlocked(cs, e, true);
    cs->unlock();
    return -1;
  }
  if (cs->max_object && e->size + length - e->head_length > cs->max_object && !(e->flags & CACHE_FORCE)) {
    putlog(L_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u", e->size + length,
           static_cast<unsigned>(cs->max_object));
    invalidate_unlocked(cs, e, true);
    cs->unlock();
    return -1;
  }
  if (!resize(cs, e, length)) {
    invalidate_unlocked(cs, e, true);
    cs->unlock();
    return -1;
  }
  // Only this writer moves the mapping or writes past size, and readers
  // read below size: the copy needs no lock.
  char *at = e->data + e->size;
  cs->unlock();
  memcpy(at, data, length);
  cs->mutex_lock();
  e->size += length;
  cs->mem_bytes += length;
  if ((e->flags & CACHE_DISK) && e->store) {
    e->store->used += length;
    if (e->store->used > e->store->size) e->store->full = true;
  }
  wake(e);
  cs->unlock();
  return 0;
}

// Lock held.
static void touch(CacheSection *cs, CACHEMAP *e, bool renew) {
  time_t now = now_time();
  e->atime = now;
  if (renew) e->retrieved = now;
  cs->journal_add(e);
}

static bool pressure(CacheSection *cs, CACHEMAP *e) {
  return cs->mem_entries >= MAX_MEMENTRIES || cs->mem_bytes > cs->mem_size ||
         (e && e->store && e->store->used > e->store->size);
}

// Lock held.
static void close_unlocked(CacheSection *cs, CACHEMAP *e, bool complete, const std::string &digest) {
  if (e->refcount > 0) e->refcount--;
  if ((e->flags & CACHE_WRITING) && !complete) {
    // A reader leaving an entry still being written: the writer goes on.
    if (e->refcount == 0 && (e->flags & CACHE_INVALID)) entry_remove(cs, e);
    return;
  }
  // A buffered download stays until its writer closes it; one made invalid
  // meanwhile goes with its last handle, whoever holds that.
  if ((e->flags & CACHE_BUFFERWAIT) && !(e->flags & CACHE_INVALID)) return;
  if (e->flags & CACHE_WRITING) {
    size_t body = e->size - e->head_length;
    if (e->announced && body != e->announced) {
      putlog(L_WARN | L_CACHE, "object %s: body of %zu bytes where %zu were announced: not kept", e->key, body,
             e->announced);
      e->flags |= CACHE_INVALID;
    } else {
      if (e->size < e->mapped && e->data) {
        // Shrinking never moves a mapping: readers below size are unaffected.
        void *p = mremap(e->data, e->mapped, e->size, 0);
        if (p != MAP_FAILED) e->mapped = e->size;
      }
      // The file holds exactly the data, whatever was reserved ahead.
      if (e->fd >= 0 && e->allocated != e->size) {
        if (ftruncate(e->fd, static_cast<off_t>(e->size)) != 0)
          putlog(L_ERROR | L_CACHE, "%s: [system: ftruncate:%d:%s] failed to resize memory map", e->key, errno,
                 strerror(errno));
        e->allocated = e->size;
      }
    }
    if (e->fd >= 0) {
      if (e->data) msync(e->data, e->mapped, MS_ASYNC);
      close(e->fd);
      e->fd = -1;
    }
  }
  if (!(e->flags & CACHE_INVALID)) {
    if (!(e->flags & CACHE_WRITING)) {
      // A read only moves the access time: journaled at most once a minute
      // per entry, which is all the cleaning order needs after a restart.
      time_t now = now_time();
      if (now - e->atime_journaled >= ATIME_JOURNAL_GAP) {
        touch(cs, e, false);
        e->atime_journaled = now;
      } else {
        e->atime = now;
      }
      rewritten_remap(cs, e);
    } else {
      e->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
      size_t body = e->size - e->head_length;
      // A response without a body (a 204, or an empty one the head
      // announced) is kept as its head; the minimum size is for bodies.
      bool bodyless = e->head && bodyless_status(e->head->status);
      bool empty_announced = e->head && (e->head->flags & HEADER_CONTENT_LENGTH) && e->head->content_length == 0;
      if (body != 0 ? body >= cs->min_object : bodyless || (empty_announced && cs->min_object == 0)) {
        if (!digest.empty()) e->digest = digest;
        // The retrieved time moves to now: the age it had then grows by the
        // time the body took.
        e->initial_age = entry_current_age(e, now_time());
        touch(cs, e, true);
        statincr_cachestored(e->size);
        wake(e);
        if (e->refcount == 0 && pressure(cs, e)) cs->clean();
        return;
      }
      if (!(body == 0 && cs->min_object == 0))
        putlog(L_CACHE, "file size: %zu less than minsize: %u", body, static_cast<unsigned>(cs->min_object));
      e->flags |= CACHE_INVALID;
      cs->journal_add(e);
      wake(e);
    }
  }
  if ((e->flags & CACHE_INVALID) && e->refcount == 0) entry_remove(cs, e);
}

void cache_close(CACHEMAP *e, bool complete) {
  CacheSection *cs = cache_section;
  if (!cs || !e) return;
  std::string digest;
  // The writer alone touches the data of an entry being written, so the
  // digest of a finished one is taken before the lock.
  if (complete && (e->flags & CACHE_WRITING) && e->store && e->store->verify && e->data) {
    char md5[33];
    md5_data(e->data, e->size, md5);
    digest = md5;
  }
  cs->mutex_lock();
  close_unlocked(cs, e, complete, digest);
  cs->unlock();
}

void cache_invalidate(CACHEMAP *e) {
  CacheSection *cs = cache_section;
  if (!cs || !e) return;
  cs->mutex_lock();
  invalidate_unlocked(cs, e, true);
  cs->unlock();
}

// Lock held. Invalidates the entries of keys; the number that were valid.
static int purge_unlocked(CacheSection *cs, const std::vector<std::string> &keys) {
  int purged = 0;
  for (const std::string &k : keys) {
    auto it = cs->index.find(k);
    if (it == cs->index.end()) continue;
    CACHEMAP *e = it->second;
    if (!(e->flags & CACHE_INVALID)) purged++;
    invalidate_unlocked(cs, e, false);
  }
  return purged;
}

// Lock held. The keys a URL is stored under: its own and its variants'.
static std::vector<std::string> url_keys(CacheSection *cs, const std::string &url) {
  std::vector<std::string> keys{url};
  auto v = cs->variants.find(url);
  if (v != cs->variants.end()) keys.insert(keys.end(), v->second.begin(), v->second.end());
  return keys;
}

void cache_invalidate_key(const char *key) {
  CacheSection *cs = cache_section;
  if (!cs || !key) return;
  cs->mutex_lock();
  purge_unlocked(cs, url_keys(cs, key));
  cs->unlock();
}

int cache_purge_url(const std::string &url) {
  CacheSection *cs = cache_section;
  if (!cs) return 0;
  cs->mutex_lock();
  int purged = purge_unlocked(cs, url_keys(cs, url));
  cs->unlock();
  return purged;
}

int cache_purge_matching(const REGEX *expression) {
  CacheSection *cs = cache_section;
  if (!cs || !expression) return 0;
  cs->mutex_lock();
  // A variant is matched by its URL, never by the field names and digest
  // its key carries.
  std::vector<std::string> keys;
  for (const auto &kv : cs->index) {
    std::string url;
    if (!variant_key_parse(kv.first, &url, nullptr)) url = kv.first;
    if (reg_exec(expression, url.c_str()) == 0) keys.push_back(kv.first);
  }
  int purged = purge_unlocked(cs, keys);
  cs->unlock();
  return purged;
}

// The key that holds the request's copy of url: its variant for the
// request's values when the URL's responses vary, else the URL itself.
static std::string lookup_key(CONNECTION_T *conn, const char *url) {
  CacheSection *cs = cache_section;
  std::vector<std::string> names;
  cs->mutex_lock();
  auto it = cs->variants.find(url);
  if (it != cs->variants.end() && !it->second.empty()) variant_key_parse(it->second.back(), nullptr, &names);
  cs->unlock();
  if (names.empty()) return url;
  return variant_key(url, names, vary_values(conn, names));
}

// Lock held. Maps an entry that is only on disk; false when it cannot be.
static bool map_from_disk(CacheSection *cs, CACHEMAP *e) {
  std::string path = e->store->object_path(e->key);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    putlog(L_WARN | L_CACHE, "failed to open cache file: %s", e->key);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    putlog(L_WARN | L_CACHE, "failed to open cache file: %s", e->key);
    return false;
  }
  size_t length = static_cast<size_t>(st.st_size);
  if (length != e->size) {
    // Cut short (or grown) since it was written: what it holds is not the
    // stored response.
    close(fd);
    putlog(L_WARN | L_CACHE, "object file of %s holds %zu bytes where %zu were written: dropped", e->key, length,
           e->size);
    return false;
  }
  void *p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) {
    putlog(L_ERROR | L_CACHE, "%s: [system: mmap:%d:%s] unable to create memory map", e->key, errno, strerror(errno));
    return false;
  }
  madvise(p, length, MADV_WILLNEED);
  e->data = static_cast<char *>(p);
  e->mapped = length;
  e->flags |= CACHE_MEM;
  cs->mem_bytes += length;
  cs->mem_entries++;
  if (performance_log) performance_log->set_cache_mmaps_created(1);
  return true;
}

// Lock held; the caller holds a handle. Checks the digest of an entry whose
// store asks for one, computing it outside the lock.
static bool md5_check(CacheSection *cs, CACHEMAP *e) {
  if (!e->store || !e->store->verify || (e->flags & CACHE_WRITING) || !e->data) return true;
  e->pins++;
  char md5[33];
  const char *data = e->data;
  size_t size = e->size;
  cs->unlock();
  md5_data(data, size, md5);
  cs->mutex_lock();
  e->pins--;
  wake(e);
  if (e->digest == "0" || e->digest.empty() || e->digest[0] == '(') {
    e->digest = md5;
    return true;
  }
  if (e->digest == md5) return true;
  putlog(L_WARN | L_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check", e->digest.c_str(), md5);
  return false;
}

// Lock held; key was just created. A variant replaces a copy stored for the
// URL without Vary and the variants stored for other fields (the origin
// answers differently now), and the least recently used beyond the bound;
// a copy without Vary replaces every variant.
static void variants_make_room(CacheSection *cs, const std::string &key) {
  std::string url;
  std::vector<std::string> names;
  std::vector<CACHEMAP *> out;
  if (variant_key_parse(key, &url, &names)) {
    auto plain = cs->index.find(url);
    if (plain != cs->index.end()) out.push_back(plain->second);
    size_t kept = 0;
    const std::vector<std::string> &list = cs->variants[url];
    // Newest first, so that the oldest are the ones beyond the bound.
    for (auto k = list.rbegin(); k != list.rend(); ++k) {
      if (*k == key) continue;
      std::vector<std::string> theirs;
      auto it = cs->index.find(*k);
      if (it == cs->index.end() || (it->second->flags & CACHE_INVALID)) continue;
      variant_key_parse(*k, nullptr, &theirs);
      if (theirs != names || ++kept >= VARIANTS_PER_URL) out.push_back(it->second);
    }
  } else {
    auto it = cs->variants.find(key);
    if (it != cs->variants.end())
      for (const std::string &k : it->second) {
        auto v = cs->index.find(k);
        if (v != cs->index.end()) out.push_back(v->second);
      }
  }
  for (CACHEMAP *e : out) invalidate_unlocked(cs, e, false);
}

namespace {

// What the index held for a key being opened.
enum class Found {
  refused,   // nothing to open: the caller gets null
  waiting,   // a download in buffer-wait, referenced and served as it is
  opened,    // mapped and referenced: prepared for reading next
  replaced,  // given up, so that a new entry takes the key
};

// Lock held. The stored entry e of a key, opened for reading or, with
// create, given up when nobody holds it.
Found open_stored(CacheSection *cs, CACHEMAP *e, bool create, time_t now) {
  if (e->flags & CACHE_INVALID) {
    putlog(L_DEBUG | L_CACHE, "object is invalid");
    return Found::refused;
  }
  if ((e->flags & CACHE_PREFETCHED) && now - e->retrieved > cs->prefetch_window) e->flags &= ~CACHE_PREFETCHED;
  if (create) {
    if (e->refcount == 0 && !(e->flags & CACHE_PREFETCHED)) {
      putlog(L_DEBUG | L_CACHE, "recreating file");
      invalidate_unlocked(cs, e, false);
      return Found::replaced;
    }
    if (e->flags & CACHE_PREFETCHED) putlog(L_CACHE, "attempted to recreate cached file within prefetch window");
    return Found::refused;
  }
  if ((e->flags & CACHE_WRITING) && (e->flags & CACHE_BUFFERWAIT)) {
    e->refcount++;
    return Found::waiting;
  }
  if (e->flags & CACHE_MEM) {
    e->refcount++;
  } else if (e->store && (e->flags & CACHE_DISK)) {
    if (e->data || e->fd >= 0 || e->refcount > 0) {
      putlog(L_ERROR | L_CACHE, "corrupt object: %s", e->key);
      return Found::refused;
    }
    if (!map_from_disk(cs, e)) {
      invalidate_unlocked(cs, e, false);
      return Found::refused;
    }
    e->refcount++;
  } else {
    putlog(L_WARN | L_CACHE, "failed to open cache file: %s", e->key);
    invalidate_unlocked(cs, e, false);
    return Found::refused;
  }
  variant_used(cs, e->key);
  if (!md5_check(cs, e)) {
    invalidate_unlocked(cs, e, true);
    return Found::refused;
  }
  return Found::opened;
}

// Lock held. A new entry's head parsed, sized against the limits and
// written; false when it is given up.
bool prepare_write(CacheSection *cs, CONNECTION_T *conn, CACHEMAP *e, const char *key, const char *head_text) {
  variants_make_room(cs, key);
  e->store = cs->select_store(conn);
  HEADER *h = http_header_parse_response(head_text ? head_text : "");
  if (!h) {
    putlog(L_WARN | L_CACHE, "corrupt object: %s", key);
    invalidate_unlocked(cs, e, true);
    return false;
  }
  e->head = h;
  e->head_length = strlen(head_text);
  e->announced = announced_length(h);
  if (cs->max_object && e->announced > cs->max_object && !(e->flags & CACHE_FORCE)) {
    putlog(L_CACHE, "file size: %zu exceeds maxsize: %u", e->announced, static_cast<unsigned>(cs->max_object));
    invalidate_unlocked(cs, e, true);
    return false;
  }
  if (add_unlocked(cs, e, head_text, e->head_length) != 0) return false;
  putlog(L_DEBUG | L_CACHE, "cache header offset: %zu", e->head_length);
  return true;
}

// Lock held. A stored entry's head parsed once and checked against its
// body, its freshness judged; false when it is not to be served.
bool prepare_read(CacheSection *cs, CACHEMAP *e, const char *key, unsigned int flags, time_t now) {
  if (!e->head) {
    e->head_length = header_length(e->data, e->size);
    if (e->head_length == 0 || e->head_length > e->size) {
      putlog(L_WARN | L_CACHE, "corrupt object: %s", key);
      invalidate_unlocked(cs, e, true);
      return false;
    }
    std::string text(e->data, e->head_length);
    e->head = http_header_parse_response(text.c_str());
    if (e->head) e->announced = announced_length(e->head);
    // A complete entry whose body is not the announced length is never
    // served as if it were whole.
    if (e->head && !(e->flags & CACHE_WRITING) && e->announced && e->size - e->head_length != e->announced) {
      putlog(L_WARN | L_CACHE, "object %s: body of %zu bytes where %zu were announced: dropped", key,
             e->size - e->head_length, e->announced);
      invalidate_unlocked(cs, e, true);
      return false;
    }
  }
  if (!e->head || e->head->type != HEADER_RESPONSE) {
    putlog(L_WARN | L_CACHE, "corrupt object: %s", key);
    invalidate_unlocked(cs, e, true);
    return false;
  }
  if (!(e->flags & CACHE_WRITING)) freshness_check(e, now);
  if (!(flags & CACHE_OFFLINE) && (e->flags & CACHE_VIOLATION) && !cs->serve_violations) {
    e->refcount--;
    return false;
  }
  return true;
}

}  // namespace

CACHEMAP *cache_open(CONNECTION_T *conn, const char *key, const char *head_text, unsigned int flags) {
  CacheSection *cs = cache_section;
  if (!cs || !key) return nullptr;
  bool create = (flags & CACHE_WRITING) != 0;
  // The array member the URL went to keeps it; a second copy here would
  // only take room from this proxy's own share.
  if (create && conn && (conn->tx->flags & CONN_CARP_PEER)) return nullptr;
  if (create && !journal_key_ok(key)) {
    putlog(L_DEBUG | L_CACHE, "not cached: key holds a control character");
    return nullptr;
  }
  cs->mutex_lock();
  if (!cs->enabled) {
    cs->unlock();
    return nullptr;
  }
  time_t now = now_time();
  CACHEMAP *e = nullptr;
  auto it = cs->index.find(key);
  if (it != cs->index.end()) {
    switch (open_stored(cs, it->second, create, now)) {
      case Found::refused:
        cs->unlock();
        return nullptr;
      case Found::waiting:
        cs->unlock();
        return it->second;
      case Found::opened:
        e = it->second;
        break;
      case Found::replaced:
        break;
    }
  }
  if (!e && !create) {
    cs->unlock();
    return nullptr;
  }
  if (!e) {
    e = entry_new(key, true);
    cs->select_refresh(conn, e);
    e->retrieved = now;
    e->flags |= flags & ~(CACHE_OFFLINE | CACHE_HAS_COND | CACHE_MEM | CACHE_DISK);
    e->refcount = 1;
    index_put(cs, key, e);
  }
  // Prepare.
  if (e->flags & CACHE_INVALID) {
    putlog(L_DEBUG | L_CACHE, "refresh: uncachable: %s", key);
    invalidate_unlocked(cs, e, true);
    if (cs->mem_entries >= MAX_MEMENTRIES) cs->clean();
    cs->unlock();
    return nullptr;
  }
  if ((e->flags & CACHE_DISCARD) && now > e->retrieved + CACHE_DISCARD_WINDOW) {
    invalidate_unlocked(cs, e, true);
    cs->unlock();
    return nullptr;
  }
  e->atime = now;
  bool ready = create ? prepare_write(cs, conn, e, key, head_text) : prepare_read(cs, e, key, flags, now);
  if (!ready) {
    cs->unlock();
    return nullptr;
  }
  if (cs->warning <= 2 && cs->mem_bytes > (cs->mem_size > cs->mem_extra ? cs->mem_size - cs->mem_extra : 0) &&
      cs->cutoff && now < cs->cutoff + cs->clean_interval)
    cs->warning = 3;
  if (e->store && e->store->used > e->store->size) e->store->full = true;
  if (pressure(cs, e)) cs->clean();
  cs->unlock();
  return e;
}

ssize_t cache_send(CACHEMAP *e, CONNECTION_T *conn, int selector) {
  CacheSection *cs = cache_section;
  Socket *s = selector == 1 ? conn->server_socket : conn->client_socket;
  if (!cs || !e || !s) return -1;
  const RangeAnswer *range = served_range(conn);
  if (range && range->kind == RangeAnswer::Kind::unsatisfiable) return 0;
  cs->mutex_lock();
  size_t pos = e->head_length;
  // Past the end: the whole body, or the end of the range.
  size_t end = SIZE_MAX;
  if (range) {
    pos += range->first;
    end = e->head_length + range->last + 1;
  }
  ssize_t sent = 0;
  bool failed = false;
  if (e->flags & CACHE_WRITING) putlog(L_DEBUG | L_CACHE, "sending file while being written");
  for (;;) {
    while (pos >= e->size && pos < end && (e->flags & CACHE_WRITING) && !(e->flags & CACHE_INVALID))
      cs->cond_wait(&e->cond);
    size_t stop = std::min(e->size, end);
    if (pos >= stop) break;
    const char *at = e->data + pos;
    size_t n = stop - pos;
    e->pins++;
    cs->unlock();
    s->Blocking(true);
    ssize_t w = s->Write(at, static_cast<ssize_t>(n));
    s->Flush();
    cs->mutex_lock();
    e->pins--;
    wake(e);
    if (w < 0 || s->dead) {
      failed = true;
      break;
    }
    pos += n;
    sent += static_cast<ssize_t>(n);
  }
  // An entry given up while it was being sent leaves the body short.
  if (range ? pos != end : (e->announced && pos - e->head_length != e->announced)) failed = true;
  cs->unlock();
  return failed ? -1 : sent;
}

Filebuf *cache_read_filebuf(CACHEMAP *e) {
  CacheSection *cs = cache_section;
  auto *buf = new Filebuf;
  if (!cs || !e) return buf;
  cs->mutex_lock();
  while ((e->flags & CACHE_WRITING) && !(e->flags & CACHE_INVALID) && !(e->flags & CACHE_BUFFERWAIT))
    cs->cond_wait(&e->cond);
  if (e->data && e->size > e->head_length) buf->Add(e->data + e->head_length, e->size - e->head_length);
  cs->unlock();
  return buf;
}

// The head a 304 refreshed, as text: the stored status line and every line
// of the parsed head.
static char *refreshed_head_text(const CACHEMAP *e) {
  const char *eol = static_cast<const char *>(memchr(e->data, '\n', e->head_length));
  if (!eol) return nullptr;
  std::string text(e->data, static_cast<size_t>(eol - e->data + 1));
  for (const HTTP_HEADER &h : e->head->headers) text += h.name + ": " + h.value + "\r\n";
  text += "\r\n";
  return xstrdup(text.c_str());
}

char *cachemap_headers(CACHEMAP *e) {
  CacheSection *cs = cache_section;
  if (!cs || !e) return nullptr;
  cs->mutex_lock();
  char *text = nullptr;
  if (e->data && e->head_length) {
    if (e->refreshed && e->head) text = refreshed_head_text(e);
    if (!text) text = xstrndup(e->data, e->head_length);
  }
  cs->unlock();
  return text;
}

size_t get_cachemap_size(CACHEMAP *e) {
  CacheSection *cs = cache_section;
  if (!cs || !e) return 0;
  cs->mutex_lock();
  size_t n = e->data ? e->size - e->head_length : 0;
  cs->unlock();
  return n;
}

unsigned int cache_flag_get(CACHEMAP *e) {
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  unsigned int f = e->flags;
  cs->unlock();
  return f;
}

void cache_flag_set(CACHEMAP *e, unsigned int flags) {
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  e->flags |= flags;
  cs->unlock();
}

void cache_flag_unset(CACHEMAP *e, unsigned int flags) {
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  e->flags &= ~flags;
  cs->unlock();
}

std::string flag_string(unsigned int flags) {
  static const struct {
    const char *name;
    unsigned int bit;
  } names[] = {{"CACHE_WRITING", CACHE_WRITING}, {"CACHE_INVALID", CACHE_INVALID}, {"CACHE_EXPIRED", CACHE_EXPIRED},
               {"CACHE_VALIDATE", CACHE_VALIDATE}, {"CACHE_PREFETCHED", CACHE_PREFETCHED},
               {"CACHE_VIOLATION", CACHE_VIOLATION}, {"CACHE_OFFLINE", CACHE_OFFLINE}, {"CACHE_DISK", CACHE_DISK},
               {"CACHE_MEM", CACHE_MEM}, {"CACHE_CLEAN", CACHE_CLEAN}, {"CACHE_BUFFERWAIT", CACHE_BUFFERWAIT},
               {"CACHE_DISCARD", CACHE_DISCARD}, {"CACHE_FORCE", CACHE_FORCE}, {"CACHE_SCANNED", CACHE_SCANNED}};
  std::string out;
  for (const auto &n : names)
    if (flags & n.bit) out += std::string(n.name) + ", ";
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

bool cache_exists(const char *key) {
  CacheSection *cs = cache_section;
  if (!cs || !key) return false;
  cs->mutex_lock();
  auto it = cs->index.find(key);
  // Only what a request could be served from: complete, valid, and mapped
  // or in a store.
  bool found = it != cs->index.end() &&
               !(it->second->flags & (CACHE_INVALID | CACHE_WRITING | CACHE_BUFFERWAIT | CACHE_DISCARD)) &&
               (it->second->flags & (CACHE_MEM | CACHE_DISK));
  cs->unlock();
  return found;
}

void conditional_header(HEADER *req, CACHEMAP *e) {
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  std::string lm = e->head && e->head->last_modified ? e->head->last_modified : "";
  std::string etag = header_value(e->head, "ETag") ? header_value(e->head, "ETag") : "";
  time_t retrieved = e->retrieved;
  cs->unlock();
  header_set(&req->if_modified_since, !lm.empty() ? lm.c_str() : http_date_format(retrieved).c_str());
  // The client's own validators are the client's business; the cache asks
  // for its stored copy.
  for (auto *list : {&req->headers, &req->filtered_headers}) {
    for (HTTP_HEADER &h : *list)
      if (header_line_is(h, "If-None-Match") || header_line_is(h, "If-Match") ||
          header_line_is(h, "If-Unmodified-Since"))
        h.pass_through = 0;
    if (!etag.empty()) list->push_back(HTTP_HEADER{1, "If-None-Match", etag});
  }
}

// A temporary name beside an object file, of the object files' own form,
// so that one a crash left behind is swept at the next start.
static std::string rewrite_path(const std::string &object) {
  static std::atomic<unsigned> serial{0};
  std::string seed = object + "\n" + std::to_string(getpid()) + "\n" + std::to_string(serial++);
  char md5[33];
  md5_string(seed.c_str(), md5);
  return object.substr(0, object.rfind('/') + 1) + md5;
}

// Writes head and body to path; false (and nothing left) on any failure.
static bool write_object(const std::string &path, const std::string &head, const char *body, size_t length) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, STORE_FILE_MODE);
  if (fd < 0) return false;
  bool ok = true;
  for (auto [at, left] : {std::pair<const char *, size_t>{head.data(), head.size()}, {body, length}}) {
    while (ok && left > 0) {
      ssize_t w = write(fd, at, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) ok = false;
      else {
        at += w;
        left -= static_cast<size_t>(w);
      }
    }
  }
  if (close(fd) != 0) ok = false;
  if (!ok) {
    putlog(L_ERROR | L_CACHE, "%s: [system: write:%d:%s] failed to rewrite an object", path.c_str(), errno,
           strerror(errno));
    unlink(path.c_str());
  }
  return ok;
}

// Lock held, no handle left: an entry whose file a 304 rewrote lets its old
// mapping go, so that the next reader maps the new file.
static void rewritten_remap(CacheSection *cs, CACHEMAP *e) {
  if (!e->rewritten_size || e->refcount > 0) return;
  wait_unpinned(cs, e);
  mem_delete(cs, e);
  if (e->store && (e->flags & CACHE_DISK)) {
    e->store->used -= std::min(e->store->used, static_cast<uint64_t>(e->size));
    e->store->used += e->rewritten_size;
  }
  e->size = e->rewritten_size;
  e->rewritten_size = 0;
  e->digest = "0";
  cs->journal_add(e);
}

void cache_validated(CACHEMAP *e, const HEADER *nm, long initial_age) {
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  e->flags &= ~(CACHE_VALIDATE | CACHE_EXPIRED);
  // The stored response is now as old as the answer that confirmed it.
  e->initial_age = initial_age;
  touch(cs, e, true);
  const char *eol = nm && e->head && e->data ? static_cast<const char *>(memchr(e->data, '\n', e->head_length)) : nullptr;
  if (!eol) {
    cs->unlock();
    return;
  }
  // The 304 carries the current metadata of the stored response: the
  // parsed head takes it at once (hits send it), and the object file is
  // written again with it, so that it outlives the mapping and a restart.
  std::string lines = not_modified_update(e->head, nm, now_time());
  std::string status_line(e->data, static_cast<size_t>(eol - e->data + 1));
  HEADER *updated = http_header_parse_response((status_line + lines + "\r\n").c_str());
  if (!updated) {
    cs->unlock();
    return;
  }
  http_header_free(e->head);
  e->head = updated;
  e->refreshed = true;
  Store *s = e->store;
  if (!s || !(e->flags & CACHE_DISK) || s->lock_fd < 0 || (e->flags & (CACHE_INVALID | CACHE_WRITING))) {
    cs->unlock();
    return;
  }
  std::string head = status_line + lines;
  if (initial_age > 0) head += "Age: " + std::to_string(initial_age) + "\r\n";
  head += "\r\n";
  std::string object = s->object_path(e->key);
  std::string temporary = rewrite_path(object);
  // The handle this request holds keeps the mapping; the pin keeps it in
  // place while the body is copied outside the lock.
  const char *body = e->data + e->head_length;
  size_t length = e->size - e->head_length;
  e->pins++;
  cs->unlock();
  bool written = write_object(temporary, head, body, length);
  cs->mutex_lock();
  e->pins--;
  wake(e);
  if (written && (e->flags & CACHE_DISK) && !(e->flags & CACHE_INVALID) && s->lock_fd >= 0 &&
      rename(temporary.c_str(), object.c_str()) == 0) {
    // Readers of the old mapping go on with it; the file they map is gone
    // from the directory but stays theirs until they let it go.
    e->rewritten_size = head.size() + length;
    e->digest = "0";
    // The journal names the new file's length at once: a stop before the
    // old mapping goes would otherwise leave a record the file contradicts.
    cs->journal_add(e);
    putlog(L_DEBUG | L_CACHE, "object rewritten with the head of a 304: %s", e->key);
  } else if (written) {
    unlink(temporary.c_str());
  }
  cs->unlock();
}

// ---- maintenance -----------------------------------------------------------------------

// Compacts journals when due, outside every request.
static void *maintenance_thread(void *) {
  constexpr int ticks_per_second = 1000 / STORE_HANDOVER_POLL_MS;
  for (int tick = 1;; tick++) {
    usleep(STORE_HANDOVER_POLL_MS * 1000);
    if (!cache_section) continue;
    // Stores of an upgrade are looked at often: the sooner taken, the
    // fewer requests pass uncached.
    cache_section->stores_take_over();
    if (tick % ticks_per_second == 0) cache_section->rewrite_due_journals();
  }
  return nullptr;
}

void cache_predecessor_set(int pid) { replaced_process = pid; }

// Lock held. The entry leaves its store: it lives on in memory only.
static void store_detach(CACHEMAP *e) {
  if (!e->store) return;
  if (e->flags & CACHE_DISK) {
    e->store->used -= std::min(e->store->used, static_cast<uint64_t>(e->size));
    e->store->objects--;
  }
  e->flags &= ~CACHE_DISK;
  e->store = nullptr;
}

void cache_hand_over() {
  CacheSection *cs = cache_section;
  if (!cs) return;
  cs->mutex_lock();
  cs->handed_over = true;
  cs->enabled = 0;
  cs->enabled_now.store(false, std::memory_order_relaxed);
  // An object still being written is not complete: left out of the journal
  // (its file is a stray the next holder sweeps away), its writer goes on
  // into a file no one else will name.
  for (auto &kv : cs->index)
    if (kv.second->flags & CACHE_WRITING) store_detach(kv.second);
  std::vector<Store *> held;
  for (auto &s : cs->stores)
    if (s->lock_fd >= 0) held.push_back(s.get());
  cs->unlock();
  unlink_list_flush();
  for (Store *s : held) {
    cs->mutex_lock();
    bool read = s->usable() && s->swept;
    cs->unlock();
    // Only journals that were read: one never read must not be overwritten.
    if (read) cs->journal_write_final(s);
  }
  for (;;) {
    cs->mutex_lock();
    bool busy = false;
    for (Store *s : held) busy = busy || s->rewriting;
    if (!busy) break;
    cs->unlock();
    usleep(10 * 1000);
  }
  // From here no entry refers to a store, so nothing in flight writes a
  // journal, deletes a file or reads the store's directory again.
  for (auto &kv : cs->index) store_detach(kv.second);
  unlink_list_flush();
  for (Store *s : held) {
    if (s->journal_fd >= 0) close(s->journal_fd);
    s->journal_fd = -1;
    s->swept = false;
    s->awaited = false;
    store_unlock(s);
  }
  cs->unlock();
  putlog(L_CACHE, "stores handed over to the new process");
}

void cache_threads_start() {
  if (!cache_section) return;
  // The journals read at start-up are compacted before anything is served.
  std::vector<Store *> due;
  cache_section->mutex_lock();
  for (auto &s : cache_section->stores)
    if (s->rewrite_due && s->usable() && s->swept) due.push_back(s.get());
  cache_section->unlock();
  for (Store *s : due) cache_section->journal_write(s, true);
  maintenance_start();
}

std::vector<std::string> cache_store_problems() {
  if (!cache_section) return {};
  cache_section->mutex_lock();
  std::vector<std::string> out = cache_section->store_problems;
  cache_section->unlock();
  return out;
}

static void maintenance_start() {
  static bool started = false;
  if (started) return;
  started = true;
  if (thread_create_internal(unlink_thread, nullptr) < 0 || thread_create_internal(maintenance_thread, nullptr) < 0)
    putlog(L_ERROR | L_CACHE, "unable to start the cache threads");
}

// ---- the steps of a request ----------------------------------------------------------------

// When the request left for the server, at the latest: the start of the
// request (an earlier time only makes the response older).
static time_t request_time(CONNECTION_T *conn) {
  return conn->tx->log ? static_cast<time_t>(conn->tx->log->start.tv_sec) : now_time();
}

static void record(CONNECTION_T *conn, int code) {
  if (LogEntry *log = conn->tx->log) log->set_cachecode(code);
}

static void answer(CONNECTION_T *conn, const char *name, int status, int code) {
  request_body_drop(conn);
  if (template_section) template_section->send(name, conn, status);
  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(code);
    log->set_peercode(DIRECT);
    LogEntry::set(log->peer_host, "korvane");
    log->status = status;
  }
}

// Safe methods, compared exactly: any other spelling is a method whose
// safety is unknown, which invalidates like an unsafe one (RFC 9111
// section 4.4).
static bool unsafe_method(const char *method) {
  static const char *safe[] = {"GET", "HEAD", "OPTIONS", "TRACE", "CONNECT"};
  if (!method) return false;
  for (const char *m : safe)
    if (!strcmp(method, m)) return false;
  return true;
}

// The entry answers this request: the request's values of the stored
// response's Vary fields are those it was stored for.
static bool vary_matches(CONNECTION_T *conn, CACHEMAP *e) {
  CacheSection *cs = cache_section;
  // The stored directives matter only to a request with credentials: most
  // hits need not read them.
  bool authorized = request_authorized(conn->tx->request);
  cs->mutex_lock();
  std::vector<std::string> names = vary_names(e->head);
  std::string stored = stored_vary(e->head);
  CacheControl cc = authorized ? cache_control_of(e->head) : CacheControl();
  cs->unlock();
  if (std::find(names.begin(), names.end(), "*") != names.end()) return false;
  if (authorized && !shared_with_credentials(cc)) return false;
  if (names.empty()) return true;
  if (!vary_digest_form(stored)) {
    // Stored with the values themselves: dropped, so that its file goes and
    // the response is stored again the way it is now.
    if (!stored.empty()) {
      putlog(L_CACHE, "entry with the old form of its Vary values dropped: %s", e->key);
      cache_invalidate_key(e->key);
    }
    return false;
  }
  return stored == vary_values(conn, names);
}

static void send_status(CONNECTION_T *conn, CACHEMAP *e) {
  CacheSection *cs = cache_section;
  char transferred[32], mtime[32], size[32];
  cs->mutex_lock();
  snprintf(transferred, sizeof transferred, "%zu", e->data ? e->size - e->head_length : 0);
  snprintf(mtime, sizeof mtime, "%lu", static_cast<unsigned long>(e->retrieved));
  snprintf(size, sizeof size, "%zu", e->announced);
  cs->unlock();
  conn->tx->variables["TRANSFERRED"] = transferred;
  conn->tx->variables["MTIME"] = mtime;
  conn->tx->variables["SIZE"] = size;
  answer(conn, "downloading", 200, TCP_HIT);
}

// A hit for a request with Range: the part of the stored body it is
// answered with. Only a stored 200 is cut, and only while If-Range (when
// sent) names its validator; anything else is answered whole.
static void range_decide(CONNECTION_T *conn, CACHEMAP *e, const HEADER *req) {
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  int status = e->head ? e->head->status : 0;
  size_t length = e->size - e->head_length;
  const char *tag = header_value(e->head, "ETag");
  std::string etag = tag ? tag : "";
  std::string lm = e->head && e->head->last_modified ? e->head->last_modified : "";
  cs->unlock();
  if (status != 200 || range_slot < 0) return;
  if (!if_range_matches(header_value(req, "If-Range"), tag ? etag.c_str() : nullptr, lm.empty() ? nullptr : lm.c_str()))
    return;
  RangeAnswer answer = range_answer(request_range(req), length);
  if (answer.kind == RangeAnswer::Kind::whole) return;
  connection_slot_clear(conn, range_slot);
  connection_slot_set(conn, range_slot, new RangeAnswer(answer));
}

void cache_range_drop(CONNECTION_T *conn) {
  if (!served_range(conn)) return;
  connection_slot_clear(conn, range_slot);
  if (HEADER *resp = conn->tx->response) {
    resp->status = 200;
    for (HTTP_HEADER &h : resp->headers)
      if (header_line_is(h, "Content-Range")) h.pass_through = 0;
  }
}

// PURGE of the request's URL, from a client with the interface right: 200
// when stored copies went, 404 when none was stored, 403 without the
// right. Answered here, never passed to the origin.
static void purge_request(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  const char *who = !conn->identity.empty() ? conn->identity.c_str() : (conn->client_ip ? conn->client_ip : "?");
  std::string url = req->url ? req->url : "";
  int status = 403;
  std::string text = "Purging needs the interface right\n";
  if (conn->tx->rights & RIGHT_INTERFACE) {
    int purged = cache_purge_url(url);
    putlog(L_SECURITY | L_CACHE, "cache purge by %s: %s, %d entries removed", log_escaped(who).c_str(),
           log_escaped(url.c_str()).c_str(), purged);
    status = purged ? 200 : 404;
    text = purged ? std::to_string(purged) + " entries removed\n" : "Not in the cache\n";
  } else {
    putlog(L_SECURITY, "cache purge refused to %s without the interface right: %s", log_escaped(who).c_str(),
           log_escaped(url.c_str()).c_str());
  }
  send_own_answer(conn, status, "text/plain", text);
  if (status == 403)
    if (LogEntry *log = conn->tx->log) log->set_cachecode(TCP_DENIED);
}

int cache_lookup(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  // A range served to the request before on this connection is not this one's.
  if (range_slot >= 0) connection_slot_clear(conn, range_slot);
  if (req && req->method && !strcmp(req->method, "PURGE") && req->type != HEADER_CONNECT) {
    purge_request(conn);
    return 1;
  }
  if (!req || !cache_section) {
    record(conn, TCP_MISS);
    return 0;
  }
  // An unsafe request makes the stored copy stale only once its answer
  // says the change happened (cache_response_invalidate).
  CacheControl cc = cache_control_of(req);
  bool offline = (conn->tx->flags & CONN_OFFLINE) != 0;
  CACHEMAP *e = nullptr;
  // TLS to the server (the "https" command) is not part of the key: such
  // responses are neither served from nor stored in the cache.
  bool tls = (conn->tx->flags & CONN_USE_TLS) != 0;
  // Only requests the cache could have answered count as hits or misses.
  bool head = head_request_answerable(req);
  // A range is cut from a complete, fresh entry; FTP knows no ranges.
  bool ranged = range_request_answerable(req) && req->scheme && !strcmp(req->scheme, "http");
  bool looked_up =
      !tls && !url_command_get(conn, "fresh") && (cacheable_request(req) || head || ranged) && req->url;
  if (looked_up) {
    e = cache_open(conn, lookup_key(conn, req->url).c_str(), nullptr,
                   offline ? static_cast<unsigned int>(CACHE_OFFLINE) : 0u);
    if (e && !vary_matches(conn, e)) {
      cache_close(e, false);
      e = nullptr;
    }
    // A HEAD or a range takes only a complete entry: nothing of it is
    // waited for.
    if (e && (head || ranged) && (cache_flag_get(e) & CACHE_WRITING)) {
      cache_close(e, false);
      e = nullptr;
    }
  }
  if (e) {
    unsigned int flags = cache_flag_get(e);
    if (flags & CACHE_INVALID) {
      putlog(L_ADVICE, "Please re-check rules in the Caching Section");
      cache_close(e, false);
      answer(conn, "error", 404, TCP_REF_FAIL_HIT);
      return 1;
    }
    if ((flags & CACHE_BUFFERWAIT) && (flags & CACHE_WRITING)) {
      send_status(conn, e);
      cache_close(e, false);
      return 1;
    }
    putlog(L_CACHE, "hit: %s", req->url);
    conn->tx->cache_entry = e;
    if (!offline) {
      CacheSection *cs = cache_section;
      cs->mutex_lock();
      bool validate = !(e->flags & CACHE_WRITING) && request_demands_validation(e, req, now_time());
      if (validate && !head && !ranged) e->flags |= CACHE_VALIDATE;
      cs->unlock();
      if (validate && (head || ranged) && !cc.only_if_cached) {
        // A HEAD or a range is answered only from a fresh entry; a stale
        // one is the origin's to answer, and the entry stays as it is.
        conn->tx->cache_entry = nullptr;
        cache_close(e, false);
        statincr_cachemiss(conn);
        record(conn, TCP_MISS);
        return 0;
      }
      if (validate) {
        if (cc.only_if_cached) {
          // Nothing may be fetched and the stored copy does not do.
          conn->tx->cache_entry = nullptr;
          cache_close(e, false);
          answer(conn, "nocache", 504, TCP_MISS);
          return 1;
        }
        conn->tx->flags |= CONN_VALIDATE;
        conditional_header(req, e);
      }
    }
    if (ranged && !(conn->tx->flags & CONN_VALIDATE)) range_decide(conn, e, req);
    record(conn, TCP_HIT);
    statincr_cachehit(conn);
    return 0;
  }
  if (looked_up) statincr_cachemiss(conn);
  if (offline) {
    answer(conn, "nocache", 404, TCP_MISS);
    return 1;
  }
  if (cc.only_if_cached) {
    answer(conn, "nocache", 504, TCP_MISS);
    return 1;
  }
  record(conn, TCP_MISS);
  return 0;
}

// The cache key of a Location or Content-Location of a response to req,
// when it names the request's own host and port; empty otherwise.
std::string cache_related_key(const HEADER *req, const char *reference) {
  if (!req || !reference || !*reference || !req->scheme || !req->host || !req->path) return std::string();
  std::string ref = reference;
  std::string absolute;
  if (ref.find("://") != std::string::npos && ref.find("://") < ref.find_first_of("/?#")) {
    absolute = ref;
  } else if (ref.rfind("//", 0) == 0) {
    absolute = std::string(req->scheme) + ":" + ref;
  } else {
    std::string origin = std::string(req->scheme) + "://" + req->host + ":" + std::to_string(req->port);
    if (ref[0] == '/') {
      absolute = origin + ref;
    } else {
      // Relative to the directory of the request's path.
      std::string base = req->path;
      base = base.substr(0, base.find_first_of("?#"));
      base = base.substr(0, base.rfind('/') + 1);
      absolute = origin + (base.empty() ? "/" : base) + ref;
    }
  }
  absolute = absolute.substr(0, absolute.find('#'));
  URL *u = url_parse(absolute.c_str());
  if (!u) return std::string();
  std::string key;
  if (u->host && !strcasecmp(u->host, req->host) && u->port == req->port && u->scheme && !u->user)
    key = std::string(u->scheme) + "://" + u->host + ":" + std::to_string(u->port) + (u->path ? u->path : "/");
  url_free(u);
  return key;
}

void cache_response_invalidate(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  HEADER *resp = conn->tx->response;
  if (!cache_section || !req || !resp || !unsafe_method(req->method)) return;
  // Only a response that says the change happened (RFC 9111 section 4.4).
  if (resp->status < 200 || resp->status >= 400) return;
  if (req->url) cache_invalidate_key(req->url);
  std::vector<std::string> refs;
  if (resp->location) refs.emplace_back(resp->location);
  if (const char *cl = header_value(resp, "Content-Location")) refs.emplace_back(cl);
  for (const std::string &ref : refs) {
    std::string key = cache_related_key(req, ref.c_str());
    if (key.empty()) continue;
    putlog(L_DEBUG | L_CACHE, "invalidated by %s: %s", req->method, key.c_str());
    cache_invalidate_key(key.c_str());
  }
}

bool cache_serving(CONNECTION_T *conn) {
  return conn->tx->cache_entry && !(conn->tx->flags & (CONN_VALIDATE | CONN_CACHE_WRITING));
}

// Lock taken here.
static bool stale_allowed(CACHEMAP *e, OriginFailure failure) {
  cache_section->mutex_lock();
  bool may = stale_on_error_allowed(e, failure, now_time());
  cache_section->unlock();
  return may;
}

bool cache_may_serve_stale(CONNECTION_T *conn) {
  CACHEMAP *e = conn->tx->cache_entry;
  if (!e || (conn->tx->flags & CONN_CACHE_WRITING)) return false;
  if (!stale_allowed(e, OriginFailure::unreachable)) return false;
  // Logged as what it is: the origin failed and the stored copy answers.
  record(conn, TCP_REF_FAIL_HIT);
  return true;
}

char *cache_stored_head(CONNECTION_T *conn) { return conn->tx->cache_entry ? cachemap_headers(conn->tx->cache_entry) : nullptr; }

HEADER *cache_stored_head_parsed(CONNECTION_T *conn, const char *text) {
  CacheSection *cs = cache_section;
  CACHEMAP *e = conn->tx->cache_entry;
  if (!cs || !e || !text) return nullptr;
  size_t length = strlen(text);
  cs->mutex_lock();
  bool same = e->data && e->head_length == length && !memcmp(e->data, text, length);
  std::shared_ptr<const HEADER> parsed = same ? e->served_head : nullptr;
  cs->unlock();
  if (!same) return nullptr;
  if (!parsed) {
    // Parsed once per mapping; the copy below is what each hit pays.
    HEADER *h = http_header_parse_response(text);
    if (!h) return nullptr;
    parsed.reset(h, http_header_free);
    cs->mutex_lock();
    if (!e->served_head && e->data) e->served_head = parsed;
    cs->unlock();
  }
  // The shared pointer keeps the parse alive should the mapping go meanwhile.
  return http_header_dup(parsed.get());
}

int cache_validation(CONNECTION_T *conn, HEADER *resp) {
  CACHEMAP *e = conn->tx->cache_entry;
  if (!e || !(conn->tx->flags & CONN_VALIDATE) || (conn->tx->flags & CONN_CACHE_WRITING)) return -1;
  putlog(L_DEBUG | L_CACHE, "validating: server response: %d last modified: %s", resp->status,
         resp->last_modified ? resp->last_modified : "NULL");
  bool valid = resp->status == 304;
  if (!valid && resp->status == 200 && resp->last_modified) {
    // The same Last-Modified (and ETag, when both have one) is the same
    // object: its body need not be read.
    cache_section->mutex_lock();
    time_t lm = http_date_parse(resp->last_modified);
    const char *stored_tag = header_value(e->head, "ETag");
    std::string tag = stored_tag ? stored_tag : "";
    valid = lm > 0 && lm == e->lmtime;
    cache_section->unlock();
    const char *etag = header_value(resp, "ETag");
    if (valid && etag && !tag.empty() && tag != etag) valid = false;
    if (valid) {
      delete conn->server_socket;
      conn->server_socket = nullptr;
      conn->keepalive_server = 0;
    }
  }
  conn->tx->flags &= ~CONN_VALIDATE;
  if (!valid && resp->status >= 500 && resp->status <= 599 && stale_allowed(e, OriginFailure::server_error)) {
    // The origin's error is not passed on: the stored response answers,
    // stale as it is (its Warning says so), and the entry stays stale.
    putlog(L_WARN | L_CACHE, "origin answered %d: stale entry served: %s", resp->status, e->key);
    delete conn->server_socket;
    conn->server_socket = nullptr;
    conn->keepalive_server = 0;
    record(conn, TCP_REF_FAIL_HIT);
    return 1;
  }
  if (!valid) {
    record(conn, TCP_REFRESH_MISS);
    // Counted as a hit at the lookup: it was a miss after all.
    statdecr_cachehit(conn);
    statincr_cachemiss(conn);
    statincr_cacherefreshmiss(conn);
    putlog(L_CACHE, "failed validation: %s", e->key);
    conn->tx->cache_entry = nullptr;
    cache_invalidate(e);
    return 0;
  }
  record(conn, TCP_REFRESH_HIT);
  statincr_cacherefreshhit(conn);
  conn->tx->flags |= CONN_VALIDATED;
  cache_validated(e, resp->status == 304 ? resp : nullptr, corrected_initial_age(resp, request_time(conn), now_time()));
  putlog(L_CACHE, "validated: %s", e->key);
  return 1;
}

void cache_served_head(CONNECTION_T *conn) {
  CACHEMAP *e = conn->tx->cache_entry;
  HEADER *resp = conn->tx->response;
  if (!e || !resp) return;
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  long age = entry_current_age(e, now_time());
  bool expired = (e->flags & CACHE_EXPIRED) != 0;
  bool writing = (e->flags & CACHE_WRITING) != 0;
  size_t body = e->size - e->head_length;
  cs->unlock();
  char text[32];
  *std::to_chars(text, text + sizeof text - 1, age).ptr = '\0';
  header_set(&resp->age, text);
  if (expired && !(conn->tx->flags & CONN_VALIDATED)) header_set(&resp->warning, "110 stale cache");
  if (bodyless_status(resp->status)) {
    resp->flags &= ~HEADER_CONTENT_LENGTH;
    resp->content_length = 0;
  } else if (!writing) {
    resp->flags |= HEADER_CONTENT_LENGTH;
    resp->content_length = body;
  }
  resp->chunked = 0;
  // The stored Age is replaced by the current one.
  for (HTTP_HEADER &h : resp->headers)
    if (header_line_is(h, VARY_LINE) || header_line_is(h, "Age") ||
        (served_range(conn) && header_line_is(h, "Content-Range")))
      h.pass_through = 0;
  if (const RangeAnswer *r = served_range(conn)) {
    std::string total = "/" + std::to_string(body);
    if (r->kind == RangeAnswer::Kind::partial) {
      resp->status = 206;
      resp->content_length = r->last - r->first + 1;
      resp->headers.push_back(
          HTTP_HEADER{1, "Content-Range", "bytes " + std::to_string(r->first) + "-" + std::to_string(r->last) + total});
    } else {
      resp->status = 416;
      resp->content_length = 0;
      resp->headers.push_back(HTTP_HEADER{1, "Content-Range", "bytes *" + total});
    }
  }
  xcache_header_update(conn, 0);
}

static bool etag_listed(const char *list, const char *etag) {
  if (!list || !etag) return false;
  std::string l(list);
  if (l.find('*') != std::string::npos) return true;
  // Weak comparison, as for If-None-Match.
  auto strip = [](std::string t) {
    size_t b = t.find_first_not_of(" \t");
    size_t e = t.find_last_not_of(" \t");
    t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    if (t.rfind("W/", 0) == 0) t = t.substr(2);
    return t;
  };
  std::string want = strip(etag);
  size_t start = 0;
  while (start <= l.size()) {
    size_t comma = l.find(',', start);
    if (comma == std::string::npos) comma = l.size();
    if (strip(l.substr(start, comma - start)) == want) return true;
    start = comma + 1;
  }
  return false;
}

bool cache_client_not_modified(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  HEADER *resp = conn->tx->response;
  // A range is cut from a stored 200: the client's copy is compared with that.
  if (!cache_serving(conn) || !req || !resp || (resp->status != 200 && !served_range(conn))) return false;
  // The client's own validators, not those the cache added to validate.
  // The names are built once: this runs at every hit.
  static const std::string inm_name = "CLIENT[if-none-match]", ims_name = "CLIENT[if-modified-since]";
  auto client = [conn](const std::string &name) -> const char * {
    auto it = conn->tx->variables.find(name);
    return it == conn->tx->variables.end() ? nullptr : it->second.c_str();
  };
  const char *inm = client(inm_name);
  const char *ims = client(ims_name);
  bool match;
  if (inm) {
    match = etag_listed(inm, header_value(resp, "ETag"));
  } else if (ims && resp->last_modified) {
    time_t since = http_date_parse(ims);
    time_t lm = http_date_parse(resp->last_modified);
    match = since > 0 && lm > 0 && lm <= since;
  } else {
    return false;
  }
  if (match) {
    // The whole response's 304, not a range's.
    cache_range_drop(conn);
    record(conn, TCP_IMS_HIT);
  }
  return match;
}

void cache_store_begin(CONNECTION_T *conn, FetchedOver over) {
  HEADER *req = conn->tx->request;
  HEADER *resp = conn->tx->response;
  if (!cache_section || conn->tx->cache_entry || !req || !resp || !req->url) return;
  if (!cache_section->enabled_now.load(std::memory_order_relaxed)) return;
  if (!cacheable_request(req) || (conn->tx->flags & CONN_USE_TLS)) return;
  if (cache_control_of(req).no_store) return;
  // A 304 that answers the client's own validators is not the resource.
  if (resp->status == 304 && (req->if_modified_since || header_value(req, "If-None-Match"))) return;
  const char *reason = nullptr;
  bool authenticated = request_authorized(req) || over == FetchedOver::bound_connection;
  if (!cacheable_response(resp, authenticated, &reason)) {
    putlog(L_DEBUG | L_CACHE, "not cached: %s: %s", reason ? reason : "-", req->url);
    return;
  }
  long initial_age = corrected_initial_age(resp, request_time(conn), now_time());
  std::string head = stored_head_text(conn, resp, initial_age);
  unsigned int flags = CACHE_WRITING | ((conn->tx->flags & CONN_PREFETCH) ? static_cast<unsigned int>(CACHE_PREFETCHED) : 0u);
  // A response with Vary is one variant of the URL, kept beside the others.
  std::vector<std::string> names = vary_names(resp);
  std::string key = names.empty() ? std::string(req->url) : variant_key(req->url, names, vary_values(conn, names));
  CACHEMAP *e = cache_open(conn, key.c_str(), head.c_str(), flags);
  if (!e) return;
  putlog(L_DEBUG | L_CACHE, "create: %s", req->url);
  cache_section->mutex_lock();
  e->initial_age = initial_age;
  cache_section->unlock();
  conn->tx->cache_entry = e;
  conn->tx->flags |= CONN_CACHE_WRITING;
}

void cache_feed(CONNECTION_T *conn, const void *data, ssize_t length) {
  if (!(conn->tx->flags & CONN_CACHE_WRITING) || !conn->tx->cache_entry || length <= 0) return;
  // Bytes the kernel moved without showing them cannot be stored.
  if (!data || cache_add(conn->tx->cache_entry, data, static_cast<size_t>(length)) != 0) {
    if (!data) cache_invalidate(conn->tx->cache_entry);
    conn->tx->cache_entry = nullptr;
    conn->tx->flags &= ~CONN_CACHE_WRITING;
  }
}

bool cache_detach_client(CONNECTION_T *conn) {
  CACHEMAP *e = conn->tx->cache_entry;
  if (!e || !(conn->tx->flags & CONN_CACHE_WRITING) || (conn->tx->flags & CONN_CLIENT_DETACHED)) return false;
  cache_flag_set(e, CACHE_BUFFERWAIT | CACHE_PREFETCHED);
  HEADER *saved = conn->tx->response;
  conn->tx->response = nullptr;
  send_status(conn, e);
  conn->tx->response = saved;
  conn->keepalive_client = 0;
  if (Socket *client = conn->client_socket) {
    // Closed for the client now, freed with the connection: the transfer
    // under way may still hold the socket and only sees it dead.
    client->Flush();
    if (client->fd >= 0) shutdown(client->fd, SHUT_RDWR);
    client->dead = true;
  }
  conn->tx->flags |= CONN_CLIENT_DETACHED;
  putlog(L_CACHE, "[IP:%s] download goes on in the background: %s", conn->client_ip ? conn->client_ip : "-", e->key);
  return true;
}

bool cache_feeding(CONNECTION_T *conn) { return (conn->tx->flags & CONN_CACHE_WRITING) && conn->tx->cache_entry; }

bool cache_shared(CONNECTION_T *conn) {
  if (!cache_feeding(conn)) return false;
  cache_section->mutex_lock();
  bool shared = conn->tx->cache_entry->refcount > 1;
  cache_section->unlock();
  return shared;
}

void cache_mark_clean(CONNECTION_T *conn) {
  if (conn->tx->cache_entry) cache_flag_set(conn->tx->cache_entry, CACHE_CLEAN);
}

bool cache_scanned_clean(CONNECTION_T *conn) {
  CACHEMAP *e = conn->tx->cache_entry;
  if (!e || !cache_section || (conn->tx->flags & CONN_CACHE_WRITING)) return false;
  unsigned int flags = cache_flag_get(e);
  return (flags & CACHE_SCANNED) && !(flags & (CACHE_WRITING | CACHE_INVALID));
}

void cache_mark_scanned(CONNECTION_T *conn) {
  CACHEMAP *e = conn->tx->cache_entry;
  if (!e || !cache_section) return;
  CacheSection *cs = cache_section;
  cs->mutex_lock();
  if (!(e->flags & (CACHE_SCANNED | CACHE_INVALID))) {
    e->flags |= CACHE_SCANNED;
    // An entry still being written is journaled as it is completed.
    if (!(e->flags & CACHE_WRITING)) cs->journal_add(e);
  }
  cs->unlock();
}

void cache_request_end(CONNECTION_T *conn) {
  CACHEMAP *e = conn->tx->cache_entry;
  if (!e) return;
  conn->tx->cache_entry = nullptr;
  if (conn->tx->flags & CONN_CACHE_WRITING) {
    cache_flag_unset(e, CACHE_BUFFERWAIT);
    if (conn->tx->flags & CONN_TRANSFER_FAILED)
      cache_invalidate(e);
    else
      cache_close(e, true);
    return;
  }
  cache_close(e, false);
}

// ---- the cache page ----------------------------------------------------------------------------

static std::string html_escaped(const char *text) {
  char *h = string_to_html(text ? text : "", 0);
  std::string out = h ? h : "";
  free(h);
  return out;
}

// The stored head as the page shows it: without the line of Vary values.
static std::string shown_head(const char *text, size_t length) {
  std::string out;
  size_t at = 0;
  while (at < length) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', length - at));
    size_t end = nl ? static_cast<size_t>(nl - text) + 1 : length;
    const char *colon = static_cast<const char *>(memchr(text + at, ':', end - at));
    size_t n = strlen(VARY_LINE);
    if (!(colon && static_cast<size_t>(colon - (text + at)) == n && !strncasecmp(text + at, VARY_LINE, n)))
      out.append(text + at, end - at);
    at = end;
  }
  return out;
}

static std::string date_row(const char *label, time_t t) {
  if (!t) return std::string();
  return std::string("<tr><td>") + label + "</td><td>" + http_date_format(t) + "</td></tr>\n";
}

void cache_show(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  char title[4096];
  snprintf(title, sizeof title, "%s://%s:%d%s", req && req->scheme ? req->scheme : "http",
           req && req->host ? req->host : "", req ? req->port : 0, req && req->path ? req->path : "");
  std::string t = html_escaped(title);
  std::string page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n";
  page += "<html><head><title>Cache information for " + t + "</title></head>";
  page += "<body>\n";
  page += "<table cellpadding=\"0\" cellspacing=\"0\" border=\"0\" width=\"100%\"><tr><td align=\"center\">\n";
  page += "<table class=\"bigdialog\">\n";
  page += "<tr class=\"dialoghead\"><td align=\"center\" colspan=\"2\">Cache information for " + t + "</td></tr>\n";
  CACHEMAP *e = req && req->url ? cache_open(conn, lookup_key(conn, req->url).c_str(), nullptr, CACHE_OFFLINE) : nullptr;
  if (e) {
    CacheSection *cs = cache_section;
    cs->mutex_lock();
    char row[1024];
    if (e->store) page += "<tr><td>Path</td><td>" + html_escaped(e->store->directory.c_str()) + "</td></tr>\n";
    snprintf(row, sizeof row, "<tr><td>Size</td><td>%zu bytes</td></tr>\n", e->size);
    page += row;
    page += date_row("Retrieved", e->retrieved);
    page += date_row("Last modified", e->lmtime);
    page += date_row("Expires", e->expires);
    page += date_row("Fresh until", e->fresh_until);
    snprintf(row, sizeof row,
             "<tr><td>Minimum age</td><td>%lu</td></tr>\n<tr><td>Maximum age</td><td>%lu</td></tr>\n"
             "<tr><td>Validate age</td><td>%lu</td></tr>\n<tr><td>Last-Modified time factor</td><td>%u</td></tr>\n",
             e->min_age, e->max_age, e->validate_age, e->lm_factor);
    page += row;
    page += "<tr><td>MD5 sum</td><td>" + html_escaped(e->digest.c_str()) + "</td></tr>\n";
    page += "<tr><td>Flags</td><td>" + flag_string(e->flags) + "</td></tr>\n";
    // Which request fields the entry varies on; what they were is not shown.
    std::vector<std::string> vary = vary_names(e->head);
    if (!vary.empty()) {
      std::string list;
      for (const std::string &name : vary) list += (list.empty() ? "" : ", ") + name;
      page += "<tr><td>Varies on</td><td>" + html_escaped(list.c_str()) + "</td></tr>\n";
    }
    std::string head = e->data ? shown_head(e->data, e->head_length) : std::string();
    cs->unlock();
    page += "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Header\n</td></tr><tr class=\"bigdialog\"><td colspan=\"2\"><pre>" +
            html_escaped(head.c_str()) + "</pre></td></tr>\n";
    cache_close(e, false);
  } else {
    page += "<tr><td align=\"center\" colspan=\"2\">Nothing found</td></tr>\n";
  }
  page += "</table></td></tr> </table></body></html>\n";

  send_own_answer(conn, 200, "text/html", page);
}
