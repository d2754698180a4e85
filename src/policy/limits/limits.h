// Limits: per-rule quotas on requests, download and upload volume, a
// download rate, and time windows in which every request is refused. A
// rule's counters are shared by every connection it applies to and clear
// when the rule's time window is left.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
class LimitGroup;

// Rule flag bits.
enum : int {
  LIMIT_COUNT_CACHED = 1,  // traffic served from the cache counts too
  LIMIT_NO_COUNT = 2,      // the rule's counters are never increased
  LIMIT_SHARED_RATE = 4,   // one rate for all connections of the rule
};

// The usage a rule has counted; shared by every worker the rule applies to
// (atomics, so counting takes no lock), and carried over to the same rule
// when the configuration is built again (a reload, an editor change).
struct LimitCounters {
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> uploaded{0};
  std::atomic<uint64_t> requests{0};
};

class Limit {
 public:
  // counts: those of the same rule in the settings this one replaces; fresh
  // ones when null.
  explicit Limit(const Item &item, std::shared_ptr<LimitCounters> counts = nullptr);
  ~Limit();
  Limit(const Limit &) = delete;
  Limit &operator=(const Limit &) = delete;

  // Enabled, its groups and profiles match, and the time passes its test.
  bool applies(const CONNECTION_T *conn, const struct tm &now) const;
  bool time_check(const struct tm &now) const;
  // When the window that now lies in ends: the first minute, hour or day
  // (the finest part the window names) at which the time test fails; 0
  // for a rule without a time range, or one whose window does not end
  // within a month (minutes), 400 days (hours or days). now must pass
  // the test. Cached: the same for every moment up to it.
  time_t window_end(time_t now) const;
  bool has_counts() const { return downloaded || uploaded || requests; }

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  int time_block = 0;
  std::string template_name;
  tm_partial time_lower;
  tm_partial time_upper;
  int time_mode = 0;  // non-zero: repeating ranges
  uint64_t download_quota = 0;
  uint64_t upload_quota = 0;
  uint64_t max_requests = 0;
  uint64_t rate = 0;  // bytes per second; 0: no rate
  int flags = 0;
  // What makes a rebuilt rule the same rule: whom and when it counts (its
  // comment, groups, profiles and time window). A changed quota or rate
  // keeps the usage counted so far.
  std::string identity;
  // The rule's name in the cluster's keys: a digest of its identity, and
  // its rank among rules of the same identity.
  std::string cluster_id;
  // Shared with the rule it replaced, so requests still on the older
  // snapshot and those on the new one count into the same totals.
  std::shared_ptr<LimitCounters> counts;
  std::atomic<uint64_t> &downloaded = counts->downloaded;
  std::atomic<uint64_t> &uploaded = counts->uploaded;
  std::atomic<uint64_t> &requests = counts->requests;
  // With LIMIT_SHARED_RATE: the rule holds one reference, every socket
  // throttled by it another, so a rebuilt rule list never frees a group a
  // socket still uses.
  LimitGroup *group = nullptr;

 private:
  // The last window_end: its answer holds for [from, until).
  mutable std::atomic<time_t> window_from_{0}, window_until_{0}, window_end_{0};
};

// What one check computed for a connection: the allowances and the rate.
struct LimitVerdict {
  const Limit *blocked_by = nullptr;
  bool time_block = false;  // else the request maximum
  size_t download = 0;
  size_t upload = 0;
  uint64_t rate = 0;
  int applied = 0;  // rules that applied
};

// The section as one request reads it: built by update(), never changed
// (but for the rules' counters).
struct LimitSettings : SectionSettings {
  bool on = false;
  std::vector<std::shared_ptr<const Limit>> list;
};

class LimitSection : public Section {
 public:
  LimitSection();
  ~LimitSection() override;
  void update() override;

  // True when the request was refused and the block page sent.
  bool check_and_block(CONNECTION_T *conn);
  // Counts a finished transaction against every rule that applies.
  void update(CONNECTION_T *conn);
  // Clears the counters of rules whose time window has been left.
  void reset(const struct tm &now);
  void reset();
  // Answers the "limits" URL command with the allowances of the request.
  void show(CONNECTION_T *conn);

  static const SettingsKey<LimitSettings> key;

 private:
  // The rules built last, whose counters the next build carries over.
  std::shared_ptr<const LimitSettings> built_;
};

extern LimitSection *limit_section;

// The one-second timer callback.
void limits_reset(void *unused);
