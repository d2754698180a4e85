#include "core/serverpool/serverpool.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "base/fiber/fiber.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"
#include "core/perflog/perflog.h"
#include "core/stats/stats.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

static constexpr const char *KV_MODULE = "src/core/serverpool";

int warn_level = 0;

static constexpr int DEFAULT_POOLSIZE = 100;
static constexpr int DEFAULT_POOLTIMEOUT = 30;

ServerPool::ServerPool() { pthread_mutex_init(&mutex, nullptr); }

ServerPool::~ServerPool() {
  for (auto &e : entries) delete e.socket;
  pthread_mutex_destroy(&mutex);
}

static std::atomic<int> limit_size{DEFAULT_POOLSIZE};
static std::atomic<int> limit_timeout{DEFAULT_POOLTIMEOUT};

void serverpool_limits_set(int size, int timeout) {
  limit_size.store(size, std::memory_order_relaxed);
  limit_timeout.store(timeout, std::memory_order_relaxed);
}

int ServerPool::pool_size() { return limit_size.load(std::memory_order_relaxed); }

int ServerPool::pool_timeout() { return limit_timeout.load(std::memory_order_relaxed); }

time_t ServerPool::now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);  // whole seconds suffice
  return t.tv_sec;
}

size_t ServerPool::size() {
  pthread_mutex_lock(&mutex);
  size_t n = entries.size();
  pthread_mutex_unlock(&mutex);
  return n;
}

// How many of the newest entries Find looks at for one on the caller's
// carrier. A carrier returns its connections in runs (a round of its fibers
// finishing), so the newest few are often all another carrier's; a look
// past a run is a compare per entry, a moved watch two epoll_ctl calls.
constexpr int FIND_PREFER_SPAN = 256;

static const char *kind(int owner_tag) { return owner_tag == -1 ? "common" : "private"; }

void ServerPool::Add(Socket *socket, const char *scheme, const char *host, int port, const char *user,
                     const char *password, int owner_tag) {
  if (!socket) return;
  KV_ASSERT(scheme && host);
  putlog(L_DEBUG | L_NETWORK, "adding %s socket [%d] to pool: %s:%d", kind(owner_tag), owner_tag, host, port);
  // Bytes still buffered belong to no request: such a socket is not kept.
  // What waits in the kernel (stray bytes, the server's close) is seen by
  // the readiness check of whoever takes the socket, so adding costs no call.
  bool unread = socket->has_buffered_input();
  socket->Clear(0);
  socket->Clear(1);
  socket->callbacks.clear();
  CloseMyTunnel(owner_tag);
  if (socket->dead || socket->fd < 0 || unread) {
    delete socket;
    return;
  }
  int limit = pool_size();
  if (limit <= 0) {
    // Pooling is off: nothing may be kept.
    delete socket;
    return;
  }

  bool warn = false;
  int count = 0;
  pthread_mutex_lock(&mutex);
  count = static_cast<int>(entries.size());
  if (count >= limit && !entries.empty()) {
    delete entries.front().socket;
    entries.pop_front();
    if (count != warn_level) {
      warn_level = count;
      warn = true;
    }
  }
  serverpool_t e;
  e.socket = socket;
  e.added = now();
  e.scheme = scheme;
  e.host = host;
  e.has_user = user != nullptr;
  e.user = user ? user : "";
  e.has_password = password != nullptr;
  e.password = password ? password : "";
  e.port = port;
  e.owner_tag = owner_tag;
  e.tls = socket->encrypted;
  e.home = fiber_fd_home(socket->fd);
  entries.push_back(std::move(e));
  pthread_mutex_unlock(&mutex);
  // The password is never written to a log.
  if (warn)
    putlog(L_ADVICE,
           "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could report problems, "
           "consider increasing this, else reduce Connection Pool Timeout",
           count, scheme, user ? user : "", "*", host, port);
}

static bool entry_matches(const serverpool_t &e, const char *scheme, const char *host, int port, const char *user,
                          const char *password, int owner_tag, bool tls) {
  if (e.owner_tag != owner_tag || e.tls != tls) return false;
  if (user) {
    if (!e.has_user || strcasecmp(e.user.c_str(), user) != 0) return false;
  } else if (e.has_user) {
    return false;
  }
  if (password && e.has_password) {
    // Passwords are compared exactly: a connection authenticated with one
    // password must not serve a request that gave another.
    if (e.password != password) return false;
  } else if (user || e.has_user) {
    return false;
  }
  return !strcasecmp(e.scheme.c_str(), scheme) && !strcasecmp(e.host.c_str(), host) && e.port == port;
}

Socket *ServerPool::Find(const char *scheme, const char *host, int port, const char *user, const char *password,
                         int owner_tag, bool tls) {
  if (!scheme || !host) return nullptr;
  Socket *found = nullptr;
  pthread_mutex_lock(&mutex);
  // Newest first: the most recently used connection is the least likely
  // to have been closed by the server, and the oldest age out. Among the
  // newest, one already watched by the caller's carrier saves moving its
  // watch; the newest match is taken when none is.
  auto pick = entries.end();
  const int mine = fiber_carrier_index();
  int seen = 0;
  for (auto it = entries.end(); it != entries.begin() && seen < FIND_PREFER_SPAN; seen++) {
    --it;
    bool local = mine >= 0 && it->home == mine;
    if (pick != entries.end() && !local) continue;
    if (!entry_matches(*it, scheme, host, port, user, password, owner_tag, tls)) continue;
    pick = it;
    // The recorded carrier is a hint (a watch dropped while idle moves on
    // the next wait anyway).
    if (mine < 0 || (local && fiber_fd_local(it->socket->fd))) break;
  }
  if (pick != entries.end()) {
    found = pick->socket;
    entries.erase(pick);
  }
  pthread_mutex_unlock(&mutex);
  // Statistics and performance counters for hits and misses come with
  // their modules.
  if (found) {
    found->Clear(0);
    found->Clear(1);
    putlog(L_DEBUG | L_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d", kind(owner_tag), scheme,
           user ? user : "", host, port);
  } else {
    putlog(L_DEBUG | L_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d", kind(owner_tag), scheme,
           user ? user : "", host, port);
  }
  globalstats.Increment("connection pool", found ? "hit" : "miss");
  if (found && performance_log) performance_log->set_connection_pool_hit(1);
  return found;
}

void ServerPool::CleanUnlocked(bool force, time_t at) {
  int limit = pool_size();
  int timeout = pool_timeout();
  if (entries.empty()) {
    warn_level = 0;
    return;
  }
  int index = 0, dropped = 0, examined = 0;
  for (auto it = entries.begin(); it != entries.end(); index++) {
    examined++;
    bool drop = it->owner_tag == -1 && (force || at - it->added >= timeout || index > limit);
    if (!drop) {
      ++it;
      continue;
    }
    delete it->socket;
    it = entries.erase(it);
    dropped++;
  }
  putlog(L_DEBUG | L_NETWORK, "connection pool: deleted: %d of %d connections", dropped, examined);
  warn_level = 0;
}

void ServerPool::Clean(bool force) {
  time_t at = now();
  pthread_mutex_lock(&mutex);
  CleanUnlocked(force, at);
  size_t left = entries.size();
  pthread_mutex_unlock(&mutex);
  if (performance_log) performance_log->set_connection_pool_size(left);
}

int ServerPool::CloseMyTunnel(int owner_tag) {
  if (owner_tag == -1) return 0;
  int n = 0;
  pthread_mutex_lock(&mutex);
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->owner_tag != owner_tag) {
      ++it;
      continue;
    }
    delete it->socket;
    it = entries.erase(it);
    n++;
  }
  pthread_mutex_unlock(&mutex);
  return n;
}

void *serverpool_clean(void *) {
  for (;;) {
    sleep(10);
    if (global && global->server_pool) global->server_pool->Clean(false);
  }
  return nullptr;
}

void serverpool_flush() {
  if (global && global->server_pool) global->server_pool->Clean(true);
}

std::vector<serverpool_t> ServerPool::Snapshot() {
  pthread_mutex_lock(&mutex);
  std::vector<serverpool_t> copy(entries.begin(), entries.end());
  pthread_mutex_unlock(&mutex);
  return copy;
}
