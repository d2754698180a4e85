/*
 * Exercises the Processors, Hooks and Protocols registries through plain callbacks that append a
 * letter to the shared trace string. Each test can then check both the value an Execute call
 * returns and which callbacks ran, in what order. The cases pin down the stop rule of each
 * registry, the refusal of a callback that is already registered, removal, and how a protocol is
 * looked up by its scheme.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/extensions/extensions.h"

namespace {

// Cleared before each Execute so that a comparison sees only the letters of that one call.
std::string trace;

// Return 0, 1, 2 and 0, so the letters show how far a stage got before it stopped.
int p_zero_a(CONNECTION_T *, Filebuf *) { trace += "a"; return 0; }
int p_one_b(CONNECTION_T *, Filebuf *) { trace += "b"; return 1; }
int p_two_c(CONNECTION_T *, Filebuf *) { trace += "c"; return 2; }
int p_zero_d(CONNECTION_T *, Filebuf *) { trace += "d"; return 0; }

TEST(Processors, StopRulesByStage) {
  // A callback is registered once, so each stage gets a fresh registry.
  struct {
    // At stages 3, 5 and 6 all four callbacks run and the result is the last one's 0. At every
    // other stage b's 1 stops the run before c, giving "ab" and 1.
    int stage;
    const char *trace;
    int result;
  } cases[] = {{0, "ab", 1}, {1, "ab", 1}, {2, "ab", 1}, {3, "abcd", 0},
               {4, "ab", 1}, {5, "abcd", 0}, {6, "abcd", 0}, {7, "ab", 1}};
  for (auto &c : cases) {
    Processors registry;
    // Each Add returns 1 because every case starts with an empty registry.
    for (auto cb : {p_zero_a, p_one_b, p_two_c, p_zero_d}) EXPECT_EQ(registry.Add(cb, c.stage), 1);
    trace.clear();
    EXPECT_EQ(registry.Execute(c.stage, nullptr, nullptr), c.result) << c.stage;
    EXPECT_EQ(trace, c.trace) << c.stage;
    trace.clear();
    // The following stage has nothing registered, so it returns 0 and runs nothing; stage 7 wraps
    // round to stage 0.
    EXPECT_EQ(registry.Execute((c.stage + 1) % 8, nullptr, nullptr), 0);
    EXPECT_EQ(trace, "");
  }
}

TEST(Processors, DuplicatesAndRemoval) {
  Processors registry;
  EXPECT_EQ(registry.Add(p_zero_a, 0), 1);
  EXPECT_EQ(registry.Add(p_zero_a, 3), 0);  // even for another stage
  EXPECT_EQ(registry.Add(p_two_c, 0), 1);
  trace.clear();
  EXPECT_EQ(registry.Execute(0, nullptr, nullptr), 2);  // the last result
  EXPECT_EQ(trace, "ac");
  // A second removal of the same callback finds nothing and returns 0.
  EXPECT_EQ(registry.Remove(p_two_c), 1);
  EXPECT_EQ(registry.Remove(p_two_c), 0);
  trace.clear();
  EXPECT_EQ(registry.Execute(0, nullptr, nullptr), 0);
  EXPECT_EQ(trace, "a");
}

int h_zero(void *, void *) { trace += "0"; return 0; }
int h_one(void *, void *) { trace += "1"; return 1; }
int h_three(void *, void *) { trace += "3"; return 3; }

// For key 2, h_three's 3 does not stop the run but h_one's 1 does. Key 0 has no hooks, so it
// returns 0.
TEST(Hooks, StopAtOneForEveryKey) {
  Hooks registry;
  EXPECT_EQ(registry.Add(h_zero, 2), 1);
  EXPECT_EQ(registry.Add(h_three, 2), 1);
  EXPECT_EQ(registry.Add(h_one, 2), 1);
  // h_one is already registered under key 2, so another key cannot take it.
  EXPECT_EQ(registry.Add(h_one, 1), 0);
  trace.clear();
  EXPECT_EQ(registry.Execute(2, nullptr, nullptr), 1);
  EXPECT_EQ(trace, "031");
  EXPECT_EQ(registry.Execute(0, nullptr, nullptr), 0);
  EXPECT_EQ(registry.Remove(h_zero), 1);
  trace.clear();
  registry.Add(h_zero, 2);
  EXPECT_EQ(registry.Execute(2, nullptr, nullptr), 1);
  EXPECT_EQ(trace, "31");  // h_one stops the key before h_zero
}

int gopher(CONNECTION_T *) { return 7; }
int other(CONNECTION_T *) { return 8; }

TEST(Protocols, ExactSchemeFirstMatch) {
  Protocols registry;
  EXPECT_EQ(registry.Add(gopher, "gopher"), 1);
  // Several functions may share one scheme; the first one added answers.
  EXPECT_EQ(registry.Add(other, "gopher"), 1);
  // A function that is already registered is refused, even for another scheme.
  EXPECT_EQ(registry.Add(gopher, "wais"), 0);
  EXPECT_EQ(registry.Execute("gopher", nullptr), 7);
  // Schemes compare case-sensitively, and an unknown scheme gives -1.
  EXPECT_EQ(registry.Execute("Gopher", nullptr), -1);
  EXPECT_EQ(registry.Execute("http", nullptr), -1);
  EXPECT_EQ(registry.Remove(gopher), 1);
  EXPECT_EQ(registry.Execute("gopher", nullptr), 8);
}

}  // namespace
