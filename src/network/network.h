// TCP primitives: listeners, outgoing connections, the DNS cache, the body
// transfer loops between the two sockets of a connection, and small socket
// option and error helpers.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct CONNECTION_T;
class Filebuf;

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
int net_listen(int port, const char *address);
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
// success. Replaceable so tests never reach the machine's resolver.
typedef int (*net_resolver_fn)(const char *host, struct in_addr *out);
extern net_resolver_fn net_resolver;
int net_resolve_getaddrinfo(const char *host, struct in_addr *out);

// Body transfer between the sockets of a connection. direction 1: server to
// client, otherwise client to server. count -1: until the source closes.
ssize_t net_transfer(CONNECTION_T *conn, int direction, ssize_t count);
// Frees the calling thread's spare transfer block (a worker about to end).
void net_release_thread_block();
// direction 1 reads the server, otherwise the client; buffer may be null
// (data dropped).
ssize_t net_filebuf_read(Filebuf *buffer, CONNECTION_T *conn, int direction, ssize_t count);
// side 0 client, 1 server.
ssize_t net_filebuf_send(Filebuf *buffer, CONNECTION_T *conn, int side);
ssize_t net_filebuf_send_chunked(Filebuf *buffer, CONNECTION_T *conn, int side);
// Without the last chunk, for a body sent in several parts.
ssize_t net_filebuf_send_chunked_p(Filebuf *buffer, CONNECTION_T *conn, int side);
// Relays both ways (tunnels) until both sides closed, the count is reached
// or nothing moved for net_proxy_idle_timeout seconds.
ssize_t net_proxy(CONNECTION_T *conn, ssize_t count);
extern int net_proxy_idle_timeout;

// Facts about the response being relayed that the transfer loop needs but
// that belong to the HTTP layer; unset hooks mean "no".
struct NET_TRANSFER_HOOKS {
  // Content-Type of the response (null when none) and whether it is chunked.
  void (*response_traits)(CONNECTION_T *conn, const char **content_type, bool *chunked);
  // True when the response is being cached and another reader shares the
  // cache object, so the transfer may go on without the client.
  bool (*cache_shared)(CONNECTION_T *conn);
  // Host of the current request, for messages.
  const char *(*request_host)(CONNECTION_T *conn);
};
extern NET_TRANSFER_HOOKS net_transfer_hooks;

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
