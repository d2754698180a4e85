// The performance log: one comma-separated line every two seconds with the
// proxy's connection, transaction, thread, traffic and DNS counters, the
// system's and the process's memory, the load average and the CPU time,
// each with its change since the previous line. For graphing load.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Seconds between two lines.
constexpr unsigned performance_log_write_invl = 2;

extern const char performance_log_legend[];
extern pthread_mutex_t plogfile_lock;

// One sample of the history the statistics page draws.
struct PerformanceSample {
  time_t time;
  uint64_t requests, bytes, hits, blocks;  // totals so far
};
// Samples kept: ten minutes at one per line.
constexpr size_t PERFORMANCE_HISTORY = 300;

// Counters the network layer does not keep itself; the rest are read from
// its counters. All lock-free.
class PerformanceLog {
 public:
  PerformanceLog();
  void set_requests_completed(uint64_t amount) { requests_completed_ += amount; }
  void set_connection_pool_hit(uint64_t amount) { connection_pool_hit_ += amount; }
  void set_connection_pool_size(uint64_t value) { connection_pool_size_ = value; }
  void set_cache_mmaps_created(uint64_t amount) { cache_mmaps_created_ += amount; }
  void set_cache_mmaps_deleted(uint64_t amount) { cache_mmaps_deleted_ += amount; }
  void set_requests_blocked(uint64_t amount) { requests_blocked_ += amount; }
  void set_cache_hits(uint64_t amount) { cache_hits_ += amount; }
  uint64_t get_requests_completed() const { return requests_completed_; }
  // The totals so far, as a sample of this moment.
  PerformanceSample Totals() const;
  // The recent samples, oldest first (a copy).
  std::vector<PerformanceSample> History();

  // The record line (starting with a line break); file_open: whether the
  // file was open, else the elapsed time is 0. Updates the previous values.
  std::string Build(bool file_open);
  // Appends a line to the file at plogfile (nothing for an empty path).
  void Write();
  // Closes the file and hands it to the old-log policy (renamed with a
  // time stamp by default); the next line starts a new file with the legend.
  void Rotate();

 private:
  void remember(time_t now, uint64_t bytes);
  std::atomic<uint64_t> requests_blocked_{0}, cache_hits_{0};
  pthread_mutex_t history_lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::deque<PerformanceSample> history_;
  std::atomic<uint64_t> requests_completed_{0}, connection_pool_hit_{0}, connection_pool_size_{0},
      cache_mmaps_created_{0}, cache_mmaps_deleted_{0};
  time_t created_;
  int fd_ = -1;
  bool open_failed_logged_ = false;
  // Previous line (performance thread only).
  uint64_t prv_[21] = {};
  long prv_threads_[5] = {};
  double load_[3] = {};
  unsigned running_ = 0, total_ = 0;
  double prv_user_ = 0, prv_system_ = 0, prv_total_ = 0;
};

extern PerformanceLog *performance_log;
// Creates the object and counts finished requests; once at start-up.
void performance_log_init();
// Body of the performance thread.
void *performance_check(void *unused);
// USR1, after the access logs.
void performance_log_rotate();
