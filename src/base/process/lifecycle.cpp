// Process life cycle: the signal thread, the crash handlers and the
// termination sequence.
//
// The process signals (HUP, TERM, USR1, USR2, PIPE) are blocked in every
// thread and taken by one thread with sigwait, so their actions (logging,
// locks, file writes) run in ordinary thread context. Crash signals cannot
// wait: their handler uses only async-signal-safe calls and ends the
// process with _exit.
#include "base/process/lifecycle.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/log/log.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"

std::atomic<bool> pidfile_owned{false};

namespace {

pthread_mutex_t actions_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<lifecycle_action> shutdown_actions, stop_actions, hup_actions, reload_actions, rotate_actions,
    upgrade_actions;

void add_action(std::vector<lifecycle_action> &list, lifecycle_action action) {
  if (!action) return;
  pthread_mutex_lock(&actions_lock);
  list.push_back(action);
  pthread_mutex_unlock(&actions_lock);
}

void run_actions(const std::vector<lifecycle_action> &list) {
  pthread_mutex_lock(&actions_lock);
  std::vector<lifecycle_action> copy = list;
  pthread_mutex_unlock(&actions_lock);
  for (lifecycle_action a : copy) a();
}

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGPIPE);
  return set;
}

std::atomic<bool> terminating{false};
thread_local bool in_terminate = false;

// Local-time offset for the crash handler, which cannot call localtime.
long crash_utc_offset = 0;

// Appends text to buf at *len (bounded); async-signal-safe.
void safe_append(char *buf, size_t *len, size_t cap, const char *text) {
  while (*text && *len + 1 < cap) buf[(*len)++] = *text++;
  buf[*len] = '\0';
}

void safe_append_num(char *buf, size_t *len, size_t cap, unsigned long long v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v && n < (int)sizeof(digits));
  while (n < width && n < (int)sizeof(digits)) digits[n++] = '0';
  while (n > 0 && *len + 1 < cap) buf[(*len)++] = digits[--n];
  buf[*len] = '\0';
}

// Formats the log line prefix "%Y %m %d %H:%M:%S [id] " without the C
// library's time functions (not async-signal-safe).
void safe_timestamp(char *buf, size_t *len, size_t cap) {
  long long t = (long long)time(nullptr) + crash_utc_offset;
  long long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  long long d = doy - (153 * mp + 2) / 5 + 1;
  long long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
  safe_append_num(buf, len, cap, (unsigned long long)y, 4);
  safe_append(buf, len, cap, " ");
  safe_append_num(buf, len, cap, (unsigned long long)m, 2);
  safe_append(buf, len, cap, " ");
  safe_append_num(buf, len, cap, (unsigned long long)d, 2);
  safe_append(buf, len, cap, " ");
  safe_append_num(buf, len, cap, (unsigned long long)(secs / 3600), 2);
  safe_append(buf, len, cap, ":");
  safe_append_num(buf, len, cap, (unsigned long long)(secs / 60 % 60), 2);
  safe_append(buf, len, cap, ":");
  safe_append_num(buf, len, cap, (unsigned long long)(secs % 60), 2);
  safe_append(buf, len, cap, " [");
  safe_append_num(buf, len, cap, log_client_id, 1);
  safe_append(buf, len, cap, "] ");
}

void write_all(int fd, const char *buf, size_t len) {
  while (len > 0) {
    ssize_t w = write(fd, buf, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    buf += w;
    len -= (size_t)w;
  }
}

// SEGV, ABRT, BUS, FPE, ILL: log the signal and a backtrace, remove the PID
// file, and end with status 1. Only async-signal-safe calls from here on.
void crash_handler(int sig, siginfo_t *, void *) {
  const char *text;
  const char *prefix = "advice: ";
  switch (sig) {
    case SIGSEGV: text = "Received Signal for Segmentation violation"; break;
    case SIGABRT:
      text = "Received Signal for IOT trap ";
      prefix = "error: advice: ";
      break;
    case SIGBUS: text = "Received Signal for Bus error"; break;
    case SIGFPE: text = "Received Signal for Floating point exception"; break;
    default: text = "Received Signal for Illegal instruction"; break;
  }
  int saved = errno;
  char line[512];
  size_t len = 0;
  safe_timestamp(line, &len, sizeof(line));
  safe_append(line, &len, sizeof(line), prefix);
  safe_append(line, &len, sizeof(line), text);
  safe_append(line, &len, sizeof(line), "\n");

  int fd = logfd.load();
  if (fd < 0 && logfile[0]) fd = open(logfile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) fd = STDERR_FILENO;
  write_all(fd, line, len);
  if (!daemonize && fd != STDOUT_FILENO) write_all(STDOUT_FILENO, line, len);
  void *frames[20];
  int n = backtrace(frames, 20);
  backtrace_symbols_fd(frames, n, fd);
  if (pidfile_owned.load() && pidfile[0]) unlink(pidfile);
  errno = saved;
  _exit(1);
}

// Start-up completion: reload, rotation and the test signal wait for it,
// since they would otherwise race the start-up's own configuration load and
// log lines. TERM acts at once.
pthread_mutex_t started_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t started_cond = PTHREAD_COND_INITIALIZER;
bool started = false;

void wait_started() {
  pthread_mutex_lock(&started_lock);
  while (!started) pthread_cond_wait(&started_cond, &started_lock);
  pthread_mutex_unlock(&started_lock);
}

void *signal_thread(void *) {
  log_client_id = 0;
  sigset_t set = handled_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP || sig == SIGQUIT || sig == SIGUSR1 || sig == SIGUSR2) wait_started();
    switch (sig) {
      case SIGHUP:
        putlog(L_ADVICE, "Received HUP Signal: reloading the configuration");
        run_actions(hup_actions);
        run_actions(reload_actions);
        break;
      case SIGQUIT:
        putlog(L_ADVICE, "Received QUIT Signal: upgrading to a new process");
        run_actions(upgrade_actions);
        break;
      case SIGTERM:
        putlog(L_ADVICE, "Received TERM Signal to EXIT");
        run_actions(stop_actions);
        process_terminate(0, nullptr);
      case SIGUSR1:
        putlog(L_ADVICE, "Recieved Signal for Log Rotation");
        logrotate();
        run_actions(rotate_actions);
        break;
      case SIGUSR2:
        putlog(L_ADVICE, "Received Test Signal for USR2");
        break;
      case SIGPIPE:
        putlog(L_ERROR, "Received Signal for Broken pipe");
        break;
      default:
        break;
    }
  }
  return nullptr;
}

}  // namespace

void lifecycle_started() {
  pthread_mutex_lock(&started_lock);
  started = true;
  pthread_cond_broadcast(&started_cond);
  pthread_mutex_unlock(&started_lock);
}

void lifecycle_on_shutdown(lifecycle_action action) { add_action(shutdown_actions, action); }
void lifecycle_on_hup(lifecycle_action action) { add_action(hup_actions, action); }
void lifecycle_on_reload(lifecycle_action action) { add_action(reload_actions, action); }
void lifecycle_on_stop(lifecycle_action action) { add_action(stop_actions, action); }
void lifecycle_on_rotate(lifecycle_action action) { add_action(rotate_actions, action); }
void lifecycle_on_upgrade(lifecycle_action action) { add_action(upgrade_actions, action); }

void process_terminate(int status, const char *text) {
  // A shutdown action that itself fails an assertion ends at once.
  if (in_terminate) _exit(status);
  in_terminate = true;
  bool expected = false;
  if (!terminating.compare_exchange_strong(expected, true)) {
    // Another thread is already ending the process.
    for (;;) pause();
  }
  if (text) putlog(L_ADVICE, "%s", text);
  run_actions(shutdown_actions);
  if (pidfile_owned.load() && pidfile[0]) unlink(pidfile);
  fflush(stdout);
  fflush(stderr);
  // _exit, not exit: worker threads keep running, and static destructors
  // must not pull state from under them.
  _exit(status);
}

void signal_block() {
  sigset_t set = handled_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void signal_setup() {
  signal_block();

  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  crash_utc_offset = tm.tm_gmtoff;

  // backtrace loads its unwinder on first use; do it now, not in a handler.
  void *warm[2];
  backtrace(warm, 2);

  // Room to run the crash handler when the main stack overflowed.
  static char altstack[65536];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = sizeof(altstack);
  sigaltstack(&ss, nullptr);

  struct sigaction sa{};
  sa.sa_sigaction = crash_handler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);

  pthread_t tid;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&tid, &attr, signal_thread, nullptr);
  if (rc != 0)
    putlog(L_ERROR, "[system: pthread_create:%d:%s], in %s, unable to start the signal thread", rc,
           strerror(rc), "signal_setup");
  pthread_attr_destroy(&attr);
}
