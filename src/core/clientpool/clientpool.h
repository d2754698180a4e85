// Idle client connections between requests, watched by one thread (epoll)
// and handed back to a worker when they become readable, close or expire.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <unordered_map>
#include <vector>

struct CONNECTION_T;
class Filebuf;

struct clientpool_t {
  CONNECTION_T *conn;
  time_t parked;  // monotonic seconds
  uint64_t id;    // epoll key; stale events for a removed id are ignored
  long long parked_ms;  // monotonic milliseconds, for exact expiry
  long long deadline_ms;
  std::list<clientpool_t *>::iterator position;
  std::multimap<long long, clientpool_t *>::iterator expiry;
};

class ClientPool {
 public:
  ClientPool();
  ~ClientPool();
  ClientPool(const ClientPool &) = delete;
  ClientPool &operator=(const ClientPool &) = delete;

  // Parks a connection; callable from any thread.
  void Add(CONNECTION_T *conn);
  void Wakeup();
  // The polling loop; never returns.
  [[noreturn]] void Poll();
  // One round of it, waiting at most max_wait_ms (-1: the computed wait).
  void PollOnce(int max_wait_ms = -1);
  // Hands every parked connection back to be closed.
  void Clean();
  void show_connections(Filebuf *buffer);

  size_t size();            // parked connections
  int wake_fd() const { return wakepipe[0]; }

 private:
  void hand_over(clientpool_t *entry, bool dead, bool count_error, int *errors);

  int wakepipe[2] = {-1, -1};
  int epfd = -1;
  pthread_mutex_t pool_lock;
  pthread_mutex_t incoming_lock;
  std::list<clientpool_t *> pool;       // oldest first
  std::vector<clientpool_t *> incoming;  // guarded by incoming_lock
  int wakepipe_calls = 0;                // additions since the last look
  std::unordered_map<uint64_t, clientpool_t *> by_id;
  std::multimap<long long, clientpool_t *> expiries;
  uint64_t next_id = 1;
};

// Body of the polling thread (argument unused).
void *clientpool_thread(void *unused);
// Empties global->client_pool (descriptor exhaustion).
void clientpool_flush();
