// Cookie filtering: every "Cookie" line a client sends and every
// "Set-Cookie" line a server sends is judged by an allow list and a deny
// list, server cookies also by their domain, path and expiry date. The
// judgement runs inside the head serialiser, so it sees exactly the lines
// that are about to go on the wire.
#pragma once

#include <time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/section/rule_lists.h"
#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;


// Cookie directions as the rules name them.
enum : int { COOKIE_FROM_SERVER = 0, COOKIE_FROM_CLIENT = 1, COOKIE_BOTH = 2 };

// One cookie line, parsed.
class CookieHeader {
 public:
  CookieHeader() = default;
  explicit CookieHeader(const char *value) { Parse(value); }

  void Parse(const char *value);
  // The pairs, then domain, path, expiry and version; empty without pairs.
  std::string Build() const;

  bool has_expiry = false;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string domain;
  std::string path;
  struct tm expiry {};
};

// Format of the expiry date that Build writes.
constexpr const char *COOKIE_DATE_FORMAT = "%a, %d-%b-%Y %H:%M:%S GMT";

// One rule of the allow or deny list.
class Cookie {
 public:
  explicit Cookie(const Item &item);
  ~Cookie();
  Cookie(const Cookie &) = delete;
  Cookie &operator=(const Cookie &) = delete;

  // The expiry test of a server cookie. A cookie without an expiry date
  // (it ends with the browser session) has no date to place in a range: it
  // passes only a rule without active ranges.
  bool time_check(const CookieHeader &cookie) const;

  int enabled = 0;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  tm_partial time_lower;
  tm_partial time_upper;
  bool has_time = false;  // some range is active
  REGEX *domain = nullptr;
  REGEX *path = nullptr;
  int direction = COOKIE_BOTH;
  int time_mode = 0;  // non-zero: repeating ranges
};

// The section as one request reads it: built by update(), never changed.
struct CookieSettings : SectionSettings, RuleLists<Cookie> {
  int enabled = 0;

  // As CookieSection::check, on these settings.
  bool check(int direction, const CONNECTION_T *conn, const CookieHeader &cookie) const;
};

class CookieSection : public Section {
 public:
  CookieSection();
  ~CookieSection() override;
  void update() override;

  // True when the cookie may pass. direction: COOKIE_FROM_SERVER for a
  // response's Set-Cookie, COOKIE_FROM_CLIENT for a request's Cookie.
  bool check(int direction, CONNECTION_T *conn, const CookieHeader &cookie);
  // True when the filter would judge cookies on this connection at all.
  bool active(const CONNECTION_T *conn);

  static const SettingsKey<CookieSettings> key;
};

extern CookieSection *cookie_section;

// The page of the "cookies" URL command: the cookies the request sent and
// the response set. Sent to the client; the caller ends the request.
void interface_cookies_show(CONNECTION_T *conn);
// The page's markup alone.
std::string cookies_page(const CONNECTION_T *conn);
