#include "core/connection/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fiber/fiber.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"
#include "core/connection/transfer.h"
#include "net/network/netstat.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

static constexpr const char *KV_MODULE = "src/core/connection";

namespace {
struct ReleaseHooks {
  void (*header)(HEADER *);
  void (*log_entry)(LogEntry *);
  void (*user_stats)(Stats *);
  void (*owner_tag)(int tag);
};
ReleaseHooks release_hooks = {};
}  // namespace

void connection_release_install(void (*header)(HEADER *)) { release_hooks.header = header; }
void connection_release_install(void (*log_entry)(LogEntry *)) { release_hooks.log_entry = log_entry; }
void connection_release_install(void (*user_stats)(Stats *)) { release_hooks.user_stats = user_stats; }
void connection_release_install_owner_tag(void (*owner_tag)(int tag)) { release_hooks.owner_tag = owner_tag; }
// Set by the request pipeline at start-up.
static connection_handler_fn connection_handler = nullptr;

void connection_handler_install(connection_handler_fn handler) { connection_handler = handler; }

// ---- the record ----

CONNECTION_T *connection_new() { return new CONNECTION_T(); }

void connection_variable_set(CONNECTION_T *conn, std::string_view name, std::string_view value) {
  conn->tx->variables.set(name, value);
}

void connection_variables_release_spare() { VariableMap::release_spares(); }

void connection_variables_clear(CONNECTION_T *conn) { conn->tx->variables.clear(); }

// Written at start-up, before workers run; read by every worker.
static slot_release_fn slot_releases[CONNECTION_SLOTS];
static int slots_used = SLOTS_NAMED;

void connection_slot_release_set(int slot, slot_release_fn release) {
  KV_ASSERT(slot >= 0 && slot < SLOTS_NAMED);
  slot_releases[slot] = release;
}

int connection_slot_register(slot_release_fn release) {
  KV_ASSERT(slots_used < CONNECTION_SLOTS);
  slot_releases[slots_used] = release;
  return slots_used++;
}

static void slot_clear(Transaction *tx, int slot) {
  void *value = tx->slots[slot];
  tx->slots[slot] = nullptr;
  if (value && slot_releases[slot]) slot_releases[slot](value);
}

void connection_slot_clear(CONNECTION_T *conn, int slot) { slot_clear(conn->tx.get(), slot); }

static std::atomic<int> context_keys{0};

int transaction_context_key_new() {
  int k = context_keys.fetch_add(1);
  KV_ASSERT(k < TRANSACTION_CONTEXTS);
  return k;
}

void SettingsView::hold_current() {
  held_ = settings_current();
  settings_ = held_.get();
}

void Transaction::contexts_clear() {
  for (auto &c : contexts_) c.reset();
}

Transaction::Transaction(CONNECTION_T *connection) : conn(connection) {
  for (int &s : category_scores) s = -1;
}

Transaction::~Transaction() {
  const auto &h = release_hooks;
  profiles.clear();
  user_groups.clear();
  variables.clear();
  if (log && h.log_entry) h.log_entry(log);
  if (request && h.header) h.header(request);
  if (response && h.header) h.header(response);
  for (int slot = 0; slot < CONNECTION_SLOTS; slot++)
    if (slots[slot]) slot_clear(this, slot);
  delete body;
  free(parent_host);
}

CONNECTION_T::CONNECTION_T() : tx(std::make_unique<Transaction>(this)) {}

CONNECTION_T::~CONNECTION_T() = default;

void connection_free(CONNECTION_T *conn) {
  if (!conn) return;
  const auto &h = release_hooks;
  if (conn->owner_tag != -1 && h.owner_tag) h.owner_tag(conn->owner_tag);
  // The exchange first: what it holds may still name the user's record.
  conn->tx.reset();
  if (conn->user_stats && h.user_stats) h.user_stats(conn->user_stats);
  free(conn->client_ip);
  free(conn->interface_ip);
  free(conn->user);
  free(conn->password);
  free(conn->proxy_user);
  free(conn->proxy_password);
  free(conn->proxy_domain);
  delete conn;
}

void net_close(CONNECTION_T *conn) {
  netstat_add(NS_CONNECTIONS_CLOSED);
  if (!conn) return;
  putlog(L_NETWORK, "%s disconnected after making %d requests", conn->client_ip ? conn->client_ip : "-",
         conn->requests);
  delete conn->client_socket;  // flushes first
  conn->client_socket = nullptr;
  connection_free(conn);
}

// ---- accepting ----

static long long mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Set after running out of descriptors until an accept succeeds again, so
// the pooled connections are given up once per shortage, not per attempt.
static bool descriptors_exhausted = false;
// An episode of exhausted descriptors ends only after this long without a
// failed accept: freeing the pools gives a few back, which are soon gone.
static constexpr long long DESCRIPTOR_EPISODE_QUIET_MS = 10000;
static long long descriptors_failed_at = 0;

// Pause between accepts while no descriptor is free.
static constexpr useconds_t DESCRIPTOR_BACKOFF_US = 100000;

CONNECTION_T *net_accept(int timeout) {
  long long deadline = timeout < 0 ? -1 : mono_ms() + timeout * 1000LL;
  for (;;) {
    // The listeners, then the wake-up descriptor: a reload that opens or
    // retires one ends the wait at once.
    struct pollfd fds[SOCKLIST_SLOTS + 1];
    int ports[SOCKLIST_SLOTS];
    int n = net_listen_pollset(fds, ports, SOCKLIST_SLOTS);
    int wake = net_listen_wakefd();
    if (wake >= 0) fds[n] = {wake, POLLIN, 0};
    // Bounded waits so listeners closed or opened meanwhile are noticed.
    int wait = 1000;
    if (deadline >= 0) {
      long long left = deadline - mono_ms();
      if (left <= 0) return nullptr;
      if (left < wait) wait = static_cast<int>(left);
    }
    int r = poll(fds, n + (wake >= 0 ? 1 : 0), wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (wake >= 0 && fds[n].revents) net_listen_wake_clear();

    for (int i = 0; i < n; i++) {
      // The set may have changed during the wait: a descriptor no longer in
      // a slot was closed (its number may belong to something else now).
      int port = 0;
      ListenState state = ListenState::Open;
      if (!net_listen_lookup(fds[i].fd, &port, &state)) continue;
      bool retiring = state != ListenState::Open;
      if (state == ListenState::HandedOver) {
        // The new process accepts from it now.
        net_listen_close_retired(fds[i].fd);
        continue;
      }
      if (!(fds[i].revents & POLLIN)) {
        // Nothing queued on a retired listener: it can go.
        if (retiring) net_listen_close_retired(fds[i].fd);
        continue;
      }
      struct sockaddr_in peer;
      socklen_t len = sizeof peer;
      int fd = accept4(fds[i].fd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (retiring && (e == EAGAIN || e == EWOULDBLOCK || e == EINVAL)) {
          // Its queue is empty (or its port was let go): it can go.
          net_listen_close_retired(fds[i].fd);
          continue;
        }
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == ENOTSOCK) continue;
        if (e == EMFILE || e == ENFILE) {
          // Logged and acted on once per episode: the listener stays
          // readable and this runs ten times a second until a descriptor
          // is free again. Idle client and server connections go first.
          descriptors_failed_at = mono_ms();
          if (!descriptors_exhausted) {
            descriptors_exhausted = true;
            putlog(L_ERROR | L_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection", e,
                   wsa_strerror(e), "net_accept");
            fd_failure();
          }
          usleep(DESCRIPTOR_BACKOFF_US);
          continue;
        }
        putlog(L_ERROR | L_NETWORK, "[system: accept:%d:%s], in %s, failed to accept a new connection", e,
               wsa_strerror(e), "net_accept");
        continue;
      }
      if (descriptors_exhausted && mono_ms() - descriptors_failed_at > DESCRIPTOR_EPISODE_QUIET_MS)
        descriptors_exhausted = false;
      char client[INET_ADDRSTRLEN], local[INET_ADDRSTRLEN];
      if (peer.sin_family != AF_INET || !inet_ntop(AF_INET, &peer.sin_addr, client, sizeof client)) {
        putlog(L_ERROR | L_NETWORK, "client ip identification failed");
        close(fd);
        continue;
      }
      struct sockaddr_in self;
      socklen_t slen = sizeof self;
      if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&self), &slen) != 0) {
        int e = errno;
        putlog(L_ERROR | L_NETWORK, "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", e,
               wsa_strerror(e), "net_accept");
        close(fd);
        continue;
      }
      if (!inet_ntop(AF_INET, &self.sin_addr, local, sizeof local)) {
        putlog(L_ERROR | L_NETWORK, "interface ip identification failed");
        close(fd);
        continue;
      }
      CONNECTION_T *conn = connection_new();
      conn->client_socket = new Socket(fd);
      conn->listen_port = port;
      conn->client_ip = xstrdup(client);
      conn->interface_ip = xstrdup(local);
      return conn;
    }
    if (deadline >= 0 && mono_ms() >= deadline) return nullptr;
  }
}

// ---- thread slot table ----

pthread_mutex_t threadlistlock = PTHREAD_MUTEX_INITIALIZER;
THREAD_SLOT *threads = nullptr;
static int slot_count = 0;

// Requests in progress, one entry per thread slot, so that starting and
// ending a request touches only the worker's own lock; a stop walks them all.
struct ActiveRequest {
  std::mutex lock;
  int fd = -1;  // the client descriptor while a request is in progress
  // For the connections page; set twice a request, so kept as strings that
  // keep their storage and guarded by this lock instead of threadlistlock.
  int requests = 0;
  std::string ip, method, url;
  struct timeval start = {};
};
// Never freed: detached workers still use their slot while the process
// exits.
static ActiveRequest *active = nullptr;
static thread_local int my_slot = -1;
static std::atomic<bool> serve_on_fibers{false};

// A fiber keeps its slot and its log client id while its carrier runs
// others.
static void fiber_context_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    fiber_context_register([]() -> intptr_t { return my_slot; }, [](intptr_t v) { my_slot = static_cast<int>(v); },
                           -1);
    fiber_context_register([]() -> intptr_t { return log_client_id; },
                           [](intptr_t v) { log_client_id = static_cast<unsigned int>(v); }, 0);
  });
}

bool connections_on_fibers(int carriers, int blocking_threads) {
  fiber_context_once();
  if (!fibers_start(carriers, max_opt_stack, THREAD_TIMEOUT, blocking_threads)) return false;
  serve_on_fibers.store(true);
  return true;
}


void threads_init() {
  fiber_context_once();
  pthread_mutex_lock(&threadlistlock);
  if (!threads) {
    slot_count = MAXTHREADS > 0 ? MAXTHREADS : 1;
    threads = static_cast<THREAD_SLOT *>(xmalloc(sizeof(THREAD_SLOT) * slot_count));
    active = new ActiveRequest[slot_count];
    KV_ASSERT(threads != nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (int i = 0; i < slot_count; i++) {
      pthread_cond_init(&threads[i].cond, &attr);
      threads[i].state = SLOT_FREE;
      threads[i].connection = nullptr;
      threads[i].client_id = 0;
    }
    pthread_condattr_destroy(&attr);
  }
  threads[0].thread = pthread_self();
  threads[0].state = SLOT_STARTING;
  threads[0].client_id = 0;
  my_slot = 0;
  pthread_mutex_unlock(&threadlistlock);
}

int thread_find() {
  if (my_slot < 0) assertion_failure("src/main", __LINE__, __func__);
  return my_slot;
}

unsigned int thread_get_clientid() { return threads[thread_find()].client_id; }

void thread_set_clientid(unsigned int id) {
  threads[thread_find()].client_id = id;
  log_client_id = id;
}

static void slot_clear_request(THREAD_SLOT &s) {
  ActiveRequest &a = active[&s - threads];
  std::lock_guard<std::mutex> g(a.lock);
  a.ip.clear();
  a.method.clear();
  a.url.clear();
  a.requests = 0;
  a.start = {};
}

void thread_set_request(int requests, const char *ip, const char *method, const char *url) {
  ActiveRequest &a = active[thread_find()];
  struct timeval now;
  gettimeofday(&now, nullptr);
  std::lock_guard<std::mutex> g(a.lock);
  a.requests = requests;
  a.ip.assign(ip ? ip : "");
  a.method.assign(method ? method : "");
  if (url)
    a.url.assign(url);
  else
    a.url.clear();
  a.start = now;
}

bool thread_request_of(int slot, SLOT_REQUEST *out) {
  if (!threads || slot < 0 || slot >= slot_count || threads[slot].state != SLOT_BUSY) return false;
  out->client_id = threads[slot].client_id;
  ActiveRequest &a = active[slot];
  std::lock_guard<std::mutex> g(a.lock);
  out->requests = a.requests;
  out->ip = a.ip;
  out->method = a.method;
  out->url = a.url.empty() ? "NONE" : a.url;
  out->start = a.start;
  return true;
}

namespace {
struct StartArgs {
  thread_function function;
  void *argument;
  int slot;
};
}  // namespace

static void *thread_start(void *p) {
  StartArgs a = *static_cast<StartArgs *>(p);
  delete static_cast<StartArgs *>(p);
  my_slot = a.slot;
  log_client_id = 0;
  // The creator holds the lock until the slot is filled in.
  pthread_mutex_lock(&threadlistlock);
  pthread_mutex_unlock(&threadlistlock);
  return a.function(a.argument);
}

// The first free slot, or -1; threadlistlock held. Lower slots are the
// busiest, which the follow-up wait relies on.
static int first_free_slot() {
  for (int i = 0; i < slot_count; i++)
    if (threads[i].state == SLOT_FREE) return i;
  return -1;
}

// Gives a slot to the thread (or carrier) that starts serving conn (null
// for a background thread); threadlistlock held.
static void slot_take(THREAD_SLOT &s, pthread_t thread, CONNECTION_T *conn) {
  s.thread = thread;
  s.state = SLOT_STARTING;
  s.connection = conn;
  s.client_id = conn ? conn->client_id : 0;
  slot_clear_request(s);
}

// Empties a slot for the next taker; threadlistlock held.
static void slot_release(THREAD_SLOT &s) {
  slot_clear_request(s);
  s.state = SLOT_FREE;
  s.connection = nullptr;
  s.client_id = 0;
}

static int create_in_slot(thread_function function, void *argument, CONNECTION_T *conn, bool worker) {
  pthread_mutex_lock(&threadlistlock);
  int slot = first_free_slot();
  if (slot < 0) {
    pthread_mutex_unlock(&threadlistlock);
    if (!worker) putlog(L_ERROR | L_NETWORK, "increase MAXTHREADS: %d maybe inadequate", MAXTHREADS);
    return -1;
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    pthread_mutex_unlock(&threadlistlock);
    putlog(L_ERROR, worker ? "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to initialize thread"
                           : "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to inititalise thread",
           rc, wsa_strerror(rc), __func__);
    return -1;
  }
  size_t stack = worker ? max_opt_stack : 0xA00000;
  rc = pthread_attr_setstacksize(&attr, stack);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    pthread_mutex_unlock(&threadlistlock);
    putlog(L_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %d", rc,
           wsa_strerror(rc), __func__, static_cast<int>(stack));
    return -1;
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    pthread_mutex_unlock(&threadlistlock);
    putlog(L_ERROR, "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread", rc,
           wsa_strerror(rc), __func__);
    return -1;
  }
  auto *args = new StartArgs{function, argument, slot};
  pthread_t tid;
  rc = pthread_create(&tid, &attr, thread_start, args);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    pthread_mutex_unlock(&threadlistlock);
    putlog(L_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread", rc, wsa_strerror(rc), __func__);
    return -1;
  }
  slot_take(threads[slot], tid, conn);
  pthread_mutex_unlock(&threadlistlock);
  return slot;
}

int thread_create_internal(thread_function function, void *argument) {
  return create_in_slot(function, argument, nullptr, false);
}

int thread_create(thread_function function, CONNECTION_T *conn) {
  return create_in_slot(function, conn, conn, true);
}

// Serves conn until it is closed or parked, its slot marked busy.
static void serve_in_slot(CONNECTION_T *conn, int slot) {
  conn->slot = slot;
  pthread_mutex_lock(&threadlistlock);
  threads[slot].state = SLOT_BUSY;
  threads[slot].connection = conn;
  pthread_mutex_unlock(&threadlistlock);
  thread_set_clientid(conn->client_id);
  if (connection_handler)
    connection_handler(conn);
  else
    net_close(conn);
  thread_set_clientid(0);
}

// The body of a fiber serving one connection: the slot is the fiber's while
// it serves, and free again as soon as the connection is closed or parked
// (an ended fiber's stack is what is kept for the next one).
static void connection_fiber(void *argument) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(argument);
  int slot = conn->slot;
  my_slot = slot;
  serve_in_slot(conn, slot);
  pthread_mutex_lock(&threadlistlock);
  slot_release(threads[slot]);
  pthread_mutex_unlock(&threadlistlock);
  my_slot = -1;
}

static int fiber_process_new(CONNECTION_T *conn) {
  pthread_mutex_lock(&threadlistlock);
  int slot = first_free_slot();
  if (slot < 0) {
    pthread_mutex_unlock(&threadlistlock);
    return -1;
  }
  THREAD_SLOT &s = threads[slot];
  slot_take(s, pthread_self(), conn);
  conn->slot = slot;
  pthread_mutex_unlock(&threadlistlock);
  if (!fiber_spawn(connection_fiber, conn)) {
    pthread_mutex_lock(&threadlistlock);
    slot_release(s);
    pthread_mutex_unlock(&threadlistlock);
    conn->slot = -1;
    putlog(L_ERROR, "[system: mmap:%d:%s], in %s, failed to create a fiber", errno, wsa_strerror(errno), __func__);
    return -1;
  }
  return slot;
}

int process_new(CONNECTION_T *conn) {
  if (serve_on_fibers.load(std::memory_order_relaxed)) return fiber_process_new(conn);
  pthread_mutex_lock(&threadlistlock);
  for (int i = 0; i < slot_count; i++) {
    if (threads[i].state != SLOT_IDLE) continue;
    conn->slot = i;
    threads[i].connection = conn;
    threads[i].client_id = conn->client_id;
    threads[i].state = SLOT_STARTING;
    pthread_cond_signal(&threads[i].cond);
    pthread_mutex_unlock(&threadlistlock);
    return i;
  }
  pthread_mutex_unlock(&threadlistlock);
  return thread_create(connection_worker, conn);
}

void add_new_connection(CONNECTION_T *conn) {
  unsigned int id = conn->client_id;
  thread_set_clientid(id);
  int slot = process_new(conn);  // conn belongs to the worker from here on
  netstat_add(NS_CONNECTIONS_HANDLED, id);
  if (slot < 0) {
    if (conn->client_socket) conn->client_socket->dead = true;
    net_close(conn);
  }
  thread_set_clientid(0);
}

void accept_loop() {
  for (;;) {
    CONNECTION_T *conn = net_accept(-1);
    if (!conn) continue;
    if (clientid == UINT_MAX) clientid = 1;  // 0 is never used
    conn->client_id = clientid++;
    add_new_connection(conn);
  }
}

void thread_report(THREAD_REPORT *report) {
  *report = {};
  pthread_mutex_lock(&threadlistlock);
  for (int i = 0; i < slot_count; i++) {
    switch (threads[i].state) {
      case SLOT_FREE: report->free++; break;
      case SLOT_BUSY: report->busy++; break;
      case SLOT_IDLE: report->idle++; break;
      // A background thread keeps the state it was given at creation.
      case SLOT_STARTING: (threads[i].connection ? report->starting : report->background)++; break;
      case SLOT_PREFETCH: report->prefetch++; break;
    }
  }
  pthread_mutex_unlock(&threadlistlock);
  // On fibers no thread waits for a connection: an ended fiber's stack,
  // kept for the next one, stands in for the idle worker.
  if (serve_on_fibers.load(std::memory_order_relaxed)) {
    FIBER_REPORT fibers;
    fiber_report(&fibers);
    report->idle = static_cast<unsigned int>(fibers.pooled > 0 ? fibers.pooled : 0);
  }
}

void rusage_update() {
  if (!global) return;
  struct rusage ru;
  if (getrusage(RUSAGE_SELF, &ru) != 0) return;
  // The process's own totals already include every thread that ended:
  // they are taken as they are, so no call counts anything twice.
  pthread_mutex_lock(&global->lock);
  global->utime_sec = ru.ru_utime.tv_sec;
  global->utime_usec = ru.ru_utime.tv_usec;
  global->stime_sec = ru.ru_stime.tv_sec;
  global->stime_usec = ru.ru_stime.tv_usec;
  global->minflt = ru.ru_minflt;
  global->majflt = ru.ru_majflt;
  pthread_mutex_unlock(&global->lock);
}

// ---- requests in progress ----

namespace {
std::atomic<int> active_total{0};
std::atomic<uint64_t> begun_total{0};
std::atomic<bool> closing{false};
std::atomic<int> stop_grace{5};
constexpr int CUT_WAIT_MS = 3000;  // for cut requests to write their lines
constexpr int DRAIN_STEP_MS = 20;

// Waits until no request is in progress or ms have passed; whether none is.
bool wait_for_none(long long ms) {
  for (long long waited = 0; active_total.load() && waited < ms; waited += DRAIN_STEP_MS)
    usleep(DRAIN_STEP_MS * 1000);
  return active_total.load() == 0;
}
}  // namespace

void request_begin(CONNECTION_T *conn) {
  begun_total++;
  if (!active || conn->slot < 0 || conn->slot >= slot_count) return;
  ActiveRequest &a = active[conn->slot];
  std::lock_guard<std::mutex> g(a.lock);
  if (a.fd < 0) active_total++;
  a.fd = conn->client_socket ? conn->client_socket->fd : -1;
  if (a.fd < 0) active_total--;
}

void request_end(CONNECTION_T *conn) {
  if (!active || conn->slot < 0 || conn->slot >= slot_count) return;
  ActiveRequest &a = active[conn->slot];
  std::lock_guard<std::mutex> g(a.lock);
  if (a.fd >= 0) active_total--;
  a.fd = -1;
}

void connections_closing_set() { closing.store(true); }
bool connections_closing() { return closing.load(std::memory_order_relaxed); }

bool requests_settle(long long quiet_ms) {
  long long limit = stop_grace.load() * 1000LL;
  long long waited = 0, quiet = 0;
  uint64_t seen = begun_total.load();
  while (waited < limit) {
    uint64_t now = begun_total.load();
    if (active_total.load() || now != seen) {
      quiet = 0;
      seen = now;
    } else if (quiet >= quiet_ms) {
      return true;
    }
    usleep(DRAIN_STEP_MS * 1000);
    waited += DRAIN_STEP_MS;
    quiet += DRAIN_STEP_MS;
  }
  return active_total.load() == 0;
}

void requests_stop_grace_set(int seconds) { stop_grace.store(seconds < 0 ? 0 : seconds); }

void requests_drain() {
  int n = active_total.load();
  if (!n || !active) return;
  int grace = stop_grace.load();
  putlog(L_ADVICE, "stopping: waiting up to %d seconds for %d requests in progress", grace, n);
  if (wait_for_none(grace * 1000LL)) return;
  putlog(L_ADVICE, "stopping: cutting %d requests still in progress", active_total.load());
  // The descriptor stays open while its request is listed: shutting it down
  // (not closing it) makes the worker's reads and writes fail, so it ends
  // the request the usual way and logs it.
  for (int i = 0; i < slot_count; i++) {
    std::lock_guard<std::mutex> g(active[i].lock);
    if (active[i].fd >= 0) shutdown(active[i].fd, SHUT_RDWR);
  }
  wait_for_none(CUT_WAIT_MS);
}

// ---- workers ----

static long monotonic_seconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

// Waits up to THREAD_TIMEOUT for the next connection; null when the thread
// should end (its slot is then free).
static CONNECTION_T *worker_wait(int slot) {
  pthread_mutex_lock(&threadlistlock);
  THREAD_SLOT &s = threads[slot];
  slot_clear_request(s);
  s.state = SLOT_IDLE;
  s.connection = nullptr;
  s.client_id = 0;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += THREAD_TIMEOUT;
  int rc = 0;
  while (!s.connection && rc != ETIMEDOUT && rc != EINVAL) rc = pthread_cond_timedwait(&s.cond, &threadlistlock, &deadline);
  CONNECTION_T *conn = s.connection;
  if (conn) {
    // Served even when the time-out raced with the hand-over: the handing
    // thread already counts on this worker.
    s.state = SLOT_BUSY;
    pthread_mutex_unlock(&threadlistlock);
    return conn;
  }
  s.state = SLOT_FREE;
  pthread_mutex_unlock(&threadlistlock);
  rusage_update();
  my_slot = -1;
  // A burst of connections leaves many workers ending together; what they
  // freed would otherwise stay in the allocator's arenas. Trimming walks
  // every arena, so one ending worker a second does it.
  socket_release_thread_blocks();
  filebuf_release_thread_blocks();
  net_release_thread_block();
  connection_variables_release_spare();
  static std::atomic<long> last_trim{0};
  long now = monotonic_seconds(), last = last_trim.load();
  if (now != last && last_trim.compare_exchange_strong(last, now)) malloc_trim(0);
  return nullptr;
}

void *connection_worker(void *argument) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(argument);
  int slot = thread_find();
  while (conn) {
    serve_in_slot(conn, slot);
    conn = worker_wait(slot);
  }
  return nullptr;
}

// ---- admission before the head -------------------------------------------------

namespace {
std::mutex head_wait_lock;
std::unordered_map<std::string, int> head_waits;
std::atomic<int> head_wait_cap{HEAD_WAIT_CAP_DEFAULT};
}  // namespace

void head_wait_cap_set(int cap) { head_wait_cap.store(cap); }

bool head_wait_enter(const char *ip) {
  int cap = head_wait_cap.load();
  std::lock_guard<std::mutex> g(head_wait_lock);
  int &n = head_waits[ip ? ip : ""];
  if (cap > 0 && n >= cap) {
    if (n == 0) head_waits.erase(ip ? ip : "");
    return false;
  }
  n++;
  return true;
}

void head_wait_leave(const char *ip) {
  std::lock_guard<std::mutex> g(head_wait_lock);
  auto it = head_waits.find(ip ? ip : "");
  if (it == head_waits.end()) return;
  if (--it->second <= 0) head_waits.erase(it);
}
