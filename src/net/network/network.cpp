/*
 * Keeps the network layer's counters, the table of listening sockets, and outgoing connections
 * with a time-out. Listeners live in socklist slots guarded by socklist_lock. net_listen fills a
 * free slot, reusing a descriptor handed over by the previous process when port and address match.
 * net_listen_retire_others and net_listen_release_port only mark slots retiring and signal an
 * eventfd that whoever polls net_listen_pollset can wait on; a retired slot is closed by
 * net_listen_close_retired. For a hand-over, net_listen_handover_env lists the live slots and
 * net_listen_handover_prepare lets their descriptors survive exec. The next process takes them in
 * net_init, and net_listen_handover_done closes those no net_listen call claimed.
 */
#include "base/fiber/fiber.h"
#include "net/network/network.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"
#include "net/network/netstat.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/net/network";

std::atomic<uint64_t> netstat_counters[NS_COUNT];
static void (*netstat_observer)(int counter, uint64_t amount) = nullptr;

void netstat_observe(void (*observer)(int counter, uint64_t amount)) { netstat_observer = observer; }

void netstat_add(int counter, uint64_t amount) {
  // NS_CONNECTIONS_HANDLED is a high-water mark. compare_exchange_weak reloads seen when it fails,
  // so the loop ends once the store succeeds or amount is no longer larger: with 7 stored, 5
  // changes nothing and 9 stores 9.
  if (counter == NS_CONNECTIONS_HANDLED) {
    uint64_t seen = netstat_counters[counter].load();
    while (amount > seen && !netstat_counters[counter].compare_exchange_weak(seen, amount)) {
    }
  } else if (counter == NS_CLIENTS_IN_POOL) {
    netstat_counters[counter].store(amount);
  } else {
    netstat_counters[counter].fetch_add(amount);
  }
  // The observer is told the amount passed in, not the counter's new value.
  if (netstat_observer) netstat_observer(counter, amount);
}

SOCKLIST socklist[SOCKLIST_SLOTS];
static pthread_mutex_t socklist_lock = PTHREAD_MUTEX_INITIALIZER;

// A listener the previous process handed over, not yet taken by a rule.
struct HandedOver {
  int fd;
  std::string address;  // "" for any
  int port;
};
static std::vector<HandedOver> handed_over;  // under socklist_lock

// The address of a listener as slots compare it: "" for any.
static std::string listen_key(const char *address) {
  if (!address || !*address || strcmp(address, "0.0.0.0") == 0) return "";
  return address;
}

// Takes the listeners named by the hand-over variable: only descriptors
// that really are listening TCP sockets.
static void handover_take() {
  const char *env = getenv(LISTEN_HANDOVER_ENV);
  if (!env) return;
  std::string text = env;
  // The variable is removed once read, so the list is taken only once.
  unsetenv(LISTEN_HANDOVER_ENV);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    size_t a = item.find(':'), b = item.rfind(':');
    if (a == std::string::npos || a == b) continue;
    int fd = atoi(item.substr(0, a).c_str());
    int port = atoi(item.substr(b + 1).c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    // Descriptors 0 to 2, and anything not in the listening state, are refused and left as they
    // are.
    if (fd < 3 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
      putlog(L_ERROR | L_NETWORK, "handed-over listener %s is not a listening socket", item.c_str());
      continue;
    }
    // Close-on-exec is set again, since net_listen_handover_prepare cleared it for the exec that
    // brought the descriptor here.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    handed_over.push_back(HandedOver{fd, listen_key(item.substr(a + 1, b - a - 1).c_str()), port});
  }
}

// Frees a slot; its descriptor is closed by the caller or already was.
static void slot_clear(SOCKLIST &s) {
  s.used = 0;
  s.fd = -1;
  s.port = 0;
  free(s.address);
  s.address = nullptr;
  s.retiring = false;
  s.handed = false;
}

void net_init() {
  pthread_mutex_lock(&socklist_lock);
  // Every slot is emptied before the handed-over list is read, both under the same lock.
  for (auto &s : socklist) slot_clear(s);
  handover_take();
  pthread_mutex_unlock(&socklist_lock);
}

int net_listen_wakefd() {
  // The eventfd is created on the first call only, as a function-local static. If creation fails
  // the value stays -1, and waking and clearing then do nothing.
  static int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

static void listen_wake() {
  uint64_t one = 1;
  if (net_listen_wakefd() >= 0) {
    // Each write adds one to the eventfd counter. A failed write is ignored, since the descriptor
    // is non-blocking.
    ssize_t ignored = write(net_listen_wakefd(), &one, sizeof one);
    (void)ignored;
  }
}

void net_listen_wake_clear() {
  uint64_t value;
  if (net_listen_wakefd() >= 0) {
    // One read returns the counter and resets it to zero, so several pending wakes are cleared at
    // once.
    ssize_t ignored = read(net_listen_wakefd(), &value, sizeof value);
    (void)ignored;
  }
}

int net_listen_find(int port, const char *address) {
  std::string key = listen_key(address);
  pthread_mutex_lock(&socklist_lock);
  int found = -1;
  for (int i = 0; i < SOCKLIST_SLOTS && found < 0; i++) {
    const SOCKLIST &s = socklist[i];
    // Retiring slots are skipped, so a listener on its way out is not found as current. The first
    // matching slot index is returned, or -1 when none matches.
    if (s.used && !s.retiring && s.port == port && listen_key(s.address) == key) found = i;
  }
  pthread_mutex_unlock(&socklist_lock);
  return found;
}

void net_listen_retire_others(const std::vector<int> &keep) {
  bool changed = false;
  pthread_mutex_lock(&socklist_lock);
  for (int i = 0; i < SOCKLIST_SLOTS; i++) {
    SOCKLIST &s = socklist[i];
    // keep holds slot indices. A listener retired here keeps its port until it is closed, whereas
    // net_listen_release_port below also shuts the socket down.
    if (!s.used || s.retiring || std::find(keep.begin(), keep.end(), i) != keep.end()) continue;
    s.retiring = true;
    changed = true;
    putlog(L_NETWORK, "no longer listening on %s:%d", s.address ? s.address : "0.0.0.0", s.port);
  }
  pthread_mutex_unlock(&socklist_lock);
  if (changed) listen_wake();
}

bool net_listen_release_port(int port, const std::vector<int> &keep) {
  bool released = false;
  pthread_mutex_lock(&socklist_lock);
  for (int i = 0; i < SOCKLIST_SLOTS; i++) {
    SOCKLIST &s = socklist[i];
    if (!s.used || s.retiring || s.port != port || std::find(keep.begin(), keep.end(), i) != keep.end()) continue;
    // The descriptor stays open for the accept loop to close; shutdown
    // alone takes the socket out of the listening state and frees the port.
    shutdown(s.fd, SHUT_RDWR);
    s.retiring = true;
    released = true;
  }
  pthread_mutex_unlock(&socklist_lock);
  if (released) listen_wake();
  return released;
}

bool net_listen_lookup(int fd, int *port, ListenState *state) {
  bool found = false;
  pthread_mutex_lock(&socklist_lock);
  for (const auto &s : socklist)
    if (s.used && s.fd == fd) {
      if (port) *port = s.port;
      // HandedOver takes precedence over Retiring, since net_listen_handed_over sets both flags.
      if (state) *state = s.handed ? ListenState::HandedOver : s.retiring ? ListenState::Retiring : ListenState::Open;
      found = true;
      break;
    }
  pthread_mutex_unlock(&socklist_lock);
  return found;
}

void net_listen_handed_over() {
  pthread_mutex_lock(&socklist_lock);
  for (auto &s : socklist)
    if (s.used) s.retiring = s.handed = true;
  pthread_mutex_unlock(&socklist_lock);
  listen_wake();
}

// Only a retiring slot is closed; for any other descriptor nothing happens.
void net_listen_close_retired(int fd) {
  pthread_mutex_lock(&socklist_lock);
  for (auto &s : socklist)
    if (s.used && s.retiring && s.fd == fd) {
      close(s.fd);
      slot_clear(s);
      break;
    }
  pthread_mutex_unlock(&socklist_lock);
}

std::string net_listen_handover_env() {
  std::string out;
  pthread_mutex_lock(&socklist_lock);
  for (const auto &s : socklist) {
    // Retiring listeners are not passed on. A wildcard slot is written with an empty address
    // ("7::8080"), which handover_take reads back as any.
    if (!s.used || s.retiring) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(s.fd) + ":" + (s.address ? s.address : "") + ":" + std::to_string(s.port);
  }
  pthread_mutex_unlock(&socklist_lock);
  return out;
}

void net_listen_handover_prepare() {
  // Between fork and exec: no lock (another thread may have held it at the
  // fork), only async-signal-safe calls.
  for (const auto &s : socklist)
    if (s.used && !s.retiring && s.fd >= 0) fcntl(s.fd, F_SETFD, 0);
}

// Whatever net_listen has not taken by now is closed, so every net_listen call for the settings
// has to come before this.
void net_listen_handover_done() {
  pthread_mutex_lock(&socklist_lock);
  for (const auto &h : handed_over) {
    putlog(L_NETWORK, "handed-over listener %s:%d is not in the network settings: closed",
           h.address.empty() ? "0.0.0.0" : h.address.c_str(), h.port);
    close(h.fd);
  }
  handed_over.clear();
  pthread_mutex_unlock(&socklist_lock);
}

static int getsockopt_int(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  // A failed query reads as 0, the same as a real value of 0.
  if (getsockopt(fd, level, name, &value, &len) != 0) return 0;
  return value;
}

int net_listen(int port, const char *address, int *error) {
  bool any = !address || !*address;
  const char *shown = any ? "0.0.0.0" : address;

  // 25 stays the base of the backlog when the file cannot be opened or its value cannot be read;
  // an unreadable value is logged as an error.
  int somaxconn = 25;
  FILE *f = fopen("/proc/sys/net/core/somaxconn", "r");
  if (f) {
    unsigned int value;
    if (fscanf(f, "%u", &value) == 1) {
      somaxconn = static_cast<int>(value);
      putlog(L_NETWORK, "default system somaxconn: %d", somaxconn);
    } else {
      putlog(L_ERROR | L_NETWORK, "default system somaxconn: %d", somaxconn);
    }
    fclose(f);
  }
  // The listen queue never exceeds MAXTHREADS.
  int backlog = std::min(somaxconn, MAXTHREADS);
  putlog(L_NETWORK, "listen queue: %d", backlog);

  // The lock is held from choosing a slot until the slot is filled or the attempt fails, so two
  // callers cannot take the same free slot.
  pthread_mutex_lock(&socklist_lock);
  int slot = -1;
  for (int i = 0; i < SOCKLIST_SLOTS; i++)
    if (!socklist[i].used) {
      slot = i;
      break;
    }
  std::string key = listen_key(address);
  // This runs only when a slot is free. A handed-over listener with the same port and address key
  // is used instead of a new socket.
  for (auto h = handed_over.begin(); slot >= 0 && h != handed_over.end(); ++h) {
    if (h->port != port || h->address != key) continue;
    // Already bound and listening, with the options the previous process
    // set; connections queued on it while the processes changed are kept.
    // The transfer block follows its buffers as for a new listener.
    int rcv = getsockopt_int(h->fd, SOL_SOCKET, SO_RCVBUF), snd = getsockopt_int(h->fd, SOL_SOCKET, SO_SNDBUF);
    // BLOCKSIZE becomes the larger of the two buffer sizes, as it does for a new listener below.
    if (rcv > 0) BLOCKSIZE = static_cast<unsigned int>(std::max(rcv, snd));
    net_blocking(h->fd, false);
    socklist[slot] = SOCKLIST{1, h->fd, port, any ? nullptr : xstrdup(address), false, false};
    // The iterator is not used after the erase, because the function returns at once.
    handed_over.erase(h);
    pthread_mutex_unlock(&socklist_lock);
    putlog(L_NETWORK, "listening on %s:%d (handed over)", shown, port);
    listen_wake();
    return slot;
  }
  // With every slot in use no socket is made, and the error reported is EMFILE.
  int fd = slot >= 0 ? s_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd < 0) {
    int e = slot >= 0 ? errno : EMFILE;
    pthread_mutex_unlock(&socklist_lock);
    putlog(L_ERROR | L_NETWORK, "failed to bind to %s:%d: %s", shown, port, strerror(e));
    if (error) *error = e;
    return -1;
  }
  int one = 1;
  // SO_REUSEADDR lets the bind succeed while connections of an earlier listener on the port are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  int rcv = getsockopt_int(fd, SOL_SOCKET, SO_RCVBUF);
  putlog(L_NETWORK, "System Default TCP Buffer size for client->korvane->website %d bytes", rcv);
  // BLOCKSIZE ends as the largest of the receive and send buffer sizes: default buffers of 131072
  // and 16384 give 131072. The configured sizes below can only raise it.
  if (rcv != 0) BLOCKSIZE = static_cast<unsigned int>(rcv);
  int snd = getsockopt_int(fd, SOL_SOCKET, SO_SNDBUF);
  putlog(L_NETWORK, "System Default TCP Buffer size for client<-korvane<-website %d bytes ", snd);
  if (snd > 0 && static_cast<unsigned int>(snd) > BLOCKSIZE) BLOCKSIZE = snd;
  if (static_cast<int>(RCV_BUF) > 0) {
    // Linux doubles the size asked for, so half of RCV_BUF is requested and twice that is logged:
    // RCV_BUF 262144 requests 131072.
    int want = static_cast<int>(RCV_BUF / 2);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int allowed = getsockopt_int(fd, SOL_SOCKET, SO_RCVBUF);
    putlog(L_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]", want * 2, allowed);
    if (allowed > 0 && static_cast<unsigned int>(allowed) > BLOCKSIZE) BLOCKSIZE = allowed;
  }
  if (static_cast<int>(SND_BUF) > 0) {
    int want = static_cast<int>(SND_BUF / 2);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
    int allowed = getsockopt_int(fd, SOL_SOCKET, SO_SNDBUF);
    putlog(L_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]", want * 2, allowed);
    if (allowed > 0 && static_cast<unsigned int>(allowed) > BLOCKSIZE) BLOCKSIZE = allowed;
  }
  putlog(L_NETWORK, "Memory allocation: per socket R/W: %d bytes", BLOCKSIZE);

  putlog(L_NETWORK, "System Default TCP_KEEPIDLE %d seconds", getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  putlog(L_NETWORK, "System Default TCP_KEEPINTVL %d seconds", getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL));
  putlog(L_NETWORK, "System Default TCP_KEEPCNT %d probes", getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT));
  if (TCP_KEEPIDLE_TIME > 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TCP_KEEPIDLE_TIME, sizeof(int));
    putlog(L_NETWORK, "Changed TCP_KEEPIDLE to %d seconds", getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  }
  if (TCP_KEEPINTVL_TIME > 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TCP_KEEPINTVL_TIME, sizeof(int));
    putlog(L_NETWORK, "Changed TCP_KEEPINTVL to %d seconds", getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPINTVL));
    // Here TCP_KEEPCNT is set only together with TCP_KEEPINTVL.
    if (TCP_KEEPCNT_COUNTS > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TCP_KEEPCNT_COUNTS, sizeof(int));
    putlog(L_NETWORK, "Changed TCP_KEEPCNT to %d probes", getsockopt_int(fd, IPPROTO_TCP, TCP_KEEPCNT));
  }

  // Non-blocking, so a connection that vanishes between poll and accept
  // cannot stall the accept loop.
  net_blocking(fd, false);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The port and address are checked after the options are set. An invalid one closes the socket
  // and reports EINVAL.
  bool ok = port > 0 && port < 65536;
  if (ok && !any) ok = inet_pton(AF_INET, address, &sa.sin_addr) == 1;
  if (ok && any) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int e = EINVAL;
  if (ok) {
    // errno comes from whichever of bind and listen failed.
    ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, backlog) == 0;
    if (!ok) e = errno;
  }
  if (!ok) {
    close(fd);
    pthread_mutex_unlock(&socklist_lock);
    putlog(L_ERROR | L_NETWORK, "failed to bind to %s:%d: %s", shown, port, strerror(e));
    if (error) *error = e;
    return -1;
  }
  // The slot is filled only after bind and listen succeed, so a failure leaves it free.
  socklist[slot] = SOCKLIST{1, fd, port, any ? nullptr : xstrdup(address), false, false};
  pthread_mutex_unlock(&socklist_lock);
  putlog(L_NETWORK, "listening on %s:%d", shown, port);
  // The wake lets the poller add the new descriptor to its poll set.
  listen_wake();
  return slot;
}

int net_listen_pollset(struct pollfd *fds, int *ports, int max) {
  int n = 0;
  pthread_mutex_lock(&socklist_lock);
  // Every slot: a retired listener leaves a hole before later ones.
  for (int i = 0; i < SOCKLIST_SLOTS && n < max; i++) {
    if (!socklist[i].used) continue;
    // Retiring listeners are polled too. fds and ports stay index-aligned, and at most max entries
    // are filled.
    fds[n] = {socklist[i].fd, POLLIN, 0};
    ports[n] = socklist[i].port;
    n++;
  }
  pthread_mutex_unlock(&socklist_lock);
  return n;
}

void net_listen_closeall() {
  pthread_mutex_lock(&socklist_lock);
  for (auto &s : socklist) {
    if (s.used && s.fd >= 0) {
      // A socket handed to a new process is its now: only our descriptor
      // goes.
      if (s.handed) {
        close(s.fd);
        slot_clear(s);
        continue;
      }
      // shutdown first: the accept thread's poll may still hold the socket,
      // which would keep the port taken until the poll returns and block a
      // listener opened again on it right away (a reload).
      shutdown(s.fd, SHUT_RDWR);
      close(s.fd);
    }
    // slot_clear runs for every slot, so afterwards all slots are free and each address string is
    // released.
    slot_clear(s);
  }
  pthread_mutex_unlock(&socklist_lock);
  listen_wake();
}

// ---- outgoing connections ----

static void count_failed_connection() {
  netstat_add(NS_STAT_FAILED_CONNECTIONS);
  netstat_add(NS_CONNECTION_FAIL);
}

// Returns the connected descriptor on success. It returns -1 for a missing host or a port not
// above 0, -3 for an address that cannot be parsed or looked up, and -2 when no socket can be made
// or the connection fails or times out. Each failure is counted.
int net_connect(const char *host, int port, const char *local_address, int timeout) {
  if (!host || !*host || port <= 0) {
    count_failed_connection();
    return -1;
  }
  struct sockaddr_storage ss = {};
  socklen_t sa_len;
  size_t host_len = strlen(host);
  // "[::1]" is connected to as "::1"; "[]", of length 2, goes to the DNS lookup instead.
  if (host[0] == '[' && host_len > 2 && host[host_len - 1] == ']') {
    // An IPv6 literal (as a URL writes it) needs no lookup.
    auto *s6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, std::string(host + 1, host_len - 2).c_str(), &s6->sin6_addr) != 1) {
      count_failed_connection();
      return -3;
    }
    sa_len = sizeof *s6;
  } else {
    HOSTENT *he = net_dns(host);
    if (!he) {
      netstat_add(NS_STAT_DNS_FAILURES);
      count_failed_connection();
      return -3;
    }
    auto *s4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(port));
    // Only the first address is used, and the entry is freed straight after.
    s4->sin_addr = *he->addr;
    hostent_free(he);
    sa_len = sizeof *s4;
  }

  int fd = s_socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    count_failed_connection();
    return -2;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (static_cast<int>(RCV_BUF) > 0) {
    // Half the configured size is requested, as in net_listen.
    int v = static_cast<int>(RCV_BUF / 2);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }
  if (static_cast<int>(SND_BUF) > 0) {
    int v = static_cast<int>(SND_BUF / 2);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  }
  if (TCP_KEEPIDLE_TIME > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &TCP_KEEPIDLE_TIME, sizeof(int));
  if (TCP_KEEPINTVL_TIME > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &TCP_KEEPINTVL_TIME, sizeof(int));
  if (TCP_KEEPCNT_COUNTS > 0) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &TCP_KEEPCNT_COUNTS, sizeof(int));

  // The outgoing address is an IPv4 one: a connection to an IPv6 host
  // leaves from wherever the system chooses.
  if (local_address && *local_address && ss.ss_family == AF_INET) {
    struct sockaddr_in la = {};
    la.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_address, &la.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&la), sizeof la) != 0)
      putlog(L_ERROR | L_NETWORK, "failed to bind on %s for outgoing connection", local_address);
  }

  // Non-blocking so the time-out always governs the wait.
  net_blocking(fd, false);
  int error = 0;
  bool timed_out = false;
  // A connect that completes at once skips the wait. EINPROGRESS and EINTR wait for the socket to
  // become writable; any other errno fails.
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), sa_len) != 0) {
    error = errno;
    if (error == EINPROGRESS || error == EINTR) {
      putlog(L_DEBUG | L_NETWORK, "%s %s:%s", "net_connect", host, wsa_strerror(error));
      struct timespec begin;
      clock_gettime(CLOCK_MONOTONIC, &begin);
      error = 0;
      for (;;) {
        int wait = -1;
        if (timeout >= 0) {
          struct timespec now;
          clock_gettime(CLOCK_MONOTONIC, &now);
          // The time left is computed again from the monotonic clock on every pass, so retries
          // after EINTR do not extend the total: timeout 5 with 1200 ms spent waits 3800 ms. A
          // negative timeout waits without limit.
          long long spent = (now.tv_sec - begin.tv_sec) * 1000LL + (now.tv_nsec - begin.tv_nsec) / 1000000;
          long long left = timeout * 1000LL - spent;
          wait = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int r = fiber_poll(&p, 1, wait);
        if (r < 0) {
          int e = errno;
          putlog(L_ERROR | L_NETWORK, "%s: %s poll[%d]: %s", "net_connect", host, e, wsa_strerror(e));
          if (e == EINTR || e == EINPROGRESS) continue;
          error = e;
          break;
        }
        if (r == 0) {
          timed_out = true;
          break;
        }
        socklen_t len = sizeof error;
        // Once the socket is writable, SO_ERROR holds the outcome of the connect, which is 0 when
        // connected.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
        break;
      }
    }
  }
  if (timed_out || error != 0) {
    if (timed_out)
      putlog(L_ERROR | L_NETWORK, "%s: failed to %s", "net_connect", host);
    else
      putlog(L_ERROR | L_NETWORK, "%s %s:%s", "net_connect", host, wsa_strerror(error));
    close(fd);
    count_failed_connection();
    return -2;
  }
  // The caller gets a blocking descriptor.
  net_blocking(fd, true);
  putlog(L_DEBUG | L_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd, host, port);
  netstat_add(NS_STAT_SUCCESSFUL_CONNECTIONS);
  netstat_add(NS_NEW_CONNECTION);
  return fd;
}

int net_connect(const char *host, int port, int timeout) { return net_connect(host, port, nullptr, timeout); }

// This form uses no local address and no time-out.
int net_connect(const char *host, int port) { return net_connect(host, port, nullptr, -1); }

// ---- socket helpers ----

int net_blocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) {
    int e = errno;
    putlog(L_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(e));
    return e;
  }
  // The flags are written only when they change. A failure returns the positive errno after
  // logging.
  int want = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (want != flags && fcntl(fd, F_SETFL, want) < 0) {
    int e = errno;
    putlog(L_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(e));
    return e;
  }
  return 0;
}

void set_nodelay(int fd, bool on) {
  // Only TCP has Nagle; other stream sockets (socketpairs) are left alone.
  int domain = getsockopt_int(fd, SOL_SOCKET, SO_DOMAIN);
  if (domain != AF_INET && domain != AF_INET6) return;
  if (getsockopt_int(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) return;
  int v = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    putlog(L_ERROR | L_NETWORK, "[socket TCP_NODELAY retune] %s", wsa_strerror(errno));
}

void net_linger_off(int fd) {
  // A linger that is on with 0 seconds makes close reset the connection and drop unsent data.
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  int zero = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof zero);
}

int net_get_error(int fd, const char *function, int line) {
  // Descriptor 0 counts as invalid here, as does any negative one.
  if (fd < 1) {
    putlog(L_ERROR | L_NETWORK, "%s:%d invalid fd:%d", function, line, fd);
    return EBADF;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error) putlog(L_ERROR | L_NETWORK, "%s:%d [%s]", function, line, wsa_strerror(error));
  return error;
}

// Bytes queued on a socket in one direction (FIONREAD or SIOCOUTQ): 1 when
// some are, 0 when none, -errno after logging when the query fails.
static int net_queue_query(int fd, unsigned long request, const char *what, size_t *count) {
  int n = 0;
  if (ioctl(fd, request, &n) != 0) {
    int e = errno;
    putlog(L_ERROR | L_NETWORK, "failed to get %s data:[%d: %s]", what, e, wsa_strerror(e));
    return -e;
  }
  if (count) *count = static_cast<size_t>(n);
  // count receives the exact number of bytes; the return value only says whether any are queued.
  return n > 0 ? 1 : 0;
}

int net_get_unread(int fd, size_t *count) { return net_queue_query(fd, FIONREAD, "unread", count); }

int net_get_unsent(int fd, size_t *count) { return net_queue_query(fd, SIOCOUTQ, "unsent", count); }

int net_get_sock_type(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  // Returns the socket type, such as SOCK_STREAM, or -errno when the query fails.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    int e = errno;
    putlog(L_ERROR | L_NETWORK, "getsockopt %s", wsa_strerror(e));
    return -e;
  }
  return type;
}
