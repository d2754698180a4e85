// Freshness decisions, cacheability and the journal record format.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "http/protocol/protocol.h"
#include "services/cache/freshness.h"
#include "services/cache/store.h"

namespace {

constexpr time_t T0 = 1700000000;  // retrieval time of every case
constexpr time_t DAY = 86400;

HEADER *response(const std::string &lines, int status = 200) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 10\r\n" + lines + "\r\n";
  HEADER *h = http_header_parse_response(text.c_str());
  EXPECT_NE(h, nullptr) << text;
  return h;
}

struct FreshCase {
  const char *name;
  std::string headers;
  unsigned long min_age, max_age, validate_age;
  unsigned int factor;
  time_t at;  // seconds after retrieval
  bool stale;
};

TEST(Freshness, DecisionTable) {
  std::string lm10 = "Last-Modified: " + http_date_format(T0 - 10 * DAY) + "\r\n";
  std::string exp_past = "Expires: " + http_date_format(T0 - 1) + "\r\n";
  std::string exp_future = "Expires: " + http_date_format(T0 + 3600) + "\r\n";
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
    CACHEMAP e;
    e.head = response(c.headers);
    e.retrieved = T0;
    e.min_age = c.min_age;
    e.max_age = c.max_age;
    e.validate_age = c.validate_age;
    e.lm_factor = c.factor;
    freshness_check(&e, T0 + c.at);
    EXPECT_EQ((e.flags & CACHE_EXPIRED) != 0, c.stale) << c.name;
    http_header_free(e.head);
  }
}

TEST(Freshness, HeuristicOnlyForStatusesThatAllowIt) {
  CACHEMAP e;
  e.head = response("Last-Modified: " + http_date_format(T0 - 10 * DAY) + "\r\n", 302);
  e.retrieved = T0;
  e.max_age = e.validate_age = 7 * DAY;
  e.lm_factor = 10;
  freshness_check(&e, T0 + 10);
  EXPECT_TRUE(e.flags & CACHE_EXPIRED);
  http_header_free(e.head);
}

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
    e.expires = T0 + 600;
    if (c.expired) e.flags |= CACHE_EXPIRED;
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

TEST(Freshness, PragmaNoCacheOnRequest) {
  HEADER *req = http_header_parse_request("GET http://h/ HTTP/1.1\r\nPragma: no-cache\r\n\r\n");
  ASSERT_NE(req, nullptr);
  EXPECT_TRUE(cache_control_of(req).no_cache);
  http_header_free(req);
}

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
      {"404", "", 404, false, false},
      {"302 without lifetime", "", 302, false, false},
  };
  for (const Case &c : cases) {
    HEADER *h = response(c.lines, c.status);
    EXPECT_EQ(cacheable_response(h, c.authorized, nullptr), c.ok) << c.name;
    http_header_free(h);
  }
  HEADER *chunked = http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_FALSE(cacheable_response(chunked, false, nullptr));
  http_header_free(chunked);
}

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
  };
  for (const Case &c : cases) {
    HEADER *req = http_header_parse_request(c.text);
    ASSERT_NE(req, nullptr) << c.text;
    EXPECT_EQ(cacheable_request(req), c.ok) << c.text;
    EXPECT_EQ(request_authorized(req), c.authorized) << c.text;
    http_header_free(req);
  }
}

TEST(HttpDate, FormsAndGmt) {
  EXPECT_EQ(http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http_date_parse("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http_date_parse("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(http_date_parse("yesterday"), -1);
  EXPECT_EQ(http_date_format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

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
  EXPECT_FALSE(journal_key_ok("http://h/a\tb"));
  EXPECT_FALSE(journal_key_ok("http://h/a\nb"));
  EXPECT_FALSE(journal_key_ok("http://h/a\rb"));
  EXPECT_TRUE(journal_key_ok("http://h/a%09b"));
  e.key = nullptr;
}

}  // namespace
