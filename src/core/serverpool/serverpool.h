// Idle connections to origin servers and parent proxies, kept after a
// keep-alive response so that a later request to the same server with the
// same credentials reuses the connection. Entries are common (any client
// connection may take them) or private (bound to one client connection by
// its owner tag).
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <list>
#include <string>
#include <vector>

class Socket;

struct serverpool_t {
  Socket *socket = nullptr;
  time_t added = 0;  // on the pool's monotonic clock: not a time of day
  time_t age = 0;    // seconds in the pool, set by Snapshot
  std::string scheme, host;
  bool has_user = false, has_password = false;
  std::string user, password;
  int port = 0;
  int owner_tag = -1;  // -1: common
  bool tls = false;    // the socket speaks TLS to the server
  int home = -1;       // the carrier watching the socket when it was kept
  long sequence = 0;   // order of adding, across the pool's shards
};

class ServerPool {
 public:
  ServerPool();
  virtual ~ServerPool();
  ServerPool(const ServerPool &) = delete;
  ServerPool &operator=(const ServerPool &) = delete;

  // Takes the socket over: pooled, or destroyed when it cannot be reused.
  void Add(Socket *socket, const char *scheme, const char *host, int port, const char *user,
           const char *password, int owner_tag);
  // A matching idle socket taken out of the pool, or null. tls: whether
  // the request needs a TLS connection (a plain one to the same port never
  // serves it, nor the reverse).
  Socket *Find(const char *scheme, const char *host, int port, const char *user,
               const char *password, int owner_tag, bool tls = false);
  void Clean(bool force);
  // Clean as at the given time.
  void CleanAt(bool force, time_t now);
  // Drops every entry bound to owner_tag; how many there were.
  int CloseMyTunnel(int owner_tag);

  size_t size();
  // A copy of the entries, oldest first, taken under the shards' mutexes
  // (the sockets are not the caller's to use), each with its age.
  std::vector<serverpool_t> Snapshot();

 protected:
  // Settings, read at each use (overridden by tests).
  virtual int pool_size();
  virtual int pool_timeout();
  virtual time_t now();

 private:
  // Entries live in the shard of the carrier that kept them (shard 0: kept
  // off fibers). A carrier's fibers mostly take back what they kept, so
  // the carriers seldom meet on a mutex, and a lookup finds a connection
  // whose watch need not move without looking past the other's.
  static constexpr int SHARDS = 8;
  struct Shard {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::list<serverpool_t> entries;  // oldest first
  };
  Shard shards[SHARDS];
  std::atomic<long> next_sequence{0};
  std::atomic<int> count{0};
  Shard &shard_of(int carrier);
  // The newest match in one shard, or end.
  std::list<serverpool_t>::iterator newest_match(Shard &shard, const char *scheme, const char *host, int port,
                                                 const char *user, const char *password, int owner_tag, bool tls);
  bool evict_oldest();
  // Takes the entries pick(entry) chooses out of every shard and closes
  // their sockets outside the shard's mutex; how many.
  template <class Pick>
  int drop_where(Pick pick);
};

// Pool size and idle time-out in seconds, pushed down by the general settings
// whenever they change (defaults until then).
void serverpool_limits_set(int size, int timeout);

// The size for which the "inadequate" warning was last written; 0 after
// every clean.
extern int warn_level;

// Cleaning thread body: every 10 seconds, Clean without force.
void *serverpool_clean(void *unused);
// Drops every common entry (descriptor exhaustion).
void serverpool_flush();
