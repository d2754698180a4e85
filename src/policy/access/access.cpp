#include "policy/access/access.h"

#include <openssl/crypto.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/atom/atom.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/regexp/regexp.h"
#include "base/runtime/globals.h"
#include "config/section/configdoc.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/request/request.h"
#include "core/stats/stats.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "services/ntlm/ntlm.h"
#include "services/password_cache/password_cache.h"
#include "settings/general/general.h"
#include "settings/profiles/profiles.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/policy/access";

AccessSection *access_section = nullptr;

// One step of the NTLM or Negotiate handshake on the connection.
static void ntlm_step(CONNECTION_T *conn) {
  ntlm_communicate(conn, [](const CONNECTION_T *c) {
    return access_section ? access_section->client_address_locked(c) : std::string(c->client_ip ? c->client_ip : "-");
  });
}

// Global option positions.
enum { G_DEFAULTDENY, G_NTLM, G_TRUSTEDPROXIES, G_AUTHSERVICE, G_AUTHSERVICEKEY };

// Rule field positions.
enum {
  R_ENABLED,
  R_COMMENT,
  R_LOGCHANGES,
  R_GROUPS,
  R_INTERFACES,
  R_CLIENTS,
  R_AUTHENTICATE,
  R_USER,
  R_PASSWORD,
  R_RIGHTS,
  R_BYPASS,
  R_IUSER,
  R_IPASSWORD,
  R_PROFILES
};

// Subsections.
enum { S_ALLOW, S_DENY };

// Longest realm host put into a challenge.
constexpr size_t REALM_MAX = 255;
// Decoded Basic credentials are held in a buffer of this size; a longer
// credential is refused rather than cut.
constexpr size_t BASIC_BUFFER = 8192;

namespace {

struct NamedBit {
  const char *name;
  unsigned int bit;
};

const NamedBit rights_choices[] = {
    {"interface", RIGHT_INTERFACE}, {"proxy", RIGHT_PROXY},   {"transparent", RIGHT_TRANSPARENT},
    {"hostheader", RIGHT_HOSTHEADER}, {"connect", RIGHT_CONNECT}, {"bypass", RIGHT_BYPASS},
    {"urlcommands", RIGHT_URLCOMMANDS}, {"ftp", RIGHT_FTP},
};

// The bypass bits by the filter they switch off (limits and the URL
// blacklist have no command letter but may be switched off by a rule).
const NamedBit bypass_choices[] = {
    {"urlfilter", BYPASS_URLFILTER},   {"headerfilter", BYPASS_HEADER}, {"mimefilter", BYPASS_MIMEFILTER},
    {"redirect", BYPASS_REDIRECT},     {"cookiefilter", BYPASS_COOKIE}, {"rewrite", BYPASS_REWRITE},
    {"forward", BYPASS_FORWARD},       {"keywordfilter", BYPASS_KEYWORD}, {"dnsbl", BYPASS_DNSBL},
    {"limits", BYPASS_LIMITS},         {"antivirus", BYPASS_ANTIVIRUS}, {"icap", BYPASS_ICAP},
    {"urlblacklist", BYPASS_URLBLACKLIST},
};

template <size_t N>
unsigned int mask_of(const NamedBit (&table)[N], const StringList &names) {
  unsigned int mask = 0;
  for (const auto &n : names)
    for (const auto &c : table)
      if (strcasecmp(n.c_str(), c.name) == 0) mask |= c.bit;
  return mask;
}

// Names of the chosen options of a choice field: its selected flags hold
// both the schema defaults and a loaded value.
StringList chosen(const Field &f) {
  StringList out;
  for (const auto &o : f.options)
    if (o.selected) out.push_back(o.name);
  return out;
}

const char *ip_of(const CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : ""; }

void stats_swap(CONNECTION_T *conn, Stats *next) {
  pthread_mutex_lock(&atomlock);
  if (conn->user_stats) userstats_release(conn->user_stats);
  conn->user_stats = nullptr;
  if (next) conn->user_stats = userstats_ref(next);
  pthread_mutex_unlock(&atomlock);
}

}  // namespace

unsigned int access_rights_mask(const StringList &names) { return mask_of(rights_choices, names); }
unsigned int access_bypass_mask(const StringList &names) { return mask_of(bypass_choices, names); }

// ---- rules -----------------------------------------------------------------

Access::Access() {
  stats = userstats_new();
}

Access::Access(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  log_changes = f[R_LOGCHANGES].int_value;
  user_groups = f[R_GROUPS].string_list;
  interfaces = f[R_INTERFACES].string_list;
  clients = f[R_CLIENTS].ip_range_list;
  authenticate = f[R_AUTHENTICATE].int_value;
  user = f[R_USER].string_value;
  if (authenticate && !user.empty()) user_pattern = reg_compile(user.c_str(), REG_ICASE_FLAG);
  password = f[R_PASSWORD].string_value;
  rights = access_rights_mask(chosen(f[R_RIGHTS]));
  bypass = access_bypass_mask(chosen(f[R_BYPASS]));
  interface_user = f[R_IUSER].string_value;
  interface_password = f[R_IPASSWORD].string_value;
  for (const auto &p : StringList(f[R_PROFILES].string_value, ','))
    if (!p.empty()) profiles.push_back(p);
  stats = userstats_new();
}

Access::~Access() {
  if (user_pattern) reg_free(user_pattern);
  OPENSSL_cleanse(password.data(), password.size());
  // Connections admitted by this rule may still hold the statistics.
  if (stats) {
    pthread_mutex_lock(&atomlock);
    userstats_release(stats);
    pthread_mutex_unlock(&atomlock);
  }
}

// ---- section ---------------------------------------------------------------

namespace {
// Refuses, before any head is read, a client that no rule could admit by
// its address.
class AdmissionFilter : public ExchangeFilter {
 public:
  AdmissionFilter() : ExchangeFilter("access") {}
  bool client_admissible(Transaction &tx) override { return !access_section || access_section->admissible(tx.conn); }
};
AdmissionFilter admission_filter;
}  // namespace

const SettingsKey<AccessSettings> AccessSection::key;

AccessSection::AccessSection() : Section("access"), default_rule_(std::make_shared<Access>()) {
  require_field(-1, G_DEFAULTDENY, {FIELD_BOOL});
  require_field(-1, G_NTLM, {FIELD_BOOL});
  require_field(-1, G_TRUSTEDPROXIES, {FIELD_IP_RANGE_LIST});
  require_field(-1, G_AUTHSERVICE, {FIELD_STRING});
  require_field(-1, G_AUTHSERVICEKEY, {FIELD_STRING});
  for (int sub : {S_ALLOW, S_DENY}) {
    require_field(sub, R_ENABLED, {FIELD_BOOL});
    require_field(sub, R_COMMENT, {FIELD_STRING});
    require_field(sub, R_LOGCHANGES, {FIELD_BOOL, FIELD_INT});
    require_field(sub, R_GROUPS, {FIELD_STRING_LIST});
    require_field(sub, R_INTERFACES, {FIELD_STRING_LIST});
    require_field(sub, R_CLIENTS, {FIELD_IP_RANGE_LIST});
    require_field(sub, R_AUTHENTICATE, {FIELD_BOOL});
    for (int p : {R_USER, R_PASSWORD, R_IUSER, R_IPASSWORD, R_PROFILES}) require_field(sub, p, {FIELD_STRING});
    require_field(sub, R_RIGHTS, {FIELD_STRING_SELECT_MANY});
    require_field(sub, R_BYPASS, {FIELD_STRING_SELECT_MANY});
  }
  write_lock();
  update();
  unlock();
  processors.Add(access_auth, STAGE_ACCESS);
  filters.add(&admission_filter);
}

AccessSection::~AccessSection() {
  processors.Remove(access_auth);
  filters.remove(&admission_filter);
}

void AccessSection::update() {
  auto next = std::make_shared<AccessSettings>();
  next->default_rule = default_rule_;
  next->default_deny = fields[G_DEFAULTDENY].int_value;
  next->ntlm = fields[G_NTLM].int_value;
  next->trusted_proxies = fields[G_TRUSTEDPROXIES].ip_range_list;
  // Without a key the service's answers could not be told from anyone's.
  const std::string &service = fields[G_AUTHSERVICE].string_value;
  const std::string &key = fields[G_AUTHSERVICEKEY].string_value;
  ntlm_service_configure(key.empty() ? std::string() : service, key);
  for (const auto &item : subsections[S_ALLOW].items) next->allow.push_back(std::make_shared<const Access>(item));
  for (const auto &item : subsections[S_DENY].items) next->deny.push_back(std::make_shared<const Access>(item));
  settings_stage(AccessSection::key, std::shared_ptr<const AccessSettings>(std::move(next)));
}

// What a request reads before the section staged anything: nobody is
// admitted by a rule (the section stages in its constructor, so only a
// process without it sees this).
static const AccessSettings no_settings;

static const AccessSettings &settings_of(const SettingsView &view) {
  const AccessSettings *s = view.get(AccessSection::key);
  return s ? *s : no_settings;
}

void AccessSection::validate(const SectionLoad &staged) {
  const Field &service = staged.fields[G_AUTHSERVICE];
  const std::string &v = service.string_value;
  if (v.empty()) return;
  size_t colon = v.rfind(':');
  char *end = nullptr;
  long port = colon == std::string::npos ? 0 : strtol(v.c_str() + colon + 1, &end, 10);
  if (colon == 0 || colon == std::string::npos || !end || *end || port < 1 || port > 65535)
    refuse_option(service, "host:port of the authentication service, the port from 1 to 65535");
  if (staged.fields[G_AUTHSERVICEKEY].string_value.empty())
    refuse_option(staged.fields[G_AUTHSERVICEKEY], "the key shared with the authentication service (one is set)");
}

bool AccessSection::is_ntlm_enabled(const CONNECTION_T *conn) {
  SettingsView view(conn ? conn->tx.get() : nullptr);
  return settings_of(view).ntlm != 0;
}

std::string AccessSection::client_address(const CONNECTION_T *conn, bool *forwarded) {
  SettingsView view(conn->tx.get());
  return settings_of(view).client_address(conn, forwarded);
}

std::string AccessSettings::client_address(const CONNECTION_T *conn, bool *forwarded) const {
  if (forwarded) *forwarded = false;
  const char *ip = ip_of(conn);
  const HEADER *r = conn->tx->request;
  // Any client can write X-Forwarded-For: it is believed only from a
  // downstream proxy named in the settings (an empty list names none).
  if (!r || !r->x_forwarded_for || trusted_proxies.empty()) return ip;
  bool trusted = false;
  try {
    trusted = trusted_proxies.has(ip);
  } catch (const ConfigError &) {
  }
  if (!trusted) return ip;
  // The last entry is the one the trusted proxy added itself; earlier ones
  // came from its client and prove nothing.
  std::string v = r->x_forwarded_for;
  size_t comma = v.rfind(',');
  if (comma != std::string::npos) v = v.substr(comma + 1);
  size_t b = v.find_first_not_of(" \t");
  size_t e = v.find_last_not_of(" \t");
  v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  if (forwarded) *forwarded = true;
  return v;
}

static bool interface_matches(const StringList &entries, const CONNECTION_T *conn) {
  if (entries.empty()) return true;
  const char *local = conn->interface_ip ? conn->interface_ip : "";
  for (const auto &e : entries) {
    if (e == "*:*") return true;
    size_t colon = e.find(':');
    if (colon == std::string::npos) continue;
    std::string address = e.substr(0, colon), port = e.substr(colon + 1);
    if (port != "*") {
      char *end = nullptr;
      long p = strtol(port.c_str(), &end, 10);
      if (port.empty() || *end || p != conn->listen_port) continue;
    }
    if (address != "*" && address != local) continue;
    return true;
  }
  return false;
}

// deny: the rule is of the deny list (a user pattern that gives up then
// holds).
static bool matches(const Access &rule, bool deny, CONNECTION_T *conn, const std::string &address, bool forwarded,
                    const char *user, const char *password, bool *bad_address) {
  if (!rule.enabled) return false;
  if (!interface_matches(rule.interfaces, conn)) return false;
  if (!rule.clients.empty()) {
    try {
      if (!rule.clients.has(address)) return false;
    } catch (const ConfigError &) {
      putlog(L_ERROR | L_SECURITY, "%s malformatted: %s", forwarded ? "xforwardedfor" : "connection ip",
             log_escaped(address.c_str()).c_str());
      *bad_address = true;
      return false;
    }
  }
  if (rule.authenticate) {
    // The credentials just sent decide; a name kept on the connection
    // counts only when no credentials came with this request.
    const char *name = user ? user : conn->user;
    if (!name) return true;
    // A pattern that gives up keeps the user out: a deny rule holds, an
    // allow rule does not.
    if (rule.user_pattern &&
        !reg_rule_holds(rule.user_pattern, name, strlen(name), deny, "access", rule.comment, "user"))
      return false;
    return profile_find(conn->tx->user_groups, rule.user_groups);
  }
  if (rule.user.empty()) {
    if (user) return false;
  } else if (user && rule.user != user) {
    return false;
  }
  if (!rule.password.empty() && password && !password_hash_check(rule.password.c_str(), password))
    return false;
  return true;
}

std::shared_ptr<const Access> AccessSettings::pass(const std::vector<std::shared_ptr<const Access>> &list,
                                                    CONNECTION_T *conn, const std::string &address, bool forwarded,
                                                    const char *user, const char *password) const {
  bool deny = &list == &this->deny;  // which list decides how a failed pattern counts
  for (const auto &rule : list) {
    bool bad = false;
    if (matches(*rule, deny, conn, address, forwarded, user, password, &bad)) return rule;
    if (bad) return nullptr;
  }
  return nullptr;
}

std::shared_ptr<const Access> AccessSettings::check(CONNECTION_T *conn, const char *user, const char *password) const {
  bool forwarded = false;
  std::string address = client_address(conn, &forwarded);
  if (default_deny) {
    std::shared_ptr<const Access> a = pass(allow, conn, address, forwarded, user, password);
    if (!a) return nullptr;
    if (pass(deny, conn, address, forwarded, user, password)) return nullptr;
    return a;
  }
  if (!pass(deny, conn, address, forwarded, user, password)) return default_rule;
  return pass(allow, conn, address, forwarded, user, password);
}

std::shared_ptr<const Access> AccessSection::check(CONNECTION_T *conn, const char *user, const char *password) {
  SettingsView view(conn->tx.get());
  return settings_of(view).check(conn, user, password);
}

void AccessSection::setup(CONNECTION_T *conn, const Access &rule, const std::string &address) {
  if (rule.requires_credentials())
    conn->auth_flags |= AUTH_PENDING;
  else
    conn->identity = "anonymous@" + address;
  conn->tx->profiles.clear();
  for (const auto &p : rule.profiles) {
    if (conn->tx->profiles.has(p)) continue;
    conn->tx->profiles.push_back(p);
    if (rule.log_changes == 1) StringList::show_p("Added", p);
  }
  conn->tx->bypass |= rule.bypass;
  conn->tx->rights = rule.rights;
  conn->interface_user = rule.interface_user;
  conn->interface_password = rule.interface_password;
  stats_swap(conn, rule.stats);
}

bool AccessSection::admissible(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const AccessSettings &s = settings_of(view);
  bool trusted = false;
  try {
    // A downstream proxy speaks for clients named in its heads.
    trusted = !s.trusted_proxies.empty() && s.trusted_proxies.has(ip_of(conn));
  } catch (const ConfigError &) {
  }
  return trusted || s.check(conn, nullptr, nullptr) != nullptr;
}

bool AccessSection::check_and_setup(CONNECTION_T *conn) {
  SettingsView view(conn->tx.get());
  const AccessSettings &s = settings_of(view);
  std::shared_ptr<const Access> a = s.check(conn, nullptr, nullptr);
  std::string address = s.client_address(conn);
  if (a) {
    setup(conn, *a, address);
    return true;
  }
  putlog(L_SECURITY | L_WARN, "[IP:%s] access policy has refused connection on port %d", ip_of(conn),
         conn->listen_port);
  if (LogEntry *log = conn->tx->log) {
    log->deny(403, "access-section", "access policy restrictions");
    log->size = 0;
  }
  return false;
}

void AccessSection::check_and_setup(CONNECTION_T *conn, const char *user, const char *password) {
  const char *ip = ip_of(conn);
  size_t groups = conn->tx->user_groups.size();
  // The rules are chosen from one snapshot and kept alive by their own
  // references while PAM and the directory, which may take seconds, are
  // asked.
  std::shared_ptr<const Access> a, anonymous;
  std::string address;
  {
    SettingsView view(conn->tx.get());
    const AccessSettings &s = settings_of(view);
    a = s.check(conn, user, password);
    const HEADER *r = conn->tx->request;
    if (!a && r && r->proxy_authorization) anonymous = s.check(conn, nullptr, nullptr);
    address = s.client_address(conn);
  }
  std::shared_ptr<const Access> admit;
  bool with_credentials = false;
  if (!a) {
    const HEADER *r = conn->tx->request;
    if (r && r->proxy_authorization) {
      // Credentials that fit no rule: the client is treated as if it had
      // sent none, so a rule for anonymous clients may still admit it.
      if (anonymous) setup(conn, *anonymous, address);
    } else {
      conn->auth_flags |= AUTH_PENDING;
      putlog(L_SECURITY | L_WARN, "[IP:%s] authentication failed for %s@%s", ip, log_escaped(user).c_str(), ip);
    }
  } else if (!a->authenticate) {
    putlog(L_SECURITY | L_DEBUG, "[IP:%s] authentication succeeded for %s", ip, log_escaped(user).c_str());
    admit = a;
  } else if (!user || !password || !*user || !*password ||
             strnlen(user, CREDENTIAL_TEXT_MAX + 1) > CREDENTIAL_TEXT_MAX ||
             strnlen(password, CREDENTIAL_TEXT_MAX + 1) > CREDENTIAL_TEXT_MAX) {
    conn->auth_flags |= AUTH_PENDING;
    set_access_error_code(conn, ACCESS_CREDENTIAL_LENGTH);
    putlog(L_SECURITY | L_WARN,
           "[IP:%s] authentication failed either username or password is more than 510 characters", ip);
  } else if (conn->auth_service_state == 2) {
    admit = a;
  } else {
    int cached = authflag ? 0 : check_password_cache(user, password);
    if (cached == PASSWORD_POSITIVE) {
      admit = a;
    } else if (cached == PASSWORD_NEGATIVE) {
      putlog(L_SECURITY | L_WARN, "[IP:%s] password cache: authentication failed for %s", ip,
             log_escaped(user).c_str());
      conn->auth_flags |= AUTH_PENDING;
      set_access_error_code(conn, ACCESS_NEGATIVE_CACHE);
    } else if (groups <= 1 && conn->user_dn.empty()) {
      // A user the directory knows is checked by the directory even
      // without groups; everyone else by PAM.
      int rc = auth_pam(user, password);
      if (rc != PAM_SUCCESS) {
        // A directory user the directory could not be asked about is no
        // PAM user: PAM's refusal is not remembered as a wrong password.
        display_pam_msg(rc, user, password, !(conn->auth_flags & AUTH_DIRECTORY_UNAVAILABLE));
        conn->auth_flags |= AUTH_PENDING;
      } else {
        putlog(L_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", ip, log_escaped(user).c_str());
        update_password_cache(user, password, PASSWORD_POSITIVE);
        admit = a;
      }
    } else {
      // Users with directory groups are checked against the directory.
      BindResult rc = filters.directory_bind(*conn->tx, user, password);
      if (rc == BindResult::Accepted) {
        putlog(L_SECURITY, "[IP:%s] LDAP: authentication %s for %s", ip, "successful", log_escaped(user).c_str());
        update_password_cache(user, password, PASSWORD_POSITIVE);
        admit = a;
      } else {
        if (rc == BindResult::Refused) {
          update_password_cache(user, password, PASSWORD_NEGATIVE);
          set_access_error_code(conn, ACCESS_LDAP);
        }
        conn->auth_flags |= AUTH_PENDING;
      }
    }
  }
  if (admit) {
    setup(conn, *admit, address);
    bypass_check(conn);
    conn->auth_flags &= ~AUTH_PENDING;
    with_credentials = true;
  }
  if (admit && profile_section) profile_section->profiles_update(conn);
  if (with_credentials && user) {
    // The user is known only when these credentials admitted the request.
    conn->identity = std::string(user) + "@" + address;
    if (!conn->user || strcmp(conn->user, user) != 0) {
      free(conn->user);
      conn->user = xstrdup(user);
    }
  }
}

// ---- PAM messages ------------------------------------------------------------

static const char *const pam_formats[] = {
    "",
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve authentication "
    "information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has been "
    "reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally returned if the "
    "machine security policies require that the password should be changed beccause the password is NULL "
    "or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user credentials "
    "unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control flag is "
    "required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication stack. Before "
    "calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

const char *pam_result_format(int result) {
  if (result < 1 || result > 32) return "";
  return pam_formats[result];
}

void AccessSection::display_pam_msg(int result, const char *user, const char *password, bool remember) {
  switch (result) {
    case 6: case 7: case 10: case 11: case 12:
      if (remember) update_password_cache(user, password, PASSWORD_NEGATIVE);
      break;
    default:
      break;
  }
  char line[2048];
  snprintf(line, sizeof(line), pam_result_format(result), result);
  putlog(L_ERROR | L_SECURITY, "%s", line);
}

// ---- answers -----------------------------------------------------------------

// The body of an answer: the processor's buffer, else the connection's.
static Filebuf *answer_body(CONNECTION_T *conn, Filebuf *buffer) {
  if (buffer) return buffer;
  if (!conn->tx->body) conn->tx->body = new Filebuf();
  return conn->tx->body;
}

static void response_replace(CONNECTION_T *conn, HEADER *head) {
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = head;
}

// Makes the template the connection's response: a head with the rule's
// status (else status) and the page as the body.
static void answer_template(CONNECTION_T *conn, Filebuf *buffer, const char *name, int status) {
  int code = -1;
  std::string mime;
  Filebuf *page = template_section ? template_section->get(conn, name, &code, &mime) : nullptr;
  Filebuf *body = answer_body(conn, buffer);
  body->Resize(0);
  if (page) {
    body->Swap(page);
    delete page;
  }
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = code > 0 ? code : status;
  head->headers.push_back(HTTP_HEADER{1, "X-Template", name});
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = body->size();
  header_set(&head->content_type, mime.empty() ? "text/plain" : mime.c_str());
  header_set(&head->cache_control, "no-cache");
  response_replace(conn, head);
}

static void answer_challenge(CONNECTION_T *conn, Filebuf *buffer, bool origin, bool ntlm,
                             const std::string &realm) {
  answer_body(conn, buffer)->Resize(0);
  response_replace(conn, auth_header(origin, ntlm, realm.c_str()));
}

void access_block(CONNECTION_T *conn, Filebuf *buffer) {
  putlog(L_SECURITY | L_WARN, "[IP:%s] Access Denied by Access Restrictions", ip_of(conn));
  answer_template(conn, buffer, "noaccess", 403);
}

void report_password_change(CONNECTION_T *conn, Filebuf *buffer) { answer_template(conn, buffer, "password", 200); }

void set_access_error_code(CONNECTION_T *conn, int code) {
  struct Row {
    int status;
    const char *variable;
    const char *reason;
  };
  static const Row rows[] = {
      {403, "Access Policy Denied", "Unspecified"},
      {403, "Access Policy Denied", "Access Policy Denied"},
      {407, "Proxy Authentication Required", "Proxy Authentication Required"},
      {401, "WWW Authentication Required", "WWW Authentication Required"},
      {401, "unacceptable credential length", "unacceptable credential length"},
      {403, "negative in password cache", "negative in password cache"},
      {403, "Invalid LSA Auth", "Invalid LSA Auth"},
      {403, "Invalid LDAP Auth", "Invalid LDAP Auth"},
      {403, "Invalid SSO Auth", "Invalid SSO Auth"},
  };
  const Row &row = rows[code >= 1 && code <= 8 ? code : 0];
  conn->tx->variables.erase("FILTER");
  conn->tx->variables.erase("REASON");
  conn->tx->variables["FILTER"] = "access-restrictions";
  conn->tx->variables["REASON"] = row.variable;
  if (LogEntry *log = conn->tx->log) {
    log->deny(row.status, "access-restrictions", row.reason);
    log->size = 0;
  }
}

void unset_access_error_code(CONNECTION_T *conn) {
  conn->tx->variables.erase("FILTER");
  conn->tx->variables.erase("REASON");
  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(LOG_UNSPECIFIED);
    log->set_peercode(PEER_NONE);
    LogEntry::set(log->peer_host, "-");
    log->size = 0;
    log->status = 200;
    LogEntry::set(log->filter, "-");
    LogEntry::set(log->reason, "-");
  }
}

// ---- the authentication flow -----------------------------------------------------

static std::string realm_host() {
  std::string realm = proxy_hostname();
  if (realm.size() > REALM_MAX) realm.resize(REALM_MAX);
  return realm;
}

// Whether a refusal was already recorded by this module for the request.
static bool refusal_recorded(const CONNECTION_T *conn) {
  auto it = conn->tx->variables.find("FILTER");
  return it != conn->tx->variables.end() && it->second == "access-restrictions";
}

// Decodes a Basic credential into user and password. False when it is not
// base64, longer than the buffer, shorter than 4 bytes, without ":" or
// holding a NUL (which would cut the name or password short).
static bool basic_decode(const char *value, std::string *user, std::string *password) {
  while (*value == ' ' || *value == '\t') value++;
  size_t len = strlen(value);
  while (len && (value[len - 1] == ' ' || value[len - 1] == '\t')) len--;
  unsigned char buf[BASIC_BUFFER];
  long n = base64_decode(value, len, buf, sizeof(buf));
  bool ok = n >= 4 && memchr(buf, ':', n) && !memchr(buf, '\0', n);
  if (ok) {
    const char *colon = static_cast<const char *>(memchr(buf, ':', n));
    size_t ulen = colon - reinterpret_cast<char *>(buf);
    user->assign(reinterpret_cast<char *>(buf), ulen);
    password->assign(colon + 1, n - ulen - 1);
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  return ok;
}

// The "password" command flushes the caller's own cached login. It runs only
// for an admitted client with the URL-command right, only for the name the
// client signed in with, and says nothing about anybody else's logins.
// Returns 1 when it answered the request.
static int password_command(CONNECTION_T *conn, Filebuf *buffer) {
  url_command_t *command = url_command_get(conn, "password");
  if (!command) return 0;
  const char *who = command->argument;
  if (!who || !*who || !(conn->tx->rights & RIGHT_URLCOMMANDS) || !conn->user || strcmp(conn->user, who) != 0) {
    putlog(L_SECURITY | L_WARN, "[IP:%s] password flush for user %s refused: not the signed-in user", ip_of(conn),
           log_escaped(who ? who : "").c_str());
    return 0;
  }
  int count = -1;
  pthread_rwlock_wrlock(&password_cache_lock);
  if (password_cache) count = password_cache_user_remove(password_cache, who);
  pthread_rwlock_unlock(&password_cache_lock);
  putlog(L_SECURITY | L_WARN, "[IP:%s] %d records for user: %s flushed from cache", ip_of(conn), count,
         log_escaped(who).c_str());
  conn->tx->variables["USERNAME"] = who;
  conn->tx->variables["PASSCOUNT"] = std::to_string(count);
  report_password_change(conn, buffer);
  return 1;
}

int access_auth(CONNECTION_T *conn, Filebuf *buffer) {
  AccessSection *section = access_section;
  HEADER *req = conn->tx->request;
  if (!section || !req) return 0;
  const char *ip = ip_of(conn);

  // Only a service handshake makes a user name outlive its request; Basic
  // credentials are judged anew on every request.
  if (conn->auth_service_state != 2 && conn->user) {
    free(conn->user);
    conn->user = nullptr;
  }

  // 2, 3. Realm and the credentials header.
  std::string realm = realm_host();
  bool origin = req->type == HEADER_ORIGIN;
  bool ntlm = section->is_ntlm_enabled(conn);
  const char *credentials = nullptr;
  if (origin) {
    // Origin-form credentials belong to the proxy only when the request is
    // addressed to the proxy itself; otherwise they are the origin's.
    if ((!req->host_header || strcasecmp(req->host_header, realm.c_str()) == 0) &&
        (!req->host || !*req->host || strcasecmp(req->host, realm.c_str()) == 0))
      credentials = req->authorization;
  } else {
    credentials = req->proxy_authorization;
  }

  // The scheme is one word, matched without case; credentials that cannot
  // be read are no credentials: the client is challenged (or admitted, when
  // its rule asks for none), never shown a page as if it had passed.
  int scheme = -1;
  const char *space = credentials ? strchr(credentials, ' ') : nullptr;
  if (space) {
    std::string word(credentials, space - credentials);
    if (!strcasecmp(word.c_str(), "Basic"))
      scheme = 0;
    else if (!strcasecmp(word.c_str(), "NTLM"))
      scheme = 1;
    else if (!strcasecmp(word.c_str(), "Negotiate"))
      scheme = 2;
  }
  std::string user, password;
  if (scheme == 0 && !basic_decode(space + 1, &user, &password)) scheme = -1;
  if (scheme > 0 && !ntlm) scheme = -1;
  if (credentials && scheme < 0) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] invalid authorization header", ip);
    credentials = nullptr;
  }

  if (credentials) {
    // 4. Credentials given.
    conn->auth_scheme = scheme;
    {
      if (scheme == 0) {
        conn->auth_flags &= ~AUTH_DIRECTORY_UNAVAILABLE;
        filters.user_directory(*conn->tx, user.c_str());
        section->check_and_setup(conn, user.c_str(), password.c_str());
        OPENSSL_cleanse(password.data(), password.size());
      } else {
        // The NTLM and Negotiate handshake runs on the client connection.
        if (conn->auth_service_state != 2) {
          ntlm_step(conn);
          conn->auth_flags |= AUTH_PENDING;
        }
        if (conn->auth_service_state == 2 && conn->user) {
          filters.user_directory(*conn->tx, conn->user);
          std::string name = conn->user;
          section->check_and_setup(conn, name.c_str(), name.c_str());
          if (conn->auth_flags & AUTH_PENDING)
            putlog(L_SECURITY | L_WARN, "IP:%s] NTLM user [%s] denied by access restrictions", ip,
                   log_escaped(name.c_str()).c_str());
        }
      }
    }
    // 5. Admitted, or challenged again.
    if (!(conn->auth_flags & AUTH_PENDING)) {
      unset_access_error_code(conn);
      return password_command(conn, buffer);
    }
    if (ntlm)
      set_access_error_code(conn, ACCESS_SSO);
    else if (!refusal_recorded(conn))
      set_access_error_code(conn, origin ? ACCESS_WWW_AUTH : ACCESS_PROXY_AUTH);
    answer_challenge(conn, buffer, origin, ntlm, realm);
    conn->keepalive_client = 0;
    return 1;
  }

  // 6. No credentials.
  if (!section->check_and_setup(conn)) {
    access_block(conn, buffer);
    return 1;
  }
  if (!(conn->auth_flags & AUTH_PENDING)) {
    unset_access_error_code(conn);
    return password_command(conn, buffer);
  }
  if (ntlm && conn->auth_service_state == 2 && conn->user) {
    std::string name = conn->user;
    section->check_and_setup(conn, name.c_str(), name.c_str());
    if (!(conn->auth_flags & AUTH_PENDING)) {
      unset_access_error_code(conn);
      return password_command(conn, buffer);
    }
    putlog(L_SECURITY | L_WARN, "[IP:%s] access restrictions: blocked user[%s]", ip, log_escaped(name.c_str()).c_str());
  }
  set_access_error_code(conn, origin ? ACCESS_WWW_AUTH : ACCESS_PROXY_AUTH);
  answer_challenge(conn, buffer, origin, ntlm, realm);
  conn->keepalive_client = (req->authorization || req->user) ? 1 : 0;
  return 1;
}
