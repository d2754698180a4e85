/*
 * Parses cookie header values into name-value pairs plus domain, path, expiry and version, and
 * builds them back into text. It turns the cookies-filtering section's allow and deny items into
 * rules, and drops the cookie lines those rules refuse. update builds an immutable CookieSettings
 * and stages it, and checks read it through a SettingsView made from the connection's transaction.
 * The filter registered by the constructor asks check about each cookie line it is given. The
 * "cookies" command page shows a request's sent and received cookies as HTML tables.
 */
#include "policy/cookies/cookies.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/regexp/regexp.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "http/protocol/protocol.h"

// Cleared by the destructor of the section it points at; the line filter treats null as no
// filtering.
CookieSection *cookie_section = nullptr;

// ---- parsing and building --------------------------------------------------

// The expiry date in the first format that reads the whole text. The
// four-digit form also reads a two-digit year (as year 21 AD), so a year
// below 100 from it goes on to the two-digit form.
static bool expiry_parse(const std::string &text, struct tm *out) {
  // Three formats: dashes with a four-digit year, dashes with a two-digit year, and spaces with %T
  // for the clock.
  static const char *formats[] = {"%a, %d-%b-%Y %H:%M:%S GMT", "%a, %d-%b-%y %H:%M:%S GMT",
                                  "%a, %d %b %Y %T GMT"};
  for (int i = 0; i < 3; i++) {
    struct tm tm {};
    const char *end = strptime(text.c_str(), formats[i], &tm);
    if (!end) continue;
    while (*end == ' ') end++;
    // Only spaces may follow the date. Anything else means this format read just a prefix, so the
    // next format is tried.
    if (*end) continue;
    if (i == 0 && tm.tm_year + 1900 < 100) continue;
    *out = tm;
    return true;
  }
  return false;
}

// Every field is reset first, so a reused object keeps nothing from an earlier line, and a null or
// empty value leaves it empty.
void CookieHeader::Parse(const char *value) {
  has_expiry = false;
  version = 0;
  pairs.clear();
  domain.clear();
  path.clear();
  expiry = {};
  putlog(L_DEBUG | L_COOKIE, "%s: %s", "Parse", value ? value : "");
  if (!value || !*value) return;
  std::string all = value;
  size_t pos = 0;
  // After the last part pos becomes size+1, so text after the final ";" is still read, and the
  // loop ends right after it.
  while (pos <= all.size()) {
    size_t semi = all.find(';', pos);
    std::string part = all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    pos = semi == std::string::npos ? all.size() + 1 : semi + 1;
    // Only leading spaces are removed: "a =b" gives the name "a ", and trailing spaces of a value
    // are kept.
    size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part.erase(0, start);
    size_t eq = part.find('=');
    // A part without "=" or with an empty value, such as "secure" or "x=", is dropped, so it never
    // reaches pairs or Build.
    if (eq == std::string::npos || eq + 1 == part.size()) continue;
    std::string name = part.substr(0, eq);
    std::string val = part.substr(eq + 1);
    const char *n = name.c_str();
    // Attribute names match without regard to case, with or without a leading "$".
    if (!strcasecmp(n, "version") || !strcasecmp(n, "$version")) {
      version = atoi(val.c_str());
    } else if (!strcasecmp(n, "domain") || !strcasecmp(n, "$domain")) {
      domain = val;
    } else if (!strcasecmp(n, "path") || !strcasecmp(n, "$path")) {
      path = val;
    } else if ((!strcasecmp(n, "expires") || !strcasecmp(n, "$expires")) && expiry_parse(val, &expiry)) {
      has_expiry = true;
    } else {
      if (!strcasecmp(n, "expires") || !strcasecmp(n, "$expires"))
        putlog(L_WARN | L_COOKIE, "%s: failed: cookie expiry time: %s", "Parse", val.c_str());
      pairs.emplace_back(name, val);
    }
  }
}

std::string CookieHeader::Build() const {
  // With no pairs nothing is built, even when domain, path or expiry are set.
  if (pairs.empty()) return "";
  std::string out;
  for (const auto &[name, value] : pairs) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  // Attributes follow the pairs in a fixed order: domain, path, expires, version. Version 0 is
  // left out.
  if (!domain.empty()) out += "; domain=" + domain;
  if (!path.empty()) out += "; path=" + path;
  if (has_expiry) {
    char date[64];
    strftime(date, sizeof date, COOKIE_DATE_FORMAT, &expiry);
    out += "; expires=";
    out += date;
  }
  if (version) out += "; version=" + std::to_string(version);
  putlog(L_DEBUG | L_COOKIE, "%s: %s", "Build", out.c_str());
  return out;
}

// ---- rules -------------------------------------------------------------------

// Global option positions.
enum { G_ENABLED, G_MODE };
// Subsections.
enum { S_ALLOW, S_DENY };
// Rule field positions.
enum {
  R_ENABLED,
  R_COMMENT,
  R_GROUPS,
  R_PROFILES,
  R_YEAR,
  R_MONTH,
  R_MDAY,
  R_WDAY,
  R_HOUR,
  R_MINUTE,
  R_DOMAIN,
  R_PATH,
  R_DIRECTION,
  R_TIME_MODE
};

Cookie::Cookie(const Item &item) {
  const FieldVector &f = item.fields;
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  // Member pointers to the six tm_partial fields, in the order R_YEAR to R_MINUTE, so f[R_YEAR +
  // i] fills parts[i]; this array and the enum must stay in step.
  tm_part tm_partial::*parts[] = {&tm_partial::year, &tm_partial::month, &tm_partial::mday,
                                  &tm_partial::wday, &tm_partial::hour,  &tm_partial::min};
  for (int i = 0; i < 6; i++) {
    const Field &range = f[R_YEAR + i];
    if (!range.active) continue;
    // Years are written in full, compared as the C library counts them.
    int offset = i == 0 ? 1900 : 0;
    // For example, a year range 2020-2025 is kept as 120 to 125.
    time_lower.*parts[i] = tm_part{true, range.int_value - offset};
    time_upper.*parts[i] = tm_part{true, range.int_value2 - offset};
    has_time = true;
  }
  // Either pattern may be null. applies then skips that test, and the destructor frees only what
  // is set.
  domain = reg_compile_rule(f[R_DOMAIN].string_value);
  path = reg_compile_rule(f[R_PATH].string_value);
  direction = f[R_DIRECTION].int_value;
  time_mode = f[R_TIME_MODE].int_value;
}

Cookie::~Cookie() {
  if (domain) reg_free(domain);
  if (path) reg_free(path);
}

bool Cookie::time_check(const CookieHeader &cookie) const {
  if (!has_time) return true;
  // A timed rule never matches a cookie without a readable expiry.
  if (!cookie.has_expiry) return false;
  // A time_mode of 0 selects in_absolutetimerange; any other value selects in_alltimerange.
  return time_mode ? in_alltimerange(cookie.expiry, time_lower, time_upper)
                   : in_absolutetimerange(cookie.expiry, time_lower, time_upper);
}

// ---- section -------------------------------------------------------------------

// The serialiser's hook: its direction is 0 for a request (the client's
// Cookie lines), 1 for a response (the server's Set-Cookie lines). A cookie
// that passes is written exactly as it arrived, attributes and all: the
// judgement never needs to change it.
namespace {
// Drops the cookie lines of a head that the rules refuse.
class CookieLineFilter : public ExchangeFilter {
 public:
  CookieLineFilter() : ExchangeFilter("cookies") {}
  CookieLine head_cookie(Transaction &tx, const HTTP_HEADER &line, CookieDirection direction,
                         std::string *) override {
    CookieSection *section = cookie_section;
    // With no section, or with the section off or bypassed for this connection, the line passes
    // untouched.
    if (!section || !section->active(tx.conn)) return CookieLine::Unchanged;
    CookieHeader cookie(line.value.c_str());
    // Incoming lines come from the server, so they map to COOKIE_FROM_SERVER. That is the only
    // direction whose domain, path and expiry the rules test.
    int from = direction == CookieDirection::Incoming ? COOKIE_FROM_SERVER : COOKIE_FROM_CLIENT;
    return section->check(from, tx.conn, cookie) ? CookieLine::Unchanged : CookieLine::Drop;
  }
};
CookieLineFilter cookie_line_filter;
}  // namespace

CookieSection::CookieSection() : Section("cookies-filtering") {
  // Row -1 holds the section's global options. Each rule row of both subsections requires the same
  // field types.
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_MODE, {FIELD_STRING_SELECT_ONE, FIELD_INT});
  for (int sub : {S_ALLOW, S_DENY}) {
    require_field(sub, R_ENABLED, {FIELD_BOOL});
    require_field(sub, R_COMMENT, {FIELD_STRING});
    require_field(sub, R_GROUPS, {FIELD_STRING_LIST});
    require_field(sub, R_PROFILES, {FIELD_STRING_LIST});
    for (int p : {R_YEAR, R_MDAY, R_HOUR, R_MINUTE}) require_field(sub, p, {FIELD_INT_RANGE});
    for (int p : {R_MONTH, R_WDAY}) require_field(sub, p, {FIELD_STRING_RANGE, FIELD_INT_RANGE});
    require_field(sub, R_DOMAIN, {FIELD_STRING});
    require_field(sub, R_PATH, {FIELD_STRING});
    require_field(sub, R_DIRECTION, {FIELD_STRING_SELECT_ONE, FIELD_INT});
    require_field(sub, R_TIME_MODE, {FIELD_STRING_SELECT_ONE, FIELD_INT, FIELD_BOOL});
  }
  // Settings are built once at construction, under the write lock, so check finds settings before
  // any configuration change.
  write_lock();
  update();
  unlock();
  filters.add(&cookie_line_filter);
  command_pages.Add(interface_cookies_show, "cookies", PAGE_RESPONSE_HEAD);
}

CookieSection::~CookieSection() {
  command_pages.Remove(interface_cookies_show);
  // The global is cleared only when it names this section, so destroying another section leaves
  // the current one reachable.
  if (cookie_section == this) cookie_section = nullptr;
  filters.remove(&cookie_line_filter);
}

const SettingsKey<CookieSettings> CookieSection::key;

void CookieSection::update() {
  // A fresh object every time: staged settings are shared read-only and never edited in place.
  auto s = std::make_shared<CookieSettings>();
  s->enabled = fields[G_ENABLED].int_value;
  s->load(fields[G_MODE].int_value, subsections[S_ALLOW].items, subsections[S_DENY].items);
  settings_stage(key, std::shared_ptr<const CookieSettings>(std::move(s)));
}

static const Transaction *tx_of(const CONNECTION_T *conn) { return conn ? conn->tx.get() : nullptr; }

bool CookieSection::active(const CONNECTION_T *conn) {
  SettingsView view(tx_of(conn));
  const CookieSettings *s = view.get(key);
  // Missing settings count as inactive, and so does a connection whose transaction carries
  // BYPASS_COOKIE.
  return s && s->enabled && !(conn && (conn->tx->bypass & BYPASS_COOKIE));
}

namespace {

// deny: the rule is of the deny list (a pattern the matcher gives up on
// then counts as a match, else as none).
bool applies(const Cookie &rule, int direction, const CONNECTION_T *conn, const CookieHeader &cookie, bool deny) {
  if (!rule.enabled) return false;
  // A COOKIE_BOTH rule applies in either direction; any other value must equal the line's
  // direction.
  if (rule.direction != COOKIE_BOTH && rule.direction != direction) return false;
  static const StringList none;
  // Without a connection, an empty list stands for the request's groups and profiles when
  // profile_find matches them against the rule's lists.
  if (!profile_find(conn ? conn->tx->user_groups : none, rule.user_groups)) return false;
  if (!profile_find(conn ? conn->tx->profiles : none, rule.profiles)) return false;
  // What a client sends back is only name and value: domain, path and
  // expiry are for server cookies.
  if (direction != COOKIE_FROM_SERVER) return true;
  if (!rule.time_check(cookie)) return false;
  // A rule without a domain or path pattern skips that test, so such a rule limited only by time
  // applies to every server cookie whose expiry falls in its range.
  if (rule.domain && !reg_rule_holds(rule.domain, cookie.domain.data(), cookie.domain.size(), deny,
                                     "cookies-filtering", rule.comment, "domain"))
    return false;
  if (rule.path && !reg_rule_holds(rule.path, cookie.path.data(), cookie.path.size(), deny, "cookies-filtering",
                                   rule.comment, "path"))
    return false;
  return true;
}

bool any_applies(const std::vector<std::shared_ptr<const Cookie>> &list, int direction, const CONNECTION_T *conn,
                 const CookieHeader &cookie, bool deny) {
  // The first rule that applies ends the search; order within a list does not change the answer.
  for (const auto &rule : list)
    if (applies(*rule, direction, conn, cookie, deny)) return true;
  return false;
}

}  // namespace

bool CookieSettings::check(int direction, const CONNECTION_T *conn, const CookieHeader &cookie) const {
  // The same off and bypass tests as active, so a caller holding the settings directly gets the
  // same answer.
  if (!enabled || (conn && (conn->tx->bypass & BYPASS_COOKIE))) return true;
  // passes calls this predicate with a list and that list's deny flag, and decides from the
  // answers.
  return passes([&](const List &list, bool deny) { return any_applies(list, direction, conn, cookie, deny); });
}

bool CookieSection::check(int direction, CONNECTION_T *conn, const CookieHeader &cookie) {
  SettingsView view(tx_of(conn));
  const CookieSettings *s = view.get(key);
  // Without settings in the view, every cookie passes.
  return !s || s->check(direction, conn, cookie);
}

// ---- the "cookies" page ------------------------------------------------------------

static std::string html(const std::string &text) {
  // string_to_html returns an allocated copy that is freed here; a null result becomes an empty
  // string.
  char *escaped = string_to_html(text.c_str(), 0);
  std::string out = escaped ? escaped : "";
  free(escaped);
  return out;
}

static void row(std::string &page, const std::string &name, const std::string &value) {
  page += "<tr><td>" + html(name) + "</td><td>" + html(value) + "</td></tr>\n";
}

std::string cookies_page(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  const HEADER *resp = conn->tx->response;
  std::string title = "Cookies for ";
  title += req && req->host ? req->host : "";
  title += req && req->path ? req->path : "";
  std::string page = "<html><head><title>" + html(title) + "</title></head><body>\n<h1>" + html(title) + "</h1>\n";
  // Either head may be null, and its part of the page is then left out.
  if (req) {
    for (const HTTP_HEADER &line : req->headers) {
      // Cookie and Cookie2 lines are parsed alike, each into its own table, and only their pairs
      // are shown.
      if (strcasecmp(line.name.c_str(), "Cookie") && strcasecmp(line.name.c_str(), "Cookie2")) continue;
      CookieHeader cookie(line.value.c_str());
      page += "<table border=\"1\">\n<tr><th colspan=\"2\">Sent cookie</th></tr>\n";
      for (const auto &[name, value] : cookie.pairs) row(page, name, value);
      page += "</table><br>\n";
    }
  }
  if (resp) {
    for (const HTTP_HEADER &line : resp->headers) {
      if (strcasecmp(line.name.c_str(), "Set-Cookie") && strcasecmp(line.name.c_str(), "Set-Cookie2")) continue;
      CookieHeader cookie(line.value.c_str());
      page += "<table border=\"1\">\n<tr><th colspan=\"2\">Received cookie</th></tr>\n";
      // Received cookies show expiry, domain and path before their pairs, with the expiry
      // rewritten in COOKIE_DATE_FORMAT.
      if (cookie.has_expiry) {
        char date[64];
        strftime(date, sizeof date, COOKIE_DATE_FORMAT, &cookie.expiry);
        row(page, "Expires", date);
      }
      if (!cookie.domain.empty()) row(page, "Domain", cookie.domain);
      if (!cookie.path.empty()) row(page, "Path", cookie.path);
      for (const auto &[name, value] : cookie.pairs) row(page, name, value);
      page += "</table><br>\n";
    }
  }
  page += "</body></html>\n";
  return page;
}

void interface_cookies_show(CONNECTION_T *conn) {
  // Shown in place of the response: the request body has gone to the
  // server already.
  std::string page = cookies_page(conn);
  // The whole page is built before the head, so the head can give its exact length.
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = 200;
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = page.size();
  header_set(&head->content_type, "text/html");
  header_set(&head->mime_type, "text/html");
  header_set(&head->cache_control, "no-cache");
  // The head is sent and then freed; the body goes out from a buffer holding the whole page.
  header_send(head, conn, 0, SEND_CLIENT);
  Filebuf body;
  body.Add(page.data(), page.size());
  http_send_body(conn, &body);
  http_header_free(head);
  // The access log records the generated page as the response: its type, its size and status 200.
  if (LogEntry *log = conn->tx->log) {
    LogEntry::set(log->peer_host, "korvane");
    LogEntry::set(log->mime_type, "text/html");
    log->size = static_cast<long long>(page.size());
    log->status = 200;
  }
}
