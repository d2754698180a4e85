/*
 * Turns the ldap section's configuration into an LdapSettings snapshot for the directory client,
 * and connects the directory to user lookups and password checks. The constructor declares the
 * field types, builds the first snapshot under the write lock, and registers ldap_configure and
 * the directory filter; the destructor removes both, calls ldap_shutdown and installs a null
 * snapshot. Each update rebuilds every server entry through server_from, warns about enabled
 * servers left unusable, installs the snapshot and, when enabled, requests a background refresh.
 */
#include "policy/ldap/ldap_section.h"

#include <strings.h>

#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "core/connection/transaction.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "policy/access/access.h"

LdapSection *ldap_section = nullptr;

// Global option positions.
enum { G_ENABLED, G_CACHETTL, G_TIMEOUT };
// Rule field positions.
enum {
  // Indices into each server item's fields, given their types in the constructor through
  // require_field.
  R_ENABLED,
  R_COMMENT,
  R_EXCLUDEHOST,
  R_HOST,
  R_PORT,
  R_TLS,
  R_CAFILE,
  R_SIZELIMIT,
  R_USERFILTER,
  R_GROUPFILTER,
  R_BINDDN,
  R_BINDPASSWORD,
  R_BASEDN,
  R_DOMAIN,
  R_LOGINATTRS,
  R_GROUPATTRS
};
// The one subsection, index 0: the server rules.
enum { S_SERVERS };

// Directory connections per pool, as a share of the worker threads.
constexpr int THREADS_PER_POOLED_CONNECTION = 20;

namespace {
// The user's directory name and groups, and password checks, for access
// control.
class DirectoryFilter : public ExchangeFilter {
 public:
  DirectoryFilter() : ExchangeFilter("ldap") {}
  // Only the unavailable outcome is recorded, as a flag in the connection's auth_flags; other
  // results of set_connection_dn are not acted on here.
  void user_directory(Transaction &tx, const char *user) override {
    if (set_connection_dn(tx.conn, user) == LDAP_DIRECTORY_UNAVAILABLE) tx.conn->auth_flags |= AUTH_DIRECTORY_UNAVAILABLE;
  }
  BindResult directory_bind(Transaction &tx, const char *user, const char *password) override {
    // auth_ldap's 1 maps to accepted, 0 to refused and any other value to unavailable, so a
    // failing directory is not reported as a wrong password.
    switch (auth_ldap(tx.conn, user, password)) {
      case 1: return BindResult::Accepted;
      case 0: return BindResult::Refused;
      default: return BindResult::Unavailable;
    }
  }
};
// One instance for the process, added to and removed from filters by address.
DirectoryFilter directory_filter;
}  // namespace

LdapSection::LdapSection() : Section("ldap") {
  // Row -1 holds the global options; row S_SERVERS the fields of each server rule.
  require_field(-1, G_ENABLED, {FIELD_BOOL});
  require_field(-1, G_CACHETTL, {FIELD_INT});
  require_field(-1, G_TIMEOUT, {FIELD_INT});
  require_field(S_SERVERS, R_ENABLED, {FIELD_BOOL});
  for (int p : {R_COMMENT, R_EXCLUDEHOST, R_HOST, R_CAFILE, R_USERFILTER, R_GROUPFILTER, R_BINDDN, R_BINDPASSWORD,
                R_BASEDN, R_DOMAIN})
    require_field(S_SERVERS, p, {FIELD_STRING});
  require_field(S_SERVERS, R_PORT, {FIELD_INT});
  require_field(S_SERVERS, R_TLS, {FIELD_STRING_SELECT_ONE});
  require_field(S_SERVERS, R_SIZELIMIT, {FIELD_INT});
  require_field(S_SERVERS, R_LOGINATTRS, {FIELD_STRING_LIST});
  require_field(S_SERVERS, R_GROUPATTRS, {FIELD_STRING_LIST});
  // update reads fields and subsections, so the first build takes the write lock.
  write_lock();
  update();
  unlock();
  hooks.Add(ldap_configure, HOOK_CONFIGURE);
  filters.add(&directory_filter);
}

LdapSection::~LdapSection() {
  hooks.Remove(ldap_configure);
  filters.remove(&directory_filter);
  ldap_shutdown();
  ldap_settings_install(nullptr);
}

// usable needs the rule enabled, a positive port, host, base DN, domain, at least one login
// attribute, and a proxy host differing, case-insensitively, from the excluded one; an empty
// exclusion excludes nothing. Example: excluded "GW" with proxy_host "gw" makes the server
// unusable.
LdapServer LdapSection::server_from(const Item &item, const std::string &proxy_host) {
  const FieldVector &f = item.fields;
  LdapServer s;
  s.comment = f[R_COMMENT].string_value;
  s.host = f[R_HOST].string_value;
  s.port = f[R_PORT].int_value;
  s.tls = f[R_TLS].int_value;
  s.ca_file = f[R_CAFILE].string_value;
  s.size_limit = f[R_SIZELIMIT].int_value;
  s.user_filter = f[R_USERFILTER].string_value;
  s.group_filter = f[R_GROUPFILTER].string_value;
  s.bind_dn = f[R_BINDDN].string_value;
  s.bind_password = f[R_BINDPASSWORD].string_value;
  s.base_dn = f[R_BASEDN].string_value;
  s.domain = f[R_DOMAIN].string_value;
  s.login_attributes = f[R_LOGINATTRS].string_list;
  s.group_attributes = f[R_GROUPATTRS].string_list;
  const std::string &excluded = f[R_EXCLUDEHOST].string_value;
  s.usable = f[R_ENABLED].int_value && s.port > 0 && !s.base_dn.empty() && !s.host.empty() && !s.domain.empty() &&
             !s.login_attributes.empty() &&
             (excluded.empty() || strcasecmp(excluded.c_str(), proxy_host.c_str()) != 0);
  return s;
}

void LdapSection::update() {
  auto settings = std::make_shared<LdapSettings>();
  enabled_ = fields[G_ENABLED].int_value;
  settings->enabled = enabled_ != 0;
  settings->cache_ttl = fields[G_CACHETTL].int_value;
  // A zero or negative timeout falls back to 10.
  settings->timeout = fields[G_TIMEOUT].int_value > 0 ? fields[G_TIMEOUT].int_value : 10;
  // One pooled connection per 20 worker threads, at least one: MAXTHREADS 100 gives 5, MAXTHREADS
  // 15 gives 1 (15/20 is 0).
  int capacity = MAXTHREADS / THREADS_PER_POOLED_CONNECTION;
  settings->pool_capacity = capacity > 0 ? capacity : 1;
  int position = 0;
  for (const Item &item : subsections[S_SERVERS].items) {
    settings->servers.push_back(server_from(item, proxyhost));
    // Counts from 1, as the warning shows it.
    position++;
    const LdapServer &s = settings->servers.back();
    // Warns only for an enabled server in an enabled section. The checks follow the order of
    // usable in server_from, so the first failing one is named, and when all pass the exclusion is
    // what remains.
    if (s.usable || !item.fields[R_ENABLED].int_value || !enabled_) continue;
    // Say why an enabled server is left out, so a missing value is found.
    const char *why = s.port <= 0           ? "its port is not positive"
                      : s.host.empty()       ? "it names no server host"
                      : s.base_dn.empty()    ? "it names no base DN"
                      : s.domain.empty()     ? "it names no domain"
                      : s.login_attributes.empty() ? "it names no login attribute"
                                                   : "this proxy host is excluded";
    putlog(L_WARN | L_SECURITY, "ldap: server rule #%d (\"%s\") is not used: %s", position,
           log_escaped(s.comment.c_str()).c_str(), why);
  }
  // The snapshot goes down at once; the directory is read again in the
  // background, never under this section's lock.
  ldap_settings_install(settings);
  // A disabled snapshot is still installed; only the refresh is skipped.
  if (enabled_) ldap_refresh_request();
}

// enabled_ is written by update, so it is read under the read lock.
bool LdapSection::is_ldap_enabled() {
  read_lock();
  bool on = enabled_ != 0;
  unlock();
  return on;
}

// Enabled, the pool is cleaned with CLIENT_POOL_TIMEOUT; disabled, with 0, and the directory cache
// is cleared. Always returns 0.
int ldap_configure(void *, void *) {
  if (ldap_enabled()) {
    ldap_pool_clean(CLIENT_POOL_TIMEOUT);
  } else {
    ldap_pool_clean(0);
    ldap_cache_clear();
  }
  return 0;
}
