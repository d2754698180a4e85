// Which requests and responses the cache may keep or answer, and when a
// stored entry is stale. Pure decisions on heads and entry times, without
// locks, so that they can be checked one by one.
#pragma once

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "services/cache/cache_types.h"

struct HEADER;

// The directives of every Cache-Control line of a head (and a request's
// "Pragma: no-cache" when it has no Cache-Control). -1: directive absent.
struct CacheControl {
  bool present = false;
  bool no_cache = false, no_store = false, is_private = false, is_public = false;
  bool must_revalidate = false, only_if_cached = false;
  // Only a cache that knows the status's caching rules may store the
  // response; such a cache ignores no-store beside it (RFC 9111 5.2.2.3).
  bool must_understand = false;
  long max_age = -1, s_maxage = -1, min_fresh = -1;
  long max_stale = -1;  // LONG_MAX: "max-stale" without a value
  // Seconds past its lifetime a response may still be served while it is
  // revalidated, or when the origin fails (RFC 5861).
  long stale_while_revalidate = -1, stale_if_error = -1;
};

CacheControl cache_control_parse(const char *value, CacheControl base = CacheControl());
// All Cache-Control lines of the head together: a later line cannot hide an
// earlier "private".
CacheControl cache_control_of(const HEADER *head);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form) in seconds since the
// epoch; -1 when the text is not a date.
time_t http_date_parse(const char *text);
// IMF-fixdate of t ("%a, %d %b %Y %T GMT", always in GMT).
std::string http_date_format(time_t t);

// Lower-cased field names of every Vary line; "*" appears as itself.
std::vector<std::string> vary_names(const HEADER *head);

// A request's value of one field a response varies on; absent is not empty.
struct VaryValue {
  bool present = false;
  std::string value;
};
// What a stored entry keeps of the request's values of its Vary fields:
// "sha256:" and the hexadecimal SHA-256 of the names and the values (blanks
// around a value dropped), never the values themselves, which may be
// cookies or credentials. Equal digests: the same values.
std::string vary_digest(const std::vector<std::string> &names, const std::vector<VaryValue> &values);
// A digest in that form (an entry stored before kept the values as text).
bool vary_digest_form(const std::string &stored);

// The request may be answered from the cache and its response stored:
// GET on an absolute URL without Range and without URL credentials other
// than "anonymous". Credentials in Authorization are judged separately.
bool cacheable_request(const HEADER *req);
// A HEAD of the same form: answered from a fresh stored GET response, never
// stored itself.
bool head_request_answerable(const HEADER *req);
// The request's Range value, or null.
const char *request_range(const HEADER *req);
// A GET with Range: answered from a complete, fresh stored response,
// never stored itself.
bool range_request_answerable(const HEADER *req);

// What a stored body of length bytes answers to a Range value (RFC 9110
// section 14): the whole body (no Range, another unit, a value that does
// not parse, or several ranges, which are answered whole), one range of it
// (first to last, inclusive), or none (416).
struct RangeAnswer {
  enum class Kind { whole, partial, unsatisfiable };
  Kind kind = Kind::whole;
  size_t first = 0, last = 0;
};
RangeAnswer range_answer(const char *range, size_t length);
// If-Range against the stored validators: an entity tag matches a strong
// stored ETag that is the same, a date the stored Last-Modified exactly.
bool if_range_matches(const char *if_range, const char *etag, const char *last_modified);

// Statuses whose responses never have a body: stored and sent as a head.
bool bodyless_status(int status);
// The response may be stored; when not, *reason names why. Statuses that
// may be given a heuristic lifetime are stored as they come; any other
// final one but 206 only with an explicit lifetime or "public". Under
// must-understand only a status this cache knows the rules of (one HTTP
// defines) is stored, and then whatever no-store says.
bool understood_status(int status);
bool cacheable_response(const HEADER *resp, bool authorized_request, const char **reason);
// The request carries credentials for the origin.
bool request_authorized(const HEADER *req);
// An entry stored under these directives may answer a request with
// credentials (shared cache: public, s-maxage or must-revalidate).
bool shared_with_credentials(const CacheControl &cc);

// Line that carries the digest of the request's values of the response's
// Vary fields in a stored head; never sent to a client nor shown.
constexpr const char *VARY_LINE = "X-Korvane-Vary";

// Fields of a server's head that a stored copy never keeps: per-user
// (Set-Cookie), for one hop only (hop-by-hop, and those the head's
// Connection fields name: connection_named), and what the cache sets
// itself when it serves (Age, X-Cache).
bool stored_field_dropped(std::string_view name, const std::vector<std::string> &connection_named);
// The field lines ("Name: value\r\n" each, no status line) of a stored
// head updated by a 304 at now (RFC 9111 section 3.2): every field the 304
// carries replaces the stored lines of that name, but for those a stored
// copy never keeps and those that frame or describe the stored body
// (Content-Length, Content-Encoding, Content-Range, Content-MD5), its ETag (the 304
// answered for it) and Vary (the stored request values were taken for
// it); the rest stays. Age goes (the caller knows the new one); a 304
// without Date was generated now.
std::string not_modified_update(const HEADER *stored, const HEADER *not_modified, time_t now);

// The corrected initial age of a response received at response_time for a
// request sent at request_time: the larger of its apparent age (receipt
// against its Date) and its Age value plus the response delay (RFC 9111
// section 4.2.3). Never negative.
long corrected_initial_age(const HEADER *resp, time_t request_time, time_t response_time);
// The age an entry had at its retrieved time: the one recorded in this
// process, else derived from the stored head's Date and Age.
long entry_initial_age(const CACHEMAP *entry);
// The entry's current age at now.
long entry_current_age(const CACHEMAP *entry, time_t now);

// Recomputes the entry's expiry times from its stored head and sets or
// clears CACHE_EXPIRED for now.
void freshness_check(CACHEMAP *entry, time_t now);

// How the origin failed a request for a stored entry.
enum class OriginFailure { unreachable, server_error };
// Whether the entry (its expiry times checked for now) may answer in place
// of the failure. Never an entry whose response said no-cache,
// must-revalidate (or s-maxage) or no-store. One with stale-if-error only
// while it is stale by no more than that; without it, only when the origin
// could not be reached at all, not for its own 5xx.
bool stale_on_error_allowed(const CACHEMAP *entry, OriginFailure failure, time_t now);

// Applies the request's own directives to a (fresh or stale) entry: true
// when the request demands validation with the origin.
bool request_demands_validation(const CACHEMAP *entry, const HEADER *req, time_t now);
