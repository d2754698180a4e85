// Descriptor-safe wrappers: when the system runs out of file handles they
// free pooled connections and try exactly once more.
#include "base/process/wrappers.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/log/log.h"

// Both hooks stay null until pool_flushers_install runs; until then the failure calls below only
// log and free nothing.
static void (*client_pool_flush)() = nullptr;
static void (*server_pool_flush)() = nullptr;

// Either pointer may be null, which turns off flushing for that pool alone.
void pool_flushers_install(void (*client_pool)(), void (*server_pool)()) {
  client_pool_flush = client_pool;
  server_pool_flush = server_pool;
}

// Flushes the client pool, then the server pool. Each s_ wrapper calls this at most once, just
// before its single retry.
void fd_failure() {
  putlog(L_ERROR | L_NETWORK, "failure opening file descriptor, attempting to free resources");
  if (client_pool_flush) client_pool_flush();
  if (server_pool_flush) server_pool_flush();
}

void client_pool_failure() {
  putlog(L_ERROR | L_NETWORK, "flushing client pool, attempting to free resources");
  if (client_pool_flush) client_pool_flush();
}

void server_pool_failure() {
  putlog(L_ERROR | L_NETWORK, "flushing outbound connections, attempting to free resources");
  if (server_pool_flush) server_pool_flush();
}

int s_open(const char *path, int flags, mode_t mode) {
  int fd = open(path, flags, mode);
  // Only ENFILE, the system-wide table being full, leads to the flush and retry. EMFILE or any
  // other error returns at once, with errno as open left it.
  if (fd >= 0 || errno != ENFILE) return fd;
  fd_failure();
  fd = open(path, flags, mode);
  if (fd < 0) {
    // errno is saved because putlog may change it. It is then restored so the caller sees the
    // retry's own error.
    int e = errno;
    putlog(L_ERROR, "%s: [system: open:%d:%s] failed to open file %s", "s_open", e, strerror(e), path);
    errno = e;
  }
  return fd;
}

int s_open64(const char *path, int flags, mode_t mode) {
  int fd = open64(path, flags, mode);
  if (fd >= 0 || errno != ENFILE) return fd;
  fd_failure();
  fd = open64(path, flags, mode);
  if (fd < 0) {
    int e = errno;
    putlog(L_ERROR, "[system: open64:%d:%s], in %s, failed to open file %s", e, strerror(e), "s_open64",
           path);
    errno = e;
  }
  return fd;
}

FILE *s_fopen(const char *path, const char *mode) {
  FILE *f = fopen(path, mode);
  // fopen and opendir report failure by a null result rather than a negative one, but the same
  // rule holds: retry only on ENFILE.
  if (f || errno != ENFILE) return f;
  fd_failure();
  f = fopen(path, mode);
  if (!f) {
    int e = errno;
    putlog(L_ERROR, "[system: fopen:%d:%s], in %s, unable to open file", e, strerror(e), "s_fopen");
    errno = e;
  }
  return f;
}

DIR *s_opendir(const char *path) {
  DIR *d = opendir(path);
  if (d || errno != ENFILE) return d;
  fd_failure();
  d = opendir(path);
  if (!d) {
    int e = errno;
    putlog(L_ERROR, "[system: opendir:%d:%s], in %s, unable to open directory", e, strerror(e),
           "s_opendir");
    errno = e;
  }
  return d;
}

int s_socket(int domain, int type, int protocol) {
  int fd = socket(domain, type, protocol);
  if (fd >= 0 || errno != ENFILE) return fd;
  fd_failure();
  fd = socket(domain, type, protocol);
  if (fd < 0) {
    int e = errno;
    putlog(L_ERROR | L_NETWORK, "%s: [system: socket:%d:%s] unable to create socket", "s_socket", e,
           strerror(e));
    errno = e;
  }
  return fd;
}

int s_accept(int fd, struct sockaddr *addr, socklen_t *len) {
  // Unlike the others, accept gets no flush or retry. A failure returns -1, and ENOTSOCK is the
  // one errno returned without a log line.
  int c = accept(fd, addr, len);
  if (c >= 0) return c;
  int e = errno;
  if (e != ENOTSOCK)
    putlog(L_ERROR, "[system: accept:%d:%s], in %s, unable to connect on a socket", e, strerror(e),
           "s_accept");
  errno = e;
  return -1;
}

int p_poll(struct pollfd *fds, nfds_t n, int timeout_ms) { return poll(fds, n, timeout_ms); }

int p_gethostbyname(const char *host, struct in_addr *out) {
  // Only AF_INET stream results are requested, so the first entry's address is a sockaddr_in. Its
  // address is copied out before the list is freed.
  if (!host || !out) return -1;
  struct addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return -1;
  *out = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

void *p_mremap(void *old, size_t oldsize, size_t newsize, int flags) {
  return mremap(old, oldsize, newsize, flags);
}

int p_setenv(const char *name, const char *value, int overwrite) {
  return setenv(name, value, overwrite);
}

int p_clearenv() { return clearenv(); }

int create_recursive_directory(const char *path) {
  if (!path || !path[0]) return -1;
  std::string p(path);
  // Every prefix ending before a "/" (after the leading one), then the whole.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    // For "/a//b/": i=2 creates "/a", i=3 is skipped because p[2] is '/', i=5 creates "/a//b", and
    // i=6 is skipped for the trailing slash.
    if (p[i - 1] == '/') continue;  // doubled or trailing slash
    std::string part = p.substr(0, i);
    // EEXIST counts as success, so components that already exist are passed over and a second call
    // on the same path also returns 1.
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      int e = errno;
      putlog(L_ERROR, "[system: mkdir:%d:%s], in %s, failed to create directory %s", e, strerror(e),
             "create_recursive_directory", part.c_str());
      return -1;
    }
  }
  return 1;
}
