/*
 * Checks the timer list against an explicit clock. Timers are added with a delay from a given now,
 * kept sorted by due time, and fired in that order by timers_check_at. One-shot timers are removed
 * after firing and repeating ones are requeued. Every callback is record, which appends its Tag's
 * name to the fixture's Recorder, so a test can read which timers fired at each tick. The last
 * test checks that the forms without a time argument use the monotonic clock.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <string>
#include <vector>

#include "base/runtime/globals.h"
#include "base/timers/timers.h"

namespace {
struct Recorder {
  std::vector<std::string> fired;
};
struct Tag {
  Recorder *rec;
  const char *name;
};
// Timer callback: arg must point to a Tag that is still alive when the timer fires.
void record(void *arg) {
  auto *tag = static_cast<Tag *>(arg);
  tag->rec->fired.push_back(tag->name);
}

// Each test gets a fresh list, destroyed with the fixture; check empties the recorder first, so it
// returns only what that one call fired.
class Timers : public ::testing::Test {
 protected:
  TIMERS *list = timers_init();
  Recorder rec;
  ~Timers() override { timers_destroy(list); }
  std::vector<std::string> check(time_t now) {
    rec.fired.clear();
    timers_check_at(list, now);
    return rec.fired;
  }
  // Walks from head along next, so the result shows the list's order, not the order of insertion.
  std::vector<time_t> dues() {
    std::vector<time_t> d;
    for (TIMERS_LIST *t = list->head; t; t = t->next) d.push_back(t->due);
    return d;
  }
};
using V = std::vector<std::string>;
}  // namespace

TEST_F(Timers, IdsCountFromZeroAndListStaysOrdered) {
  Tag a{&rec, "a"}, b{&rec, "b"}, c{&rec, "c"};
  EXPECT_EQ(timers_add_at(list, 10, 0, record, &a, 100), 0);
  EXPECT_EQ(timers_add_at(list, 5, 0, record, &b, 100), 1);
  EXPECT_EQ(timers_add_at(list, 7, 0, record, &c, 100), 2);
  // Due is now plus delay: 100+5, 100+7 and 100+10, kept ascending.
  EXPECT_EQ(dues(), (std::vector<time_t>{105, 107, 110}));
  // prev links mirror next links
  EXPECT_EQ(list->head->prev, nullptr);
  for (TIMERS_LIST *t = list->head; t->next; t = t->next) EXPECT_EQ(t->next->prev, t);
}

TEST_F(Timers, EqualDueTimesRunInInsertionOrder) {
  Tag a{&rec, "a"}, b{&rec, "b"}, c{&rec, "c"};
  timers_add_at(list, 5, 0, record, &a, 100);
  timers_add_at(list, 3, 0, record, &b, 102);  // also due at 105
  timers_add_at(list, 5, 0, record, &c, 100);
  EXPECT_EQ(check(104), V{});
  EXPECT_EQ(check(105), (V{"a", "b", "c"}));
  EXPECT_EQ(list->head, nullptr);  // one-shot timers are gone
  EXPECT_EQ(check(200), V{});
}

TEST_F(Timers, RepeatingTimerKeepsItsCadence) {
  Tag a{&rec, "a"}, b{&rec, "b"};
  timers_add_at(list, 2, 1, record, &a, 0);
  timers_add_at(list, 3, 1, record, &b, 0);
  V all;
  for (time_t now = 1; now <= 6; now++)
    for (auto &n : check(now)) all.push_back(n + std::to_string(now));
  // Both are due at 6: b was requeued (at 3) before a (at 4), so b runs first.
  EXPECT_EQ(all, (V{"a2", "b3", "a4", "b6", "a6"}));
}

TEST_F(Timers, LateRepeatingTimerDoesNotBurst) {
  Tag a{&rec, "a"};
  timers_add_at(list, 2, 1, record, &a, 0);  // due at 2
  // The check comes 20 seconds late: one call, not ten.
  EXPECT_EQ(check(22), V{"a"});
  // Due at 2 and checked at 22, the timer is requeued at 23, not at 4, so a second check at 22
  // fires nothing.
  EXPECT_EQ(dues(), std::vector<time_t>{23});
  EXPECT_EQ(check(22), V{});
  EXPECT_EQ(check(23), V{"a"});
  EXPECT_EQ(dues(), std::vector<time_t>{25});
}

TEST_F(Timers, SlightlyLateTimerKeepsItsSchedule) {
  Tag a{&rec, "a"};
  timers_add_at(list, 5, 1, record, &a, 0);  // due at 5
  // Late by less than the interval: next due stays at due + interval.
  EXPECT_EQ(check(7), V{"a"});
  // The next due is 5 + 5 = 10, counted from the old due time rather than from the check at 7.
  EXPECT_EQ(dues(), std::vector<time_t>{10});
}

TEST(TimersClock, PlainFormsUseTheMonotonicClock) {
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  time_t before = timers_now();
  // Allows one second, since the two clock reads can straddle a second boundary.
  EXPECT_LE(before - mono.tv_sec, 1);
  EXPECT_GE(before, mono.tv_sec);
  TIMERS *list = timers_init();
  int calls = 0;
  timers_add(list, 0, 0, [](void *arg) { ++*static_cast<int *>(arg); }, &calls);
  EXPECT_GE(list->head->due, before);
  EXPECT_LE(list->head->due, timers_now());
  timers_check(list);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list->head, nullptr);
  timers_destroy(list);
}
