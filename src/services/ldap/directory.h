// Directory client: users and their groups read from LDAP servers into a
// cache with a time to live, passwords checked by binding as the user, and
// pooled connections. The ldap section pushes its rules down as an
// immutable snapshot; no lock of this module is held while a server is
// waited on.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/xml/xml.h"

struct CONNECTION_T;

// How a directory server is reached.
enum : int { LDAP_TLS_NONE = 0, LDAP_TLS_STARTTLS = 1, LDAP_TLS_LDAPS = 2 };

// Domain recorded for users of a rule without a domain.
constexpr const char *LDAP_NO_DOMAIN = "_NA_";
// Entries a search may return when the rule sets no positive limit.
constexpr int LDAP_DEFAULT_SIZE_LIMIT = 1024;
// Longest search filter built for a scan.
constexpr size_t LDAP_FILTER_MAX = 4095;
// Longest DN copied to a connection.
constexpr size_t LDAP_DN_MAX = 2047;
// Default seconds a directory cache entry is trusted.
constexpr int LDAP_DEFAULT_CACHE_TTL = 600;

// One directory server rule.
struct LdapServer {
  std::string comment;
  std::string host;
  int port = 389;
  int tls = LDAP_TLS_NONE;
  std::string ca_file;  // trust anchors for TLS; empty: the system's
  int size_limit = 0;   // below 1: LDAP_DEFAULT_SIZE_LIMIT
  std::string user_filter;
  std::string group_filter;
  std::string bind_dn;
  std::string bind_password;
  std::string base_dn;
  std::string domain;
  StringList login_attributes;
  StringList group_attributes;
  bool usable = false;
};

struct LdapSettings {
  bool enabled = false;
  int cache_ttl = LDAP_DEFAULT_CACHE_TTL;  // seconds; below 1 means no caching
  int timeout = 10;                        // seconds per directory operation
  size_t pool_capacity = 1;                // connections per pool
  std::vector<LdapServer> servers;         // usable or not, in configured order
  uint64_t generation = 0;                 // set by ldap_settings_install
};

// Installs a new rule snapshot: the directory cache and both pools are
// emptied, since they were filled under the old rules.
void ldap_settings_install(std::shared_ptr<const LdapSettings> settings);
std::shared_ptr<const LdapSettings> ldap_settings();
bool ldap_enabled();

// ---- text helpers (no directory needed) ----

// The value escaped for a search filter (RFC 4515): "*", "(", ")", "\" and
// NUL become "\2a", "\28", "\29", "\5c", "\00".
std::string ldap_filter_escape(const std::string &value);
// A user name in its three forms: "user", "user@domain", "DOMAIN\user".
struct LdapUserName {
  std::string login;
  std::string domain;  // empty when the name carries none
};
LdapUserName ldap_user_name(const std::string &name);
// The domain of a user name: after "@", else before "\", else for a name
// with "," from the first "dc=" (ignoring case); empty when none.
std::string ldap_user_domain(const std::string &name);
// The search filter of a scan: every entry (user empty) or one user. The
// user's value, and its bare login when the name carries a domain, are
// escaped. Empty when no login attribute is set.
std::string ldap_scan_filter(const LdapServer &server, const std::string &user);
// The comma-separated components of a DN, spaces around them removed.
StringList ldap_dn_components(const std::string &dn);

// ---- directory cache ----

struct LdapCacheEntry {
  std::string login;
  std::string dn;
  std::string domain;
  StringList profiles;
  time_t stored = 0;
};

// Stores an entry, replacing one with the same login and domain (ignoring
// case); stored is set to now.
void ldap_cache_store(const LdapCacheEntry &entry);
// The entry for a user name in any of its forms that is younger than the
// time to live; false when none.
bool ldap_cache_find(const std::string &name, LdapCacheEntry *out);
// Drops every entry of the login (any domain); the count dropped.
int ldap_cache_drop(const std::string &login);
// Drops entries older than the time to live; the count dropped.
int ldap_cache_expire();
void ldap_cache_clear();
std::vector<LdapCacheEntry> ldap_cache_entries();

// ---- directory operations ----

// A lookup that could not ask the directory: no server answered (a
// connection the server had closed is tried again once on a fresh one
// first). The user may well be a directory user.
constexpr int LDAP_DIRECTORY_UNAVAILABLE = -2;

// Reads the user from the directory cache, or searches the directory for
// them (one server after another) and reads the cache again. 0 with the
// user's DN and groups; -1 when the user is not known (or LDAP is off);
// LDAP_DIRECTORY_UNAVAILABLE when not found because a server could not be
// asked.
int check_dn_cache(const std::string &user, std::string *dn, StringList *profiles);
// Replaces the connection's DN and user groups with the user's; the number
// of components of the DN, -1 when the user is not in the directory, or
// LDAP_DIRECTORY_UNAVAILABLE.
int set_connection_dn(CONNECTION_T *conn, const char *user);
// Binds as the user's DN (set_connection_dn first) with the password: 1
// accepted, 0 refused by a server, -1 LDAP off or no server reachable. A
// pooled connection the server had closed is replaced once by a new one.
int auth_ldap(CONNECTION_T *conn, const char *user, const char *password);
// Scans every usable server into the cache. Runs without any lock of the
// caller; the number of entries the servers returned.
int ldap_refresh_all();
// Asks the background refresher to scan every server soon.
void ldap_refresh_request();
// Closes pooled connections older than max_age seconds (all with 0).
void ldap_pool_clean(int max_age);
// Drops the user's cache entry so the next lookup reads the directory
// again; dn and groups are what an outside service reported (logged only).
void update_dn_cache(const char *login, const char *dn, const char *groups);
// Stops the refresher and closes every pooled connection.
void ldap_shutdown();

// ---- data of the "/ldap" interface page ----

struct LdapPageRow {
  std::string login;
  std::string domain;  // "No matching Domain" for a name not found
  std::string profiles;  // joined by ","; "No matching groups" when not found
};
// Every cache entry when names is empty; else each comma-separated name
// looked up as a user name.
std::vector<LdapPageRow> ldap_page_rows(const std::string &names);
// The cache as text: login, TAB, DN, then TAB and the profiles joined by ","
// when there are any, one line per entry.
std::string ldap_page_text();
