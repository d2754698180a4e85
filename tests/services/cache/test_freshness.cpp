// Freshness decisions, cacheability and the journal record format.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "http/protocol/protocol.h"
#include "services/cache/cache.h"
#include "services/cache/freshness.h"
#include "services/cache/store.h"

namespace {

// Every date field in the cases below is built from T0 with http_date_format, so each time a case
// gives is an offset in seconds and no result depends on the real clock.
constexpr time_t T0 = 1700000000;  // retrieval time of every case
constexpr time_t DAY = 86400;

// Builds a parsed response with the given status and field lines, each of which must end in CRLF.
// Content-Length: 10 is always added because the cacheability cases show a 200 without a length is
// refused. EXPECT_NE rather than ASSERT_NE is used because gtest's ASSERT macros need a void
// function, so a parse failure is reported and the case goes on with nullptr.
HEADER *response(const std::string &lines, int status = 200) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 10\r\n" + lines + "\r\n";
  HEADER *h = http_header_parse_response(text.c_str());
  EXPECT_NE(h, nullptr) << text;
  return h;
}

// One row of the freshness table: the field lines of the response, the rule limits copied into the
// entry, and whether CACHE_EXPIRED must be set at the given time.
struct FreshCase {
  const char *name;
  std::string headers;
  unsigned long min_age, max_age, validate_age;
  unsigned int factor;
  time_t at;  // seconds after retrieval
  bool stale;
};

// Worked rows: Last-Modified ten days before retrieval with factor 10 gives one day, so the entry
// is fresh at DAY - 10 and stale at DAY + 10. With a validate age of 3600 that day is cut to an
// hour, so it is stale at 7200. A rule max_age of 3600 cuts max-age=86400 the same way. With
// min_age 3600, a response changed 60 s before retrieval is stale at 10 s despite max-age=600.
TEST(Freshness, DecisionTable) {
  // Dates are rendered once here, so each row holds plain text and no clock is read in the loop.
  std::string lm10 = "Last-Modified: " + http_date_format(T0 - 10 * DAY) + "\r\n";
  std::string exp_past = "Expires: " + http_date_format(T0 - 1) + "\r\n";
  std::string exp_future = "Expires: " + http_date_format(T0 + 3600) + "\r\n";
  // Row order: name, lines, min_age, max_age, validate_age, factor, seconds after retrieval,
  // stale.
  const FreshCase cases[] = {
      {"nothing to go by is stale", "", 0, 7 * DAY, DAY, 10, 1, true},
      {"heuristic: 10% of ten days", lm10, 0, 7 * DAY, 7 * DAY, 10, DAY - 10, false},
      {"heuristic ends", lm10, 0, 7 * DAY, 7 * DAY, 10, DAY + 10, true},
      {"heuristic capped by validate age", lm10, 0, 7 * DAY, 3600, 10, 7200, true},
      {"max-age within", "Cache-Control: private, max-age=600\r\n", 0, DAY, DAY, 0, 599, false},
      {"max-age past", "Cache-Control: max-age=600\r\n", 0, DAY, DAY, 0, 601, true},
      {"s-maxage wins over max-age", "Cache-Control: max-age=600, s-maxage=60\r\n", 0, DAY, DAY, 0, 120, true},
      {"max-age wins over Expires", "Cache-Control: max-age=600\r\n" + exp_past, 0, DAY, DAY, 0, 300, false},
      {"Expires in the future", exp_future, 0, DAY, DAY, 0, 1800, false},
      {"invalid Expires is past", "Expires: 0\r\n", 0, DAY, DAY, 0, 1, true},
      {"rule maximum age caps max-age", "Cache-Control: max-age=86400\r\n", 0, 3600, DAY, 0, 7200, true},
      {"no rule: stale after a second", "Cache-Control: max-age=600\r\n", 0, 0, 0, 0, 2, true},
      {"no-cache is always stale", "Cache-Control: no-cache, max-age=600\r\n", 0, DAY, DAY, 0, 1, true},
      {"must-revalidate alone does not expire", "Cache-Control: max-age=600, must-revalidate\r\n", 0, DAY, DAY, 0, 10,
       false},
      {"modified within the minimum age", "Cache-Control: max-age=600\r\nLast-Modified: " + http_date_format(T0 - 60) +
                                              "\r\n",
       3600, DAY, DAY, 0, 10, true},
  };
  for (const FreshCase &c : cases) {
    // A new entry for each row, so flags set by one row's check cannot carry into the next.
    CACHEMAP e;
    e.head = response(c.headers);
    e.retrieved = T0;
    e.min_age = c.min_age;
    e.max_age = c.max_age;
    e.validate_age = c.validate_age;
    e.lm_factor = c.factor;
    // The check is given the current time explicitly, as retrieval time plus the offset, and
    // reports only through the CACHE_EXPIRED bit in e.flags.
    freshness_check(&e, T0 + c.at);
    EXPECT_EQ((e.flags & CACHE_EXPIRED) != 0, c.stale) << c.name;
    http_header_free(e.head);
  }
}

// The entry lives 600 s. Each row sets CACHE_EXPIRED by hand instead of running freshness_check,
// so only the request's directives are under test. Worked rows: min-fresh=1000 at 10 s leaves 590
// s, too little, so validation is demanded. At 1200 s the entry is 600 s past expiry, so
// max-stale=3600 lets it be served and max-stale=60 does not. A bare max-stale accepts any
// staleness.
TEST(Freshness, RequestDirectives) {
  struct Case {
    const char *name;
    const char *cc;
    bool expired;
    time_t at;
    bool demand;
  } cases[] = {
      {"fresh, no directive", nullptr, false, 10, false},
      {"stale, no directive", nullptr, true, 10, true},
      {"no-cache", "no-cache", false, 10, true},
      {"max-age=0", "max-age=0", false, 10, true},
      {"max-age larger than the age", "max-age=100", false, 10, false},
      {"min-fresh beyond expiry", "min-fresh=1000", false, 10, true},
      {"max-stale covers ten minutes", "max-stale=3600", true, 600 + 600, false},
      {"max-stale too short", "max-stale=60", true, 600 + 600, true},
      {"max-stale without value", "max-stale", true, 600 + 6000, false},
  };
  for (const Case &c : cases) {
    CACHEMAP e;
    e.head = response("Cache-Control: max-age=600\r\n");
    e.retrieved = T0;
    // The explicit expiry agrees with max-age=600, so min-fresh and max-stale are measured against
    // the same instant.
    e.expires = T0 + 600;
    if (c.expired) e.flags |= CACHE_EXPIRED;
    // An absolute-form URI plus Host, which is how the request parser is fed in every case here.
    std::string text = "GET http://h/ HTTP/1.1\r\nHost: h\r\n";
    if (c.cc) text += std::string("Cache-Control: ") + c.cc + "\r\n";
    text += "\r\n";
    HEADER *req = http_header_parse_request(text.c_str());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(request_demands_validation(&e, req, T0 + c.at), c.demand) << c.name;
    http_header_free(req);
    http_header_free(e.head);
  }
}

// Arguments are the response head, the request time and the response time, and the delay between
// the two is added to the Age field. The rows expect the larger of the apparent age (response time
// minus Date, never below zero) and Age plus delay. Example: Date 100 s back, Age 30 and delay 5
// give max(100, 35) = 100. A Date ahead of this clock gives an apparent age of 0, so only the
// delay of 1 counts.
TEST(Age, CorrectedInitialAge) {
  std::string date_100 = "Date: " + http_date_format(T0 - 100) + "\r\n";
  struct Case {
    const char *name;
    std::string lines;
    time_t delay;  // response time T0, request time T0 - delay
    long age;
  } cases[] = {
      {"nothing to go by", "", 0, 0},
      {"the delay alone", "", 3, 3},
      {"Age as sent", "Age: 3000\r\n", 0, 3000},
      {"Age plus the delay", "Age: 3000\r\n", 2, 3002},
      {"apparent age from Date", date_100, 0, 100},
      {"apparent age over a smaller Age", date_100 + "Age: 30\r\n", 5, 100},
      {"Age over a smaller apparent age", date_100 + "Age: 3000\r\n", 0, 3000},
      {"Date ahead of this clock counts nothing", "Date: " + http_date_format(T0 + 500) + "\r\n", 1, 1},
      {"Age with blanks around", "Age:  42 \r\n", 0, 42},
      {"huge Age stays bounded", "Age: 99999999999999999999\r\n", 10, INT_MAX},
      // An Age that is not one non-negative integer makes the response as
      // old as can be: stale, never fresh with an age of 0.
      {"several Age lines", "Age: 10\r\nAge: 20\r\n", 0, INT_MAX},
      {"Age as a list", "Age: 7200,0\r\n", 0, INT_MAX},
      {"Age with a fraction", "Age: 7200.0\r\n", 0, INT_MAX},
      {"Age with a parameter", "Age: 7200;x\r\n", 0, INT_MAX},
      {"negative Age", "Age: -5\r\n", 0, INT_MAX},
      {"Age in quotes", "Age: \"60\"\r\n", 0, INT_MAX},
      {"Age not a number", "Age: soon\r\n", 0, INT_MAX},
      {"empty Age", "Age:\r\n", 0, INT_MAX},
  };
  for (const Case &c : cases) {
    HEADER *h = response(c.lines);
    // The request went out delay seconds before the response arrived at T0.
    EXPECT_EQ(corrected_initial_age(h, T0 - c.delay, T0), c.age) << c.name;
    http_header_free(h);
  }
}

// The lifetime runs from when the response was generated, so age already gained is subtracted.
// With max-age=3600 and Age 3000, 600 s remain. With Date 100 s back and Expires 500 s ahead, the
// lifetime is 600 and the apparent age 100, so 500 s remain. Expires 500 s ahead with Age 400 and
// no Date leaves 100 s. A ten-day heuristic at factor 10 (86400 s) less Age 86000 leaves 400 s.
TEST(Age, LifetimeCountsFromGeneration) {
  std::string date_100 = "Date: " + http_date_format(T0 - 100) + "\r\n";
  std::string date_ahead = "Date: " + http_date_format(T0 + 1000) + "\r\n";
  struct Case {
    const char *name;
    std::string headers;
    long recorded;  // initial age known in the process, -1: from the head
    time_t at;
    bool stale;
  } cases[] = {
      {"arrived 3000 s old: 600 s left", "Cache-Control: max-age=3600\r\nAge: 3000\r\n", -1, 599, false},
      {"arrived 3000 s old: stale after 600 s", "Cache-Control: max-age=3600\r\nAge: 3000\r\n", -1, 601, true},
      {"recorded age wins over the stored head", "Cache-Control: max-age=3600\r\nAge: 3000\r\n", 10, 3000, false},
      {"recorded age without Age line", "Cache-Control: max-age=3600\r\n", 3000, 601, true},
      {"arrived older than its lifetime", "Cache-Control: max-age=60\r\nAge: 3000\r\n", -1, 0, true},
      {"unreadable Age is stale at once", "Cache-Control: max-age=3600\r\nAge: 7200.0\r\n", -1, 0, true},
      {"a fresh Age beside a second one is stale", "Cache-Control: max-age=3600\r\nAge: 1\r\nAge: 1\r\n", -1, 0,
       true},
      {"Expires against Date: 500 s left", date_100 + "Expires: " + http_date_format(T0 + 500) + "\r\n", -1, 499,
       false},
      {"Expires against Date: then stale", date_100 + "Expires: " + http_date_format(T0 + 500) + "\r\n", -1, 501,
       true},
      {"Expires with a clock ahead keeps its lifetime", date_ahead + "Expires: " + http_date_format(T0 + 1600) + "\r\n",
       -1, 599, false},
      {"Expires with a clock ahead: then stale", date_ahead + "Expires: " + http_date_format(T0 + 1600) + "\r\n", -1,
       601, true},
      {"Expires without Date less the Age", "Age: 400\r\nExpires: " + http_date_format(T0 + 500) + "\r\n", -1, 101,
       true},
      {"heuristic less the Age", "Age: 86000\r\nLast-Modified: " + http_date_format(T0 - 10 * DAY) + "\r\n", -1,
       401, true},
  };
  for (const Case &c : cases) {
    CACHEMAP e;
    e.head = response(c.headers);
    e.retrieved = T0;
    // -1 makes the check read the age from the stored head. Any other value replaces it, so a
    // recorded 10 plus 3000 s held is 3010, still under 3600.
    e.initial_age = c.recorded;
    // Seven days keeps the rule limits above every lifetime in these rows, so only the response's
    // own fields decide.
    e.max_age = e.validate_age = 7 * DAY;
    e.lm_factor = 10;
    freshness_check(&e, T0 + c.at);
    EXPECT_EQ((e.flags & CACHE_EXPIRED) != 0, c.stale) << c.name;
    http_header_free(e.head);
  }
}

// Age 3000 plus 5 s held gives 3005. A current time before retrieval adds nothing instead of
// subtracting. max-age=86400 keeps the entry fresh, so the request's max-age=3002 alone decides:
// the age of 3005 at T0 + 5 demands validation, and 3001 at T0 + 1 does not.
TEST(Age, CurrentAgeAndRequestMaxAge) {
  CACHEMAP e;
  e.head = response("Cache-Control: max-age=86400\r\nAge: 3000\r\n");
  e.retrieved = T0;
  e.max_age = e.validate_age = DAY;
  EXPECT_EQ(entry_current_age(&e, T0 + 5), 3005);
  EXPECT_EQ(entry_current_age(&e, T0 - 5), 3000);  // a clock stepped back adds nothing
  // A saturated age grows no further.
  CACHEMAP old;
  // An Age past any integer saturates at INT_MAX, and the current age then stays at INT_MAX
  // instead of overflowing as time is added.
  old.head = response("Age: 99999999999999999999\r\n");
  old.retrieved = T0;
  EXPECT_EQ(entry_current_age(&old, T0 + 100), INT_MAX);
  http_header_free(old.head);
  freshness_check(&e, T0 + 5);
  // ASSERT so the request checks below start from an entry known to be fresh.
  ASSERT_FALSE(e.flags & CACHE_EXPIRED);
  HEADER *req = http_header_parse_request("GET http://h/ HTTP/1.1\r\nCache-Control: max-age=3002\r\n\r\n");
  ASSERT_NE(req, nullptr);
  // The client's max-age is against the age, not the time held here.
  EXPECT_TRUE(request_demands_validation(&e, req, T0 + 5));
  EXPECT_FALSE(request_demands_validation(&e, req, T0 + 1));
  http_header_free(req);
  http_header_free(e.head);
}

TEST(Invalidation, RelatedKeys) {
  HEADER *req = http_header_parse_request("POST http://h.example:8080/a/b?x=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  ASSERT_NE(req, nullptr);
  struct Case {
    const char *ref;
    const char *key;
  } cases[] = {
      {"http://h.example:8080/c", "http://h.example:8080/c"},
      {"http://H.EXAMPLE:8080/c?q#frag", "http://h.example:8080/c?q"},
      {"/c/d", "http://h.example:8080/c/d"},
      {"d", "http://h.example:8080/a/d"},
      {"//h.example:8080/e", "http://h.example:8080/e"},
      {"http://h.example/c", ""},        // another port
      {"http://other:8080/c", ""},       // another host
      {"//other:8080/c", ""},
      {"http://u:p@h.example:8080/c", ""},
      {"", ""},
  };
  // An empty string means no related entry is to be invalidated.
  for (const Case &c : cases) EXPECT_EQ(cache_related_key(req, c.ref), c.key) << c.ref;
  http_header_free(req);
}

// A plain HEAD can be answered from a stored entry, yet the HEAD request itself is not one whose
// response is stored. A HEAD with Range, or a GET, is not answered this way.
TEST(Cacheability, HeadOnlyAnswered) {
  HEADER *head = http_header_parse_request("HEAD http://h/a HTTP/1.1\r\n\r\n");
  HEADER *ranged = http_header_parse_request("HEAD http://h/a HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n");
  HEADER *get = http_header_parse_request("GET http://h/a HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(head && ranged && get);
  EXPECT_TRUE(head_request_answerable(head));
  EXPECT_FALSE(cacheable_request(head));
  EXPECT_FALSE(head_request_answerable(ranged));
  EXPECT_FALSE(head_request_answerable(get));
  // The method is matched case-sensitively, so "head" is not treated as HEAD.
  HEADER *lower = http_header_parse_request("head http://h/a HTTP/1.1\r\n\r\n");
  ASSERT_NE(lower, nullptr);
  EXPECT_FALSE(head_request_answerable(lower));
  http_header_free(lower);
  http_header_free(head);
  http_header_free(ranged);
  http_header_free(get);
}

TEST(Freshness, PragmaNoCacheOnRequest) {
  HEADER *req = http_header_parse_request("GET http://h/ HTTP/1.1\r\nPragma: no-cache\r\n\r\n");
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(cache_control_of(req).no_cache);
  http_header_free(req);
}

// private or no-store on any line refuses storage, whatever the order of the lines. Vary with *
// refuses, while Vary on a named field does not. With credentials, only public or s-maxage permits
// storage. must-understand refuses a status this cache has no rules for (599, 299), overrides
// no-store for 200, and never lifts private.
TEST(Cacheability, Responses) {
  struct Case {
    const char *name;
    std::string lines;
    int status;
    bool authorized;
    bool ok;
  } cases[] = {
      {"plain 200", "", 200, false, true},
      {"private", "Cache-Control: private\r\n", 200, false, false},
      {"no-store", "Cache-Control: no-store\r\n", 200, false, false},
      {"private on a second line", "Cache-Control: public\r\nCache-Control: private\r\n", 200, false, false},
      {"private first, then public", "Cache-Control: private\r\nCache-Control: max-age=60\r\n", 200, false, false},
      {"Vary star", "Vary: Accept, *\r\n", 200, false, false},
      {"Vary on a field", "Vary: Accept-Encoding\r\n", 200, false, true},
      {"credentials without permission", "Cache-Control: max-age=60\r\n", 200, true, false},
      {"credentials with public", "Cache-Control: public, max-age=60\r\n", 200, true, true},
      {"credentials with s-maxage", "Cache-Control: s-maxage=60\r\n", 200, true, true},
      {"200 with Location", "Location: http://h/elsewhere\r\n", 200, false, true},
      // must-understand: only a status whose rules this cache knows, and
      // then no-store beside it does not stop it.
      {"must-understand, status unknown", "Cache-Control: max-age=60, must-understand\r\n", 599, false, false},
      {"must-understand, 299 unknown", "Cache-Control: max-age=60, must-understand\r\n", 299, false, false},
      {"must-understand, 200", "Cache-Control: max-age=60, must-understand\r\n", 200, false, true},
      {"must-understand with no-store", "Cache-Control: max-age=60, must-understand, no-store\r\n", 200, false, true},
      {"must-understand does not lift private", "Cache-Control: must-understand, private\r\n", 200, false, false},
      {"unknown status without it", "Cache-Control: max-age=60\r\n", 599, false, true},
  };
  for (const Case &c : cases) {
    HEADER *h = response(c.lines, c.status);
    // The second argument says whether the request carried credentials.
    EXPECT_EQ(cacheable_response(h, c.authorized, nullptr), c.ok) << c.name;
    http_header_free(h);
  }
  // Built directly because response() always adds Content-Length. A chunked 200 with no length is
  // expected to be refused.
  HEADER *chunked = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_FALSE(cacheable_response(chunked, false, nullptr));
  http_header_free(chunked);
}

// Which statuses may be stored under which directives: those that may be
// given a heuristic lifetime as they come, any other final one only with an
// explicit lifetime or "public", never an interim or a partial one.
TEST(Cacheability, StatusesAndDirectives) {
  // The expected result is the same for every status in a group. The heuristic group is stored
  // under any directive row, explicit_only only where granted is set, and the never group under
  // none. That is 7 directive rows times 25 statuses.
  const std::string expires = "Expires: " + http_date_format(T0 + 3600) + "\r\n";
  struct Directive {
    const char *name;
    std::string lines;
    bool granted;  // an explicit lifetime or "public"
  };
  const Directive directives[] = {
      {"none", "", false},
      {"max-age", "Cache-Control: max-age=60\r\n", true},
      {"s-maxage", "Cache-Control: s-maxage=60\r\n", true},
      {"Expires", expires, true},
      {"public", "Cache-Control: public\r\n", true},
      {"no-cache only", "Cache-Control: no-cache\r\n", false},
      {"must-revalidate only", "Cache-Control: must-revalidate\r\n", false},
  };
  const int heuristic[] = {200, 203, 204, 300, 301, 308, 404, 405, 410, 414, 501};
  const int explicit_only[] = {201, 202, 302, 303, 307, 400, 403, 500, 502, 503, 599};
  const int never[] = {100, 103, 206};
  // Each directive row is tried against all three status groups.
  for (const auto &[name, lines, granted] : directives) {
    for (int status : heuristic) {
      HEADER *h = response(lines, status);
      EXPECT_TRUE(cacheable_response(h, false, nullptr)) << status << " " << name;
      http_header_free(h);
    }
    for (int status : explicit_only) {
      HEADER *h = response(lines, status);
      EXPECT_EQ(cacheable_response(h, false, nullptr), granted) << status << " " << name;
      http_header_free(h);
    }
    for (int status : never) {
      HEADER *h = response(lines, status);
      EXPECT_FALSE(cacheable_response(h, false, nullptr)) << status << " " << name;
      http_header_free(h);
    }
  }
  // Statuses without a body need no length; a 304 only with a lifetime.
  struct Bodyless {
    const char *text;
    bool ok;
  } bodyless[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=60\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\n\r\n", false},  // ends at close: never complete for sure
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Bodyless &c : bodyless) {
    HEADER *h = http_header_parse_response(c.text);
    ASSERT_NE(h, nullptr) << c.text;
    EXPECT_EQ(cacheable_response(h, false, nullptr), c.ok) << c.text;
    http_header_free(h);
  }
}

// Ten days since the last change at factor 10 gives one day of heuristic lifetime. At 10 s this is
// fresh for statuses that allow a heuristic and stale at once for the others.
TEST(Freshness, HeuristicLifetimeByStatus) {
  // Ten days since the last change: a tenth of that is fresh for a status
  // that allows a heuristic, stale at once for any other (and for 206).
  for (int status : {200, 203, 204, 300, 301, 308, 404, 405, 410, 414, 501, 206, 302, 307, 500}) {
    CACHEMAP e;
    e.head = response("Last-Modified: " + http_date_format(T0 - 10 * DAY) + "\r\n", status);
    e.retrieved = T0;
    e.max_age = e.validate_age = 7 * DAY;
    e.lm_factor = 10;
    freshness_check(&e, T0 + 10);
    // These four are the ones outside the heuristic group in StatusesAndDirectives: 302, 307 and
    // 500 need an explicit lifetime, and 206 is never stored.
    bool allowed = status != 206 && status != 302 && status != 307 && status != 500;
    EXPECT_EQ((e.flags & CACHE_EXPIRED) == 0, allowed) << status;
    http_header_free(e.head);
  }
}

// Every entry is stale at its time. stale-if-error counts from expiry, so 120 s past 600 allows up
// to 720: 700 is allowed and 800 is not. An unreachable origin may be served stale without a
// directive, but a stale-if-error that has run out limits that too. no-cache, must-revalidate and
// s-maxage forbid it, and stale-while-revalidate gives no licence on error.
TEST(Freshness, StaleOnOriginFailure) {
  using F = OriginFailure;
  struct Case {
    const char *name;
    const char *cc;
    time_t at;  // seconds after retrieval; every lifetime is 600 s
    F failure;
    bool allowed;
  } cases[] = {
      {"unreachable, no directive", "max-age=600", 3600, F::unreachable, true},
      {"5xx, no directive", "max-age=600", 3600, F::server_error, false},
      {"5xx within stale-if-error", "max-age=600, stale-if-error=120", 700, F::server_error, true},
      {"5xx past stale-if-error", "max-age=600, stale-if-error=120", 800, F::server_error, false},
      {"unreachable past stale-if-error", "max-age=600, stale-if-error=120", 800, F::unreachable, false},
      {"unreachable within stale-if-error", "max-age=600, stale-if-error=120", 650, F::unreachable, true},
      {"no-cache never", "max-age=600, no-cache, stale-if-error=9999", 700, F::unreachable, false},
      {"must-revalidate never", "max-age=600, must-revalidate, stale-if-error=9999", 700, F::server_error, false},
      {"s-maxage never", "s-maxage=600, stale-if-error=9999", 700, F::unreachable, false},
      {"stale-while-revalidate is no licence on error", "max-age=600, stale-while-revalidate=9999", 700,
       F::server_error, false},
      {"bad stale-if-error is none", "max-age=600, stale-if-error=soon", 700, F::server_error, false},
  };
  for (const Case &c : cases) {
    CACHEMAP e;
    e.head = response(std::string("Cache-Control: ") + c.cc + "\r\n");
    e.retrieved = T0;
    // One day of rule limit leaves the 600 s in the directive as the lifetime.
    e.max_age = e.validate_age = DAY;
    freshness_check(&e, T0 + c.at);
    // ASSERT keeps the premise that only stale entries reach stale_on_error_allowed.
    ASSERT_TRUE(e.flags & CACHE_EXPIRED) << c.name;
    EXPECT_EQ(stale_on_error_allowed(&e, c.failure, T0 + c.at), c.allowed) << c.name;
    http_header_free(e.head);
  }
  // Parsed directly: the quoted argument of stale-if-error is read as its number.
  CacheControl cc = cache_control_parse("stale-while-revalidate=30, stale-if-error=\"60\"");
  EXPECT_EQ(cc.stale_while_revalidate, 30);
  EXPECT_EQ(cc.stale_if_error, 60);
}

// The update returns the merged field lines as text. A field the 304 carries replaces every stored
// line of that name. The body's framing, ETag and Vary are kept from the stored head. Set-Cookie,
// hop-by-hop fields and those named in Connection are dropped. The stored Age always goes, and a
// 304 without Date takes the current time.
TEST(NotModified, UpdateOfTheStoredHead) {
  const std::string stored_lines =
      "Content-Type: text/plain\r\nContent-Length: 10\r\nContent-Encoding: gzip\r\nETag: \"a\"\r\n"
      "Vary: Accept\r\nX-Frame-Options: DENY\r\nX-Old: stays\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Age: 30\r\nLink: </a>\r\nLink: </b>\r\n";
  // No CRLF here because it is compared as a whole line.
  const std::string now_date = "Date: " + http_date_format(T0);
  struct Case {
    const char *name;
    std::string not_modified;                // field lines of the 304
    std::vector<std::string> present, absent;  // whole lines of the result
  } cases[] = {
      {"a field the 304 carries replaces the stored one",
       "Content-Type: text/html\r\nX-Frame-Options: SAMEORIGIN\r\n",
       {"Content-Type: text/html", "X-Frame-Options: SAMEORIGIN", "X-Old: stays"},
       {"Content-Type: text/plain", "X-Frame-Options: DENY"}},
      {"a new field is added", "X-New: 1\r\n", {"X-New: 1", "X-Old: stays"}, {}},
      {"every stored line of a name goes for the 304's lines", "Link: </c>\r\n", {"Link: </c>"},
       {"Link: </a>", "Link: </b>"}},
      {"the body's framing, ETag and Vary stay",
       "Content-Length: 999\r\nContent-Encoding: br\r\nETag: \"b\"\r\nVary: Cookie\r\nContent-Range: bytes 0-1/2\r\n"
       "Content-MD5: Yg==\r\n",
       {"Content-Length: 10", "Content-Encoding: gzip", "ETag: \"a\"", "Vary: Accept"},
       {"Content-Length: 999", "Content-Encoding: br", "ETag: \"b\"", "Vary: Cookie", "Content-Range: bytes 0-1/2",
        "Content-MD5: Yg=="}},
      {"fields a stored copy never keeps are not taken",
       "Set-Cookie: s=1\r\nConnection: X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\nX-Cache: HIT\r\n",
       {"X-Old: stays"}, {"Set-Cookie: s=1", "X-Hop: 1", "Connection: X-Hop", "Keep-Alive: timeout=5", "X-Cache: HIT"}},
      {"the 304's Date is taken", "Date: Tue, 02 Jan 2024 00:00:00 GMT\r\n",
       {"Date: Tue, 02 Jan 2024 00:00:00 GMT"}, {"Date: Mon, 01 Jan 2024 00:00:00 GMT", now_date}},
      {"without Date the 304 was made now", "", {now_date}, {"Date: Mon, 01 Jan 2024 00:00:00 GMT"}},
      {"the stored Age always goes", "Age: 5\r\n", {}, {"Age: 30", "Age: 5"}},
  };
  // One stored head serves every row and is freed after the loop.
  HEADER *stored = response(stored_lines);
  for (const Case &c : cases) {
    std::string text = "HTTP/1.1 304 Not Modified\r\n" + c.not_modified + "\r\n";
    HEADER *nm = http_header_parse_response(text.c_str());
    ASSERT_NE(nm, nullptr) << c.name;
    // A match needs CRLF before and after a line, so only whole lines count: "Age: 3" cannot match
    // inside "Age: 30". The prefix supplies the CRLF in front of the first line.
    std::string lines = "\r\n" + not_modified_update(stored, nm, T0);
    for (const std::string &l : c.present) EXPECT_NE(lines.find("\r\n" + l + "\r\n"), std::string::npos) << c.name << ": " << l;
    for (const std::string &l : c.absent) EXPECT_EQ(lines.find("\r\n" + l + "\r\n"), std::string::npos) << c.name << ": " << l;
    http_header_free(nm);
  }
  http_header_free(stored);
}

// Only a GET without Range is a cacheable request, and the method is case-sensitive. An
// Authorization field, or userinfo with a password, marks the request authorized. A user name
// alone does not. An authorized GET is still a cacheable request, and the response rules then
// decide.
TEST(Cacheability, Requests) {
  struct Case {
    const char *text;
    bool ok;
    bool authorized;
  } cases[] = {
      {"GET http://h/a HTTP/1.1\r\n\r\n", true, false},
      {"POST http://h/a HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, false},
      {"GET http://h/a HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n", false, false},
      {"GET http://h/a HTTP/1.1\r\nAuthorization: Basic eDp5\r\n\r\n", true, true},
      {"GET http://anonymous@h/a HTTP/1.1\r\n\r\n", true, false},
      {"GET http://joe:pw@h/a HTTP/1.1\r\n\r\n", true, true},
      // Methods are case-sensitive: these are other methods than GET.
      {"get http://h/a HTTP/1.1\r\n\r\n", false, false},
      {"GeT http://h/a HTTP/1.1\r\n\r\n", false, false},
  };
  for (const Case &c : cases) {
    HEADER *req = http_header_parse_request(c.text);
    ASSERT_NE(req, nullptr) << c.text;
    EXPECT_EQ(cacheable_request(req), c.ok) << c.text;
    EXPECT_EQ(request_authorized(req), c.authorized) << c.text;
    http_header_free(req);
  }
}

// Vary values are stored as a digest, and vary_digest_form tells a digest from plain text. The
// value itself must not appear in the digest. Blanks around a value are ignored. Every variant
// below must differ from the base and from each variant before it: absent from empty, values
// swapped between fields, and a newline that would join two fields into one.
TEST(Vary, DigestOfTheValues) {
  const std::vector<std::string> names = {"cookie", "accept-language"};
  auto digest = [&](std::vector<VaryValue> values) { return vary_digest(names, values); };
  std::string base = digest({{true, "session=4711"}, {true, "de"}});
  EXPECT_TRUE(vary_digest_form(base)) << base;
  EXPECT_EQ(base.find("4711"), std::string::npos);
  // Blanks around a value do not count; anything else does.
  EXPECT_EQ(digest({{true, " session=4711\t"}, {true, "de "}}), base);
  struct Case {
    const char *what;
    std::vector<VaryValue> values;
  } others[] = {
      {"another value", {{true, "session=4712"}, {true, "de"}}},
      {"absent", {{false, ""}, {true, "de"}}},
      {"empty", {{true, ""}, {true, "de"}}},
      {"values swapped between fields", {{true, "de"}, {true, "session=4711"}}},
      {"a value split across fields", {{true, "session=4711\nde"}, {false, ""}}},
  };
  // Collects every digest so far, so a collision with any earlier variant fails.
  std::vector<std::string> seen = {base};
  for (const Case &c : others) {
    std::string d = digest(c.values);
    EXPECT_TRUE(vary_digest_form(d)) << c.what;
    for (const std::string &s : seen) EXPECT_NE(d, s) << c.what;
    seen.push_back(d);
  }
  // What entries stored before kept: the values as text.
  EXPECT_FALSE(vary_digest_form("accept-language=de"));
  EXPECT_FALSE(vary_digest_form(""));
}

// The three accepted date forms give the same instant, an unreadable date gives -1, and formatting
// writes the first form.
TEST(HttpDate, FormsAndGmt) {
  EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http_date_parse("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(http_date_parse("yesterday"), -1);
  EXPECT_EQ(http_date_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// What strptime and timegm make of a fixdate: the value the quick reading
// of that form must give.
time_t reference_date(const char *text) {
  // Zeroed first so every field strptime does not set has a known value when timegm reads the
  // struct.
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  const char *end = strptime(text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end) return -1;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') end++;
  // Only blanks, CR and LF may follow GMT, so "GMTx" or a trailing word gives -1.
  if (*end) return -1;
  // timegm reads the fields as UTC, so no local time zone enters the result.
  time_t t = timegm(&tm);
  // Times before 1970 are mapped to -1, so "Wed, 31 Dec 1969 23:59:59 GMT" is expected to fail in
  // http_date_parse as well.
  return t < 0 ? -1 : t;
}

TEST(HttpDate, FixdateAgreesWithTheGeneralParser) {
  // Every day from 1970 to 2140 (leap years, centuries, 2100 not leap), at
  // a time of day that moves through the hours, minutes and seconds.
  for (time_t t = 0; t < 5364662400; t += DAY + 3671) {
    std::string text = http_date_format(t);
    ASSERT_EQ(http_date_parse(text.c_str()), t) << text;
  }
  static const char *const edges[] = {
      "Thu, 01 Jan 1970 00:00:00 GMT",   "Wed, 31 Dec 1969 23:59:59 GMT",  "Thu, 29 Feb 2024 12:00:00 GMT",
      "Sat, 31 Feb 2024 12:00:00 GMT",   "Mon, 31 Apr 2023 00:00:00 GMT",  "Fri, 29 Feb 2100 00:00:00 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",   "Sun, 06 Nov 1994 24:00:00 GMT",  "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 32 Nov 1994 08:49:37 GMT",   "sun, 06 nov 1994 08:49:37 GMT",  "Mon, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT\r\n", "  Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMTx",
      "Sun, 06 Nov 1994 08:49:37 UTC",   "Sun, 06 Nov 1994 08:49:3 GMT",   "Sun, 06 Xyz 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",    "Sun, 06 Nov 94 08:49:37 GMT",    "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 0a Nov 1994 08:49:37 GMT",   "Sun, 06 Nov 9999 23:59:59 GMT",  "Sun, 06 Nov 1994 08:49:37 GMT x",
  };
  for (const char *text : edges) {
    // Leading spaces are stripped for the reference only, so http_date_parse must skip them itself
    // to agree.
    const char *trimmed = text;
    while (*trimmed == ' ') trimmed++;
    EXPECT_EQ(http_date_parse(text), reference_date(trimmed)) << text;
  }
}

// Positions run from 0 to 9 in a ten-byte body, and first and last are inclusive. A suffix -3
// gives 7–9, -30 gives all of it, and an end past the body is cut at 9. A start at 10 or more, or
// -0, is unsatisfiable. Several ranges, a malformed range, an overflowing number or another unit
// give the whole body.
TEST(Range, AnswersForABodyOfTenBytes) {
  using K = RangeAnswer::Kind;
  const struct {
    const char *range;
    K kind;
    size_t first, last;
  } cases[] = {
      {"bytes=0-3", K::partial, 0, 3},
      {"bytes=2-2", K::partial, 2, 2},
      {"bytes=5-", K::partial, 5, 9},
      {"bytes=-3", K::partial, 7, 9},
      {"bytes=-30", K::partial, 0, 9},        // more than there is: all of it
      {"bytes=8-100", K::partial, 8, 9},      // the end past the body: cut there
      {" Bytes = 1 - 2 ", K::partial, 1, 2},  // the unit in any case, blanks around
      {"bytes=10-", K::unsatisfiable, 0, 0},
      {"bytes=10-20", K::unsatisfiable, 0, 0},
      {"bytes=-0", K::unsatisfiable, 0, 0},
      {"bytes=0-1,4-5", K::whole, 0, 0},      // several: answered whole
      {"bytes=3-2", K::whole, 0, 0},          // not a range: the field is ignored
      {"bytes=-", K::whole, 0, 0},
      {"bytes=a-3", K::whole, 0, 0},
      {"bytes=+1-3", K::whole, 0, 0},
      {"bytes=99999999999999999999-", K::whole, 0, 0},
      {"items=0-3", K::whole, 0, 0},
      {"bytes 0-3", K::whole, 0, 0},
      {"", K::whole, 0, 0},
  };
  for (const auto &c : cases) {
    RangeAnswer a = range_answer(c.range, 10);
    EXPECT_EQ(a.kind, c.kind) << c.range;
    // first and last are only checked for a partial answer.
    if (c.kind == K::partial) {
      EXPECT_EQ(a.first, c.first) << c.range;
      EXPECT_EQ(a.last, c.last) << c.range;
    }
  }
  // A missing Range field is treated like an unusable one.
  EXPECT_EQ(range_answer(nullptr, 10).kind, K::whole);
  // Nothing to cut from an empty body.
  EXPECT_EQ(range_answer("bytes=-1", 0).kind, K::unsatisfiable);
  EXPECT_EQ(range_answer("bytes=0-", 0).kind, K::unsatisfiable);
}

// Without If-Range the range applies. An entity tag must equal the stored one under strong
// comparison, and a weak tag on either side never matches. A date matches Last-Modified as the
// same instant in any accepted form. A date fails when nothing is stored to compare or when it
// cannot be read.
TEST(Range, IfRangeNamesTheStoredValidator) {
  const char *lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  const struct {
    const char *if_range, *etag, *last_modified;
    bool matches;
  } cases[] = {
      {nullptr, "\"v1\"", lm, true},
      {"\"v1\"", "\"v1\"", lm, true},
      {"\"v2\"", "\"v1\"", lm, false},
      {"W/\"v1\"", "W/\"v1\"", lm, false},  // weak tags never match
      {"\"v1\"", "W/\"v1\"", lm, false},
      {"\"v1\"", nullptr, lm, false},
      {lm, "\"v1\"", lm, true},
      {"Monday, 01-Jan-24 00:00:00 GMT", nullptr, lm, true},  // the same date in another form
      {"Mon, 01 Jan 2024 00:00:01 GMT", nullptr, lm, false},
      {lm, "\"v1\"", nullptr, false},
      {"yesterday", nullptr, lm, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(if_range_matches(c.if_range, c.etag, c.last_modified), c.matches)
        << (c.if_range ? c.if_range : "(none)") << " / " << (c.etag ? c.etag : "(none)");
}

// Ten TAB-separated fields are written: flags (CACHE_DISK appears as 128 in the expected text),
// key, size, retrieval and access time, the three ages, the factor and a final 0. An appended
// record starts with a newline, and a rewritten one ends with one.
TEST(Journal, RecordRoundTripAndKeys) {
  CACHEMAP e;
  e.key = const_cast<char *>("http://h:80/a");
  e.flags = CACHE_DISK;
  e.size = 1234;
  e.retrieved = T0;
  e.atime = T0 + 5;
  e.min_age = 1;
  e.max_age = 2;
  e.validate_age = 3;
  e.lm_factor = 10;
  std::string appended = journal_record(&e, true);
  EXPECT_EQ(appended, "\n128\thttp://h:80/a\t1234\t1700000000\t1700000005\t1\t2\t3\t10\t0");
  std::string rewritten = journal_record(&e, false);
  EXPECT_EQ(rewritten.back(), '\n');
  JournalRecord r;
  // substr(1) drops the leading newline of the appended form before parsing.
  ASSERT_TRUE(journal_parse_line(appended.substr(1), &r));
  EXPECT_EQ(r.fields, 10);
  EXPECT_EQ(r.key, "http://h:80/a");
  EXPECT_EQ(r.size, 1234u);
  EXPECT_EQ(r.atime, T0 + 5);
  EXPECT_EQ(r.lm_factor, 10u);
  // Runs of TABs count as one; five fields are enough.
  ASSERT_TRUE(journal_parse_line("128\t\thttp://h:80/b\t7\t1\t2", &r));
  EXPECT_EQ(r.fields, 5);
  EXPECT_FALSE(journal_parse_line("128\thttp://h/\t7\t1", &r));
  EXPECT_FALSE(journal_parse_line("x\thttp://h/\t7\t1\t2", &r));
  // Values no record of ours holds: refused, not wrapped or taken as they are.
  for (const char *line : {
           "128\thttp://h/\t7\t1\t9223372036854775807",          // access time near 2^63
           "128\thttp://h/\t7\t18446744073709551615\t2",          // wraps to -1 as a time
           "128\thttp://h/\t7\t1\t2\t0\t9223372036854775807\t0\t0",  // lifetime past any date
           "128\thttp://h/\t-7\t1\t2",                           // negative size
           "128\thttp://h/\t4611686018427387904\t1\t2",          // size no disk holds
           "4294967424\thttp://h/\t7\t1\t2",                     // flags past 32 bits
           "128\thttp://h/\t7\t1\t2\t0\t0\t0\t4294967296",       // factor past 32 bits
       })
    EXPECT_FALSE(journal_parse_line(line, &r)) << line;
  // TAB, LF and CR would split a key across fields or records, so keys holding them are refused.
  // The percent-encoded form is accepted.
  EXPECT_FALSE(journal_key_ok("http://h/a\tb"));
  EXPECT_FALSE(journal_key_ok("http://h/a\nb"));
  EXPECT_FALSE(journal_key_ok("http://h/a\rb"));
  EXPECT_TRUE(journal_key_ok("http://h/a%09b"));
  e.key = nullptr;
}

}  // namespace
