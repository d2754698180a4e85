/*
 * Builds and appends the performance log line. Each call from the performance thread runs Build,
 * which gathers the network counters, this object's atomic counters, thread counts, memory from
 * sysconf and /proc, the load average and CPU time into one comma-separated line. Build then
 * stores the current values, so the next line's change columns are differences. Write opens the
 * file on demand under plogfile_lock, writes the legend into an empty file and appends the line;
 * Rotate closes the file so the next Write starts a new one. Each Build also adds a sample to a
 * bounded history, and a request-done check feeds the request, block and hit counters.
 */
#include "core/perflog/perflog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "net/network/netstat.h"

const char performance_log_legend[] =
    "Time Stamp (YYYYMMDDhhmmss) , Elapsed Time , Client Connections Handled , Client Connections Closed , Client Transactions Handled , Client Connections in Pool , Spare Client Threads , Client Threads in Use , Client Threads in Waiting , Threads Starting up , Threads Reserved for Prefetching , Threading Errors , Outbound Connections created , Outbound Connections Failed , Outbound Connection Pool Reused , Outbound Connections in Pool , Bytes in (KBytes) , Bytes Out (KBytes) , Caching Objects Created in Memory , Caching Objects Removed from Memory , DNS Queries Reused , New DNS Queries , DNS Query failures , Total System Memory (KBytes) , Free System Memory (KBytes) , Korvane Virtual Memory (KBytes) , Korvane Resident Memory (KBytes) , Korvane Shared Memory (KBytes) , Korvane Code Memory (KBytes) , Korvane Data Memory (KBytes) , Korvane Library Memory (KBytes) , Connections Handled Delta , Connections Closed Delta , Transactions Handled Delta , Client Pool Delta , Spare Threads Delta , Active Threads Delta , Threads Waiting Delta , Threads Starting up Delta , Threads Prefetching Delta , Threading Errors Delta , Outbound Connections created Delta , Outbound Connections Failed Delta , Outbound Connection Pool Reused Delta , Outbound Connections in Pool Delta , Bytes in (KBytes) Delta , Bytes Out (KBytes) Delta , Caching Objects Created in Memory Delta , Caching Objects Removed from Memory Delta , DNS Queries Reused Delta , New DNS Queries Delta , DNS Query failures Delta, load avg.(1 min), load avg.(5 min), load avg.(15 min), Running Processes, Waiting Processes, User Time, System Time, Total (user + system) Time , User Time Delta , System Time Delta , Total Time Delta\n";

// Guards fd_ and the plogfile path between the performance thread's Write and the Rotate call.
pthread_mutex_t plogfile_lock = PTHREAD_MUTEX_INITIALIZER;
PerformanceLog *performance_log = nullptr;

namespace {

// Physical memory does not change while running, so the constructor reads it once.
uint64_t total_memory_kib = 0;

// Multiplies before dividing so small counts keep their precision: with 4096-byte pages, 3 pages
// give 12288 / 1024 = 12 KiB.
uint64_t page_kib(uint64_t pages) { return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024; }

// Counts what the statistics' request counters count: a request that was
// answered. The end of a kept-alive connection (no request, a denied
// record without a status) is neither a transaction nor a block.
int count_request(CONNECTION_T *conn) {
  LogEntry *log = conn->tx->log;
  // Every call returns 0, counted or not.
  if (!performance_log || !log || !log->status || !conn->tx->request) return 0;
  performance_log->set_requests_completed(1);
  if (log->cache_code == TCP_DENIED) performance_log->set_requests_blocked(1);
  // Three cache codes count as hits; any other code adds only to the completed count, and a denied
  // request to the blocked count.
  if (log->cache_code == TCP_HIT || log->cache_code == TCP_REFRESH_HIT || log->cache_code == TCP_IMS_HIT) performance_log->set_cache_hits(1);
  return 0;
}

}  // namespace

PerformanceLog::PerformanceLog() : created_(time(nullptr)) {
  total_memory_kib = page_kib(static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)));
}

std::string PerformanceLog::Build(bool file_open) {
  char buf[256];
  std::string line = "\n";
  auto add = [&](const char *fmt, auto... v) {
    snprintf(buf, sizeof buf, fmt, v...);
    line += buf;
  };
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  add("%s,", stamp);
  // Counts from when the object was made, not from when the file was opened; a line written while
  // the file was closed (the first, or the first after a rotation) shows 0.
  add("%llu,", file_open ? static_cast<unsigned long long>(now - created_) : 0ULL);

  // Columns 3-6 and 12-23, in order, for the change columns.
  uint64_t cur[16] = {
      netstat_get(NS_CONNECTIONS_HANDLED), netstat_get(NS_CONNECTIONS_CLOSED), requests_completed_.load(),
      netstat_get(NS_CLIENTS_IN_POOL),     netstat_get(NS_THREADING_ERROR),    netstat_get(NS_NEW_CONNECTION),
      netstat_get(NS_CONNECTION_FAIL),     connection_pool_hit_.load(),        connection_pool_size_.load(),
      netstat_get(NS_BYTES_IN) / 1024,     netstat_get(NS_BYTES_OUT) / 1024,   cache_mmaps_created_.load(),
      cache_mmaps_deleted_.load(),         netstat_get(NS_DNS_HIT),            netstat_get(NS_DNS_MISS),
      netstat_get(NS_DNS_FAIL)};
  THREAD_REPORT threads_now{};
  if (threads) thread_report(&threads_now);
  long th[5] = {static_cast<long>(threads_now.free), static_cast<long>(threads_now.busy),
                static_cast<long>(threads_now.idle), static_cast<long>(threads_now.starting),
                static_cast<long>(threads_now.prefetch)};
  // The five thread columns sit between cur[3] and cur[4], so cur is printed in two runs around
  // them, here and in the change columns below.
  for (int i = 0; i < 4; i++) add("%llu,", static_cast<unsigned long long>(cur[i]));
  for (int i = 0; i < 5; i++) add("%u,", static_cast<unsigned>(th[i]));
  for (int i = 4; i < 16; i++) add("%llu,", static_cast<unsigned long long>(cur[i]));
  add("%llu,", static_cast<unsigned long long>(total_memory_kib));
  add("%llu,", static_cast<unsigned long long>(page_kib(static_cast<uint64_t>(sysconf(_SC_AVPHYS_PAGES)))));
  // statm: size resident shared text lib data dt.
  unsigned long m[7] = {};
  // A partial parse zeroes all seven fields, so a line never mixes fresh and stale memory values.
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%lu %lu %lu %lu %lu %lu %lu", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6]) != 7)
      memset(m, 0, sizeof m);
    fclose(f);
  }
  // statm lists lib before data (fields 4 and 5), while the columns want code, data, library;
  // hence the order 3, 5, 4.
  for (int i : {0, 1, 2, 3, 5, 4}) add("%zu,", static_cast<size_t>(page_kib(m[i])));
  // The unsigned difference is printed as signed, so a gauge that fell shows a negative change: a
  // pool size of 5 followed by 3 prints -2. On the first line prv_ is zero, so each change equals
  // the total.
  for (int i = 0; i < 4; i++) add("%lld,", static_cast<long long>(cur[i] - prv_[i]));
  for (int i = 0; i < 5; i++) add("%ld,", th[i] - prv_threads_[i]);
  for (int i = 4; i < 16; i++) add("%lld,", static_cast<long long>(cur[i] - prv_[i]));
  if (FILE *f = fopen("/proc/loadavg", "r")) {
    float a, b, c;
    unsigned r, t;
    // If the file cannot be read or parsed, the previous line's values stay in the members (zero
    // before any success). The last two fields are the two numbers around the slash.
    if (fscanf(f, "%f %f %f %u/%u %*s", &a, &b, &c, &r, &t) == 5) {
      load_[0] = a;
      load_[1] = b;
      load_[2] = c;
      running_ = r;
      total_ = t;
    }
    fclose(f);
  }
  for (double l : load_) add("%.2f,", l);
  add("%u,", running_);
  add("%u,", total_);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  double user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
  double system = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  double total = user + system;
  add("%.6f,", user);
  add("%.6f,", system);
  add("%.6f,", total);
  add("%.6f,", user - prv_user_);
  add("%.6f,", system - prv_system_);
  add("%.6f", total - prv_total_);
  // The history keeps raw bytes in plus out, while the file's columns use KiB.
  remember(now, netstat_get(NS_BYTES_IN) + netstat_get(NS_BYTES_OUT));
  // The previous values are replaced only after every change column has used them.
  for (int i = 0; i < 16; i++) prv_[i] = cur[i];
  for (int i = 0; i < 5; i++) prv_threads_[i] = th[i];
  prv_user_ = user;
  prv_system_ = system;
  prv_total_ = total;
  return line;
}

PerformanceSample PerformanceLog::Totals() const {
  // Reads the counters as they are now; nothing is added to the history.
  return PerformanceSample{time(nullptr), requests_completed_.load(), netstat_get(NS_BYTES_IN) + netstat_get(NS_BYTES_OUT),
                           cache_hits_.load(), requests_blocked_.load()};
}

void PerformanceLog::remember(time_t now, uint64_t bytes) {
  pthread_mutex_lock(&history_lock_);
  history_.push_back(PerformanceSample{now, requests_completed_.load(), bytes, cache_hits_.load(),
                                       requests_blocked_.load()});
  // Keeps only the newest PERFORMANCE_HISTORY samples, dropping from the front (oldest).
  if (history_.size() > PERFORMANCE_HISTORY) history_.pop_front();
  pthread_mutex_unlock(&history_lock_);
}

std::vector<PerformanceSample> PerformanceLog::History() {
  pthread_mutex_lock(&history_lock_);
  // The copy is taken under the lock, so callers read it without blocking remember.
  std::vector<PerformanceSample> copy(history_.begin(), history_.end());
  pthread_mutex_unlock(&history_lock_);
  return copy;
}

static bool write_all(int fd, const char *data, size_t len) {
  while (len) {
    ssize_t n = write(fd, data, len);
    // An interrupted write is retried, and a short write continues from where it stopped. A zero
    // return counts as failure, so the loop always ends.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void PerformanceLog::Write() {
  pthread_mutex_lock(&plogfile_lock);
  bool was_open = fd_ >= 0;
  pthread_mutex_unlock(&plogfile_lock);
  // Build runs without the file lock, so the /proc reads and formatting never hold up Rotate; only
  // whether the file was open is taken under the lock.
  std::string line = Build(was_open);
  pthread_mutex_lock(&plogfile_lock);
  if (plogfile[0]) {
    if (fd_ < 0) {
      fd_ = open(plogfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd_ < 0) {
        // Once until it works again: a missing directory would otherwise
        // add a line to the diagnostic log every two seconds.
        if (!open_failed_logged_) putlog(L_ERROR, "failed to open %s", plogfile);
        open_failed_logged_ = true;
      } else {
        open_failed_logged_ = false;
      }
    }
    struct stat st;
    // An empty file, whether new or emptied, first gets the legend. If that write fails the file
    // is closed and this line is skipped; the next call reopens it.
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_size == 0 &&
        !write_all(fd_, performance_log_legend, strlen(performance_log_legend))) {
      putlog(L_ERROR, "failed to write into %s", plogfile);
      close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0 && !write_all(fd_, line.data(), line.size())) {
      putlog(L_ERROR, "failed to write into %s", plogfile);
      close(fd_);
      fd_ = -1;
    }
  }
  pthread_mutex_unlock(&plogfile_lock);
}

void PerformanceLog::Rotate() {
  pthread_mutex_lock(&plogfile_lock);
  if (fd_ >= 0) {
    // The data reaches the disk before the file is handed over, and fd_ = -1 makes the next Write
    // open a new file and write its legend.
    fsync(fd_);
    close(fd_);
    fd_ = -1;
  }
  // The same policy as the other logs: renamed with a time stamp, unless
  // an outside rotator has moved the file already.
  log_handover(plogfile);
  pthread_mutex_unlock(&plogfile_lock);
}

void performance_log_init() {
  if (!performance_log) performance_log = new PerformanceLog;
  // count_request runs when each request's head is done.
  head_checks.Add(count_request, HEAD_REQUEST_DONE);
}

void *performance_check(void *) {
  for (;;) {
    // Writes first, then sleeps, so a line appears as soon as the thread starts. The loop never
    // ends.
    if (performance_log) performance_log->Write();
    sleep(performance_log_write_invl);
  }
  return nullptr;
}

void performance_log_rotate() {
  if (performance_log) performance_log->Rotate();
}
