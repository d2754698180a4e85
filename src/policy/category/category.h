// Site categorisation ("Vexorin"): every requested host gets a score in 31
// categories from the categorisation service's DNS zone (MX records whose
// exchange is a category name and whose preference is the score); score
// rules add and remove profiles by those scores, so other sections can
// select rules by category.
#pragma once

#include <atomic>
#include <unordered_map>
#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "policy/category/scores.h"

struct CONNECTION_T;

class CategoryRule {
 public:
  explicit CategoryRule(const Item &item);

  int enabled = 1;
  std::string comment;
  int log_changes = 0;
  StringList user_groups;
  StringList profiles;
  StringList categories;
  bool has_range = false;
  int low = 0, high = 0;
  StringList add;
  StringList remove;
};

// Entries the memory cache holds at most, and the age after which a host
// is asked again.
constexpr size_t CATEGORY_CACHE_MAX = 100000;
constexpr time_t CATEGORY_CACHE_AGE = 86400;

// The section as one request reads it: built by update(), never changed.
// The score cache is state, kept by the section.
struct CategorySettings : SectionSettings {
  bool on = false;
  std::string hints;
  std::string zone;  // without trailing dots
  std::vector<CategoryRule> rules;
};

class CategorySection : public Section {
 public:
  CategorySection();
  ~CategorySection() override;
  void update() override;

  // The two per-request passes: 0 before access control (rules without
  // user groups or profiles only), 1 at every profile update.
  void evaluate(CONNECTION_T *conn, int pass);
  // The host's scores from the cache or the service (as the current
  // settings name it). Only an admitted client's request may ask the
  // service and fill the cache.
  bool lookup(const std::string &host, bool may_ask, Scores *scores);

  // The background work: loads the hint files and the cache file once the
  // service is on, then writes the cache file every minute after new
  // entries, and at once when a write was requested.
  void thread_body();
  // Asks the categorisation thread to write the cache file and waits a
  // little for it; only touches atomics and sleeps, so any path may call it.
  void flush_request();

  // The section's settings in the current snapshot.
  std::shared_ptr<const CategorySettings> options();
  ScoreCache &cache() { return cache_; }

  static const SettingsKey<CategorySettings> key;

 private:
  bool lookup(const CategorySettings &o, const std::string &host, bool may_ask, Scores *scores);
  void write_cache_file(const CategorySettings &o);
  void load_files(const CategorySettings &o);
  // Scores the hosts of the access log written before this start.
  void prefetch();
  bool failed_recently(const std::string &host);
  ScoreCache cache_;
  pthread_mutex_t failed_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::unordered_map<std::string, time_t> failed_;
  std::atomic<int> flush_wanted_{0};
  std::atomic<int> flush_done_{0};
  std::atomic<bool> thread_running_{false};
};

extern CategorySection *category_section;

struct SectionPageInput;
class Filebuf;
// The "/vexorin" test page: the scores of the names asked for.
void interface_page_vexorin(const SectionPageInput &in, Filebuf *out);

// Thread body and lifecycle action for the start-up code.
void *category_thread(void *unused);
void category_flush();
