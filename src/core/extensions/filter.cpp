/*
 * Keeps one list of filters per point and runs each point's filters in the order they were added.
 * add walks the bits of a point set and appends the filter to each list it is not yet in; remove
 * erases it from every list, and the base destructor calls remove so a destroyed filter leaves the
 * chain. Points of void callbacks run every filter. Every other runner stops at the first filter
 * whose result differs from the point's neutral value (Continue, true admission, Unavailable,
 * null, Unchanged, false) and returns that result.
 */
#include "core/extensions/filter.h"

#include <algorithm>

#include "core/connection/transaction.h"
#include "http/protocol/protocol.h"

// Allocated once and never freed, so filters destroyed during static destruction at exit still
// find the chain to leave.
FilterChain &filters = *new FilterChain();

ExchangeFilter::~ExchangeFilter() { filters.remove(this); }

// The base default leaves the line alone; it is defined here because the header only
// forward-declares CookieLine, and its enumerators need the full type.
CookieLine ExchangeFilter::head_cookie(Transaction &, const HTTP_HEADER &, CookieDirection, std::string *) {
  return CookieLine::Unchanged;
}

// Bit p of points stands for FilterPoint p: points 0b101 adds f to ClientAddress and
// ProfilesUpdated only.
void FilterChain::add(ExchangeFilter *f, FilterPoints points) {
  for (unsigned p = 0; p < static_cast<unsigned>(FilterPoint::Count); p++) {
    if (!(points & (FilterPoints(1) << p))) continue;
    auto &list = at_[p];
    // A second add of the same filter changes nothing, so f keeps the place in the order it got
    // first.
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  }
}

void FilterChain::remove(ExchangeFilter *f) {
  // Erase-remove drops every copy of f from each list; lists it never joined are unchanged.
  for (auto &list : at_) list.erase(std::remove(list.begin(), list.end(), f), list.end());
}

// Runs a void callback on every filter of the point.
#define KV_RUN_ALL(point, call)                   \
  for (ExchangeFilter * f : at(FilterPoint::point)) f->call;

// Runs a deciding callback until one does not let the exchange go on.
#define KV_RUN_UNTIL(point, call)                 \
  for (ExchangeFilter * f : at(FilterPoint::point)) {     \
    Verdict v = f->call;                          \
    if (v != Verdict::Continue) return v;         \
  }                                               \
  return Verdict::Continue;

// The first refusal ends the check, so later filters never see that client; a point with no
// filters admits every client.
bool FilterChain::client_admissible(Transaction &tx) const {
  for (ExchangeFilter *f : at(FilterPoint::ClientAddress))
    if (!f->client_admissible(tx)) return false;
  return true;
}
void FilterChain::request_score(Transaction &tx) const { KV_RUN_ALL(RequestScore, request_score(tx)) }
void FilterChain::profiles_updated(Transaction &tx) const { KV_RUN_ALL(ProfilesUpdated, profiles_updated(tx)) }
void FilterChain::request_raw_head(Transaction &tx, Filebuf &head) const {
  KV_RUN_ALL(RequestRawHead, request_raw_head(tx, head))
}
// With three filters where the second returns Answered, the third never runs and Answered is
// returned.
Verdict FilterChain::request_limits(Transaction &tx) const { KV_RUN_UNTIL(RequestLimits, request_limits(tx)) }
Verdict FilterChain::request_access(Transaction &tx, Filebuf &answer) const {
  KV_RUN_UNTIL(RequestAccess, request_access(tx, answer))
}
void FilterChain::user_directory(Transaction &tx, const char *user) const {
  KV_RUN_ALL(UserDirectory, user_directory(tx, user))
}
// Unavailable passes the password to the next directory; the first Accepted or Refused decides, so
// a refusal is never tried against later directories.
BindResult FilterChain::directory_bind(Transaction &tx, const char *user, const char *password) const {
  for (ExchangeFilter *f : at(FilterPoint::DirectoryBind)) {
    BindResult r = f->directory_bind(tx, user, password);
    if (r != BindResult::Unavailable) return r;
  }
  return BindResult::Unavailable;
}
Verdict FilterChain::request_body(Transaction &tx, Filebuf &body) const {
  KV_RUN_UNTIL(RequestBody, request_body(tx, body))
}
Verdict FilterChain::request_redirect(Transaction &tx) const { KV_RUN_UNTIL(RequestRedirect, request_redirect(tx)) }
void FilterChain::request_head_filter(Transaction &tx) const { KV_RUN_ALL(RequestHeadFilter, request_head_filter(tx)) }
Verdict FilterChain::request_local(Transaction &tx) const {
  KV_RUN_UNTIL(RequestLocal, request_local(tx))
}

Verdict FilterChain::request_check(Transaction &tx, Filebuf *body) const {
  KV_RUN_UNTIL(RequestCheck, request_check(tx, body))
}
void FilterChain::request_route(Transaction &tx) const { KV_RUN_ALL(RequestRoute, request_route(tx)) }
// The first filter that allows another route ends the point.
bool FilterChain::route_failed(Transaction &tx) const {
  for (ExchangeFilter *f : at(FilterPoint::RouteFailed))
    if (f->route_failed(tx)) return true;
  return false;
}
// Only the first filter that sends credentials is asked; later ones are skipped.
const char *FilterChain::parent_authorization(Transaction &tx) const {
  for (ExchangeFilter *f : at(FilterPoint::ParentAuthorization))
    if (const char *credentials = f->parent_authorization(tx)) return credentials;
  return nullptr;
}
// Only the filter whose result is returned has had the chance to write out.
CookieLine FilterChain::head_cookie(Transaction &tx, const HTTP_HEADER &line, CookieDirection direction,
                                    std::string *out) const {
  for (ExchangeFilter *f : at(FilterPoint::HeadCookie)) {
    CookieLine v = f->head_cookie(tx, line, direction, out);
    if (v != CookieLine::Unchanged) return v;
  }
  return CookieLine::Unchanged;
}
void FilterChain::response_raw_head(Transaction &tx, Filebuf &head) const {
  KV_RUN_ALL(ResponseRawHead, response_raw_head(tx, head))
}
void FilterChain::response_redirect(Transaction &tx) const { KV_RUN_ALL(ResponseRedirect, response_redirect(tx)) }
void FilterChain::response_head_filter(Transaction &tx) const {
  KV_RUN_ALL(ResponseHeadFilter, response_head_filter(tx))
}
Verdict FilterChain::response_head_check(Transaction &tx) const {
  KV_RUN_UNTIL(ResponseHeadCheck, response_head_check(tx))
}
// One filter needing the body collected is enough; later filters are not asked.
bool FilterChain::response_buffer(Transaction &tx) const {
  for (ExchangeFilter *f : at(FilterPoint::ResponseBuffer))
    if (f->response_buffer(tx)) return true;
  return false;
}
Verdict FilterChain::response_unbuffered(Transaction &tx) const {
  KV_RUN_UNTIL(ResponseUnbuffered, response_unbuffered(tx))
}
Verdict FilterChain::response_body_begin(Transaction &tx, Filebuf &body) const {
  KV_RUN_UNTIL(ResponseBodyBegin, response_body_begin(tx, body))
}
Verdict FilterChain::response_body_check(Transaction &tx, Filebuf &body) const {
  KV_RUN_UNTIL(ResponseBodyCheck, response_body_check(tx, body))
}
void FilterChain::response_body_modify(Transaction &tx, Filebuf &body) const {
  KV_RUN_ALL(ResponseBodyModify, response_body_modify(tx, body))
}
Verdict FilterChain::response_body_end(Transaction &tx, Filebuf &body) const {
  KV_RUN_UNTIL(ResponseBodyEnd, response_body_end(tx, body))
}
// Every filter logs the exchange; none can stop the others.
void FilterChain::log(Transaction &tx) const { KV_RUN_ALL(Log, log(tx)) }

#undef KV_RUN_ALL
#undef KV_RUN_UNTIL
