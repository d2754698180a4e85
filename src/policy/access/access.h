// Access control: which clients may use the proxy, whether and how they
// must authenticate, and what an admitted request carries onwards (identity,
// first profiles, rights and bypass bits, web interface login). access_auth
// runs as the access processor stage of every request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "core/connection/rights.h"

struct CONNECTION_T;
struct REGEX;
class Filebuf;
class Stats;

// CONNECTION_T::auth_flags: a challenge is outstanding. Only this module
// sets and clears it.
constexpr unsigned int AUTH_PENDING = 0x2;
// CONNECTION_T::auth_flags: the directory could not be asked about the
// user of this request (set by access_set_connection_dn, cleared before
// it), so a refusal by PAM proves no wrong password.
constexpr unsigned int AUTH_DIRECTORY_UNAVAILABLE = 0x4;

// What the section's own default rule grants when no deny rule matches in
// the allow-by-default order: using the proxy, but neither the web
// interface nor switching filters off.
constexpr unsigned int DEFAULT_RULE_RIGHTS = RIGHTS_ALL & ~(RIGHT_INTERFACE | RIGHT_BYPASS | RIGHT_FTP);

// Refusal codes (set_access_error_code).
enum : int {
  ACCESS_DENIED = 1,
  ACCESS_PROXY_AUTH = 2,
  ACCESS_WWW_AUTH = 3,
  ACCESS_CREDENTIAL_LENGTH = 4,
  ACCESS_NEGATIVE_CACHE = 5,
  ACCESS_LSA = 6,
  ACCESS_LDAP = 7,
  ACCESS_SSO = 8,
};

// One access rule.
class Access {
 public:
  // The section's default rule: everything allowed, no credentials.
  Access();
  explicit Access(const Item &item);
  ~Access();
  Access(const Access &) = delete;
  Access &operator=(const Access &) = delete;

  // Credentials are needed to be admitted by this rule.
  // A fixed user with no password still needs Basic credentials carrying
  // that user (with any password): a name alone admits nobody anonymous.
  bool requires_credentials() const { return authenticate || !user.empty(); }

  int enabled = 1;
  std::string comment;
  int log_changes = 0;
  StringList user_groups;
  StringList interfaces;
  IpRangeList clients;
  int authenticate = 0;
  std::string user;        // pattern (authenticate) or fixed user name
  REGEX *user_pattern = nullptr;
  std::string password;    // fixed password: plain, crypt(3) or {SSHA256}
  unsigned int rights = DEFAULT_RULE_RIGHTS;
  unsigned int bypass = 0;
  std::string interface_user;
  std::string interface_password;
  StringList profiles;
  Stats *stats = nullptr;  // per-rule user statistics, shared with connections
};

// Bits of the rights and bypass choices, by choice name.
unsigned int access_rights_mask(const StringList &names);
unsigned int access_bypass_mask(const StringList &names);

// The section as one request reads it: built by update(), never changed.
struct AccessSettings : SectionSettings {
  std::vector<std::shared_ptr<const Access>> allow;
  std::vector<std::shared_ptr<const Access>> deny;
  // The section's own, the same object in every snapshot: its statistics
  // outlive reloads.
  std::shared_ptr<const Access> default_rule;
  int default_deny = 0;
  int ntlm = 0;
  IpRangeList trusted_proxies;

  // The admitting rule, or null.
  std::shared_ptr<const Access> check(CONNECTION_T *conn, const char *user, const char *password) const;
  // The address rules are matched against: the socket's, or the one a
  // trusted downstream proxy forwarded. *forwarded tells which.
  std::string client_address(const CONNECTION_T *conn, bool *forwarded = nullptr) const;

 private:
  // First matching rule of list; null when none matches or the address
  // cannot be read (logged).
  std::shared_ptr<const Access> pass(const std::vector<std::shared_ptr<const Access>> &list, CONNECTION_T *conn,
                                     const std::string &address, bool forwarded, const char *user,
                                     const char *password) const;
};

class AccessSection : public Section {
 public:
  AccessSection();
  ~AccessSection() override;
  void update() override;
  // An authentication service needs its address as host:port and a key.
  void validate(const SectionLoad &staged) override;

  // The admitting rule, or null, by the request's settings snapshot; the
  // rule stays valid as long as the returned reference.
  std::shared_ptr<const Access> check(CONNECTION_T *conn, const char *user, const char *password);
  // Applies an admitting rule; address is the client's as the rules saw
  // it. Needs no lock.
  static void setup(CONNECTION_T *conn, const Access &rule, const std::string &address);
  // Without credentials: true when admitted; a refusal fills the log record.
  bool check_and_setup(CONNECTION_T *conn);
  // Before any head: whether some rule could admit a client from this
  // address (credentials and forwarded addresses still to come).
  bool admissible(CONNECTION_T *conn);
  // With credentials: the outcome is the connection's AUTH_PENDING bit
  // (clear means admitted). No lock is held: PAM and the directory, however
  // slow, hold back neither configuration changes nor other clients.
  void check_and_setup(CONNECTION_T *conn, const char *user, const char *password);
  // By the request's snapshot; without a connection, the current one.
  bool is_ntlm_enabled(const CONNECTION_T *conn = nullptr);
  // Logs a PAM failure; refusals of the pair are remembered as negative
  // when remember is set.
  void display_pam_msg(int result, const char *user, const char *password, bool remember = true);

  // The address rules are matched against (AccessSettings::client_address)
  // by the request's snapshot.
  std::string client_address(const CONNECTION_T *conn, bool *forwarded = nullptr);
  // The same; it once took the lock, which no reader needs any more.
  std::string client_address_locked(const CONNECTION_T *conn) { return client_address(conn); }

  static const SettingsKey<AccessSettings> key;

 private:
  std::shared_ptr<const Access> default_rule_;
};

extern AccessSection *access_section;

// Processor stage 7: 1 when the request was answered here (refusal page,
// challenge, password page), 0 to go on.
int access_auth(CONNECTION_T *conn, Filebuf *buffer);
void access_block(CONNECTION_T *conn, Filebuf *buffer = nullptr);
void report_password_change(CONNECTION_T *conn, Filebuf *buffer = nullptr);
void set_access_error_code(CONNECTION_T *conn, int code);
void unset_access_error_code(CONNECTION_T *conn);
// The log text for a PAM result ("" outside 1 to 32).
const char *pam_result_format(int result);

