/*
 * Keeps idle client connections parked between requests and gives each back to a worker through
 * process_new when its socket turns readable, reports an error or hang-up, or its idle limit runs
 * out. Any thread may call Add, which queues the entry on incoming under incoming_lock and wakes
 * the polling thread through a pipe. That thread's PollOnce moves the queue into pool, registers
 * each socket with epoll under a fresh id and files its deadline in expiries. Under pool_lock,
 * pool (parking order), by_id (epoll key to entry) and expiries (deadline to entry) hold the same
 * entries, and hand_over removes an entry from all three before giving its connection away.
 */
#include "core/clientpool/clientpool.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "net/network/netstat.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

static constexpr const char *KV_MODULE = "src/core/clientpool";

// Monotonic time, so changes to the wall clock do not move idle times or deadlines; seconds feed
// the idle column, milliseconds the deadlines.
static time_t mono_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec;
}

static long long mono_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// The pipe is non-blocking, so Wakeup never blocks and the drain read ends with EAGAIN. The pipe
// uses key 0, which next_id, starting at 1, never hands out.
ClientPool::ClientPool() {
  pthread_mutex_init(&pool_lock, nullptr);
  pthread_mutex_init(&incoming_lock, nullptr);
  KV_ASSERT(pipe2(wakepipe, O_CLOEXEC | O_NONBLOCK) == 0);
  epfd = epoll_create1(EPOLL_CLOEXEC);
  KV_ASSERT(epfd >= 0);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the pipe
  KV_ASSERT(epoll_ctl(epfd, EPOLL_CTL_ADD, wakepipe[0], &ev) == 0);
}

// Entries still queued in incoming are closed along with the pool; no worker gets them.
ClientPool::~ClientPool() {
  for (auto *e : incoming) pool.push_back(e);
  for (auto *e : pool) {
    net_close(e->conn);
    delete e;
  }
  close(epfd);
  close(wakepipe[0]);
  close(wakepipe[1]);
  pthread_mutex_destroy(&pool_lock);
  pthread_mutex_destroy(&incoming_lock);
}

// Only EINTR is retried; on a full pipe the bytes already in it wake the poller anyway.
void ClientPool::Wakeup() {
  char byte = 1;
  while (write(wakepipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void ClientPool::Add(CONNECTION_T *conn) {
  if (conn->client_socket) conn->client_socket->Blocking(true);
  auto *e = new clientpool_t();
  e->conn = conn;
  // Both clocks are recorded: parked for the idle column, parked_ms for the deadline.
  e->parked = mono_now();
  e->parked_ms = mono_ms();
  pthread_mutex_lock(&incoming_lock);
  incoming.push_back(e);
  // Only the Add that moves wakepipe_calls from 0 writes a byte, so a burst of 100 additions
  // before the next poll writes one.
  bool first = wakepipe_calls++ == 0;
  pthread_mutex_unlock(&incoming_lock);
  // One byte per batch of additions.
  if (first) Wakeup();
}

size_t ClientPool::size() {
  pthread_mutex_lock(&pool_lock);
  size_t n = pool.size();
  pthread_mutex_unlock(&pool_lock);
  return n;
}

// Removes the entry and gives its connection to a worker (closing it here
// when none can take it). Called with pool_lock held.
void ClientPool::hand_over(clientpool_t *e, bool dead, bool count_error, int *errors) {
  // conn is read first because e is deleted before process_new; the stored iterators let each
  // container drop the entry without a search.
  CONNECTION_T *conn = e->conn;
  pool.erase(e->position);
  expiries.erase(e->expiry);
  by_id.erase(e->id);
  if (conn->client_socket && conn->client_socket->fd >= 0)
    epoll_ctl(epfd, EPOLL_CTL_DEL, conn->client_socket->fd, nullptr);
  delete e;
  // log_client_id carries the connection's id while process_new runs and is reset to 0 after it.
  log_client_id = conn->client_id;
  if (dead && conn->client_socket) conn->client_socket->dead = true;
  if (process_new(conn) < 0) {
    if (conn->client_socket) conn->client_socket->dead = true;
    net_close(conn);
    if (count_error && errors) (*errors)++;
  }
  log_client_id = 0;
}

void ClientPool::PollOnce(int max_wait_ms) {
  long long now = mono_ms();
  int errors = 0;
  std::vector<clientpool_t *> ready;  // buffered input: no event will come

  pthread_mutex_lock(&pool_lock);
  pthread_mutex_lock(&incoming_lock);
  std::vector<clientpool_t *> moved;
  // The queue is taken only after an Add; resetting the count makes the next Add write a wake byte
  // again.
  if (wakepipe_calls > 0) moved.swap(incoming);
  wakepipe_calls = 0;
  pthread_mutex_unlock(&incoming_lock);

  int longest = 0;
  for (auto *e : moved) {
    CONNECTION_T *conn = e->conn;
    e->id = next_id++;
    // Keep-alive limit after a served request, first-request limit otherwise, counted from parking
    // time: parked at 50000 ms with a limit of 15 s gives a deadline of 65000.
    int limit = conn->requests > 0 ? conn->keeptimeout : conn->timeout;
    e->deadline_ms = e->parked_ms + limit * 1000LL;
    pool.push_back(e);
    e->position = std::prev(pool.end());
    e->expiry = expiries.emplace(e->deadline_ms, e);
    by_id[e->id] = e;
    longest = std::max(longest, conn->keeptimeout);
    Socket *s = conn->client_socket;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = e->id;
    // Entries that epoll cannot watch, or whose buffered input epoll will never report, go
    // straight to ready; they are handed over as dead when they have no socket or a dead one.
    if (!s || s->fd < 0 || s->dead || epoll_ctl(epfd, EPOLL_CTL_ADD, s->fd, &ev) != 0 || s->has_buffered_input())
      ready.push_back(e);
  }
  // Milliseconds: the longest keep-alive among the newcomers (one second when
  // none came in), lowered to the soonest expiry so it is met on time.
  long long wait = moved.empty() ? 1000 : longest * 1000LL;
  // Example: newcomers with a 30 s keep-alive give 30000 ms, and an expiry due in 2500 ms lowers
  // that to 2500; an overdue expiry still waits 10 ms.
  if (!expiries.empty()) wait = std::min(wait, std::max(10LL, expiries.begin()->first - now));
  netstat_add(NS_CLIENTS_IN_POOL, pool.size());
  for (auto *e : ready) hand_over(e, e->conn->client_socket == nullptr || e->conn->client_socket->dead, false, &errors);
  pthread_mutex_unlock(&pool_lock);

  // Capped at one hour; a non-negative max_wait_ms can only shorten the wait.
  int wait_ms = static_cast<int>(std::min(wait, 3600000LL));
  if (max_wait_ms >= 0) wait_ms = std::min(wait_ms, max_wait_ms);
  struct epoll_event events[256];
  // The wait runs without pool_lock, so Add, size and show_connections are not held up.
  int n = epoll_wait(epfd, events, 256, wait_ms);
  if (n < 0) {
    int e = errno;
    if (e != EINTR) {
      putlog(L_ERROR | L_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll", e, wsa_strerror(e));
      fd_failure();
    }
    return;
  }

  pthread_mutex_lock(&pool_lock);
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 == 0) {
      char bytes[64];
      // Drains up to 64 bytes; any bytes left keep the pipe readable and end the next wait at
      // once.
      ssize_t got = read(wakepipe[0], bytes, sizeof bytes);
      if (got < 0 && errno != EAGAIN) {
        int e = errno;
        putlog(L_ERROR | L_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe", "Poll", e,
               wsa_strerror(e));
        putlog(L_NETWORK, "system unstable, please restart the service");
      } else {
        putlog(L_DEBUG | L_NETWORK, "client pool: size:%zu poll received wakeup %d signals", pool.size(),
               static_cast<int>(got > 0 ? got : 0));
      }
      continue;
    }
    auto it = by_id.find(events[i].data.u64);
    // The entry may have been handed over earlier in this loop.
    if (it == by_id.end()) continue;  // removed since the wait began
    clientpool_t *e = it->second;
    uint32_t ev = events[i].events;
    if (ev & (EPOLLERR | EPOLLHUP)) {
      hand_over(e, true, false, &errors);
    } else if (ev & (EPOLLIN | EPOLLRDHUP)) {
      size_t unread = 0;
      // Unread data hands the connection over live; a readable socket with nothing unread means
      // the client closed, and only this path counts failed hand-overs as errors.
      bool waiting = net_get_unread(e->conn->client_socket->fd, &unread) > 0;
      // Nothing to read on a readable socket: the client closed.
      hand_over(e, !waiting, true, &errors);
    }
  }
  // Expiry, soonest first: only the due entries are looked at.
  now = mono_ms();
  while (!expiries.empty() && expiries.begin()->first <= now) hand_over(expiries.begin()->second, true, false, &errors);
  // Errors are counted and reported after the lock is released.
  pthread_mutex_unlock(&pool_lock);
  if (errors) netstat_add(NS_THREADING_ERROR, errors);
}

void ClientPool::Poll() {
  for (;;) PollOnce(-1);
}

void ClientPool::Clean() {
  putlog(L_DEBUG | L_NETWORK, "client pool: load shedding");
  pthread_mutex_lock(&pool_lock);
  while (!pool.empty()) hand_over(pool.front(), true, false, nullptr);
  pthread_mutex_unlock(&pool_lock);
  // The wake byte makes a blocked epoll_wait return, so the poller recomputes its wait for the
  // emptied pool.
  Wakeup();
}

void ClientPool::show_connections(Filebuf *buffer) {
  time_t now = mono_now();
  pthread_mutex_lock(&pool_lock);
  buffer->Add("<table class=\"list\">\n");
  buffer->Add("<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n");
  buffer->Add("<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
  bool even = true;
  for (auto *e : pool) {
    // Rows alternate between the listeven and listodd classes; idle time is whole seconds since
    // parking.
    buffer->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n", even ? "listeven" : "listodd",
                 e->conn->client_id, e->conn->client_ip ? e->conn->client_ip : "", e->conn->requests,
                 static_cast<int>(now - e->parked));
    even = !even;
  }
  buffer->Add("</table>\n");
  pthread_mutex_unlock(&pool_lock);
}

void *clientpool_thread(void *) {
  KV_ASSERT(global && global->client_pool);
  global->client_pool->Poll();
}

void clientpool_flush() {
  if (global && global->client_pool) global->client_pool->Clean();
}
