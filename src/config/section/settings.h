// Settings snapshots. Each section builds an immutable settings object from
// its options and rules whenever they change (a load, an editor change) and
// stages it; the staged objects are published together as one snapshot. A
// request takes the snapshot once and reads every section's settings from
// it without a lock, so a change made while it runs never shows half-way
// through it; the next request sees the change.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// One section's settings, built by the section and never changed after it
// is staged.
class SectionSettings {
 public:
  virtual ~SectionSettings() = default;
};

// A new place in every snapshot; called once per section type.
int settings_key_new();

// The place of one section's settings in a snapshot.
template <class T>
class SettingsKey {
 public:
  SettingsKey() : index_(settings_key_new()) {}
  int index() const { return index_; }

 private:
  int index_;
};

class Settings {
 public:
  // The section's settings in this snapshot; null when the section has not
  // staged any (it is not built into this process).
  template <class T>
  const T *get(const SettingsKey<T> &key) const {
    size_t i = static_cast<size_t>(key.index());
    return i < parts_.size() ? static_cast<const T *>(parts_[i].get()) : nullptr;
  }
  // Counts publications: a later snapshot has a larger number.
  uint64_t generation() const { return generation_; }

 private:
  friend class SettingsPublisher;
  std::vector<std::shared_ptr<const SectionSettings>> parts_;
  uint64_t generation_ = 0;
};

using SettingsRef = std::shared_ptr<const Settings>;

// The snapshot in force now (never null: an empty one before anything was
// staged).
SettingsRef settings_current();

// Stages one section's new settings. Outside a batch they are published at
// once; inside one, with the batch.
void settings_stage_part(int index, std::shared_ptr<const SectionSettings> part);
template <class T>
void settings_stage(const SettingsKey<T> &key, std::shared_ptr<const T> part) {
  settings_stage_part(key.index(), std::move(part));
}

// Holds back publication while several sections stage theirs (a whole
// configuration load), then publishes them as one snapshot. Batches nest;
// the outermost publishes.
class SettingsBatch {
 public:
  SettingsBatch();
  ~SettingsBatch();
  SettingsBatch(const SettingsBatch &) = delete;
  SettingsBatch &operator=(const SettingsBatch &) = delete;
};
