// Filters: the policy that a request and its response pass through. A
// filter is an object with one typed callback per point of the exchange it
// cares about; the engine runs the filters of each point in the order they
// were added (the order the sections are built in) and acts on their
// verdicts. A section that filters derives from ExchangeFilter and adds itself from
// its constructor; the base class's destructor takes it out again.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

struct Transaction;
class Filebuf;
struct HTTP_HEADER;
enum class CookieLine : int8_t;
enum class CookieDirection : uint8_t;

// What a filter decided at a point.
enum class Verdict : uint8_t {
  Continue,  // the exchange goes on
  Answered,  // the filter answered the client itself (a block page, a
             // redirect, a challenge): the exchange ends here
  Fail,      // the exchange cannot go on and nothing more is sent
};

// What a directory made of a user's password.
enum class BindResult : int8_t {
  Accepted,
  Refused,      // the directory refused the password
  Unavailable,  // no directory, or none could be asked
};

// The points of an exchange, in the order a request meets them.
enum class FilterPoint : uint8_t {
  // A new connection's client, by its address, before any head is read.
  ClientAddress,
  // The request head.
  RequestScore,       // as first parsed, before the profiles are first updated
  ProfilesUpdated,    // each time the profile rules have run on the request
  RequestRawHead,     // the head's text, which a filter may rewrite
  RequestLimits,      // quotas: before the body is read and after authentication
  RequestAccess,      // admission and authentication
  UserDirectory,      // a user's directory name and groups, before the rules are matched
  DirectoryBind,      // a user's password checked by a directory
  RequestBody,        // the request with its body: modified or answered
  RequestRedirect,    // the URL rewritten in place or answered with a redirect
  RequestHeadFilter,  // header lines of the parsed head
  RequestLocal,       // a request for the proxy's own host name (the web interface)
  RequestCheck,       // the request refused or let through
  RequestRoute,       // before each connection attempt: the way out
  RouteFailed,        // the chosen parent could not be reached
  // A head being written.
  ParentAuthorization,  // the Proxy-Authorization a request to a parent carries
  HeadCookie,           // each Cookie or Set-Cookie line
  // The response head.
  ResponseRawHead,     // the head's text, which a filter may rewrite
  ResponseRedirect,    // the Location of a server's 301 or 302
  ResponseHeadFilter,  // header lines of the parsed head
  ResponseHeadCheck,   // refused on the head alone, before any body is read
  ResponseBuffer,      // whether the body must be collected before it is sent
  ResponseUnbuffered,  // a body too large to collect for the checks that need it whole
  // The response body, collected.
  ResponseBodyBegin,   // before the checks
  ResponseBodyCheck,   // scanners: refused or let through
  ResponseBodyModify,  // rewritten
  ResponseBodyEnd,     // pages shown in place of the processed response
  // The finished exchange, once its access-log records are written.
  Log,
  Count,
};

class ExchangeFilter {
 public:
  explicit ExchangeFilter(const char *name) : name_(name) {}
  ExchangeFilter(const ExchangeFilter &) = delete;
  ExchangeFilter &operator=(const ExchangeFilter &) = delete;
  // Leaves every point it was added to.
  virtual ~ExchangeFilter();
  const char *name() const { return name_; }

  // False refuses the client (the engine answers it); every filter of the
  // point must admit it.
  virtual bool client_admissible(Transaction &) { return true; }
  virtual void request_score(Transaction &) {}
  // May add and remove profiles after the profile rules.
  virtual void profiles_updated(Transaction &) {}
  virtual void request_raw_head(Transaction &, Filebuf &) {}
  virtual Verdict request_limits(Transaction &) { return Verdict::Continue; }
  // The answer to a refused or challenged client goes into answer, never
  // into the request's body.
  virtual Verdict request_access(Transaction &, Filebuf &) { return Verdict::Continue; }
  // Sets the request's user groups (and the connection's directory marks).
  virtual void user_directory(Transaction &, const char *) {}
  virtual BindResult directory_bind(Transaction &, const char *, const char *) { return BindResult::Unavailable; }
  virtual Verdict request_body(Transaction &, Filebuf &) { return Verdict::Continue; }
  virtual Verdict request_redirect(Transaction &) { return Verdict::Continue; }
  virtual void request_head_filter(Transaction &) {}
  // Answered, or Continue when the filter does not serve it.
  virtual Verdict request_local(Transaction &) { return Verdict::Continue; }
  virtual Verdict request_check(Transaction &, Filebuf *) { return Verdict::Continue; }
  virtual void request_route(Transaction &) {}
  // True when another route may be chosen and tried.
  virtual bool route_failed(Transaction &) { return false; }
  // Null when the filter sends none.
  virtual const char *parent_authorization(Transaction &) { return nullptr; }
  // Unchanged when the filter leaves the line alone.
  virtual CookieLine head_cookie(Transaction &, const HTTP_HEADER &line, CookieDirection direction,
                                 std::string *out);

  virtual void response_raw_head(Transaction &, Filebuf &) {}
  virtual void response_redirect(Transaction &) {}
  virtual void response_head_filter(Transaction &) {}
  virtual Verdict response_head_check(Transaction &) { return Verdict::Continue; }
  virtual bool response_buffer(Transaction &) { return false; }
  // For every scanner that applies, a body too large to collect is a
  // failed check: one whose failure option refuses answers with its page.
  virtual Verdict response_unbuffered(Transaction &) { return Verdict::Continue; }

  virtual Verdict response_body_begin(Transaction &, Filebuf &) { return Verdict::Continue; }
  virtual Verdict response_body_check(Transaction &, Filebuf &) { return Verdict::Continue; }
  virtual void response_body_modify(Transaction &, Filebuf &) {}
  virtual Verdict response_body_end(Transaction &, Filebuf &) { return Verdict::Continue; }

  virtual void log(Transaction &) {}

 private:
  const char *name_;
};

// A set of points, one bit each.
using FilterPoints = uint32_t;
constexpr FilterPoints filter_point_bit(FilterPoint p) { return FilterPoints(1) << static_cast<unsigned>(p); }

// The points a filter class overrides the callback of, found at compile
// time: a callback the class does not override still has the base class's
// member type.
template <class F>
constexpr FilterPoints filter_points_of() {
  FilterPoints p = 0;
#define KV_FILTER_POINT(point, member) \
  if (!std::is_same_v<decltype(&F::member), decltype(&ExchangeFilter::member)>) p |= filter_point_bit(FilterPoint::point);
  KV_FILTER_POINT(ClientAddress, client_admissible)
  KV_FILTER_POINT(RequestScore, request_score)
  KV_FILTER_POINT(ProfilesUpdated, profiles_updated)
  KV_FILTER_POINT(RequestRawHead, request_raw_head)
  KV_FILTER_POINT(RequestLimits, request_limits)
  KV_FILTER_POINT(RequestAccess, request_access)
  KV_FILTER_POINT(UserDirectory, user_directory)
  KV_FILTER_POINT(DirectoryBind, directory_bind)
  KV_FILTER_POINT(RequestBody, request_body)
  KV_FILTER_POINT(RequestRedirect, request_redirect)
  KV_FILTER_POINT(RequestHeadFilter, request_head_filter)
  KV_FILTER_POINT(RequestLocal, request_local)
  KV_FILTER_POINT(RequestCheck, request_check)
  KV_FILTER_POINT(RequestRoute, request_route)
  KV_FILTER_POINT(RouteFailed, route_failed)
  KV_FILTER_POINT(ParentAuthorization, parent_authorization)
  KV_FILTER_POINT(HeadCookie, head_cookie)
  KV_FILTER_POINT(ResponseRawHead, response_raw_head)
  KV_FILTER_POINT(ResponseRedirect, response_redirect)
  KV_FILTER_POINT(ResponseHeadFilter, response_head_filter)
  KV_FILTER_POINT(ResponseHeadCheck, response_head_check)
  KV_FILTER_POINT(ResponseBuffer, response_buffer)
  KV_FILTER_POINT(ResponseUnbuffered, response_unbuffered)
  KV_FILTER_POINT(ResponseBodyBegin, response_body_begin)
  KV_FILTER_POINT(ResponseBodyCheck, response_body_check)
  KV_FILTER_POINT(ResponseBodyModify, response_body_modify)
  KV_FILTER_POINT(ResponseBodyEnd, response_body_end)
  KV_FILTER_POINT(Log, log)
#undef KV_FILTER_POINT
  return p;
}

// The filters of every point. Filled while the sections are built, before
// any connection is served, then read by every worker without locking.
class FilterChain {
 public:
  // Adds f at the end of every point its class overrides.
  template <class F>
  void add(F *f) {
    add(static_cast<ExchangeFilter *>(f), filter_points_of<F>());
  }
  void add(ExchangeFilter *f, FilterPoints points);
  // Takes f out of every point.
  void remove(ExchangeFilter *f);
  bool has(FilterPoint p) const { return !at_[static_cast<unsigned>(p)].empty(); }
  const std::vector<ExchangeFilter *> &at(FilterPoint p) const { return at_[static_cast<unsigned>(p)]; }

  // Each runs the point's filters in order. A verdict other than Continue
  // ends the point and is returned; a point of void callbacks runs them all.
  // True when every filter admits the client.
  bool client_admissible(Transaction &tx) const;
  void request_score(Transaction &tx) const;
  void profiles_updated(Transaction &tx) const;
  void request_raw_head(Transaction &tx, Filebuf &head) const;
  Verdict request_limits(Transaction &tx) const;
  Verdict request_access(Transaction &tx, Filebuf &answer) const;
  void user_directory(Transaction &tx, const char *user) const;
  // The first answer of a directory; Unavailable when none answered.
  BindResult directory_bind(Transaction &tx, const char *user, const char *password) const;
  Verdict request_body(Transaction &tx, Filebuf &body) const;
  Verdict request_redirect(Transaction &tx) const;
  void request_head_filter(Transaction &tx) const;
  Verdict request_local(Transaction &tx) const;
  Verdict request_check(Transaction &tx, Filebuf *body) const;
  void request_route(Transaction &tx) const;
  // True when a filter lets another route be tried.
  bool route_failed(Transaction &tx) const;
  // The first filter's credentials, or null.
  const char *parent_authorization(Transaction &tx) const;
  // The first verdict other than Unchanged.
  CookieLine head_cookie(Transaction &tx, const HTTP_HEADER &line, CookieDirection direction,
                         std::string *out) const;
  void response_raw_head(Transaction &tx, Filebuf &head) const;
  void response_redirect(Transaction &tx) const;
  void response_head_filter(Transaction &tx) const;
  Verdict response_head_check(Transaction &tx) const;
  // True when a filter needs the body collected.
  bool response_buffer(Transaction &tx) const;
  Verdict response_unbuffered(Transaction &tx) const;
  Verdict response_body_begin(Transaction &tx, Filebuf &body) const;
  Verdict response_body_check(Transaction &tx, Filebuf &body) const;
  void response_body_modify(Transaction &tx, Filebuf &body) const;
  Verdict response_body_end(Transaction &tx, Filebuf &body) const;
  void log(Transaction &tx) const;

 private:
  std::vector<ExchangeFilter *> at_[static_cast<unsigned>(FilterPoint::Count)];
};

// Never destroyed: filters still registered at exit leave it from their
// destructors.
extern FilterChain &filters;
