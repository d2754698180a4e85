// The start-up sequence (config) and the accept loop (mainloop).
//
// Each step of config is one block, in the order the subsystems depend on
// each other; a subsystem adds its start-up work at its marked step.
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/main/main.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/process/lifecycle.h"
#include "base/process/service_notify.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"
#include "base/timers/timers.h"
#include "config/section/configdoc.h"
#include "core/accesslog/accesslog.h"
#include "core/clientpool/clientpool.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/headio/header_io.h"
#include "core/serverpool/serverpool.h"
#include "core/urlcommand/urlcommand.h"
#include "engine/fetch/fetch.h"
#include "admin/interface/interface.h"
#include "core/perflog/perflog.h"
#include "core/stats/stats.h"
#include "engine/pipeline/pipeline.h"
#include "engine/proto_http/proto_http.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "services/cache/cache.h"
#include "services/cluster/cluster.h"
#include "policy/category/category.h"
#include "policy/limits/limits.h"
#include "services/icp/icp.h"
#include "policy/urlbl/urlbl.h"
#include "services/ntlm/ntlm.h"
#include "services/password_cache/password_cache.h"
#include "settings/general/general.h"
#include "settings/network_section/network_section.h"

// Seconds between takings of the process's CPU times for the statistics.
static constexpr int RUSAGE_INTERVAL = 5;

static constexpr const char *KV_MODULE = "src/app/main";

// Seconds between GMT and local time (0 on a host running in GMT).
static long compute_gmtoffset() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  return -tm.tm_gmtoff;
}

static void query_rlimits() {
  static const int resources[] = {RLIMIT_DATA,   RLIMIT_CORE,    RLIMIT_NPROC,  RLIMIT_NOFILE,
                                  RLIMIT_AS,     RLIMIT_STACK,   RLIMIT_CPU,    RLIMIT_FSIZE,
                                  RLIMIT_MEMLOCK, RLIMIT_RSS};
  for (int r : resources) {
    struct rlimit lim;
    if (getrlimit(r, &lim) != 0)
      putlog(L_ERROR, "[system: getrlimit:%d:%s], in %s, unable to get resource limit", errno,
             strerror(errno), "config");
  }
}

static void compress_old_logs(void *) { zip_files(nullptr); }

// The log files a start will write. With create they are opened (created
// when missing, as the first line would); otherwise only checked, so that a
// check creates nothing. Each that cannot be written adds a problem.
static void check_log_files(bool create, std::vector<std::string> *problems) {
  const struct {
    const char *what;
    const char *path;
  } logs[] = {{"diagnostic log", logfile}, {"access log", slogfile}, {"extended log", elogfile}, {"JSON log", jlogfile}};
  for (const auto &l : logs) {
    if (!l.path[0]) continue;
    int error = 0;
    if (create && l.path == logfile) {
      // Already open since the first line, perhaps from before the
      // privileges were dropped.
      error = logfile_ready();
    } else if (create) {
      int fd = open(l.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
      if (fd < 0)
        error = errno;
      else
        close(fd);
    } else if (access(l.path, F_OK) == 0 ? access(l.path, W_OK) != 0 : [&] {
                 std::string dir = l.path;
                 size_t slash = dir.rfind('/');
                 dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
                 return access(dir.c_str(), W_OK | X_OK) != 0;
               }()) {
      error = errno;
    }
    if (error) problems->push_back(std::string("cannot open the ") + l.what + " " + l.path + ": " + strerror(error));
  }
}

// Ends a start that cannot serve: every problem on standard error and in the
// log, exit status 1, no PID file left.
static void refuse_start(const std::vector<std::string> &problems) {
  if (problems.empty()) return;
  for (const auto &p : problems) {
    putlog(L_ERROR, "%s", p.c_str());
    fprintf(stderr, "%s\n", p.c_str());
  }
  fflush(stderr);
  process_terminate(1, nullptr);
}

// HUP: the configuration file again, then the listeners reconciled with its
// network settings. A flawed file leaves the running configuration and its
// listeners as they were; in the foreground the admin sees why on standard
// error too.
static void reload_after_hup() {
  if (configfile[0] && !config_load(3, configfile)) {
    std::string why = config_error_get();
    putlog(L_ERROR, "configuration %s not reloaded, the running one stays: %s", configfile, why.c_str());
    if (!daemonize) {
      fprintf(stderr, "configuration %s not reloaded, the running one stays: %s\n", configfile, why.c_str());
      fflush(stderr);
    }
    return;
  }
  std::vector<std::string> problems;
  network_section->check(&problems);
  for (const auto &p : problems) putlog(L_ERROR, "%s", p.c_str());
  // Once the listeners match the new settings: whoever waits for this line
  // finds them open.
  if (configfile[0]) putlog(L_ADVICE, "configuration %s reloaded", configfile);
}

// Starts a background thread in a thread slot; failure to start one is fatal
// (thread_create_internal has logged why).
static void start_thread(void *(*fn)(void *), const char *name) {
  if (thread_create_internal(fn, nullptr) < 0) {
    putlog(L_ERROR, "unable to start the %s thread", name);
    KV_ASSERT(!"background thread");
  }
}

void config() {
  // 1. The global record and the diagnostic log buffer.
  global = (GLOBAL *)xmalloc(sizeof(GLOBAL));
  KV_ASSERT(global != nullptr);
  pthread_mutex_init(&global->lock, nullptr);
  global->logbuffer = logbuffer_new(1000);

  // 2. GMT offset, computed once.
  gmtoffset = compute_gmtoffset();

  // 3. TLS library and its random generator.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  {
    unsigned char seed[1024];
    for (unsigned char &b : seed) b = (unsigned char)(rand() % 255);
    RAND_seed(seed, sizeof(seed));
  }

  // 4. Site categorisation feed from the access log.
  // (insertion point: create_feedlog)

  // 5. DNS cache, password cache, LDAP DN cache.
  dnscache_init();
  password_cache = password_cache_create(password_cachesize > 0 ? password_cachesize : 1);
  // (insertion point)

  // 6. Server pool, client pool, timer list.
  // (insertion point: server pool, client pool)
  global->server_pool = new ServerPool();
  global->client_pool = new ClientPool();
  pool_flushers_install(clientpool_flush, serverpool_flush);
  global->timers = timers_init();

  // 7. Resource limits (queried for the record only).
  query_rlimits();

  // 8. Section schema file.
  config_schema_load(sectionfile);

  // 9. Performance log.
  // (insertion point)

  // 10. Sections, in their fixed order.
  config_sections_create();
  // The request pipeline and what it fills in the lower layers.
  accesslog_init();
  protocol_init();
  urlcommand_init();
  pipeline_init();
  connection_handler_install(process_entry);
  interface_init();
  globalstats_init();
  performance_log_init();
  // USR1 rotates the performance log after the access logs.
  logrotate_also(performance_log_rotate);
  config_url_fetcher_install(fetch_for_config);

  // 11. Statistics, signal handlers, networking, Kerberos service name.
  // (insertion point: statistics)
  signal_setup();
  net_init();
  // Kerberos only when a service principal was given (-K): without one no
  // keytab is meant to be read.
  if (krbSrvPrinc[0] && setup_gss_service_name(krbSrvPrinc) != 0)
    putlog(L_ERROR | L_SECURITY, "GSS_API: Acquire Credentials failed");
  lifecycle_on_shutdown(net_listen_closeall);
  // Pooled server connections may be bound to a local address or lead to a
  // parent the new settings no longer name; idle ones are cheap to make
  // again. Kept-alive client connections are left alone.
  lifecycle_on_hup(serverpool_flush);
  lifecycle_on_reload(reload_after_hup);
  lifecycle_on_stop(net_listen_closeall);
  lifecycle_on_stop(requests_drain);

  // 12. Configuration file. In an upgrade, the stores the replaced process
  // holds are awaited rather than refused.
  cache_predecessor_set(upgrade_replaced_pid());
  startup_loading = true;
  if (configfile[0]) config_startup_load(configfile);
  startup_loading = false;

  // 13. Start-up hooks.
  hooks.Execute(HOOK_CONFIGURE, nullptr, nullptr);

  // 14. Proxy host name.
  putlog(L_NETWORK, "proxy hostname: %s", proxy_hostname().c_str());

  // 15. Listeners of the network settings, and the log files: a daemon that
  // cannot listen or log does not pretend to run.
  std::vector<std::string> problems;
  network_section->check(&problems);
  check_log_files(true, &problems);
  for (const std::string &p : cache_store_problems()) problems.push_back(p);
  refuse_start(problems);
  net_listen_handover_done();

  // 16. URL blacklists.
  urlbl_section->load();

  // 17. Periodic timers.
  // (insertion point: DNS cache cleaning, password cache cleaning)
  timers_add(global->timers, 1, 1, limits_reset, nullptr);
  timers_add(global->timers, 60, 1, dnscache_clean, nullptr);
  timers_add(global->timers, RUSAGE_INTERVAL, 1, [](void *) { rusage_update(); }, nullptr);
  // An interval of 0 would make the timer due again at once, forever.
  timers_add(global->timers, password_cachexpire > 0 ? password_cachexpire : 1, 1, password_cache_clean,
             nullptr);
  if (PROCESS_OLD_LOGS == 1) timers_add(global->timers, 60, 1, compress_old_logs, nullptr);

  // 18. Background threads.
  // (insertion point: server pool cleaner, ICP, cache unlink, client pool
  // poller; they and the timer thread move into thread slots with the
  // connection module)
  start_thread(serverpool_clean, "server pool cleaner");
  start_thread(clientpool_thread, "client pool");
  start_thread(icp_thread, "ICP server");
  start_thread(timer_thread, "timer");
  cache_threads_start();
  start_thread(performance_check, "performance monitor");
  start_thread(category_thread, "categorisation cache");
  start_thread(cluster_thread, "cluster link");
  // The cache file is written by its own thread: these only ask for it.
  lifecycle_on_shutdown(category_flush);
  lifecycle_on_hup(category_flush);

  // 19. Done.
  putlog(L_DEBUG, "GMT offset is -%u seconds", (unsigned)gmtoffset);
}

int config_check() {
  // A check creates nothing: its lines must not open (and, run as root,
  // create a file the daemon's user cannot write) the diagnostic log. The
  // path is only tested below.
  char diagnostic_log[sizeof logfile];
  s_strncpy(diagnostic_log, logfile, sizeof diagnostic_log);
  logfile[0] = '\0';
  global = (GLOBAL *)xmalloc(sizeof(GLOBAL));
  KV_ASSERT(global != nullptr);
  pthread_mutex_init(&global->lock, nullptr);
  global->logbuffer = logbuffer_new(1000);
  dnscache_init();
  config_schema_load(sectionfile);
  config_sections_create();
  net_init();
  std::vector<std::string> problems;
  // Every problem is named: a section with a flaw does not hide the
  // listeners of a sound network section.
  if (!config_check_load(configfile)) problems = config_errors_get();
  // Run beside the daemon (before a reload), the check must neither take
  // its ports nor call them taken.
  network_section->check_bindable(running_daemons(pidfile), &problems);
  s_strncpy(logfile, diagnostic_log, sizeof logfile);
  check_log_files(false, &problems);
  for (const auto &p : problems) printf("%s\n", p.c_str());
  if (problems.empty()) printf("%s: configuration OK\n", configfile);
  fflush(stdout);
  return problems.empty() ? 0 : 1;
}

// Library calls that block (PAM, LDAP, name resolution) run on this many
// threads while the fibers that made them wait.
static constexpr int BLOCKING_POOL_THREADS = 32;

// One carrier thread per processor the daemon may run on.
static int carrier_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void mainloop() {
  config();
  if (!thread_per_connection) {
    int carriers = carrier_count();
    if (connections_on_fibers(carriers, BLOCKING_POOL_THREADS))
      putlog(L_NETWORK, "serving connections on fibers: %d carrier threads", carriers);
    else
      putlog(L_ERROR | L_NETWORK, "fibers could not be started: serving a thread per connection");
  }
  startup_ready();
  lifecycle_started();
  // The manager learns of the new main process before the old one is told
  // to leave: its end must not look like the service's.
  if (upgrade_replaced_pid())
    service_notify(("MAINPID=" + std::to_string(getpid()) + "\nREADY=1").c_str());
  else
    service_notify("READY=1");
  upgrade_ready();
  accept_loop();
}
