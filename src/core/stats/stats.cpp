/*
 * Keeps the proxy's statistics as named groups of counters in a Stats set: the global set built by
 * globalstats_init, and per-rule sets from userstats_new that connections share by reference
 * count. Writers reach a group by name, or for each finished request through pointers cached at
 * start-up, then find or add a counter under the group's mutex and bump its atomic value, the
 * group total and both update stamps. A per-key group carries a limit, so a new key may first
 * prune another counter. Snapshot copies every group under its lock and runs file-reading
 * callbacks after unlocking; Display turns that copy into HTML rows.
 */
#include "core/stats/stats.h"

#include <string.h>

#include <stdio.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/fiber/fiber.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "http/protocol/protocol.h"
#include "net/network/netstat.h"

Stats globalstats;

// A text callback wins; otherwise Value reads the value callback or the atomic, and a size counter
// is formatted by filesize while any other prints as decimal.
std::string StatCounter::Get() const {
  if (text_callback) return text_callback();
  uint64_t v = Value();
  if (type & STAT_SIZE) return filesize(static_cast<double>(v));
  return std::to_string(v);
}

StatGroup::StatGroup(const std::string &n, int k) : kind(k), name(n) { short_mutex_init(&lock); }
StatGroup::~StatGroup() { pthread_mutex_destroy(&lock); }

StatCounter *StatGroup::Find(std::string_view counter) {
  auto it = index.find(counter);
  return it == index.end() ? nullptr : it->second;
}

// Prune runs first so a full group drops a counter before the new one arrives. The index key views
// the counter's own name, not the argument, so it stays valid as long as the counter; the
// unique_ptr keeps the counter at one address while the list changes.
StatCounter *StatGroup::Add(std::string_view counter, int type) {
  Prune();
  auto c = std::make_unique<StatCounter>();
  c->type = type;
  c->name = counter;
  StatCounter *added = c.get();
  counters.push_back(std::move(c));
  index.emplace(added->name, added);
  return added;
}

// With no limit nothing is pruned. Otherwise one counter goes once the group holds limit - 1 or
// more: with limit 100 and 99 counters, 99 + 1 < 100 fails, one is dropped, and the following Add
// brings the group back to 99. Mode 1 picks the smallest value, any other mode the oldest update
// stamp; strict < keeps the earliest-added counter on a tie.
void StatGroup::Prune() {
  if (limit == 0 || counters.size() + 1 < limit) return;
  auto victim = counters.begin();
  for (auto it = counters.begin(); it != counters.end(); ++it) {
    if (prune_mode == 1 ? (*it)->value.load() < (*victim)->value.load()
                        : (*it)->updated.load() < (*victim)->updated.load())
      victim = it;
  }
  // With limit 1 and no counters, victim is still end here, so nothing is erased.
  if (victim != counters.end()) {
    // The index entry goes first, since its key views the name inside the counter erased next.
    index.erase((*victim)->name);
    counters.erase(victim);
  }
}

// Scans without a lock, relying on groups_ staying fixed after start-up.
StatGroup *Stats::group(std::string_view name) {
  // Asked several times per request: lengths first, the names rarely share one.
  for (auto &g : groups_)
    if (g->name.size() == name.size() && memcmp(g->name.data(), name.data(), name.size()) == 0) return g.get();
  return nullptr;
}

// A name already present is ignored, so the first kind given stays.
void Stats::AddGroup(const std::string &name, int kind) {
  if (!group(name)) groups_.push_back(std::make_unique<StatGroup>(name, kind));
}

void Stats::Limit(std::string_view name, unsigned limit, int prune_mode) {
  if (StatGroup *g = group(name)) {
    pthread_mutex_lock(&g->lock);
    g->limit = limit;
    g->prune_mode = prune_mode;
    pthread_mutex_unlock(&g->lock);
  }
}

namespace {

// A missing group or an existing counter makes this a no-op, so a second registration never
// replaces the first one's type or callbacks.
void add(StatGroup *g, std::string_view name, int type, stat_value_fn value, stat_text_fn text) {
  if (!g) return;
  pthread_mutex_lock(&g->lock);
  if (!g->Find(name)) {
    StatCounter *c = g->Add(name, type);
    c->callback = value;
    c->text_callback = text;
  }
  pthread_mutex_unlock(&g->lock);
}

// fetch_add returns the value before adding, so a counter at 4 counted by 3 yields 7. The stamps
// feed pruning by age.
uint64_t count(StatGroup *g, StatCounter *c, uint64_t amount, time_t now) {
  uint64_t result = c->value.fetch_add(amount) + amount;
  g->total.fetch_add(amount);
  c->updated = now;
  g->updated = now;
  return result;
}

}  // namespace

void Stats::AddCounter(std::string_view g, std::string_view name, int type) {
  add(group(g), name, type, nullptr, nullptr);
}
void Stats::AddCounter(std::string_view g, std::string_view name, stat_value_fn callback, int type) {
  add(group(g), name, type | STAT_CALLBACK, callback, nullptr);
}
void Stats::AddCounter(std::string_view g, std::string_view name, stat_text_fn callback) {
  add(group(g), name, STAT_TEXT | STAT_CALLBACK, nullptr, callback);
}

uint64_t Stats::Increment(std::string_view name, std::string_view counter, uint64_t amount) {
  StatGroup *g = group(name);
  if (!g) return 0;
  uint64_t result = 0;
  // The clock is read before locking, so the lock covers only the lookup and count.
  time_t now = time(nullptr);
  pthread_mutex_lock(&g->lock);
  if (StatCounter *c = g->Find(counter)) result = count(g, c, amount, now);
  pthread_mutex_unlock(&g->lock);
  return result;
}

uint64_t Stats::Decrement(std::string_view name, std::string_view counter) {
  StatGroup *g = group(name);
  if (!g) return 0;
  uint64_t result = 0;
  time_t now = time(nullptr);
  pthread_mutex_lock(&g->lock);
  if (StatCounter *c = g->Find(counter)) {
    // The loop never goes below 0: a failed exchange reloads v and retries, and a counter at 0
    // stays 0 with a result of 0. From 3 it stores 2 and returns 2. The total drops the same way,
    // only when the counter did; the stamps are renewed either way.
    uint64_t v = c->value.load();
    while (v > 0 && !c->value.compare_exchange_weak(v, v - 1)) {
    }
    if (v > 0) {
      result = v - 1;
      uint64_t t = g->total.load();
      while (t > 0 && !g->total.compare_exchange_weak(t, t - 1)) {
      }
    }
    c->updated = now;
    g->updated = now;
  }
  pthread_mutex_unlock(&g->lock);
  return result;
}

namespace {

// An empty key is never counted. A new key is added as a count, which may prune another key from a
// limited group, and then counts 1.
void increment_key(StatGroup *g, std::string_view key, time_t now) {
  if (!g || key.empty()) return;
  pthread_mutex_lock(&g->lock);
  StatCounter *c = g->Find(key);
  if (!c) c = g->Add(key, STAT_COUNT);
  count(g, c, 1, now);
  pthread_mutex_unlock(&g->lock);
}

void increment(StatGroup *g, StatCounter *c, time_t now) {
  if (!g || !c) return;
  pthread_mutex_lock(&g->lock);
  count(g, c, 1, now);
  pthread_mutex_unlock(&g->lock);
}

// The global groups and counters every request counts in, found once: the
// groups are fixed after start-up, and a group without a limit never
// prunes a counter.
struct RequestCounters {
  StatGroup *requests = nullptr, *hosts = nullptr, *mimes = nullptr, *users = nullptr, *addresses = nullptr;
  StatCounter *http = nullptr, *ftp = nullptr, *connect = nullptr;
} request_counters;

}  // namespace

void Stats::IncrementKey(std::string_view name, std::string_view key) { increment_key(group(name), key, time(nullptr)); }

std::vector<StatGroupRows> Stats::Snapshot() {
  std::vector<StatGroupRows> out;
  for (auto &g : groups_) {
    StatGroupRows rows{g->name, g->kind, 0, {}};
    std::vector<const StatCounter *> callbacks;
    pthread_mutex_lock(&g->lock);
    rows.total = g->total.load();
    rows.keyed = g->limit > 0;
    // Callback counters get a placeholder row now and their pointer at the same index in
    // callbacks, so the loop below fills row i from callbacks[i]; plain counters are read here and
    // leave a null there.
    for (auto &c : g->counters) {
      if (c->type & STAT_CALLBACK)
        rows.rows.push_back(StatRow{c->name, "", 0});
      else
        rows.rows.push_back(StatRow{c->name, c->Get(), c->value.load()});
      callbacks.push_back(c->type & STAT_CALLBACK ? c.get() : nullptr);
    }
    pthread_mutex_unlock(&g->lock);
    // Callbacks read files: run outside the lock (their counters are never
    // pruned, since only per-key groups have a limit).
    for (size_t i = 0; i < callbacks.size(); i++) {
      if (!callbacks[i]) continue;
      rows.rows[i].text = callbacks[i]->Get();
      // A text callback has no number, so its row value stays 0.
      rows.rows[i].value = callbacks[i]->text_callback ? 0 : callbacks[i]->Value();
    }
    out.push_back(std::move(rows));
  }
  return out;
}

// Computed in double so value * 100 cannot overflow; the result truncates, so 1 of 3 gives 33.
unsigned stat_percent(uint64_t value, uint64_t total) {
  return total ? static_cast<unsigned>(static_cast<double>(value) * 100.0 / static_cast<double>(total)) : 0;
}


// Rows alternate listeven and listodd, starting with even. A share group prints each value with
// its share of the group total, 25 of 200 as 25 (12%); other groups print the counter's text.
void Stats::Display(Filebuf *page) {
  for (const StatGroupRows &g : Snapshot()) {
    page->Add("<tr><td align=\"center\"><table class=\"smalldialog\">\n");
    page->Addf("<tr><td class=\"listhead\" align=\"center\" colspan=\"2\">%s</td></tr>\n", html_escaped(g.name).c_str());
    bool even = true;
    for (const StatRow &r : g.rows) {
      const char *cls = even ? "listeven" : "listodd";
      even = !even;
      if (g.kind == STAT_SHARE)
        page->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%llu (%u%%)</td></tr>\n", cls, html_escaped(r.name).c_str(),
                   static_cast<unsigned long long>(r.value), stat_percent(r.value, g.total));
      else
        page->Addf("<tr class=\"%s\"><td width=\"40%%\">%s</td><td>%s</td></tr>\n", cls, html_escaped(r.name).c_str(),
                   html_escaped(r.text).c_str());
    }
    page->Add("</table></td></tr> <tr><td><br></td></tr>\n");
  }
}

namespace {

// Pages of /proc/self/statm: program, resident, shared.
uint64_t statm(int index) {
  // Up to seven numbers are parsed but three must be present, and the callers below ask only for
  // indexes 0 to 2; pages become bytes through the page size. Failing to open or read logs an
  // error and yields 0.
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) {
    putlog(L_ERROR, "failed to open /proc/self/statm");
    return 0;
  }
  size_t v[7] = {};
  int n = fscanf(f, "%zu %zu %zu %zu %zu %zu %zu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
  fclose(f);
  if (n < 3) {
    putlog(L_ERROR, "failed to read from /proc/self/statm");
    return 0;
  }
  return static_cast<uint64_t>(v[index]) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t mem_size() { return statm(0); }
uint64_t mem_resident() { return statm(1); }
uint64_t mem_shared() { return statm(2); }

// Reads one field under the global block's lock; 0 before the block exists.
long long global_read(long long GLOBAL::*field) {
  if (!global) return 0;
  pthread_mutex_lock(&global->lock);
  long long v = global->*field;
  pthread_mutex_unlock(&global->lock);
  return v;
}

std::string seconds_text(long long sec, long long usec) {
  char text[64];
  // Whole seconds held in usec carry over: 2 s and 1500000 us print as 3.500000 s.
  snprintf(text, sizeof text, "%lld.%06lld s", sec + usec / 1000000, usec % 1000000);
  return text;
}

std::string user_time() { return seconds_text(global_read(&GLOBAL::utime_sec), global_read(&GLOBAL::utime_usec)); }
std::string system_time() {
  return seconds_text(global_read(&GLOBAL::stime_sec), global_read(&GLOBAL::stime_usec));
}
uint64_t minflt() { return static_cast<uint64_t>(global_read(&GLOBAL::minflt)); }
uint64_t majflt() { return static_cast<uint64_t>(global_read(&GLOBAL::majflt)); }

// One instantiation per netstat counter gives a no-argument function fitting stat_value_fn.
template <int C>
uint64_t netstat_value() {
  return netstat_get(C);
}

void network_event(int counter, uint64_t amount) {
  if (counter == NS_STAT_DNSCACHE_HIT) globalstats.Increment("DNS cache", "hit", amount);
  if (counter == NS_STAT_DNSCACHE_MISS) globalstats.Increment("DNS cache", "miss", amount);
}

int count_done(CONNECTION_T *conn) {
  stats_count_request(conn);
  return 0;
}

}  // namespace

// The order of AddGroup calls is the order Snapshot and Display show groups in.
void globalstats_init() {
  Stats &s = globalstats;
  s.AddGroup("system", STAT_PLAIN);
  s.AddCounter("system", "user time", user_time);
  s.AddCounter("system", "system time", system_time);
  s.AddCounter("system", "memory resident", mem_resident, STAT_SIZE);
  s.AddCounter("system", "memory size", mem_size, STAT_SIZE);
  s.AddCounter("system", "memory shared", mem_shared, STAT_SIZE);
  s.AddCounter("system", "minor pagefaults", minflt, STAT_COUNT);
  s.AddCounter("system", "major pagefaults", majflt, STAT_COUNT);
  s.AddGroup("requests", STAT_PLAIN);
  for (const char *n : {"HTTP requests", "FTP requests", "CONNECT requests"}) s.AddCounter("requests", n, STAT_COUNT);
  s.AddGroup("network", STAT_PLAIN);
  s.AddCounter("network", "successful connections", netstat_value<NS_STAT_SUCCESSFUL_CONNECTIONS>, STAT_COUNT);
  s.AddCounter("network", "failed connections", netstat_value<NS_STAT_FAILED_CONNECTIONS>, STAT_COUNT);
  s.AddCounter("network", "DNS failures", netstat_value<NS_STAT_DNS_FAILURES>, STAT_COUNT);
  s.AddCounter("network", "bytes in", netstat_value<NS_STAT_BYTES_IN>, STAT_SIZE);
  s.AddCounter("network", "bytes out", netstat_value<NS_STAT_BYTES_OUT>, STAT_SIZE);
  for (const char *g : {"DNS cache", "cache", "cache refresh", "connection pool"}) {
    s.AddGroup(g, STAT_SHARE);
    s.AddCounter(g, "hit", STAT_COUNT);
    s.AddCounter(g, "miss", STAT_COUNT);
  }
  s.AddGroup("cache store", STAT_PLAIN);
  s.AddCounter("cache store", "objects stored", STAT_COUNT);
  s.AddCounter("cache store", "bytes stored", STAT_SIZE);
  // Per-key groups start empty and, once full, drop the least recently updated key.
  for (const char *g : {"hosts", "mimes", "users", "ip addresses"}) {
    s.AddGroup(g, STAT_SHARE);
    s.Limit(g, STAT_LIMIT, 0);
  }
  // Pointers are cached only after every group exists; Find needs the group's lock, hence the
  // locking around the lookups.
  RequestCounters &r = request_counters;
  r.requests = s.group("requests");
  r.hosts = s.group("hosts");
  r.mimes = s.group("mimes");
  r.users = s.group("users");
  r.addresses = s.group("ip addresses");
  pthread_mutex_lock(&r.requests->lock);
  r.http = r.requests->Find("HTTP requests");
  r.ftp = r.requests->Find("FTP requests");
  r.connect = r.requests->Find("CONNECT requests");
  pthread_mutex_unlock(&r.requests->lock);
  connection_release_install(userstats_release);
  head_checks.Add(count_done, HEAD_REQUEST_DONE);
  netstat_observe(network_event);
}

// Nothing is counted without a request header, a log entry or a logged status. CONNECT takes
// precedence, then an ftp scheme; anything else counts as HTTP. A MIME type or user logged as "-"
// is skipped, and users and client addresses are kept only globally.
void stats_count_request(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  LogEntry *log = conn->tx->log;
  if (!req || !log || !log->status) return;
  const RequestCounters &r = request_counters;
  const time_t now = time(nullptr);
  if (req->method && !strcasecmp(req->method, "CONNECT"))
    increment(r.requests, r.connect, now);
  else if (req->scheme && !strcasecmp(req->scheme, "ftp"))
    increment(r.requests, r.ftp, now);
  else
    increment(r.requests, r.http, now);
  if (req->host) increment_key(r.hosts, req->host, now);
  if (log->mime_type != "-") increment_key(r.mimes, log->mime_type, now);
  // The admitting rule's set: only this connection's worker swaps it.
  if (Stats *u = conn->user_stats) {
    // The rule's set differs per connection, so it goes through name lookups instead of the cached
    // pointers.
    if (req->method && !strcasecmp(req->method, "CONNECT"))
      u->Increment("requests", "CONNECT requests");
    else if (req->scheme && !strcasecmp(req->scheme, "ftp"))
      u->Increment("requests", "FTP requests");
    else
      u->Increment("requests", "HTTP requests");
    if (req->host) u->IncrementKey("hosts", req->host);
    if (log->mime_type != "-") u->IncrementKey("mimes", log->mime_type);
  }
  if (log->user != "-") increment_key(r.users, log->user, now);
  if (conn->client_ip) increment_key(r.addresses, conn->client_ip, now);
}

// Mirrors the global request, cache, cache refresh, host and MIME groups with the same key limit;
// the caller receives the single reference a new set starts with.
Stats *userstats_new() {
  Stats *s = new Stats();
  s->AddGroup("requests", STAT_PLAIN);
  for (const char *n : {"HTTP requests", "FTP requests", "CONNECT requests"}) s->AddCounter("requests", n, STAT_COUNT);
  for (const char *g : {"cache", "cache refresh"}) {
    s->AddGroup(g, STAT_SHARE);
    s->AddCounter(g, "hit", STAT_COUNT);
    s->AddCounter(g, "miss", STAT_COUNT);
  }
  for (const char *g : {"hosts", "mimes"}) {
    s->AddGroup(g, STAT_SHARE);
    s->Limit(g, STAT_LIMIT, 0);
  }
  return s;
}

Stats *userstats_ref(Stats *stats) {
  if (stats) stats->references.fetch_add(1, std::memory_order_relaxed);
  return stats;
}

// fetch_sub returns the count before the drop, so only the holder taking it from 1 to 0 deletes
// the set; null is ignored.
void userstats_release(Stats *stats) {
  if (stats && stats->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete stats;
}

namespace {

// The global set always counts; the rule's set counts too when the connection is given and has
// one. A decrement stops at 0 in each.
void cache_event(CONNECTION_T *conn, const char *group, const char *counter, bool up) {
  for (Stats *s : {&globalstats, conn ? conn->user_stats : nullptr}) {
    if (!s) continue;
    if (up)
      s->Increment(group, counter);
    else
      s->Decrement(group, counter);
  }
}

}  // namespace

void statincr_cachehit(CONNECTION_T *conn) { cache_event(conn, "cache", "hit", true); }
void statdecr_cachehit(CONNECTION_T *conn) { cache_event(conn, "cache", "hit", false); }
void statincr_cachemiss(CONNECTION_T *conn) { cache_event(conn, "cache", "miss", true); }
void statincr_cacherefreshhit(CONNECTION_T *conn) { cache_event(conn, "cache refresh", "hit", true); }
void statincr_cacherefreshmiss(CONNECTION_T *conn) { cache_event(conn, "cache refresh", "miss", true); }

// Two separate increments: one object, and its size in bytes.
void statincr_cachestored(uint64_t bytes) {
  globalstats.Increment("cache store", "objects stored");
  globalstats.Increment("cache store", "bytes stored", bytes);
}
