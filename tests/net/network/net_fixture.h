// Loopback helpers shared by the network-layer tests.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"

namespace netfx {

// The global record with a log buffer, as start-up would create it.
inline void ensure_global() {
  signal(SIGPIPE, SIG_IGN);
  if (global) return;
  global = static_cast<GLOBAL *>(xmalloc(sizeof(GLOBAL)));
  pthread_mutex_init(&global->lock, nullptr);
  global->logbuffer = logbuffer_new(1000);
}

// True when a line of the diagnostic log buffer contains text.
inline bool log_has(const std::string &text) {
  if (!global || !global->logbuffer) return false;
  pthread_mutex_lock(&global->logbuffer->lock);
  bool found = false;
  for (LOGLINE *l = global->logbuffer->head; l && !found; l = l->next)
    found = l->text && strstr(l->text, text.c_str());
  pthread_mutex_unlock(&global->logbuffer->lock);
  return found;
}

inline long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
inline int listener(int *port, int backlog = 16) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A port that was free a moment ago.
inline int free_port() {
  int port = 0;
  int fd = listener(&port);
  close(fd);
  return port;
}

inline int connect_to(int port, const char *address = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connected loopback TCP pair: first is the accepted end.
inline std::pair<int, int> tcp_pair() {
  int port = 0;
  int l = listener(&port);
  int c = connect_to(port);
  int a = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  return {a, c};
}

inline void write_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Reads what arrives within wait_ms of silence (or until EOF).
inline std::string read_some(int fd, int wait_ms = 500, bool *eof = nullptr) {
  std::string out;
  if (eof) *eof = false;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    char buf[65536];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Closes with a reset instead of an orderly shutdown.
inline void close_reset(int fd) {
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace netfx
