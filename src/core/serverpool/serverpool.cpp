#include "core/serverpool/serverpool.h"

#include <limits.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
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

ServerPool::ServerPool() = default;

ServerPool::~ServerPool() {
  for (Shard &shard : shards) {
    for (auto &e : shard.entries) delete e.socket;
    pthread_mutex_destroy(&shard.mutex);
  }
}

ServerPool::Shard &ServerPool::shard_of(int carrier) {
  return shards[carrier < 0 ? 0 : 1 + carrier % (SHARDS - 1)];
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

size_t ServerPool::size() { return static_cast<size_t>(count.load(std::memory_order_relaxed)); }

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
  int held = count.load(std::memory_order_relaxed);
  if (held >= limit && evict_oldest() && held != warn_level) {
    warn_level = held;
    warn = true;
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
  e.sequence = next_sequence.fetch_add(1, std::memory_order_relaxed);
  Shard &shard = shard_of(e.home);
  pthread_mutex_lock(&shard.mutex);
  shard.entries.push_back(std::move(e));
  count.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&shard.mutex);
  // The password is never written to a log.
  if (warn)
    putlog(L_ADVICE,
           "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could report problems, "
           "consider increasing this, else reduce Connection Pool Timeout",
           held, scheme, user ? user : "", "*", host, port);
}

// The oldest entry of the whole pool goes (each shard's oldest is its
// first); false when the pool was empty. One shard is locked at a time.
bool ServerPool::evict_oldest() {
  for (;;) {
    Shard *oldest = nullptr;
    long sequence = 0;
    for (Shard &shard : shards) {
      pthread_mutex_lock(&shard.mutex);
      if (!shard.entries.empty() && (!oldest || shard.entries.front().sequence < sequence)) {
        oldest = &shard;
        sequence = shard.entries.front().sequence;
      }
      pthread_mutex_unlock(&shard.mutex);
    }
    if (!oldest) return false;
    Socket *gone = nullptr;
    pthread_mutex_lock(&oldest->mutex);
    if (!oldest->entries.empty() && oldest->entries.front().sequence == sequence) {
      gone = oldest->entries.front().socket;
      oldest->entries.pop_front();
      count.fetch_sub(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&oldest->mutex);
    if (gone) {
      delete gone;
      return true;
    }
    // Taken meanwhile: look again.
  }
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

std::list<serverpool_t>::iterator ServerPool::newest_match(Shard &shard, const char *scheme, const char *host,
                                                          int port, const char *user, const char *password,
                                                          int owner_tag, bool tls) {
  for (auto it = shard.entries.end(); it != shard.entries.begin();) {
    --it;
    if (entry_matches(*it, scheme, host, port, user, password, owner_tag, tls)) return it;
  }
  return shard.entries.end();
}

Socket *ServerPool::Find(const char *scheme, const char *host, int port, const char *user, const char *password,
                         int owner_tag, bool tls) {
  if (!scheme || !host) return nullptr;
  Socket *found = nullptr;
  // Newest first: the most recently used connection is the least likely
  // to have been closed by the server, and the oldest age out. The
  // caller's carrier's own shard first: its connections are watched there
  // already.
  Shard &own = shard_of(fiber_carrier_index());
  pthread_mutex_lock(&own.mutex);
  auto it = newest_match(own, scheme, host, port, user, password, owner_tag, tls);
  if (it != own.entries.end()) {
    found = it->socket;
    own.entries.erase(it);
    count.fetch_sub(1, std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&own.mutex);
  // Then the newest match of the others, taken from its shard if it is
  // still there (another match of that shard otherwise).
  while (!found) {
    Shard *best = nullptr;
    long sequence = 0;
    for (Shard &shard : shards) {
      if (&shard == &own) continue;
      pthread_mutex_lock(&shard.mutex);
      auto m = newest_match(shard, scheme, host, port, user, password, owner_tag, tls);
      if (m != shard.entries.end() && (!best || m->sequence > sequence)) {
        best = &shard;
        sequence = m->sequence;
      }
      pthread_mutex_unlock(&shard.mutex);
    }
    if (!best) break;
    pthread_mutex_lock(&best->mutex);
    auto m = newest_match(*best, scheme, host, port, user, password, owner_tag, tls);
    if (m != best->entries.end()) {
      found = m->socket;
      best->entries.erase(m);
      count.fetch_sub(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&best->mutex);
  }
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

template <class Pick>
int ServerPool::drop_where(Pick pick) {
  int n = 0;
  for (Shard &shard : shards) {
    std::vector<Socket *> gone;
    pthread_mutex_lock(&shard.mutex);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      if (!pick(*it)) {
        ++it;
        continue;
      }
      gone.push_back(it->socket);
      it = shard.entries.erase(it);
      count.fetch_sub(1, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&shard.mutex);
    for (Socket *socket : gone) delete socket;
    n += static_cast<int>(gone.size());
  }
  return n;
}

void ServerPool::CleanAt(bool force, time_t at) {
  int limit = pool_size();
  int timeout = pool_timeout();
  // Common entries past the first limit + 1 in the order of adding go as
  // well (the limit was lowered): the first sequence number past them.
  std::vector<long> order;
  for (Shard &shard : shards) {
    pthread_mutex_lock(&shard.mutex);
    for (const serverpool_t &e : shard.entries) order.push_back(e.sequence);
    pthread_mutex_unlock(&shard.mutex);
  }
  if (order.empty()) {
    warn_level = 0;
    return;
  }
  long past_limit = LONG_MAX;
  if (limit >= 0 && order.size() > static_cast<size_t>(limit) + 1) {
    std::nth_element(order.begin(), order.begin() + limit + 1, order.end());
    past_limit = order[static_cast<size_t>(limit) + 1];
  }
  int dropped = drop_where([&](const serverpool_t &e) {
    return e.owner_tag == -1 && (force || at - e.added >= timeout || e.sequence >= past_limit);
  });
  putlog(L_DEBUG | L_NETWORK, "connection pool: deleted: %d of %d connections", dropped,
         static_cast<int>(order.size()));
  warn_level = 0;
}

void ServerPool::Clean(bool force) {
  CleanAt(force, now());
  if (performance_log) performance_log->set_connection_pool_size(size());
}

int ServerPool::CloseMyTunnel(int owner_tag) {
  if (owner_tag == -1) return 0;
  return drop_where([owner_tag](const serverpool_t &e) { return e.owner_tag == owner_tag; });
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
  std::vector<serverpool_t> copy;
  for (Shard &shard : shards) {
    pthread_mutex_lock(&shard.mutex);
    copy.insert(copy.end(), shard.entries.begin(), shard.entries.end());
    pthread_mutex_unlock(&shard.mutex);
  }
  std::sort(copy.begin(), copy.end(),
            [](const serverpool_t &a, const serverpool_t &b) { return a.sequence < b.sequence; });
  time_t at = now();
  for (serverpool_t &e : copy) e.age = at > e.added ? at - e.added : 0;
  return copy;
}
