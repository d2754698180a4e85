#include "base/fiber/fiber.h"
#include "services/ldap/directory.h"

#include <ldap.h>
#include <pthread.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"

namespace {

// ---- the rule snapshot ----

pthread_mutex_t settings_lock = PTHREAD_MUTEX_INITIALIZER;
// The module's tables outlive static destruction: the refresher thread may
// still be using them while the process exits.
std::shared_ptr<const LdapSettings> &current = *new std::shared_ptr<const LdapSettings>(std::make_shared<LdapSettings>());

bool ieq(const std::string &a, const std::string &b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string or_na(const std::string &s) { return s.empty() ? LDAP_NO_DOMAIN : s; }

// ---- directory cache: login (lower case) -> entries, one per domain ----

struct CacheRecord : LdapCacheEntry {
  uint64_t generation = 0;  // snapshot the entry was read under
  int server = -1;                           // index of the server that holds it
};

pthread_rwlock_t cache_lock = PTHREAD_RWLOCK_INITIALIZER;
std::map<std::string, std::vector<CacheRecord>> &cache = *new std::map<std::string, std::vector<CacheRecord>>;

// Names no server knew, by lower-case name: when they were looked for.
// Trusted for at most MISSING_TTL seconds, so a request naming an unknown
// user does not search every directory again.
constexpr int MISSING_TTL = 60;
constexpr size_t MISSING_MAX = 4096;  // names held at most; past it all are forgotten
std::map<std::string, time_t> &missing = *new std::map<std::string, time_t>;

int missing_ttl(int ttl) { return ttl < MISSING_TTL ? ttl : MISSING_TTL; }

bool fresh(const CacheRecord &r, int ttl, time_t now) { return ttl > 0 && now - r.stored < ttl; }

// The entry for name under the read lock; null when none is fresh.
const CacheRecord *cache_lookup(const std::string &name, int ttl, time_t now) {
  LdapUserName u = ldap_user_name(name);
  auto it = cache.find(lower(u.login));
  if (it == cache.end()) return nullptr;
  for (const CacheRecord &r : it->second) {
    if (!fresh(r, ttl, now)) continue;
    if (u.domain.empty() || ieq(u.domain, r.domain)) return &r;
  }
  return nullptr;
}

void cache_put(CacheRecord r) {
  r.stored = time(nullptr);
  // A user the directory now returns is no longer missing, in any form.
  std::string l = lower(r.login), d = lower(r.domain);
  missing.erase(l);
  missing.erase(l + "@" + d);
  missing.erase(d + "\\" + l);
  std::vector<CacheRecord> &list = cache[lower(r.login)];
  for (CacheRecord &old : list) {
    if (ieq(old.domain, r.domain)) {
      old = std::move(r);
      return;
    }
  }
  list.push_back(std::move(r));
}


// A server that could not be reached is left alone this many seconds, so
// requests do not each wait for its time-out.
constexpr int SERVER_RETRY_DELAY = 30;
pthread_mutex_t down_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<std::pair<uint64_t, int>, time_t> &down_until = *new std::map<std::pair<uint64_t, int>, time_t>;

bool server_resting(uint64_t generation, int index) {
  pthread_mutex_lock(&down_lock);
  auto it = down_until.find({generation, index});
  bool resting = it != down_until.end() && time(nullptr) < it->second;
  pthread_mutex_unlock(&down_lock);
  return resting;
}

void server_mark(uint64_t generation, int index, bool reachable) {
  pthread_mutex_lock(&down_lock);
  if (reachable)
    down_until.erase({generation, index});
  else
    down_until[{generation, index}] = time(nullptr) + SERVER_RETRY_DELAY;
  pthread_mutex_unlock(&down_lock);
}

// ---- connections ----

struct Pooled {
  LDAP *ld;
  time_t added;
  uint64_t generation;
  int server;
};

// Searches run on connections bound as the service account and nothing
// else; user binds have their own pool, so a search never runs with an end
// user's rights.
enum { POOL_SEARCH, POOL_BIND, POOLS };

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
std::deque<Pooled> *pools = new std::deque<Pooled>[POOLS];

void release(LDAP *ld) {
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

LDAP *pool_take(int pool, uint64_t generation, int server) {
  pthread_mutex_lock(&pool_lock);
  LDAP *ld = nullptr;
  std::deque<Pooled> &p = pools[pool];
  for (auto it = p.begin(); it != p.end(); ++it) {
    if (it->generation == generation && it->server == server) {
      ld = it->ld;
      p.erase(it);
      break;
    }
  }
  pthread_mutex_unlock(&pool_lock);
  return ld;
}

void pool_give(int pool, LDAP *ld, uint64_t generation, int server, size_t capacity) {
  LDAP *drop = nullptr;
  pthread_mutex_lock(&pool_lock);
  std::deque<Pooled> &p = pools[pool];
  if (capacity > 0 && p.size() >= capacity) {
    drop = p.front().ld;
    p.pop_front();
  }
  if (capacity > 0)
    p.push_back(Pooled{ld, time(nullptr), generation, server});
  else
    drop = ld;
  size_t size = p.size();
  pthread_mutex_unlock(&pool_lock);
  putlog(L_DEBUG | L_SECURITY, "ldap: pool size: %d", static_cast<int>(size));
  release(drop);
}

std::string server_url(const LdapServer &s) {
  std::string host = s.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return std::string(s.tls == LDAP_TLS_LDAPS ? "ldaps://" : "ldap://") + host + ":" + std::to_string(s.port);
}

// A new connection to the server, TLS set up as the rule asks; null on
// failure (logged).
LDAP *connect_server(const LdapServer &s, int timeout) {
  LDAP *ld = nullptr;
  std::string url = server_url(s);
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS || !ld) {
    putlog(L_ERROR | L_SECURITY, "ldap_init: [LDAP:%d:%s]", rc, ldap_err2string(rc));
    return nullptr;
  }
  int version = LDAP_VERSION3;
  if ((rc = ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version)) != LDAP_OPT_SUCCESS) {
    putlog(L_ERROR | L_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", rc, ldap_err2string(rc),
           s.host.c_str(), s.port);
    release(ld);
    return nullptr;
  }
  struct timeval tv = {timeout > 0 ? timeout : 10, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  int limit = timeout > 0 ? timeout : 10;
  if ((rc = ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &limit)) != LDAP_OPT_SUCCESS) {
    putlog(L_ERROR | L_SECURITY, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", rc, ldap_err2string(rc),
           s.host.c_str(), s.port);
    release(ld);
    return nullptr;
  }
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  if (s.tls != LDAP_TLS_NONE) {
    // Certificates are always checked: a directory that cannot prove who
    // it is must not learn users' passwords.
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!s.ca_file.empty()) ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, s.ca_file.c_str());
    int server_side = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &server_side);
    // The library waits on its own socket: on the blocking pool, not a carrier.
    if (s.tls == LDAP_TLS_STARTTLS) fiber_blocking([&] { rc = ldap_start_tls_s(ld, nullptr, nullptr); });
    if (s.tls == LDAP_TLS_STARTTLS && rc != LDAP_SUCCESS) {
      putlog(L_ERROR | L_SECURITY, "[LDAP:%d:%s] StartTLS failed, server %s:%d", rc, ldap_err2string(rc),
             s.host.c_str(), s.port);
      release(ld);
      return nullptr;
    }
  }
  return ld;
}

// Whether a result code means the connection is no longer usable.
bool connection_lost(int rc) {
  return rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE ||
         rc == LDAP_BUSY || rc == LDAP_LOCAL_ERROR;
}

// Whether a pooled connection that failed this way is worth one more try on
// a fresh one: the server closed it (a restart, an idle time-out), which
// says nothing about the server now. A time-out would only double the wait.
bool stale_failure(int rc) { return connection_lost(rc) && rc != LDAP_TIMEOUT; }

int simple_bind(LDAP *ld, const std::string &dn, const std::string &password) {
  struct berval cred;
  cred.bv_val = const_cast<char *>(password.c_str());
  cred.bv_len = password.size();
  int rc;
  fiber_blocking([&] {
    rc = ldap_sasl_bind_s(ld, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  });
  return rc;
}

// A new connection bound as the rule's service account; null when the
// server cannot be reached (it then rests) or refuses the account.
LDAP *fresh_search_connection(const LdapSettings &cfg, int index) {
  if (server_resting(cfg.generation, index)) return nullptr;
  const LdapServer &s = cfg.servers[index];
  LDAP *ld = connect_server(s, cfg.timeout);
  if (!ld) {
    server_mark(cfg.generation, index, false);
    return nullptr;
  }
  int rc = simple_bind(ld, s.bind_dn, s.bind_password);
  if (rc != LDAP_SUCCESS) {
    server_mark(cfg.generation, index, !connection_lost(rc));
    putlog(L_ERROR | L_SECURITY, "[LDAP:%d:%s] service bind as [%s] failed, server %s:%d", rc, ldap_err2string(rc),
           log_escaped(s.bind_dn.c_str()).c_str(), s.host.c_str(), s.port);
    release(ld);
    return nullptr;
  }
  return ld;
}

std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const std::string &attr) {
  std::vector<std::string> out;
  struct berval **vals = ldap_get_values_len(ld, entry, attr.c_str());
  if (!vals) return out;
  for (int i = 0; vals[i]; i++) out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
  ldap_value_free_len(vals);
  return out;
}

std::string dn_of(LDAP *ld, LDAPMessage *entry) {
  char *dn = ldap_get_dn(ld, entry);
  std::string out = dn ? dn : "";
  if (dn) ldap_memfree(dn);
  return out;
}

// One user of a scan (the work list).
struct Work {
  std::string login, dn, domain;
  StringList profiles;
};

// Adds the components of group to the profiles of the records of member
// (a DN or a login name) in domain; an empty domain matches any.
void group_insert(std::vector<Work> &work, const std::string &member, const std::string &group,
                  const std::string &domain) {
  putlog(L_DEBUG | L_SECURITY, "User: [%s] Groupname: [%s]", log_escaped(member.c_str()).c_str(),
         log_escaped(group.c_str()).c_str());
  StringList parts = ldap_dn_components(group);
  for (Work &w : work) {
    if ((!domain.empty() && !ieq(w.domain, domain)) || (w.dn != member && w.login != member)) continue;
    for (const std::string &p : parts) {
      if (std::find(w.profiles.begin(), w.profiles.end(), p) != w.profiles.end()) continue;
      w.profiles.push_back(p);
      putlog(L_DEBUG | L_SECURITY, "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]", "ldap",
             log_escaped(p.c_str()).c_str(), log_escaped(w.login.c_str()).c_str(), w.domain.c_str());
    }
  }
}

// Splits a member or login value into name and domain by the rule; false
// when its domain is not the rule's.
bool split_value(const LdapServer &s, const std::string &value, std::string *name, std::string *domain) {
  size_t at = value.find('@');
  if (at != std::string::npos) {
    *name = value.substr(0, at);
    *domain = value.substr(at + 1);
    return s.domain.empty() || ieq(s.domain, *domain);
  }
  *name = value;
  *domain = or_na(s.domain);
  return true;
}

struct ScanResult {
  int rc = LDAP_SUCCESS;  // of the user search
  int entries = -1;       // user entries found; -1 when the search failed
};

// Reads users (one user, or all with user empty) and their groups from one
// server into the cache. Runs on a connection bound as the service account.
ScanResult scan(LDAP *ld, const LdapSettings &cfg, int index, const std::string &user) {
  ScanResult result;
  const LdapServer &s = cfg.servers[index];
  if (s.login_attributes.empty()) {
    putlog(L_ERROR | L_SECURITY, "Error %s ", "in Ldap Rule atleast 1 Login attribute required");
    return result;
  }
  std::string filter = ldap_scan_filter(s, user);
  if (filter.size() > LDAP_FILTER_MAX) {
    putlog(L_ERROR | L_SECURITY, "ldap: search filter longer than %d characters refused",
           static_cast<int>(LDAP_FILTER_MAX));
    return result;
  }
  putlog(L_DEBUG | L_SECURITY, "bind_filter: [%s]", log_escaped(filter.c_str()).c_str());
  std::vector<std::string> names;
  for (const auto &a : s.login_attributes) names.push_back(a);
  for (const auto &a : s.group_attributes) names.push_back(a);
  std::vector<char *> attrs;
  for (auto &n : names) attrs.push_back(n.data());
  attrs.push_back(nullptr);
  int size = user.empty() ? (s.size_limit > 0 ? s.size_limit : LDAP_DEFAULT_SIZE_LIMIT) : 1;
  struct timeval tv = {cfg.timeout > 0 ? cfg.timeout : 10, 0};
  LDAPMessage *res = nullptr;
  int rc;
  fiber_blocking([&] {
    rc = ldap_search_ext_s(ld, s.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attrs.data(), 0, nullptr,
                           nullptr, &tv, size, &res);
  });
  result.rc = rc;
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    putlog(L_ERROR | L_SECURITY, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s", rc, ldap_err2string(rc),
           log_escaped(filter.c_str()).c_str(), log_escaped(s.base_dn.c_str()).c_str(), res ? "set" : "null");
    if (res) ldap_msgfree(res);
    return result;
  }
  int count = ldap_count_entries(ld, res);
  putlog(L_DEBUG | L_SECURITY, "user search returned %d matching entries", count);
  std::vector<Work> work;
  for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    std::string dn = dn_of(ld, e);
    for (const auto &attr : s.login_attributes) {
      for (const std::string &v : values_of(ld, e, attr)) {
        putlog(L_DEBUG | L_SECURITY, "UserDN: %s found value for Login attribute: %s", log_escaped(dn.c_str()).c_str(),
               log_escaped(v.c_str()).c_str());
        std::string name, domain;
        if (!split_value(s, v, &name, &domain) || name.empty()) continue;
        bool known = false;
        for (const Work &w : work) known |= w.login == name && w.dn == dn && ieq(w.domain, domain);
        putlog(L_DEBUG | L_SECURITY, "%s: %s Loginattribute: [%s] UDN: [%s] domain: [%s]", "ldap",
               known ? "already added" : "adding", log_escaped(name.c_str()).c_str(), log_escaped(dn.c_str()).c_str(),
               log_escaped(domain.c_str()).c_str());
        if (!known) work.push_back(Work{name, dn, domain, {}});
      }
    }
    if (s.group_filter.empty()) {
      for (const auto &attr : s.group_attributes)
        for (const std::string &g : values_of(ld, e, attr)) {
          putlog(L_DEBUG | L_SECURITY, "searching for group info: %s", log_escaped(g.c_str()).c_str());
          group_insert(work, dn, g, "");
        }
    }
  }
  ldap_msgfree(res);
  result.entries = count;
  putlog(L_SECURITY, "ldap: entries returned [%d] refreshed [%d]", count, static_cast<int>(work.size()));

  if (!s.group_filter.empty() && !s.group_attributes.empty() && !work.empty()) {
    // For one user only the groups naming that user are read.
    std::string gfilter = s.group_filter;
    if (!user.empty()) {
      std::string any = "(|";
      for (const auto &attr : s.group_attributes)
        for (const Work &w : work) {
          any += "(" + attr + "=" + ldap_filter_escape(w.dn) + ")";
          any += "(" + attr + "=" + ldap_filter_escape(w.login) + ")";
        }
      any += ")";
      std::string inner = gfilter.front() == '(' ? gfilter : "(" + gfilter + ")";
      gfilter = "(&" + inner + any + ")";
    }
    putlog(L_DEBUG | L_SECURITY, "GROUP FILTER: %s", log_escaped(gfilter.c_str()).c_str());
    std::vector<char *> gattrs;
    for (size_t i = s.login_attributes.size(); i < names.size(); i++) gattrs.push_back(names[i].data());
    gattrs.push_back(nullptr);
    LDAPMessage *gres = nullptr;
    int grc;
    fiber_blocking([&] {
      grc = ldap_search_ext_s(ld, s.base_dn.c_str(), LDAP_SCOPE_SUBTREE, gfilter.c_str(), gattrs.data(), 0, nullptr,
                              nullptr, &tv, s.size_limit > 0 ? s.size_limit : LDAP_DEFAULT_SIZE_LIMIT, &gres);
    });
    if (grc != LDAP_SUCCESS && grc != LDAP_SIZELIMIT_EXCEEDED) {
      putlog(L_ERROR | L_SECURITY, "%d: %s", grc, ldap_err2string(grc));
      result.rc = grc;
    } else {
      putlog(L_DEBUG | L_SECURITY, "group num_entries_returned: %d", ldap_count_entries(ld, gres));
      for (LDAPMessage *g = ldap_first_entry(ld, gres); g; g = ldap_next_entry(ld, g)) {
        std::string gdn = dn_of(ld, g);
        for (const auto &attr : s.group_attributes)
          for (const std::string &v : values_of(ld, g, attr)) {
            // A member given as a DN names one entry whatever its domain.
            std::string member, domain;
            if (v.find('=') != std::string::npos) {
              member = v;
            } else if (!split_value(s, v, &member, &domain)) {
              continue;
            }
            group_insert(work, member, gdn, domain);
          }
      }
    }
    if (gres) ldap_msgfree(gres);
  }

  pthread_rwlock_wrlock(&cache_lock);
  for (Work &w : work) {
    CacheRecord r;
    r.login = w.login;
    r.dn = w.dn;
    r.domain = w.domain;
    r.profiles = std::move(w.profiles);
    r.generation = cfg.generation;
    r.server = index;
    cache_put(std::move(r));
  }
  pthread_rwlock_unlock(&cache_lock);
  return result;
}

// Searches one server for the user; -1 when it could not be searched,
// else the number of entries found. A pooled connection the server has
// closed is replaced by a fresh one, once; only a fresh connection's
// failure makes the server rest.
int search_server(const LdapSettings &cfg, int index, const std::string &user) {
  LDAP *ld = pool_take(POOL_SEARCH, cfg.generation, index);
  bool pooled = ld != nullptr;
  if (!ld) ld = fresh_search_connection(cfg, index);
  if (!ld) return -1;
  ScanResult r = scan(ld, cfg, index, user);
  if (pooled && stale_failure(r.rc)) {
    putlog(L_WARN | L_SECURITY, "[LDAP:%d:%s] pooled connection to %s:%d lost; searching on a new one", r.rc,
           ldap_err2string(r.rc), cfg.servers[index].host.c_str(), cfg.servers[index].port);
    release(ld);
    ld = fresh_search_connection(cfg, index);
    if (!ld) return -1;
    r = scan(ld, cfg, index, user);
  }
  if (connection_lost(r.rc)) {
    server_mark(cfg.generation, index, false);
    release(ld);
    return -1;
  }
  pool_give(POOL_SEARCH, ld, cfg.generation, index, cfg.pool_capacity);
  return r.entries;
}

// ---- background refresher ----

pthread_mutex_t refresh_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t refresh_cond = PTHREAD_COND_INITIALIZER;
bool refresh_wanted = false;
bool refresh_running = false;
bool refresh_stop = false;

void *refresher(void *) {
  pthread_mutex_lock(&refresh_lock);
  while (!refresh_stop) {
    if (!refresh_wanted) {
      // Without a request the directory is read again once per time to
      // live, so the cache stays warm while entries expire.
      int ttl = ldap_settings()->cache_ttl;
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += ttl > 0 ? ttl : LDAP_DEFAULT_CACHE_TTL;
      pthread_cond_timedwait(&refresh_cond, &refresh_lock, &until);
      if (refresh_stop) break;
    }
    refresh_wanted = false;
    pthread_mutex_unlock(&refresh_lock);
    if (ldap_enabled()) ldap_refresh_all();
    pthread_mutex_lock(&refresh_lock);
  }
  refresh_running = false;
  pthread_mutex_unlock(&refresh_lock);
  return nullptr;
}

}  // namespace

// ---- settings ----

void ldap_settings_install(std::shared_ptr<const LdapSettings> settings) {
  // Pooled connections, cache entries and resting servers are told apart
  // by the snapshot they belong to.
  static uint64_t generations = 0;
  auto copy = settings ? std::make_shared<LdapSettings>(*settings) : std::make_shared<LdapSettings>();
  pthread_mutex_lock(&settings_lock);
  copy->generation = ++generations;
  pthread_mutex_unlock(&settings_lock);
  settings = std::move(copy);
  pthread_mutex_lock(&settings_lock);
  std::shared_ptr<const LdapSettings> old = std::move(current);
  current = std::move(settings);
  pthread_mutex_unlock(&settings_lock);
  ldap_cache_clear();
  ldap_pool_clean(0);
  pthread_mutex_lock(&down_lock);
  down_until.clear();
  pthread_mutex_unlock(&down_lock);
  // old goes out of scope here; connections and entries of its generation
  // are gone, and threads still using it hold their own reference.
}

std::shared_ptr<const LdapSettings> ldap_settings() {
  pthread_mutex_lock(&settings_lock);
  std::shared_ptr<const LdapSettings> s = current;
  pthread_mutex_unlock(&settings_lock);
  return s;
}

bool ldap_enabled() { return ldap_settings()->enabled; }

// ---- cache ----

void ldap_cache_store(const LdapCacheEntry &entry) {
  CacheRecord r;
  static_cast<LdapCacheEntry &>(r) = entry;
  pthread_rwlock_wrlock(&cache_lock);
  cache_put(std::move(r));
  pthread_rwlock_unlock(&cache_lock);
}

bool ldap_cache_find(const std::string &name, LdapCacheEntry *out) {
  int ttl = ldap_settings()->cache_ttl;
  pthread_rwlock_rdlock(&cache_lock);
  const CacheRecord *r = cache_lookup(name, ttl, time(nullptr));
  if (r && out) *out = *r;
  pthread_rwlock_unlock(&cache_lock);
  return r != nullptr;
}

int ldap_cache_drop(const std::string &login) {
  pthread_rwlock_wrlock(&cache_lock);
  auto it = cache.find(lower(ldap_user_name(login).login));
  int n = 0;
  if (it != cache.end()) {
    n = static_cast<int>(it->second.size());
    cache.erase(it);
  }
  pthread_rwlock_unlock(&cache_lock);
  return n;
}

int ldap_cache_expire() {
  int ttl = ldap_settings()->cache_ttl;
  time_t now = time(nullptr);
  int n = 0;
  pthread_rwlock_wrlock(&cache_lock);
  for (auto it = cache.begin(); it != cache.end();) {
    auto &list = it->second;
    size_t before = list.size();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const CacheRecord &r) { return !fresh(r, ttl, now); }),
               list.end());
    n += static_cast<int>(before - list.size());
    it = list.empty() ? cache.erase(it) : std::next(it);
  }
  for (auto it = missing.begin(); it != missing.end();)
    it = now - it->second >= missing_ttl(ttl) ? missing.erase(it) : std::next(it);
  pthread_rwlock_unlock(&cache_lock);
  return n;
}

void ldap_cache_clear() {
  pthread_rwlock_wrlock(&cache_lock);
  cache.clear();
  missing.clear();
  pthread_rwlock_unlock(&cache_lock);
}

std::vector<LdapCacheEntry> ldap_cache_entries() {
  int ttl = ldap_settings()->cache_ttl;
  time_t now = time(nullptr);
  std::vector<LdapCacheEntry> out;
  pthread_rwlock_rdlock(&cache_lock);
  for (const auto &kv : cache)
    for (const CacheRecord &r : kv.second)
      if (fresh(r, ttl, now)) out.push_back(r);
  pthread_rwlock_unlock(&cache_lock);
  return out;
}

// ---- lookups and binds ----

int check_dn_cache(const std::string &user, std::string *dn, StringList *profiles) {
  std::shared_ptr<const LdapSettings> cfg = ldap_settings();
  if (!cfg->enabled || user.empty()) return -1;
  LdapCacheEntry e;
  if (!ldap_cache_find(user, &e)) {
    std::string key = lower(user);
    time_t now = time(nullptr);
    pthread_rwlock_rdlock(&cache_lock);
    auto gone = missing.find(key);
    bool known_missing = gone != missing.end() && now - gone->second < missing_ttl(cfg->cache_ttl);
    pthread_rwlock_unlock(&cache_lock);
    if (known_missing) return -1;
    std::string user_domain = ldap_user_name(user).domain;
    bool found = false, failed = false;
    for (size_t i = 0; i < cfg->servers.size() && !found; i++) {
      const LdapServer &s = cfg->servers[i];
      if (!s.usable) continue;
      putlog(L_DEBUG | L_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]", s.domain.c_str(),
             log_escaped(s.base_dn.c_str()).c_str());
      if (!s.domain.empty() && !user_domain.empty() && !ieq(s.domain, user_domain)) continue;
      int n = search_server(*cfg, static_cast<int>(i), user);
      found = n > 0;
      failed |= n < 0;
    }
    // The search filled the cache: read it again, so the user has a DN
    // and groups on this very request.
    if (!found || !ldap_cache_find(user, &e)) {
      // Only an answer of every server makes the user unknown; a server
      // that could not be asked is asked again next time.
      if (failed && !found) return LDAP_DIRECTORY_UNAVAILABLE;
      if (cfg->cache_ttl > 0) {
        pthread_rwlock_wrlock(&cache_lock);
        if (missing.size() >= MISSING_MAX) missing.clear();
        missing[key] = now;
        pthread_rwlock_unlock(&cache_lock);
      }
      return -1;
    }
  }
  if (dn) *dn = e.dn.size() > LDAP_DN_MAX ? e.dn.substr(0, LDAP_DN_MAX) : e.dn;
  if (profiles) *profiles = e.profiles;
  return 0;
}

int set_connection_dn(CONNECTION_T *conn, const char *user) {
  conn->user_dn.clear();
  conn->tx->user_groups.clear();
  if (!user || !*user || !ldap_enabled()) return -1;
  std::string dn;
  StringList profiles;
  int rc = check_dn_cache(user, &dn, &profiles);
  if (rc != 0) {
    putlog(L_SECURITY | L_WARN, rc == LDAP_DIRECTORY_UNAVAILABLE ? "LDAP: [IP:%s] directory not reachable for user %s"
                                                                 : "LDAP: [IP:%s] DN not found for user %s",
           conn->client_ip ? conn->client_ip : "", log_escaped(user).c_str());
    return rc;
  }
  conn->user_dn = dn;
  conn->tx->user_groups = profiles;
  return static_cast<int>(ldap_dn_components(dn).size());
}

int auth_ldap(CONNECTION_T *conn, const char *user, const char *password) {
  std::shared_ptr<const LdapSettings> cfg = ldap_settings();
  if (!cfg->enabled) return -1;
  // An empty password would be an unauthenticated bind, which servers
  // answer with success.
  if (!user || !*user || !password || !*password) return 0;
  std::string dn = conn->user_dn;
  int held_by = -1;
  CacheRecord found;
  {
    int ttl = cfg->cache_ttl;
    pthread_rwlock_rdlock(&cache_lock);
    const CacheRecord *r = cache_lookup(user, ttl, time(nullptr));
    if (r) found = *r;
    pthread_rwlock_unlock(&cache_lock);
    if (r) {
      if (dn.empty()) dn = found.dn;
      if (found.generation == cfg->generation) held_by = found.server;
    }
  }
  if (dn.empty()) {
    putlog(L_SECURITY | L_WARN, "LDAP: %s", "no directory name for the user");
    return -1;
  }
  std::string user_domain = ldap_user_name(user).domain;
  int result = -1;
  for (size_t i = 0; i < cfg->servers.size(); i++) {
    const LdapServer &s = cfg->servers[i];
    if (!s.usable) continue;
    if (held_by >= 0 && static_cast<int>(i) != held_by) continue;
    putlog(L_DEBUG | L_SECURITY, "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]",
           or_na(user_domain).c_str(), or_na(s.domain).c_str(), log_escaped(dn.c_str()).c_str(),
           log_escaped(s.base_dn.c_str()).c_str());
    if (held_by < 0 && !s.domain.empty() && !user_domain.empty() && !ieq(s.domain, user_domain)) continue;
    LDAP *ld = pool_take(POOL_BIND, cfg->generation, static_cast<int>(i));
    bool pooled = ld != nullptr;
    if (!ld) ld = connect_server(s, cfg->timeout);
    if (!ld) {
      result = -1;
      continue;
    }
    int rc = simple_bind(ld, dn, password);
    if (pooled && stale_failure(rc)) {
      // Closed by the server while pooled (a restart): the password has not
      // been judged yet, so once more on a new connection.
      putlog(L_WARN | L_SECURITY, "[LDAP:%d:%s] pooled connection to %s:%d lost; binding on a new one", rc,
             ldap_err2string(rc), s.host.c_str(), s.port);
      release(ld);
      ld = connect_server(s, cfg->timeout);
      if (!ld) {
        result = -1;
        continue;
      }
      rc = simple_bind(ld, dn, password);
    }
    if (rc == LDAP_SUCCESS) {
      putlog(L_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded", log_escaped(user).c_str());
      pool_give(POOL_BIND, ld, cfg->generation, static_cast<int>(i), cfg->pool_capacity);
      result = 1;
      break;
    }
    if (connection_lost(rc)) {
      release(ld);
      result = -1;
    } else {
      putlog(L_SECURITY | L_WARN, "LDAP: authentication %s: user[%s]", "failed", log_escaped(user).c_str());
      pool_give(POOL_BIND, ld, cfg->generation, static_cast<int>(i), cfg->pool_capacity);
      result = 0;
    }
    putlog(result < 1 ? L_SECURITY | L_WARN : L_SECURITY, "LDAP: %s", ldap_err2string(rc));
  }
  return result;
}

int ldap_refresh_all() {
  std::shared_ptr<const LdapSettings> cfg = ldap_settings();
  if (!cfg->enabled) return 0;
  int total = 0;
  for (size_t i = 0; i < cfg->servers.size(); i++) {
    if (!cfg->servers[i].usable) continue;
    int n = search_server(*cfg, static_cast<int>(i), "");
    if (n > 0) total += n;
  }
  // Entries the scan did not renew (users gone from the directory) age out.
  int dropped = ldap_cache_expire();
  if (dropped) putlog(L_SECURITY, "ldap: %d directory cache entries expired", dropped);
  return total;
}

void ldap_refresh_request() {
  pthread_mutex_lock(&refresh_lock);
  refresh_wanted = true;
  refresh_stop = false;
  if (!refresh_running) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, refresher, nullptr) == 0)
      refresh_running = true;
    else
      putlog(L_ERROR | L_SECURITY, "[system: pthread_create:%d:%s], in %s, unable to start the directory refresher",
             errno, strerror(errno), "ldap_refresh_request");
    pthread_attr_destroy(&attr);
  }
  pthread_cond_signal(&refresh_cond);
  pthread_mutex_unlock(&refresh_lock);
}

void ldap_pool_clean(int max_age) {
  std::vector<LDAP *> drop;
  time_t now = time(nullptr);
  int total = 0;
  pthread_mutex_lock(&pool_lock);
  for (int k = 0; k < POOLS; k++) {
    std::deque<Pooled> &p = pools[k];
    total += static_cast<int>(p.size());
    for (auto it = p.begin(); it != p.end();) {
      if (max_age <= 0 || now - it->added >= max_age) {
        drop.push_back(it->ld);
        it = p.erase(it);
      } else {
        ++it;
      }
    }
  }
  pthread_mutex_unlock(&pool_lock);
  for (LDAP *ld : drop) release(ld);
  if (total) putlog(L_SECURITY, "ldap: deleted %d out of % d connections", static_cast<int>(drop.size()), total);
}

void update_dn_cache(const char *login, const char *dn, const char *groups) {
  if (!login || !*login) return;
  putlog(L_DEBUG | L_SECURITY, "ldap: directory data of %s reported as [%s] [%s]; read again on next use",
         log_escaped(login).c_str(), dn ? log_escaped(dn).c_str() : "", groups ? log_escaped(groups).c_str() : "");
  ldap_cache_drop(login);
}

void ldap_shutdown() {
  pthread_mutex_lock(&refresh_lock);
  refresh_stop = true;
  pthread_cond_signal(&refresh_cond);
  pthread_mutex_unlock(&refresh_lock);
  ldap_pool_clean(0);
}

// ---- interface data ----

static std::string joined(const StringList &list) {
  std::string out;
  for (const auto &p : list) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

std::vector<LdapPageRow> ldap_page_rows(const std::string &names) {
  std::vector<LdapPageRow> rows;
  if (names.empty()) {
    for (const LdapCacheEntry &e : ldap_cache_entries()) rows.push_back(LdapPageRow{e.login, e.domain, joined(e.profiles)});
    return rows;
  }
  for (const std::string &name : StringList(names, ',')) {
    LdapCacheEntry e;
    if (ldap_cache_find(name, &e))
      rows.push_back(LdapPageRow{e.login, e.domain, joined(e.profiles)});
    else
      rows.push_back(LdapPageRow{name, "No matching Domain", "No matching groups"});
  }
  return rows;
}

std::string ldap_page_text() {
  // A line's profiles stop short of this many bytes.
  constexpr size_t PROFILES_TEXT_MAX = 4096;
  std::string out;
  for (const LdapCacheEntry &e : ldap_cache_entries()) {
    out += e.login + "\t" + e.dn;
    if (!e.profiles.empty()) {
      std::string p = joined(e.profiles);
      if (p.size() >= PROFILES_TEXT_MAX) p.resize(PROFILES_TEXT_MAX - 1);
      out += "\t" + p;
    }
    out += "\n";
  }
  return out;
}
