/*
 * Gives each request's host a score per category and adds or removes request profiles by those
 * scores. Scores come from the MX records of the host under a configured zone and are kept in a
 * cache. A head check applies the rules without group or profile conditions, and a filter applies
 * the others after the profile rules. A background thread reads the hint files and the cache file
 * once the section is on, pre-fetches hosts from the access log, and writes new entries back
 * periodically or when flushed. An interface page shows a host's scores.
 */
#include "policy/category/category.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <unordered_set>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"
#include "services/dnslookup/dnslookup.h"
#include "settings/profiles/profiles.h"

static constexpr const char *KV_MODULE = "src/policy/category";

// Read by the head check, the filter, the thread entry, the flush call and the test page; each of
// them does nothing while this is null.
CategorySection *category_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_HINTS, G_ZONE };
// Rule field positions.
enum { R_ENABLED, R_COMMENT, R_LOG, R_GROUPS, R_PROFILES, R_CATEGORIES, R_RANGE, R_ADD, R_REMOVE };

// Only directory entries ending in this suffix are loaded as hint files, in name order, before the
// cache file.
static constexpr const char *HINT_SUFFIX = ".vexorin";
static constexpr const char *CACHE_FILE = "vexorin.cache";
// How often the cache file is written after new entries, and how long a
// flush request waits for the thread.
static constexpr int WRITE_INTERVAL_SECONDS = 60;
static constexpr int FLUSH_WAIT_MS = 2000;
// Hosts whose lookup failed are not logged again for this long (the DNS
// layer does not ask again either); at most this many are remembered.
static constexpr time_t FAILED_QUIET_SECONDS = DNS_FAILURE_TTL;
// On reaching this size the whole map is cleared rather than one entry evicted, so a host may be
// logged again before its quiet period ends.
static constexpr size_t FAILED_MAX = 10000;
// The start-up pre-fetch: hosts taken from the access log at most, and
// failed lookups in a row after which the service is taken to be down.
static constexpr size_t PREFETCH_HOSTS_MAX = 10001;
// A successful lookup resets the run of failures; only this many misses in a row stop the
// pre-fetch.
static constexpr int PREFETCH_FAILURES_MAX = 3;
// The URL is the seventh field of an access-log line.
static constexpr int ACCESS_LOG_URL_FIELD = 6;

// Fields are read by their schema positions. has_range is false when the range text does not
// parse, and evaluate then skips the rule, so low and high count only when has_range is set.
CategoryRule::CategoryRule(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  log_changes = f[R_LOG].int_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  categories = f[R_CATEGORIES].string_list;
  has_range = score_range_parse(f[R_RANGE].string_value, &low, &high);
  add = f[R_ADD].string_list;
  remove = f[R_REMOVE].string_list;
}

// First pass, run as a head check at the scoring stage; it returns 0 so the request always goes
// on.
static int category_first(CONNECTION_T *conn) {
  if (category_section) category_section->evaluate(conn, 0);
  return 0;
}

namespace {
// The second pass, after the profile rules: profiles added and removed by
// the host's category scores.
class CategoryProfilesFilter : public ExchangeFilter {
 public:
  CategoryProfilesFilter() : ExchangeFilter("categories") {}
  void profiles_updated(Transaction &tx) override {
    if (category_section) category_section->evaluate(tx.conn, 1);
  }
};
// One filter serves the section; the constructor adds it and the destructor removes it.
CategoryProfilesFilter category_profiles_filter;
}  // namespace

const SettingsKey<CategorySettings> CategorySection::key;

// The field positions here must match the G_ and R_ enums that update() and CategoryRule index
// with. update() runs under the write lock so settings are staged before the head check and filter
// can read them.
CategorySection::CategorySection() : Section("Vexorin"), cache_(CATEGORY_CACHE_MAX, CATEGORY_CACHE_AGE) {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_HINTS, {FIELD_STRING});
  require_field(-1, G_ZONE, {FIELD_STRING});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_LOG, {FIELD_BOOL, FIELD_INT});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  require_field(0, R_CATEGORIES, {FIELD_STRING_LIST});
  require_field(0, R_RANGE, {FIELD_STRING});
  require_field(0, R_ADD, {FIELD_STRING_LIST});
  require_field(0, R_REMOVE, {FIELD_STRING_LIST});
  write_lock();
  update();
  unlock();
  putlog(L_DEBUG | L_PROFILES, "Vexorin: cache initialized");
  head_checks.Add(category_first, HEAD_REQUEST_SCORE);
  filters.add(&category_profiles_filter);
  section_pages.Add(interface_page_vexorin, "vexorin");
}

CategorySection::~CategorySection() {
  head_checks.Remove(category_first);
  filters.remove(&category_profiles_filter);
  section_pages.Remove(interface_page_vexorin);
}

// Builds a fresh settings object and stages it whole, so readers holding an older snapshot keep a
// consistent set. Trailing dots leave the zone, so "cat.example." becomes "cat.example". Rules are
// built only when the section is on, so an off section carries none.
void CategorySection::update() {
  auto next = std::make_shared<CategorySettings>();
  next->on = fields[G_ENABLED].int_value != 0;
  next->hints = fields[G_HINTS].string_value;
  next->zone = fields[G_ZONE].string_value;
  while (!next->zone.empty() && next->zone.back() == '.') next->zone.pop_back();
  if (next->on)
    for (const auto &item : subsections[0].items) next->rules.emplace_back(item);
  settings_stage(key, std::shared_ptr<const CategorySettings>(std::move(next)));
}

// For callers outside a request. Falls back to default, off settings when nothing is staged.
std::shared_ptr<const CategorySettings> CategorySection::options() {
  SettingsRef snapshot = settings_current();
  const CategorySettings *o = snapshot->get(key);
  if (!o) return std::make_shared<const CategorySettings>();
  // The part, owning the whole snapshot.
  return std::shared_ptr<const CategorySettings>(snapshot, o);
}

// True when the host failed within the quiet period; otherwise it records the current time and
// returns false. So the first failure is logged, and later ones are logged only after the period
// has passed.
bool CategorySection::failed_recently(const std::string &host) {
  time_t now = time(nullptr);
  pthread_mutex_lock(&failed_lock_);
  auto it = failed_.find(host);
  bool quiet = it != failed_.end() && now - it->second < FAILED_QUIET_SECONDS;
  if (!quiet) {
    if (failed_.size() >= FAILED_MAX) failed_.clear();
    failed_[host] = now;
  }
  pthread_mutex_unlock(&failed_lock_);
  return quiet;
}

// Uses the current snapshot rather than a request's view.
bool CategorySection::lookup(const std::string &host, bool may_ask, Scores *scores) {
  return lookup(*options(), host, may_ask, scores);
}

// The cache answers first, even when asking is not allowed or the section is off. Otherwise the MX
// records of "host.zone" are queried. category_index maps each exchange name (trailing dots
// removed) to a score slot, and its preference becomes that score. Names it does not know are
// skipped, and unnamed categories stay 0. For example, host "a.com" under zone "z" queries
// "a.com.z". An answer naming no known category counts as a failure: nothing is cached and the
// host is logged at most once per quiet period.
bool CategorySection::lookup(const CategorySettings &o, const std::string &host, bool may_ask, Scores *scores) {
  if (cache_.find(host, scores)) return true;
  if (!may_ask || !o.on || o.zone.empty()) return false;
  DnsAnswer answer = dns_lookup(host + "." + o.zone, DNS_TYPE_MX);
  Scores found;
  found.fill(0);
  int count = 0;
  for (const DnsMx &mx : answer.mx) {
    std::string exchange = mx.exchange;
    while (!exchange.empty() && exchange.back() == '.') exchange.pop_back();
    int index = category_index(exchange);
    if (index < 0) continue;
    found[index] = static_cast<int>(mx.preference);
    count++;
  }
  if (count == 0) {
    if (!failed_recently(host)) putlog(L_ERROR, "Vexorin: failed to lookup site: %s", log_escaped(host.c_str()).c_str());
    return false;
  }
  cache_.store(host, found);
  putlog(L_DEBUG | L_PROFILES, "vexorin: cache[%zu]: Added :%s", cache_.size(), log_escaped(host.c_str()).c_str());
  *scores = found;
  return true;
}

// Pass 0 takes only rules with no group and no profile condition; pass 1 takes rules whose groups
// and profiles match the transaction.
void CategorySection::evaluate(CONNECTION_T *conn, int pass) {
  // The view holds the snapshot across the lookup's fiber switches.
  SettingsView view(conn->tx.get());
  const CategorySettings *o = view.get(key);
  const HEADER *req = conn->tx->request;
  if (!o || !o->on || !req || !req->host || !*req->host || isthis_interface_request(conn)) return;
  // A first score of -1 is taken to mean not yet looked up, so the lookup runs once per
  // transaction. After a failed lookup the scores are left untouched, so the next pass tries
  // again.
  if (conn->tx->category_scores[0] == -1) {
    Scores scores;
    // Before access control has admitted the client (no rights yet) only
    // the cache answers: strangers cannot make the proxy ask the service
    // or fill its cache.
    if (lookup(*o, req->host, conn->tx->rights != 0, &scores))
      std::copy(scores.begin(), scores.end(), conn->tx->category_scores);
  }
  const char *ip = conn->client_ip ? conn->client_ip : "-";
  for (const CategoryRule &rule : o->rules) {
    if (!rule.enabled) continue;
    if (pass == 0) {
      if (!rule.user_groups.empty() || !rule.profiles.empty()) continue;
    } else if (!profile_find(conn->tx->user_groups, rule.user_groups) || !profile_find(conn->tx->profiles, rule.profiles)) {
      continue;
    }
    if (rule.categories.empty()) {
      if (rule.log_changes == 1) putlog(L_ERROR, "vexorin: [IP:%s] malformed entry: category not specified.", ip);
      continue;
    }
    if (!rule.has_range) {
      if (rule.log_changes == 1) putlog(L_ERROR, "vexorin: [IP:%s] malformed entry: score range not specified.", ip);
      continue;
    }
    // The first category of the rule whose score lies within low..high applies the rule's
    // additions and removals, then the break stops the loop. A rule therefore acts at most once
    // per pass. Unknown category names are skipped without a log line.
    for (const std::string &name : rule.categories) {
      if (name.empty()) {
        if (rule.log_changes == 1) putlog(L_ERROR, "vexorin: [IP:%s] malformed category answer", ip);
        continue;
      }
      int index = category_index(name);
      if (index < 0) continue;
      int score = conn->tx->category_scores[index];
      if (score < rule.low || score > rule.high) continue;
      for (const std::string &p : rule.add) {
        // Empty names and profiles already present are not added again.
        if (p.empty() || conn->tx->profiles.has(p)) continue;
        conn->tx->profiles.push_back(p);
        if (rule.log_changes == 1)
          putlog(L_PROFILES, "Vexorin: host:%s Added: Profile: %s", log_escaped(req->host).c_str(), p.c_str());
      }
      for (const std::string &p : rule.remove) {
        if (rule.log_changes == 1)
          putlog(L_PROFILES, "Vexorin: host:%s Removed: Profile: %s", log_escaped(req->host).c_str(), p.c_str());
        auto &list = conn->tx->profiles;
        // Erases every occurrence of the profile.
        list.erase(std::remove(list.begin(), list.end(), p), list.end());
      }
      break;
    }
  }
}

// ---- files ----

void CategorySection::load_files(const CategorySettings &o) {
  // Returns early with no hints directory. A directory that cannot be opened is logged, and the
  // cache file inside it is still tried. load() returns a negative count on failure, and errno is
  // reported.
  if (o.hints.empty()) return;
  DIR *d = opendir(o.hints.c_str());
  if (!d) {
    putlog(L_ERROR, "Vexorin: hints directory: %s, does not exist", log_escaped(o.hints.c_str()).c_str());
  } else {
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
      const char *dot = strrchr(e->d_name, '.');
      if (dot && !strcmp(dot, HINT_SUFFIX) && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
      std::string path = o.hints + "/" + name;
      int n = cache_.load(path);
      if (n < 0)
        putlog(L_ERROR, "[system: open_1:%d:%s], in %s, failed to open private cache: %s", errno, strerror(errno),
               "category_hints_load", log_escaped(path.c_str()).c_str());
      else
        putlog(L_DEBUG | L_PROFILES, "Vexorin: read from %s, records: %d", log_escaped(path.c_str()).c_str(), n);
    }
  }
  std::string path = o.hints + "/" + CACHE_FILE;
  int n = cache_.load(path);
  if (n < 0)
    putlog(L_WARN | L_PROFILES, "[system: open_2:%d:%s], in %s, failed to open ccs cache: %s", errno, strerror(errno),
           "category_hints_load", log_escaped(path.c_str()).c_str());
  else
    putlog(L_DEBUG | L_PROFILES, "Vexorin: read from %s, records: %d", log_escaped(path.c_str()).c_str(), n);
}

// The hosts of the URLs in the access log ("scheme://host:port/..."),
// each once, in the order first met.
static std::vector<std::string> access_log_hosts(const char *path) {
  std::vector<std::string> hosts;
  FILE *f = path && *path ? fopen(path, "r") : nullptr;
  if (!f) return hosts;
  std::unordered_set<std::string> seen;
  char *line = nullptr;
  size_t capacity = 0;
  while (hosts.size() < PREFETCH_HOSTS_MAX && getline(&line, &capacity, f) >= 0) {
    if (line[0] == '#') continue;
    char *save = nullptr;
    char *field = strtok_r(line, " \t\r\n", &save);
    for (int i = 0; field && i < ACCESS_LOG_URL_FIELD; i++) field = strtok_r(nullptr, " \t\r\n", &save);
    if (!field) continue;
    const char *start = strstr(field, "://");
    if (!start) continue;
    start += 3;
    size_t len = strcspn(start, ":/");
    std::string host(start, len);
    if (host.empty() || host[0] == '[') continue;
    if (seen.insert(host).second) hosts.push_back(host);
  }
  free(line);
  fclose(f);
  return hosts;
}

// Each host is looked up with asking allowed, against the current snapshot. Hosts already cached
// cost no query.
void CategorySection::prefetch() {
  std::vector<std::string> hosts = access_log_hosts(slogfile);
  int failures = 0, known = 0;
  for (const std::string &host : hosts) {
    Scores scores;
    if (lookup(host, true, &scores)) {
      failures = 0;
      known++;
    } else if (++failures >= PREFETCH_FAILURES_MAX) {
      putlog(L_WARN | L_PROFILES, "Vexorin: pre-fetch from the access log stopped: the service does not answer");
      break;
    }
  }
  if (!hosts.empty())
    putlog(L_DEBUG | L_PROFILES, "Vexorin: read from %s, records: %zu, scored: %d", log_escaped(slogfile).c_str(),
           hosts.size(), known);
}

// Writes only while the section is on, has a hints directory, and the cache reports entries added;
// it creates the directory first.
void CategorySection::write_cache_file(const CategorySettings &o) {
  if (!o.on || o.hints.empty() || cache_.added() == 0) return;
  if (create_recursive_directory(o.hints.c_str()) < 0) {
    putlog(L_WARN | L_PROFILES, "vexorin: failed to create the hints directory");
    return;
  }
  std::string path = o.hints + "/" + CACHE_FILE;
  if (!cache_.write(path))
    putlog(L_ERROR | L_PROFILES, "[system: write:%d:%s] Vexorin: failed to write %s", errno, strerror(errno),
           log_escaped(path.c_str()).c_str());
  else
    putlog(L_DEBUG | L_PROFILES, "Vexorin: wrote %zu entries to %s", cache_.size(), log_escaped(path.c_str()).c_str());
}

// Runs once a second and never returns. The files are read, and the pre-fetch run (only when a
// zone is set), just the first time the section is seen on. A flush is due when flush_wanted_
// differs from flush_done_. Otherwise the cache file is written every WRITE_INTERVAL_SECONDS
// iterations after loading.
void CategorySection::thread_body() {
  thread_running_ = true;
  // Wait for the service to be switched on; the files are read once.
  bool loaded = false;
  int since_write = 0;
  for (;;) {
    std::shared_ptr<const CategorySettings> o = options();
    if (o->on && !loaded) {
      load_files(*o);
      loaded = true;
      if (!o->zone.empty()) prefetch();
    }
    int wanted = flush_wanted_.load();
    if (wanted != flush_done_.load()) {
      if (loaded) write_cache_file(*o);
      // Marks done the request number read before writing, so a flush asked for during the write
      // is served on the next turn.
      flush_done_ = wanted;
      since_write = 0;
    } else if (loaded && ++since_write >= WRITE_INTERVAL_SECONDS) {
      write_cache_file(*o);
      since_write = 0;
    }
    sleep(1);
  }
}

// Returns at once when the thread is not running. Otherwise it takes the next request number and
// waits in 10 ms steps until flush_done_ reaches it, or for FLUSH_WAIT_MS at most. For example, a
// counter at 4 yields 5, and the call waits until done is 5 or 200 steps have passed. It returns
// silently on timeout.
void CategorySection::flush_request() {
  if (!thread_running_) return;
  int want = flush_wanted_.fetch_add(1) + 1;
  struct timespec step = {0, 10 * 1000 * 1000};
  for (int waited = 0; waited < FLUSH_WAIT_MS && flush_done_.load() - want < 0; waited += 10) nanosleep(&step, nullptr);
}

// Thread entry; it returns only when there is no section.
void *category_thread(void *) {
  if (category_section) category_section->thread_body();
  return nullptr;
}

void category_flush() {
  if (category_section) category_section->flush_request();
}

namespace {

// Names one test looks up at most: each may cost a query to the service.
constexpr size_t VEXORIN_PAGE_NAMES_MAX = 20;
// The category labels of the test page, in score order, in two tables.
const char *const VEXORIN_LABELS[CATEGORY_COUNT] = {
    "Ads",          "Adult",     "Adult Education", "Arts",    "Chat",       "Drugs",
    "Education",    "Fileshare", "Finance",         "Gambling", "Games",     "Government",
    "Hacking",      "Hate",      "Highrisk",        "Housekeeping", "Instantmessaging", "Jobs",
    "Leisure",      "Mail",      "Multimedia",      "News",    "Porn",       "Proxy",
    "Searchengines", "Shopping", "Social",          "Sports",  "Systemutils", "Travel",
    "Business"};
// The first table shows scores 0 to 15, the second scores 16 up to CATEGORY_COUNT.
constexpr int VEXORIN_FIRST_TABLE = 16;

// One header row of labels and one row of scores, for indexes from up to, but not including, to.
void score_table(Filebuf *out, const Scores &scores, int from, int to) {
  out->Add("<table class=\"list\">\n<tr class=\"listhead\">");
  for (int i = from; i < to; i++) out->Addf("<td>%s</td>", VEXORIN_LABELS[i]);
  out->Add("</tr>\n<tr class=\"listeven\">");
  for (int i = from; i < to; i++) out->Addf("<td>%d</td>", scores[i]);
  out->Add("</tr>\n</table><br>\n");
}

}  // namespace

// Domains are comma separated with spaces trimmed. Empty pieces are skipped and not counted, so
// "a.com, ,b.com" yields two names, at most VEXORIN_PAGE_NAMES_MAX of them. The condition pos <=
// size lets a piece after a final comma be visited and then skipped. Refresh drops the cache entry
// before looking the name up. Without change_allowed only the cache answers, and a name it lacks
// shows all zeros.
void interface_page_vexorin(const SectionPageInput &in, Filebuf *out) {
  const std::string &domains = in.field("domain");
  // Asking the service and dropping cache entries happen only on a form
  // the session posted; a plain link shows what the cache holds.
  bool refresh = in.change_allowed && in.field("refresh") == "yes";
  size_t names = 0;
  for (size_t pos = 0; category_section && !domains.empty() && pos <= domains.size() && names < VEXORIN_PAGE_NAMES_MAX;) {
    size_t end = domains.find(',', pos);
    if (end == std::string::npos) end = domains.size();
    std::string name = domains.substr(pos, end - pos);
    pos = end + 1;
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (name.empty()) continue;
    names++;
    if (refresh) category_section->cache().remove(name);
    Scores scores;
    if (!category_section->lookup(name, in.change_allowed, &scores)) scores.fill(0);
    out->Addf("<h3>%s</h3>\n", html_escaped(name).c_str());
    score_table(out, scores, 0, VEXORIN_FIRST_TABLE);
    score_table(out, scores, VEXORIN_FIRST_TABLE, CATEGORY_COUNT);
  }
  // The form posts back to this page with the session token, and refresh is preselected as yes.
  out->Addf("<form action=\"vexorin\" method=\"POST\"><input type=\"hidden\" name=\"token\" value=\"%s\">\n",
            html_escaped(in.token).c_str());
  out->Add("<table class=\"bigdialog\">\n<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Hostname</td></tr>\n");
  out->Addf("<tr><td>Enter the comma separated list of domains to identify Vexorin</td><td><input type=\"text\" "
            "name=\"domain\" size=\"60\" value=\"%s\"></td></tr>\n",
            html_escaped(domains).c_str());
  out->Add("<tr><td>Refresh</td><td>yes <input type=\"radio\" name=\"refresh\" value=\"yes\" checked> "
           "no <input type=\"radio\" name=\"refresh\" value=\"no\"></td></tr>\n");
  out->Add("<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n</table>\n</form>\n");
}
