#include "base/process/service_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log/log.h"

bool service_notify(const char *state) {
  // Left in the environment: the process an upgrade starts tells the
  // manager that it is the main process now.
  const char *path = getenv("NOTIFY_SOCKET");
  if (!path || !*path) return false;
  size_t length = strlen(path);
  // A path, or a name in the abstract namespace written with a leading "@".
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof(sockaddr_un::sun_path)) {
    putlog(L_ERROR, "NOTIFY_SOCKET \"%s\" is neither a socket path nor an abstract name: the service manager is not told",
           path);
    return false;
  }
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length);
  ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&address), size);
  int error = errno;
  close(fd);
  if (sent < 0) {
    putlog(L_ERROR, "service manager not told \"%s\": %s", state, strerror(error));
    return false;
  }
  return true;
}
