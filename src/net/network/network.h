// TCP primitives: listeners, outgoing connections, the DNS cache, and small
// socket option and error helpers.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <string>
#include <vector>

// Listening slots, filled by net_listen, emptied by net_listen_closeall.
constexpr int SOCKLIST_SLOTS = 20;
struct SOCKLIST {
  int used;
  int fd;
  int port;
  char *address;  // owned; null for any address
  // No longer wanted: the accept loop takes what is already queued on it,
  // then closes it. Only the accept loop closes a retiring listener, so a
  // descriptor it polls is never closed (and its number reused) under it.
  bool retiring;
  // Handed over to a new process, which serves it now: closed by the accept
  // loop without accepting, and never shut down (the socket is shared).
  bool handed;
};
extern SOCKLIST socklist[SOCKLIST_SLOTS];

// Clears the listening slots, and takes the listeners a previous process
// handed over (see net_listen_handover_env).
void net_init();
// Opens a listener on address (null or empty: any) and port; returns the
// slot index or -1. Listeners are non-blocking so accept never stalls. A
// listener handed over by the previous process on that address is taken
// instead of binding a new one.
int net_listen(int port, const char *address, int *error = nullptr);
// Closes every listener.
void net_listen_closeall();

// The slot of the open, not retiring listener on address:port (null or
// empty or 0.0.0.0: any), or -1.
int net_listen_find(int port, const char *address);
// Retires every open listener whose slot is not in keep; the accept loop
// closes each once it has taken its queued connections.
void net_listen_retire_others(const std::vector<int> &keep);
// Retires at once the open listeners on port whose slots are not in keep,
// letting the port go (shutdown), for a new listener that must bind it on
// an overlapping address; whether there was one.
bool net_listen_release_port(int port, const std::vector<int> &keep);
enum class ListenState { Open, Retiring, HandedOver };
// For the accept loop: whether fd is a listener still in a slot (its port
// and state); false once it was closed.
bool net_listen_lookup(int fd, int *port, ListenState *state);
// Marks every listener handed over (after a new process took them).
void net_listen_handed_over();
// For the accept loop: closes the retiring listener fd and frees its slot.
void net_listen_close_retired(int fd);
// Readable when the set of listeners changed: the accept loop polls it
// with the listeners so that it never waits on a stale set. Read it with
// net_listen_wake_clear.
int net_listen_wakefd();
void net_listen_wake_clear();

// Hand-over of the listeners to a new process (upgrade). The environment
// variable names each descriptor with its address and port
// ("fd:address:port,..."); the descriptors are made inheritable by
// net_listen_handover_prepare, called in the child between fork and exec.
constexpr const char *LISTEN_HANDOVER_ENV = "KORVANE_LISTEN_FDS";
std::string net_listen_handover_env();
void net_listen_handover_prepare();
// Closes the handed-over listeners that no listen rule took; after the
// configuration was applied at start-up.
void net_listen_handover_done();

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

// Poll set of the listeners in every slot, retiring ones too; fills fds
// (events POLLIN) and ports, returns the number filled.
int net_listen_pollset(struct pollfd *fds, int *ports, int max);
