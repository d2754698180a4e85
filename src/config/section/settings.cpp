#include "config/section/settings.h"

#include <atomic>
#include <mutex>

// Writers (stage, batches) are rare and take the writer lock; a reader
// takes the published snapshot through its thread's copy, refreshed only
// when the generation moved on, so a request costs no lock in the steady
// state.
class SettingsPublisher {
 public:
  struct State {
    std::mutex writer;
    Settings pending;  // what the next publication will hold
    int batch_depth = 0;
    std::mutex current_lock;
    SettingsRef current = std::make_shared<Settings>();
    std::atomic<uint64_t> generation{0};
  };
  // Made on first use: sections may stage from static constructors.
  static State &state() {
    static State s;
    return s;
  }

  // With the writer lock held.
  static void publish(State &s) {
    auto next = std::make_shared<Settings>(s.pending);
    next->generation_ = s.generation.load(std::memory_order_relaxed) + 1;
    std::lock_guard<std::mutex> g(s.current_lock);
    s.current = std::move(next);
    s.generation.store(s.current->generation_, std::memory_order_release);
  }
  static void stage(int index, std::shared_ptr<const SectionSettings> part) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.writer);
    if (s.pending.parts_.size() <= static_cast<size_t>(index)) s.pending.parts_.resize(index + 1);
    s.pending.parts_[index] = std::move(part);
    if (s.batch_depth == 0) publish(s);
  }
  static SettingsRef current() {
    State &s = state();
    thread_local SettingsRef mine;
    thread_local uint64_t mine_generation = UINT64_MAX;
    uint64_t g = s.generation.load(std::memory_order_acquire);
    if (g != mine_generation) {
      std::lock_guard<std::mutex> l(s.current_lock);
      mine = s.current;
      mine_generation = mine->generation();
    }
    return mine;
  }
  static void batch_begin() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.writer);
    s.batch_depth++;
  }
  static void batch_end() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.writer);
    if (--s.batch_depth == 0) publish(s);
  }
};

static std::atomic<int> keys{0};

int settings_key_new() { return keys.fetch_add(1); }

SettingsRef settings_current() { return SettingsPublisher::current(); }

void settings_stage_part(int index, std::shared_ptr<const SectionSettings> part) {
  SettingsPublisher::stage(index, std::move(part));
}

SettingsBatch::SettingsBatch() { SettingsPublisher::batch_begin(); }

SettingsBatch::~SettingsBatch() { SettingsPublisher::batch_end(); }
