#include "services/cache/freshness.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#include <algorithm>

#include "base/log/log.h"
#include "http/protocol/protocol.h"

namespace {

// Statuses whose responses may be given a heuristic lifetime (RFC 9110
// section 15.1); every other one needs an explicit one.
bool heuristic_status(int status) {
  switch (status) {
    case 200: case 203: case 204: case 300: case 301: case 308:
    case 404: case 405: case 410: case 414: case 501:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool bodyless_status(int status) { return status == 204 || status == 304; }

namespace {

std::string trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
  return s.substr(b, e - b);
}

// The number of "name=N" (quotes allowed); -1 when absent or not a number.
long delta_seconds(const std::string &value) {
  std::string v = value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return -1;
  for (char c : v)
    if (!isdigit(static_cast<unsigned char>(c))) return -1;
  errno = 0;
  unsigned long long n = strtoull(v.c_str(), nullptr, 10);
  // Too large to hold is "practically forever" (RFC 9111 section 1.2.2).
  if (errno || n > static_cast<unsigned long long>(INT_MAX)) return INT_MAX;
  return static_cast<long>(n);
}

// The Age of the head; -1 when it has none. A value that is not one
// non-negative integer (a fraction, a list, parameters, a sign, or several
// Age fields) is taken as the largest age there is, so that the response
// is stale (RFC 9111 section 5.1); so is one too large to hold.
long age_value(const HEADER *h) {
  const HTTP_HEADER *found = nullptr;
  for (const HTTP_HEADER &line : h->headers) {
    if (!header_line_is(line, "Age")) continue;
    if (found) return INT_MAX;
    found = &line;
  }
  if (!found) return -1;
  std::string v = trim(found->value);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return INT_MAX;
  return delta_seconds(v);
}

time_t date_value(const HEADER *h) {
  for (const HTTP_HEADER &line : h->headers)
    if (header_line_is(line, "Date")) return http_date_parse(line.value.c_str());
  return -1;
}

// A time computed back from an age, kept a valid "set" time (0 means none).
time_t at_least_one(time_t t) { return t > 0 ? t : 1; }

// Reads n decimal digits; false unless all are digits.
bool fixed_digits(const char *p, int n, int *out) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// Days from 1970-01-01 to the first of a month of the proleptic Gregorian
// calendar.
long days_to_month(int year, int month) {
  long y = year - (month <= 2 ? 1 : 0);
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The IMF-fixdate form servers send ("Sun, 06 Nov 1994 08:49:37 GMT"),
// read without strptime: the dates of a stored head are read again at
// every hit, and strptime walks the locale's names for each field. Only
// the exact form with fields in range is taken; -2 hands anything else to
// the general parser, which gives the same value for what is taken here.
time_t imf_fixdate(const char *t) {
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (strnlen(t, 29) < 29) return -2;
  bool day_name = false;
  for (int i = 0; i < 7 && !day_name; i++) day_name = !memcmp(t, days + 3 * i, 3);
  int month = 0;
  for (int i = 0; i < 12 && !month; i++)
    if (!memcmp(t + 8, months + 3 * i, 3)) month = i + 1;
  int day, year, hour, minute, second;
  if (!day_name || !month || memcmp(t + 3, ", ", 2) != 0 || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t[19] != ':' || t[22] != ':' || memcmp(t + 25, " GMT", 4) != 0 || !fixed_digits(t + 5, 2, &day) ||
      !fixed_digits(t + 12, 4, &year) || !fixed_digits(t + 17, 2, &hour) || !fixed_digits(t + 20, 2, &minute) ||
      !fixed_digits(t + 23, 2, &second))
    return -2;
  if (day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 59) return -2;
  const char *end = t + 29;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
  if (*end) return -2;
  // A day past the month's end runs on into the next month, as timegm
  // counts it.
  long days_since = days_to_month(year, month) + day - 1;
  return static_cast<time_t>(days_since * 86400L + hour * 3600L + minute * 60L + second);
}

}  // namespace

bool stored_field_dropped(std::string_view name, const std::vector<std::string> &connection_named) {
  static constexpr std::string_view names[] = {"Set-Cookie", "Set-Cookie2", "Age", "X-Cache", "Proxy-Authenticate",
                                               VARY_LINE};
  for (std::string_view n : names)
    if (field_name_is(name, n)) return true;
  return hop_by_hop_field(name, connection_named);
}

std::string not_modified_update(const HEADER *stored, const HEADER *nm, time_t now) {
  static constexpr std::string_view kept[] = {"Content-Length", "Content-Encoding", "Content-Range", "Content-MD5",
                                              "ETag", "Vary"};
  std::vector<std::string> named;
  for (const HTTP_HEADER &h : nm->headers)
    if (header_line_is(h, "Connection")) {
      std::vector<std::string> tokens = connection_tokens(h.value);
      named.insert(named.end(), tokens.begin(), tokens.end());
    }
  auto taken = [&](std::string_view name) {
    for (std::string_view k : kept)
      if (field_name_is(name, k)) return false;
    return !stored_field_dropped(name, named);
  };
  auto replaced = [&](std::string_view name) {
    if (!taken(name)) return false;
    for (const HTTP_HEADER &h : nm->headers)
      if (field_name_is(h.name, name)) return true;
    return false;
  };
  bool dated = false;
  for (const HTTP_HEADER &h : nm->headers)
    if (header_line_is(h, "Date")) dated = true;
  std::string out;
  for (const HTTP_HEADER &h : stored->headers)
    if (!header_line_is(h, "Age") && !(header_line_is(h, "Date") && !dated) && !replaced(h.name))
      out += h.name + ": " + h.value + "\r\n";
  for (const HTTP_HEADER &h : nm->headers)
    if (taken(h.name)) out += h.name + ": " + h.value + "\r\n";
  if (!dated) out += "Date: " + http_date_format(now) + "\r\n";
  return out;
}

long corrected_initial_age(const HEADER *resp, time_t request_time, time_t response_time) {
  if (!resp) return 0;
  time_t date = date_value(resp);
  long apparent = date > 0 && response_time > date ? static_cast<long>(response_time - date) : 0;
  long age = age_value(resp);
  long delay = response_time > request_time ? static_cast<long>(response_time - request_time) : 0;
  long corrected = (age < 0 ? 0 : age) + delay;
  return std::min<long>(std::max(apparent, corrected), INT_MAX);
}

long entry_initial_age(const CACHEMAP *e) {
  if (e->initial_age >= 0) return e->initial_age;
  // The stored Age already holds the response delay.
  return corrected_initial_age(e->head, e->retrieved, e->retrieved);
}

long entry_current_age(const CACHEMAP *e, time_t now) {
  long held = now > e->retrieved ? static_cast<long>(now - e->retrieved) : 0;
  // Saturates: an age is never sent larger than the largest one held.
  return std::min<long>(entry_initial_age(e) + std::min<long>(held, INT_MAX), INT_MAX);
}

CacheControl cache_control_parse(const char *value, CacheControl cc) {
  if (!value) return cc;
  cc.present = true;
  std::string text(value);
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string d = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    size_t eq = d.find('=');
    std::string name = trim(d.substr(0, eq));
    std::string arg = eq == std::string::npos ? std::string() : trim(d.substr(eq + 1));
    const char *n = name.c_str();
    if (!strcasecmp(n, "no-cache")) cc.no_cache = true;
    else if (!strcasecmp(n, "no-store")) cc.no_store = true;
    else if (!strcasecmp(n, "private")) cc.is_private = true;
    else if (!strcasecmp(n, "public")) cc.is_public = true;
    else if (!strcasecmp(n, "must-revalidate") || !strcasecmp(n, "proxy-revalidate")) cc.must_revalidate = true;
    else if (!strcasecmp(n, "only-if-cached")) cc.only_if_cached = true;
    else if (!strcasecmp(n, "must-understand")) cc.must_understand = true;
    else if (!strcasecmp(n, "max-age")) {
      long v = delta_seconds(arg);
      // A malformed max-age makes the response stale (RFC 9111 4.2.1).
      cc.max_age = v < 0 ? 0 : v;
    } else if (!strcasecmp(n, "s-maxage")) {
      long v = delta_seconds(arg);
      cc.s_maxage = v < 0 ? 0 : v;
    } else if (!strcasecmp(n, "min-fresh")) {
      long v = delta_seconds(arg);
      if (v >= 0) cc.min_fresh = v;
    } else if (!strcasecmp(n, "stale-while-revalidate")) {
      long v = delta_seconds(arg);
      if (v >= 0) cc.stale_while_revalidate = v;
    } else if (!strcasecmp(n, "stale-if-error")) {
      long v = delta_seconds(arg);
      if (v >= 0) cc.stale_if_error = v;
    } else if (!strcasecmp(n, "max-stale")) {
      long v = arg.empty() ? LONG_MAX : delta_seconds(arg);
      if (v >= 0) cc.max_stale = v;
    }
  }
  return cc;
}

CacheControl cache_control_of(const HEADER *head) {
  CacheControl cc;
  if (!head) return cc;
  bool seen = false;
  for (const HTTP_HEADER &h : head->headers)
    if (header_line_is(h, "Cache-Control")) {
      cc = cache_control_parse(h.value.c_str(), cc);
      seen = true;
    }
  // A head built without a line list (or changed by a filter) still has
  // its field.
  if (!seen && head->cache_control) cc = cache_control_parse(head->cache_control, cc);
  if (!cc.present && head->type != HEADER_RESPONSE)
    for (const HTTP_HEADER &h : head->headers)
      if (header_line_is(h, "Pragma") && strcasestr(h.value.c_str(), "no-cache")) cc.no_cache = true;
  return cc;
}

time_t http_date_parse(const char *text) {
  if (!text) return -1;
  while (*text == ' ' || *text == '\t') text++;
  time_t fixdate = imf_fixdate(text);
  if (fixdate != -2) return fixdate;
  static const char *forms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char *form : forms) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = strptime(text, form, &tm);
    if (!end) continue;
    while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
    if (*end) continue;
    time_t t = timegm(&tm);
    if (t < 0) continue;
    return t;
  }
  return -1;
}

std::string http_date_format(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::vector<std::string> vary_names(const HEADER *head) {
  std::vector<std::string> names;
  if (!head) return names;
  for (const HTTP_HEADER &h : head->headers) {
    if (!header_line_is(h, "Vary")) continue;
    size_t start = 0;
    const std::string &v = h.value;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      if (comma == std::string::npos) comma = v.size();
      std::string name = trim(v.substr(start, comma - start));
      start = comma + 1;
      if (name.empty()) continue;
      for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      names.push_back(name);
    }
  }
  return names;
}

std::string vary_digest(const std::vector<std::string> &names, const std::vector<VaryValue> &values) {
  // Each value with its length (or "-" when absent) after its field's
  // name: no two lists of values give the same text.
  std::string text;
  for (size_t i = 0; i < names.size(); i++) {
    text += names[i];
    text += '\n';
    if (i < values.size() && values[i].present) {
      std::string v = trim(values[i].value);
      text += std::to_string(v.size()) + ":" + v;
    } else {
      text += '-';
    }
    text += '\n';
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(text.data(), text.size(), md, &length, EVP_sha256(), nullptr)) return std::string();
  static const char hex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < length; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

bool vary_digest_form(const std::string &stored) {
  return stored.size() == 7 + 64 && stored.compare(0, 7, "sha256:") == 0 &&
         stored.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

bool request_authorized(const HEADER *req) {
  if (!req) return false;
  if (req->authorization || (req->flags & HEADER_AUTHENTICATION)) return true;
  return req->user && *req->user && strcasecmp(req->user, "anonymous") != 0;
}

// Methods are case-sensitive (RFC 9110 section 9.1): "get" is another
// method than GET, of unknown meaning, and never answered from the cache.
static bool storable_form(const HEADER *req, const char *method) {
  if (!req || req->type != HEADER_PROXY || !req->method || strcmp(req->method, method) != 0) return false;
  if (req->range) return false;
  for (const HTTP_HEADER &h : req->headers)
    if (header_line_is(h, "Range")) return false;
  return true;
}

bool cacheable_request(const HEADER *req) { return storable_form(req, "GET"); }

const char *request_range(const HEADER *req) {
  if (!req) return nullptr;
  if (req->range) return req->range;
  for (const HTTP_HEADER &h : req->headers)
    if (header_line_is(h, "Range")) return h.value.c_str();
  return nullptr;
}

bool range_request_answerable(const HEADER *req) {
  return req && req->type == HEADER_PROXY && req->method && !strcmp(req->method, "GET") && request_range(req);
}

namespace {
// Digits only, without overflow.
bool range_number(const std::string &text, size_t *out) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = static_cast<size_t>(std::stoull(text));
  return true;
}
}  // namespace

RangeAnswer range_answer(const char *range, size_t length) {
  RangeAnswer whole;
  if (!range) return whole;
  std::string v = trim(range);
  size_t eq = v.find('=');
  if (eq == std::string::npos || trim(v.substr(0, eq)).size() != 5 || strncasecmp(v.c_str(), "bytes", 5) != 0)
    return whole;
  std::string ranges = trim(v.substr(eq + 1));
  // Several ranges are answered with the whole body.
  if (ranges.find(',') != std::string::npos) return whole;
  size_t dash = ranges.find('-');
  if (dash == std::string::npos) return whole;
  std::string a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  RangeAnswer none;
  none.kind = RangeAnswer::Kind::unsatisfiable;
  RangeAnswer part;
  part.kind = RangeAnswer::Kind::partial;
  size_t first = 0, last = 0;
  if (a.empty()) {
    // The last n bytes.
    if (!range_number(b, &last)) return whole;
    if (last == 0 || length == 0) return none;
    part.first = last >= length ? 0 : length - last;
    part.last = length - 1;
    return part;
  }
  if (!range_number(a, &first)) return whole;
  if (!b.empty() && (!range_number(b, &last) || last < first)) return whole;
  if (first >= length) return none;
  part.first = first;
  part.last = b.empty() ? length - 1 : std::min(last, length - 1);
  return part;
}

bool if_range_matches(const char *if_range, const char *etag, const char *last_modified) {
  if (!if_range) return true;
  std::string v = trim(if_range);
  if (v.empty()) return false;
  if (v[0] == '"' || v.rfind("W/", 0) == 0) {
    // Strong comparison: a weak tag on either side never matches.
    if (!etag) return false;
    std::string stored = trim(etag);
    return v[0] == '"' && stored.rfind("W/", 0) != 0 && stored == v;
  }
  time_t want = http_date_parse(v.c_str());
  time_t have = last_modified ? http_date_parse(last_modified) : -1;
  return want > 0 && have > 0 && want == have;
}

bool head_request_answerable(const HEADER *req) { return storable_form(req, "HEAD"); }

bool shared_with_credentials(const CacheControl &cc) {
  return cc.is_public || cc.s_maxage >= 0 || cc.must_revalidate;
}

bool understood_status(int status) {
  if (status >= 200 && status <= 206) return true;
  if (status >= 300 && status <= 308) return status != 306;
  if (status >= 400 && status <= 417) return true;
  switch (status) {
    case 421: case 422: case 426: case 500: case 501: case 502: case 503: case 504: case 505:
      return true;
    default:
      return false;
  }
}

bool cacheable_response(const HEADER *resp, bool authorized_request, const char **reason) {
  const char *why = nullptr;
  CacheControl cc = cache_control_of(resp);
  std::vector<std::string> vary = vary_names(resp);
  bool explicit_lifetime = cc.max_age >= 0 || cc.s_maxage >= 0 || resp->expires;
  if (resp->type != HEADER_RESPONSE) why = "not a response";
  // Interim answers are not the response; partial ones are never stored.
  else if (resp->status < 200 || resp->status > 999 || resp->status == 206) why = "status";
  // Any other final status needs the origin's word that it may be kept.
  else if (!heuristic_status(resp->status) && !explicit_lifetime && !cc.is_public) why = "status";
  else if (resp->chunked) why = "chunked";
  else if (!bodyless_status(resp->status) && !(resp->flags & HEADER_CONTENT_LENGTH)) why = "no Content-Length";
  else if (cc.must_understand && !understood_status(resp->status)) why = "must-understand";
  else if (cc.no_store && !cc.must_understand) why = "no-store";
  else if (cc.is_private) why = "private";
  else if (std::find(vary.begin(), vary.end(), "*") != vary.end()) why = "Vary: *";
  else if (authorized_request && !shared_with_credentials(cc)) why = "request with credentials";
  if (reason) *reason = why;
  return why == nullptr;
}

void freshness_check(CACHEMAP *e, time_t now) {
  HEADER *h = e->head;
  e->expires = e->fresh_until = e->lmtime = 0;
  e->flags &= ~CACHE_EXPIRED;
  e->must_revalidate = false;
  if (!h) {
    e->flags |= CACHE_EXPIRED;
    return;
  }
  h->chunked = 0;
  // Lifetimes count from the moment the response was generated, not from
  // its arrival here: its initial age is taken off.
  time_t born = e->retrieved - entry_initial_age(e);
  if (h->expires) {
    putlog(L_DEBUG | L_CACHE, "file expires header: %s", h->expires);
    time_t t = http_date_parse(h->expires);
    time_t date = date_value(h);
    // An invalid date ("0", "-1") means already expired. The lifetime is
    // Expires against the response's own Date, whatever its clock.
    if (t <= 0)
      e->expires = 1;
    else if (date > 0)
      e->expires = at_least_one(born + (t - date));
    else
      e->expires = at_least_one(t - entry_initial_age(e));
  }
  if (h->last_modified) {
    putlog(L_DEBUG | L_CACHE, "file last-modified header: %s", h->last_modified);
    time_t t = http_date_parse(h->last_modified);
    if (t > 0) e->lmtime = t;
  }
  CacheControl cc = cache_control_of(h);
  if (cc.present) {
    // A shared cache takes s-maxage over max-age, and either over Expires.
    long age = cc.s_maxage >= 0 ? cc.s_maxage : cc.max_age;
    if (age >= 0) e->expires = at_least_one(born + age);
    if (cc.must_revalidate || cc.s_maxage >= 0) e->must_revalidate = true;
    if (cc.no_cache) e->flags |= CACHE_EXPIRED;
    if (cc.no_store) e->flags |= CACHE_EXPIRED | CACHE_VIOLATION;
  }
  if (!e->expires && e->lmtime && e->lmtime < e->retrieved && heuristic_status(h->status)) {
    unsigned long long added =
        static_cast<unsigned long long>(e->retrieved - e->lmtime) * e->lm_factor / 100ULL;
    e->fresh_until = at_least_one(born + static_cast<time_t>(added));
    putlog(L_DEBUG | L_CACHE, "lmtime factor: %llu", added);
  }
  bool stale = false;
  if (!e->expires && !e->fresh_until) stale = true;
  else if (now > e->retrieved + static_cast<time_t>(e->max_age)) stale = true;
  else if (e->expires && now >= e->expires) stale = true;  // fresh while lifetime > age
  else if (!e->expires && now > e->fresh_until) stale = true;
  else if (e->lmtime && now < e->lmtime + static_cast<time_t>(e->min_age)) stale = true;
  else if (!e->expires && now > e->retrieved + static_cast<time_t>(e->validate_age)) stale = true;
  if (stale) e->flags |= CACHE_EXPIRED;
}

bool stale_on_error_allowed(const CACHEMAP *e, OriginFailure failure, time_t now) {
  if (!e->head || e->must_revalidate || (e->flags & CACHE_VIOLATION)) return false;
  CacheControl cc = cache_control_of(e->head);
  if (cc.no_cache || cc.no_store) return false;
  if (cc.stale_if_error < 0) return failure == OriginFailure::unreachable;
  time_t until = e->expires ? e->expires : e->fresh_until;
  long stale_for = !(e->flags & CACHE_EXPIRED) ? 0 : until && now > until ? static_cast<long>(now - until) : LONG_MAX;
  return stale_for <= cc.stale_if_error;
}

bool request_demands_validation(const CACHEMAP *e, const HEADER *req, time_t now) {
  if (e->flags & CACHE_PREFETCHED) return false;
  bool demand = (e->flags & CACHE_EXPIRED) != 0;
  CacheControl cc = cache_control_of(req);
  if (!cc.present && !cc.no_cache) return demand;
  if (req->cache_control) putlog(L_DEBUG | L_CACHE, "request cache-control header: %s", req->cache_control);
  if (cc.no_cache || cc.no_store) demand = true;
  long age = entry_current_age(e, now);
  if (cc.max_age >= 0 && cc.max_age < age) demand = true;
  time_t until = e->expires ? e->expires : e->fresh_until;
  if (cc.min_fresh >= 0 && until && until < now + cc.min_fresh) demand = true;
  // max-stale may excuse staleness, never a demand the request made itself,
  // nor an entry the origin said must be revalidated.
  if (cc.max_stale >= 0 && demand && !cc.no_cache && !cc.no_store && !e->must_revalidate &&
      !(cc.max_age >= 0 && cc.max_age < age) && until &&
      (cc.max_stale == LONG_MAX || cc.max_stale >= now - until) && !(e->flags & CACHE_VIOLATION)) {
    const HEADER *h = e->head;
    CacheControl stored = cache_control_of(h);
    if (!stored.no_cache) demand = false;
  }
  return demand;
}
