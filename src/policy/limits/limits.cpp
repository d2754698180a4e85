#include "policy/limits/limits.h"

#include <stdlib.h>

#include <charconv>
#include <string>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "net/socket/socket.h"
#include "policy/filter/filter.h"
#include "services/cluster/cluster.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/limits";

LimitSection *limit_section = nullptr;

// Global option positions.
enum { G_ENABLED };
// Rule field positions.
enum {
  R_ENABLED,
  R_COMMENT,
  R_GROUPS,
  R_PROFILES,
  R_TIME_BLOCK,
  R_TEMPLATE,
  R_MONTH,
  R_DAY,
  R_WEEKDAY,
  R_HOUR,
  R_MINUTE,
  R_DOWNLOAD,
  R_UPLOAD,
  R_MAX_REQUESTS,
  R_RATE,
  R_TIME_MODE,
  R_FLAGS,
};

// The fields that say whom and when a rule counts, joined with separators
// no field value holds.
static std::string limit_identity(const Item &item) {
  const FieldVector &f = item.fields;
  std::string id = f[R_COMMENT].string_value;
  for (int list : {R_GROUPS, R_PROFILES}) {
    id += '\x1f';
    for (const auto &name : f[list].string_list) id += name + '\x1e';
  }
  for (int p = R_MONTH; p <= R_MINUTE; p++) {
    const Field &range = f[p];
    id += '\x1f';
    if (range.active) id += std::to_string(range.int_value) + "-" + std::to_string(range.int_value2);
  }
  id += '\x1f' + std::to_string(f[R_TIME_MODE].int_value);
  return id;
}

Limit::Limit(const Item &item, std::shared_ptr<LimitCounters> carried)
    : counts(carried ? std::move(carried) : std::make_shared<LimitCounters>()) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  time_block = f[R_TIME_BLOCK].int_value;
  template_name = f[R_TEMPLATE].string_value;
  tm_part tm_partial::*parts[] = {&tm_partial::month, &tm_partial::mday, &tm_partial::wday, &tm_partial::hour,
                                  &tm_partial::min};
  for (int i = 0; i < 5; i++) {
    const Field &range = f[R_MONTH + i];
    if (!range.active) continue;
    time_lower.*parts[i] = tm_part{true, range.int_value};
    time_upper.*parts[i] = tm_part{true, range.int_value2};
  }
  download_quota = f[R_DOWNLOAD].long_value;
  upload_quota = f[R_UPLOAD].long_value;
  max_requests = f[R_MAX_REQUESTS].uint_value;
  rate = f[R_RATE].long_value;
  time_mode = f[R_TIME_MODE].int_value;
  flags = f[R_FLAGS].int_value;
  if ((flags & LIMIT_SHARED_RATE) && rate) group = new LimitGroup(static_cast<size_t>(rate));
  identity = limit_identity(item);
}

Limit::~Limit() {
  if (group) group->Release();
}

bool Limit::time_check(const struct tm &now) const {
  return time_mode ? in_alltimerange(now, time_lower, time_upper) : in_absolutetimerange(now, time_lower, time_upper);
}

bool Limit::applies(const CONNECTION_T *conn, const struct tm &now) const {
  return enabled && profile_find(conn->tx->user_groups, user_groups) && profile_find(conn->tx->profiles, profiles) &&
         time_check(now);
}

time_t Limit::window_end(time_t now) const {
  bool any = false;
  for (const tm_part *p : {&time_lower.month, &time_lower.mday, &time_lower.wday, &time_lower.hour, &time_lower.min})
    any = any || p->set;
  if (!any) return 0;
  time_t from = window_from_.load(std::memory_order_acquire), until = window_until_.load(std::memory_order_acquire),
         end = window_end_.load(std::memory_order_acquire);
  if (from && from <= now && now < until) return end;
  // Whole units of the finest part named, in local time (mktime keeps a
  // day a day across a change of the clocks).
  int tm::*unit = time_lower.min.set ? &tm::tm_min : time_lower.hour.set ? &tm::tm_hour : &tm::tm_mday;
  int steps = unit == &tm::tm_min ? 31 * 24 * 60 : unit == &tm::tm_hour ? 400 * 24 : 400;
  struct tm t = local_time(now);
  t.tm_sec = 0;
  if (unit != &tm::tm_min) t.tm_min = 0;
  if (unit == &tm::tm_mday) t.tm_hour = 0;
  time_t found = 0;
  for (int i = 0; i < steps && !found; i++) {
    t.*unit += 1;
    t.tm_isdst = -1;
    time_t at = mktime(&t);
    if (at == static_cast<time_t>(-1)) break;
    if (!time_check(local_time(at))) found = at;
  }
  // A window with no end in sight is looked at again in an hour, not at
  // every request.
  window_from_.store(0, std::memory_order_release);
  window_end_.store(found, std::memory_order_release);
  window_until_.store(found ? found : now + 3600, std::memory_order_release);
  window_from_.store(now, std::memory_order_release);
  return found;
}

namespace {

// Now, as the clock and as local time.
struct Now {
  time_t clock;
  struct tm local;
};

Now local_now() {
  time_t t = time(nullptr);
  return Now{t, local_time(t)};
}

// A stable digest of a rule's identity: the same on every node.
std::string identity_digest(const std::string &identity) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : identity) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// Where a rule's usage is counted: in the rule (its counters live as long
// as the rule does), or with the cluster on, in the cluster's counters
// under the rule's key for the window now running, which Redis drops a
// minute after the window ends.
enum class Usage { downloaded, uploaded, requests };
constexpr time_t WINDOW_GRACE_SECONDS = 60;

// Built in a buffer of the thread's and used at once (the counters' lock
// never switches fibers): a request looks up to six keys, and making each
// as a new string cost more than the rest of the counting.
const std::string &usage_key(const ClusterSettings &cluster, const Limit &l, Usage what, time_t end) {
  static const char *const names[] = {"downloaded", "uploaded", "requests"};
  static thread_local std::string key;
  char number[24];
  char *stop = std::to_chars(number, number + sizeof number, static_cast<long long>(end)).ptr;
  key.assign(cluster.name);
  key += ":limit:";
  key += l.cluster_id;
  key += ':';
  key.append(number, stop);
  key += ':';
  key += names[static_cast<int>(what)];
  return key;
}

std::atomic<uint64_t> &local_counter(const Limit &l, Usage what) {
  return what == Usage::downloaded ? l.downloaded : what == Usage::uploaded ? l.uploaded : l.requests;
}

uint64_t usage(const ClusterSettings *cluster, const Limit &l, Usage what, time_t now) {
  if (!cluster || !cluster->enabled) return local_counter(l, what).load(std::memory_order_relaxed);
  return cluster_counter_total(usage_key(*cluster, l, what, l.window_end(now)));
}

void count(const ClusterSettings *cluster, const Limit &l, Usage what, uint64_t amount, time_t now) {
  if (!cluster || !cluster->enabled) {
    local_counter(l, what).fetch_add(amount, std::memory_order_relaxed);
    return;
  }
  time_t end = l.window_end(now);
  cluster_counter_add(usage_key(*cluster, l, what, end), amount, end ? end + WINDOW_GRACE_SECONDS : 0);
}

}  // namespace

static int limits_check(CONNECTION_T *conn) {
  return limit_section && limit_section->check_and_block(conn) ? 1 : 0;
}

static int limits_count(CONNECTION_T *conn) {
  if (limit_section) limit_section->update(conn);
  return 0;
}

static void limits_page(CONNECTION_T *conn) {
  if (limit_section) limit_section->show(conn);
}

void limits_reset(void *) {
  if (limit_section) limit_section->reset();
}

const SettingsKey<LimitSettings> LimitSection::key;

LimitSection::LimitSection() : Section("limits") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  require_field(0, R_TIME_BLOCK, {FIELD_INT, FIELD_BOOL});
  require_field(0, R_TEMPLATE, {FIELD_STRING});
  for (int p = R_MONTH; p <= R_MINUTE; p++) require_field(0, p, {FIELD_INT_RANGE, FIELD_STRING_RANGE});
  require_field(0, R_DOWNLOAD, {FIELD_LONG_FILE_SIZE});
  require_field(0, R_UPLOAD, {FIELD_LONG_FILE_SIZE});
  require_field(0, R_MAX_REQUESTS, {FIELD_UINT});
  require_field(0, R_RATE, {FIELD_LONG_FILE_SIZE});
  require_field(0, R_TIME_MODE, {FIELD_INT, FIELD_BOOL, FIELD_STRING_SELECT_ONE});
  require_field(0, R_FLAGS, {FIELD_INT});
  write_lock();
  update();
  unlock();
  head_checks.Add(limits_check, HEAD_REQUEST_LIMITS);
  head_checks.Add(limits_count, HEAD_REQUEST_DONE);
  command_pages.Add(limits_page, "limits", PAGE_REQUEST);
}

LimitSection::~LimitSection() {
  head_checks.Remove(limits_check);
  head_checks.Remove(limits_count);
  command_pages.Remove(limits_page);
}

void LimitSection::update() {
  auto next = std::make_shared<LimitSettings>();
  next->on = fields[G_ENABLED].int_value != 0;
  // Each rule takes the counters of the first rule built last with the
  // same identity not yet taken: a reload changes only what the new
  // configuration changes.
  std::vector<std::shared_ptr<const Limit>> previous;
  if (built_) previous = built_->list;
  for (const auto &item : subsections[0].items) {
    std::string identity = limit_identity(item);
    std::shared_ptr<LimitCounters> carried;
    for (auto &old : previous)
      if (old && old->identity == identity) {
        carried = old->counts;
        old.reset();
        break;
      }
    auto rule = std::make_shared<Limit>(item, std::move(carried));
    int rank = 0;
    for (const auto &built : next->list) rank += built->identity == identity;
    rule->cluster_id = identity_digest(identity) + "-" + std::to_string(rank);
    next->list.push_back(std::move(rule));
  }
  built_ = next;
  settings_stage(key, std::shared_ptr<const LimitSettings>(std::move(next)));
}

// No section settings staged (not built in): nothing applies.
static const LimitSettings no_limits;

static const LimitSettings &settings_of(const SettingsView &view) {
  const LimitSettings *s = view.get(LimitSection::key);
  return s ? *s : no_limits;
}

// The allowances of the rules that apply, and the first that refuses.
static LimitVerdict evaluate(const LimitSettings &rules, const ClusterSettings *cluster, CONNECTION_T *conn,
                             const Now &clock) {
  const struct tm &now = clock.local;
  LimitVerdict v;
  v.download = TRANSFER_UNLIMITED;
  v.upload = TRANSFER_UNLIMITED;
  if (!rules.on || (conn->tx->bypass & BYPASS_LIMITS)) return v;
  for (const auto &rule : rules.list) {
    const Limit &l = *rule;
    if (!l.applies(conn, now)) continue;
    v.applied++;
    if (l.time_block == 1) {
      v.blocked_by = &l;
      v.time_block = true;
      return v;
    }
    if (l.max_requests && usage(cluster, l, Usage::requests, clock.clock) >= l.max_requests) {
      v.blocked_by = &l;
      return v;
    }
    if (l.download_quota) {
      uint64_t used = usage(cluster, l, Usage::downloaded, clock.clock);
      uint64_t left = used < l.download_quota ? l.download_quota - used : 0;
      if (left < v.download) {
        v.download = static_cast<size_t>(left);
        connection_variable_set(conn, "DOWNLOADLIMIT", std::to_string(l.download_quota));
      }
    }
    if (l.upload_quota) {
      uint64_t used = usage(cluster, l, Usage::uploaded, clock.clock);
      uint64_t left = used < l.upload_quota ? l.upload_quota - used : 0;
      if (left < v.upload) {
        v.upload = static_cast<size_t>(left);
        connection_variable_set(conn, "UPLOADLIMIT", std::to_string(l.upload_quota));
      }
    }
    if (l.flags & LIMIT_COUNT_CACHED) conn->tx->flags |= CONN_COUNT_CACHED;
    // The lowest rate of the rules wins; a rate of 0 is no rate at all
    // (a zero-rate limiter would let one byte through per window).
    if (l.rate && (v.rate == 0 || l.rate < v.rate)) {
      v.rate = l.rate;
      if (Socket *s = conn->client_socket) {
        if (l.group) {
          s->SetRate(nullptr, l.group);
        } else {
          LimitGroup *g = new LimitGroup(static_cast<size_t>(l.rate));
          s->SetRate(nullptr, g);
          g->Release();  // the socket holds the only reference now
        }
      }
    }
  }
  return v;
}

bool LimitSection::check_and_block(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (req && is_interface_host(req->host)) return false;
  SettingsView view(conn->tx.get());
  const LimitSettings &snapshot = settings_of(view);
  Now now = local_now();
  conn->tx->transfer_allowance = TRANSFER_UNLIMITED;
  conn->tx->upload_allowance = TRANSFER_UNLIMITED;
  // The check runs twice per request (before and after authentication):
  // the second decides the rate alone.
  if (conn->client_socket && conn->client_socket->write_limit) conn->client_socket->SetRate(nullptr, nullptr);
  LimitVerdict v = evaluate(snapshot, view.get(ClusterSection::key), conn, now);
  if (v.blocked_by) {
    const char *type = v.time_block ? "Time Limits" : "Max Requests";
    const char *reason = v.time_block ? "time limit restrictions" : "max-requests restrictions";
    if (v.time_block) putlog(L_LIMITS, "blocked: time limit restrictions");
    conn->tx->variables.erase("LIMIT_TYPE");
    connection_variable_set(conn, "LIMIT_TYPE", type);
    std::string page = !v.blocked_by->template_name.empty() ? v.blocked_by->template_name
                       : v.time_block                       ? std::string("blocked")
                                                            : std::string("maxrequests");
    // A request body not read yet ends keep-alive (the worker loop sees to
    // it): a page is no reason to read megabytes. A refusal, with the
    // status the log records.
    refuse_request(conn, page.c_str(), 403, "limit-section", reason, "User Limits", type);
    return true;
  }
  conn->tx->transfer_allowance = v.download;
  conn->tx->upload_allowance = v.upload;
  if (v.applied) {
    putlog(L_DEBUG | L_LIMITS, "transfer download limit: %llu", static_cast<unsigned long long>(v.download));
    putlog(L_DEBUG | L_LIMITS, "transfer upload limit: %llu", static_cast<unsigned long long>(v.upload));
    if (v.rate) putlog(L_DEBUG | L_LIMITS, "transfer download rate: %llu", static_cast<unsigned long long>(v.rate));
  }
  return false;
}

void LimitSection::update(CONNECTION_T *conn) {
  if (conn->tx->flags & CONN_NO_REQUEST) return;
  HEADER *req = conn->tx->request;
  if (!req || is_interface_host(req->host)) return;
  SettingsView view(conn->tx.get());
  const LimitSettings &snapshot = settings_of(view);
  if (!snapshot.on || (conn->tx->bypass & BYPASS_LIMITS)) return;
  const ClusterSettings *cluster = view.get(ClusterSection::key);
  Now now = local_now();
  LogEntry *log = conn->tx->log;
  // The body bytes read from the server (a refused response read none; a
  // tunnel's counts as one), or for a response served from the cache what
  // went to the client; and the request body bytes that reached the server,
  // chunked or counted (a refused upload sent none).
  bool from_server = !conn->tx->cache_entry || (conn->tx->flags & CONN_CACHE_WRITING);
  uint64_t received = from_server ? conn->tx->transferred : log && log->size > 0 ? static_cast<uint64_t>(log->size) : 0;
  uint64_t sent = conn->tx->uploaded;
  for (const auto &rule : snapshot.list) {
    const Limit &l = *rule;
    if ((l.flags & LIMIT_NO_COUNT) || !l.applies(conn, now.local)) continue;
    if (l.download_quota && (from_server || (l.flags & LIMIT_COUNT_CACHED)))
      count(cluster, l, Usage::downloaded, received, now.clock);
    if (l.upload_quota) count(cluster, l, Usage::uploaded, sent, now.clock);
    if (l.max_requests) count(cluster, l, Usage::requests, 1, now.clock);
  }
}

void LimitSection::reset(const struct tm &now) {
  SettingsView view(nullptr);
  const LimitSettings &snapshot = settings_of(view);
  if (!snapshot.on) return;
  for (const auto &rule : snapshot.list) {
    const Limit &l = *rule;
    if (!l.enabled || !l.has_counts() || l.time_check(now)) continue;
    l.downloaded.store(0, std::memory_order_relaxed);
    l.uploaded.store(0, std::memory_order_relaxed);
    l.requests.store(0, std::memory_order_relaxed);
    putlog(L_DEBUG | L_LIMITS, "counters of limit rule \"%s\" cleared: its time window ended",
           log_escaped(l.comment.c_str()).c_str());
  }
}

void LimitSection::reset() { reset(local_now().local); }

// Human-readable, with the exact count beside it: "5.0 GB" alone hides
// whether the last bytes were counted.
static std::string quantity(size_t value) {
  if (value == TRANSFER_UNLIMITED) return "unlimited";
  return filesize(static_cast<double>(value)) + " (" + std::to_string(value) + " bytes)";
}

void LimitSection::show(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const LimitSettings &snapshot = settings_of(view);
  const ClusterSettings *cluster = view.get(ClusterSection::key);
  Now now = local_now();
  const HEADER *req = conn->tx->request;
  std::string title = html_escaped(std::string("Transfer limits for ") + (req && req->host ? req->host : "") +
                                   (req && req->path ? req->path : ""));
  std::string html = "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h2>" + title +
                     "</h2><table>";
  html += "<tr><td>Download limit</td><td>" + quantity(conn->tx->transfer_allowance) + "</td></tr>";
  html += "<tr><td>Upload limit</td><td>" + quantity(conn->tx->upload_allowance) + "</td></tr>";
  html += "</table><h3>Rules that apply</h3><table><tr><th>Comment</th><th>Requests</th><th>Downloaded</th>"
          "<th>Uploaded</th></tr>";
  if (snapshot.on && !(conn->tx->bypass & BYPASS_LIMITS)) {
    for (const auto &rule : snapshot.list) {
      const Limit &l = *rule;
      if (!l.applies(conn, now.local)) continue;
      char *comment = string_to_html(l.comment.c_str(), 0);
      html += std::string("<tr><td>") + (comment ? comment : "") + "</td><td>" +
              std::to_string(usage(cluster, l, Usage::requests, now.clock)) + "/" + std::to_string(l.max_requests) +
              "</td><td>" + std::to_string(usage(cluster, l, Usage::downloaded, now.clock)) + "/" +
              std::to_string(l.download_quota) + "</td><td>" +
              std::to_string(usage(cluster, l, Usage::uploaded, now.clock)) + "/" + std::to_string(l.upload_quota) +
              "</td></tr>";
      free(comment);
    }
  }
  html += "</table></body></html>";
  filter_page_send(conn, html);
}
