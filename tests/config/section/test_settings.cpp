// Settings snapshots: a reader keeps what it took, a batch publishes all of
// its sections at once, and other threads see the next snapshot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/section/settings.h"

namespace {

struct Colour : SectionSettings {
  explicit Colour(int v) : value(v) {}
  int value;
};
struct Size : SectionSettings {
  explicit Size(int v) : value(v) {}
  int value;
};

SettingsKey<Colour> colour_key;
SettingsKey<Size> size_key;

TEST(Settings, ReaderKeepsItsSnapshotWhileTheNextIsPublished) {
  settings_stage(colour_key, std::make_shared<const Colour>(1));
  SettingsRef request = settings_current();
  ASSERT_NE(request->get(colour_key), nullptr);
  EXPECT_EQ(request->get(colour_key)->value, 1);

  settings_stage(colour_key, std::make_shared<const Colour>(2));
  // The running request still reads what it began with; the next one the
  // change, in a later generation.
  EXPECT_EQ(request->get(colour_key)->value, 1);
  SettingsRef next = settings_current();
  EXPECT_EQ(next->get(colour_key)->value, 2);
  EXPECT_GT(next->generation(), request->generation());
}

TEST(Settings, BatchPublishesEverySectionTogether) {
  settings_stage(colour_key, std::make_shared<const Colour>(10));
  settings_stage(size_key, std::make_shared<const Size>(10));
  uint64_t before = settings_current()->generation();
  {
    SettingsBatch outer;
    settings_stage(colour_key, std::make_shared<const Colour>(11));
    {
      SettingsBatch inner;  // nested: only the outermost publishes
      settings_stage(size_key, std::make_shared<const Size>(11));
    }
    SettingsRef mid = settings_current();
    EXPECT_EQ(mid->generation(), before);
    EXPECT_EQ(mid->get(colour_key)->value, 10);
    EXPECT_EQ(mid->get(size_key)->value, 10);
  }
  SettingsRef after = settings_current();
  EXPECT_EQ(after->generation(), before + 1);
  EXPECT_EQ(after->get(colour_key)->value, 11);
  EXPECT_EQ(after->get(size_key)->value, 11);
}

TEST(Settings, UnstagedSectionReadsAsAbsent) {
  SettingsKey<Size> never_staged;
  EXPECT_EQ(settings_current()->get(never_staged), nullptr);
}

// A thread that cached the snapshot sees the next one, never a mix: each
// snapshot holds equal values for both sections.
TEST(Settings, OtherThreadsSeeWholeSnapshots) {
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, seen_last{0};
  std::thread reader([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop && std::chrono::steady_clock::now() < end) {
      SettingsRef s = settings_current();
      const Colour *c = s->get(colour_key);
      const Size *z = s->get(size_key);
      if (!c || !z) continue;
      if (c->value != z->value) mixed++;
      if (c->value == 1099) seen_last = 1;
    }
  });
  for (int v = 1000; v < 1100; v++) {
    SettingsBatch b;
    settings_stage(colour_key, std::make_shared<const Colour>(v));
    settings_stage(size_key, std::make_shared<const Size>(v));
  }
  for (int i = 0; i < 1000 && !seen_last; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  reader.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(seen_last, 1);
}

}  // namespace
