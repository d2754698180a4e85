/*
 * Tests the ExchangeFilter chain held in the global filters object, using filters that append a
 * letter to trace and return a fixed verdict. filter_points_of works out at compile time which
 * points a class stands at from the callbacks it overrides. The tests check that callbacks run in
 * the order the filters were added. A verdict other than Continue ends request_check, true ends
 * response_buffer and false ends client_admissible, while the void callbacks reach every filter.
 * Duplicates are ignored and a filter leaves the chain when it is destroyed. Processors registered
 * for a stage also run at that stage's filter point, and the Protocols registry is checked as in
 * the other suite.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/filebuf/filebuf.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"

namespace {

std::string trace;


// Filters that write a letter into the trace and answer as told.
class Traced : public ExchangeFilter {
 public:
  // The name "traced" is handed to the base class. The letter and verdict fix what every callback
  // of this filter records and answers.
  Traced(char letter, Verdict verdict) : ExchangeFilter("traced"), letter_(letter), verdict_(verdict) {}
  void request_score(Transaction &) override { trace += letter_; }
  Verdict request_check(Transaction &, Filebuf *) override {
    trace += letter_;
    return verdict_;
  }
  bool response_buffer(Transaction &) override {
    trace += letter_;
    // True for any verdict other than Continue, which is what ends the response_buffer point at
    // this filter.
    return verdict_ != Verdict::Continue;
  }
  bool client_admissible(Transaction &) override {
    trace += letter_;
    // A Continue filter admits the client; with any other verdict it refuses.
    return verdict_ == Verdict::Continue;
  }
  void response_body_modify(Transaction &, Filebuf &) override { trace += letter_; }

 private:
  char letter_;
  Verdict verdict_;
};

// Overrides one callback only.
class ChecksOnly : public ExchangeFilter {
 public:
  ChecksOnly() : ExchangeFilter("checks") {}
  Verdict request_check(Transaction &, Filebuf *) override {
    trace += "k";
    return Verdict::Continue;
  }
};

TEST(FilterChain, PointsAreTheCallbacksAClassOverrides) {
  constexpr FilterPoints checks = filter_points_of<ChecksOnly>();
  EXPECT_EQ(checks, filter_point_bit(FilterPoint::RequestCheck));
  constexpr FilterPoints traced = filter_points_of<Traced>();
  // Five overridden callbacks give five bits, and client_admissible counts as the ClientAddress
  // point.
  EXPECT_EQ(traced, filter_point_bit(FilterPoint::ClientAddress) | filter_point_bit(FilterPoint::RequestScore) | filter_point_bit(FilterPoint::RequestCheck) |
                        filter_point_bit(FilterPoint::ResponseBuffer) |
                        filter_point_bit(FilterPoint::ResponseBodyModify));
}

TEST(FilterChain, VerdictsEndAPointInTheOrderAdded) {
  CONNECTION_T conn;
  Transaction &tx = *conn.tx;
  Filebuf body;
  struct {
    // Only the second filter's verdict varies. Continue lets the third filter run, giving "abc".
    // Answered or Fail stops the chain after "ab" and becomes the result.
    Verdict second;
    const char *check_trace;
    Verdict result;
  } cases[] = {
      {Verdict::Continue, "abc", Verdict::Continue},
      {Verdict::Answered, "ab", Verdict::Answered},
      {Verdict::Fail, "ab", Verdict::Fail},
  };
  for (auto &c : cases) {
    // The third filter writes 'c'. All of these are stack objects, destroyed at the end of each
    // case.
    Traced a('a', Verdict::Continue), b('b', c.second), d('c', Verdict::Continue);
    ChecksOnly k;
    // The order of add is the order in which every point calls the filters.
    for (Traced *f : {&a, &b, &d}) filters.add(f);
    trace.clear();
    EXPECT_EQ(filters.request_check(tx, &body), c.result);
    EXPECT_EQ(trace, c.check_trace);
    // Callbacks without a verdict run on every filter whatever the others
    // decided elsewhere.
    trace.clear();
    filters.request_score(tx);
    filters.response_body_modify(tx, body);
    EXPECT_EQ(trace, "abcabc");
    trace.clear();
    EXPECT_EQ(filters.response_buffer(tx), c.second != Verdict::Continue);
    EXPECT_EQ(trace, c.second != Verdict::Continue ? "ab" : "abc");
    // A client is admitted only when every filter admits it.
    trace.clear();
    EXPECT_EQ(filters.client_admissible(tx), c.second == Verdict::Continue);
    EXPECT_EQ(trace, c.second != Verdict::Continue ? "ab" : "abc");
    // A filter added twice stands once; one that overrides a single callback
    // stands only at that point.
    filters.add(&b);
    filters.add(&k);
    // Adding b again changes nothing and k adds one: 3 + 1 = 4 at RequestCheck. RequestScore stays
    // at 3 because k overrides only request_check.
    EXPECT_EQ(filters.at(FilterPoint::RequestCheck).size(), 4u);
    EXPECT_EQ(filters.at(FilterPoint::RequestScore).size(), 3u);
  }
  // Each left the chain when it went out of scope.
  EXPECT_FALSE(filters.has(FilterPoint::RequestCheck));
  EXPECT_FALSE(filters.has(FilterPoint::RequestScore));
}

int p_zero_a(CONNECTION_T *, Filebuf *) { trace += "a"; return 0; }
int p_one_b(CONNECTION_T *, Filebuf *) { trace += "b"; return 1; }
int p_two_c(CONNECTION_T *, Filebuf *) { trace += "c"; return 2; }

TEST(Processors, StandAtTheirStagesPointUntilRemoved) {
  CONNECTION_T conn;
  Filebuf body;
  Processors registry;
  // A registered processor is reached through the filter chain at its stage's point, not through a
  // call of its own.
  EXPECT_EQ(registry.Add(p_zero_a, STAGE_REQUEST_CHECK), 1);
  EXPECT_EQ(registry.Add(p_zero_a, STAGE_RESPONSE_MODIFY), 0);  // once, whatever the stage
  EXPECT_EQ(registry.Add(p_two_c, STAGE_REQUEST_CHECK), 1);
  EXPECT_EQ(registry.Add(p_one_b, STAGE_RESPONSE_MODIFY), 1);
  trace.clear();
  // 2 is no answer; only 1 is.
  EXPECT_EQ(filters.request_check(*conn.tx, &body), Verdict::Continue);
  filters.response_body_modify(*conn.tx, body);
  // a and c run at the request check, and b runs when the response body is modified.
  EXPECT_EQ(trace, "acb");
  EXPECT_EQ(registry.Remove(p_two_c), 1);
  EXPECT_EQ(registry.Remove(p_two_c), 0);
  trace.clear();
  EXPECT_EQ(filters.request_check(*conn.tx, &body), Verdict::Continue);
  // Only a is left at the request check.
  EXPECT_EQ(trace, "a");
}

int gopher(CONNECTION_T *) { return 7; }
int other(CONNECTION_T *) { return 8; }

TEST(Protocols, ExactSchemeFirstMatch) {
  Protocols registry;
  EXPECT_EQ(registry.Add(gopher, "gopher"), 1);
  EXPECT_EQ(registry.Add(other, "gopher"), 1);
  EXPECT_EQ(registry.Add(gopher, "wais"), 0);
  EXPECT_EQ(registry.Execute("gopher", nullptr), 7);
  EXPECT_EQ(registry.Execute("Gopher", nullptr), -1);
  EXPECT_EQ(registry.Execute("http", nullptr), -1);
  EXPECT_EQ(registry.Remove(gopher), 1);
  EXPECT_EQ(registry.Execute("gopher", nullptr), 8);
}

}  // namespace
