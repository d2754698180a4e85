// Descriptor-safe wrappers (retry once after freeing descriptors when the
// system runs out of file handles) and thin portability wrappers.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>

int s_open(const char *path, int flags, mode_t mode = 0);
int s_open64(const char *path, int flags, mode_t mode = 0);
FILE *s_fopen(const char *path, const char *mode);
DIR *s_opendir(const char *path);
int s_socket(int domain, int type, int protocol);
int s_accept(int fd, struct sockaddr *addr, socklen_t *len);

// Resource-freeing calls. The pools register their flush functions.
void fd_failure();
void client_pool_failure();
void server_pool_failure();
void pool_flushers_install(void (*client_pool)(), void (*server_pool)());

int p_poll(struct pollfd *fds, nfds_t n, int timeout_ms);
// First IPv4 address of a host, 0 on success, -1 when not resolved.
int p_gethostbyname(const char *host, struct in_addr *out);
void *p_mremap(void *old, size_t oldsize, size_t newsize, int flags);
int p_setenv(const char *name, const char *value, int overwrite);
int p_clearenv();

// Creates every component of an absolute path (mode 0755); 1 or -1.
int create_recursive_directory(const char *path);
