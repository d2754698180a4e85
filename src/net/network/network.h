// TCP primitives: listeners, outgoing connections, the DNS cache, and small
// socket option and error helpers.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Listening slots, filled by net_listen, emptied by net_listen_closeall.
constexpr int SOCKLIST_SLOTS = 20;
struct SOCKLIST {
  int used;
  int fd;
  int port;
  char *address;  // owned; null for any address
};
extern SOCKLIST socklist[SOCKLIST_SLOTS];

// Clears the listening slots.
void net_init();
// Opens a listener on address (null or empty: any) and port; returns the
// slot index or -1. Listeners are non-blocking so accept never stalls.
int net_listen(int port, const char *address, int *error = nullptr);
// Closes every listener.
void net_listen_closeall();

// Connects to host:port from local_address (null or empty: any) with a
// time-out in seconds (-1: none). Returns the descriptor, or -1 (no host or
// port not positive), -3 (name not resolved) or -2 (connection failed).
int net_connect(const char *host, int port, const char *local_address, int timeout);
int net_connect(const char *host, int port, int timeout);
int net_connect(const char *host, int port);

// One IPv4 address, owned by the caller of net_dns (hostent_free).
struct HOSTENT {
  struct in_addr *addr;
  int length;  // 4
};
HOSTENT *net_dns(const char *host);
void hostent_free(HOSTENT *host);
void net_dns_purge(const char *host);
// Creates the cache table and its mutex in the global record.
void dnscache_init();
// Timer callback: drops entries older than the cache lifetime.
void dnscache_clean(void *unused = nullptr);
constexpr int DNSCACHE_TTL = 360;

// Name lookup used on a cache miss: first IPv4 address of host, 0 on
// success. Replaceable so tests never reach the machine's resolver: installs
// one and returns the one it replaced.
typedef int (*net_resolver_fn)(const char *host, struct in_addr *out);
net_resolver_fn net_resolver_install(net_resolver_fn resolver);
int net_resolve_getaddrinfo(const char *host, struct in_addr *out);


int net_blocking(int fd, bool blocking);
void set_nodelay(int fd, bool on);
void net_linger_off(int fd);
int net_get_error(int fd, const char *function, int line);
int net_get_unread(int fd, size_t *count);
int net_get_unsent(int fd, size_t *count);
int net_get_sock_type(int fd);
const char *wsa_strerror(int error);

// Poll set of the open listeners, from slot 0 up to the first unused slot;
// fills fds (events POLLIN) and ports, returns the number filled.
int net_listen_pollset(struct pollfd *fds, int *ports, int max);
