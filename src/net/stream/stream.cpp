/*
 * Implements Stream, whose every send and receive uses MSG_DONTWAIT and waits in fiber_poll up to
 * a deadline, so the descriptor's own blocking mode does not matter. Reads go through fill, which
 * appends to buf_; pos_ marks the first unread byte, and read_line, read_exact and read_all
 * consume from there. fill empties buf_ only when it finds everything consumed, so a caller
 * holding an offset into buf_ must adjust it afterwards. The connect helpers choose a local or TCP
 * connection by the address's first character.
 */
#include "base/fiber/fiber.h"
#include "net/stream/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "net/network/network.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/net/stream";

static constexpr size_t READ_BLOCK = 16384;

static long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// Waits for events on fd until deadline (ms on the monotonic clock); the
// revents, 0 on time-out.
static short wait_for(int fd, short events, long deadline) {
  for (;;) {
    // Recomputed after each EINTR so the total wait never passes the deadline. A poll error other
    // than EINTR is reported as 0, the same as a time-out.
    long left = deadline - now_ms();
    if (left < 0) left = 0;
    struct pollfd p = {fd, events, 0};
    int n = fiber_poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    return p.revents;
  }
}

Stream::~Stream() {
  if (fd_ >= 0) close(fd_);
}

bool Stream::send_all(const void *data, size_t length, int timeout) {
  const char *p = static_cast<const char *>(data);
  size_t sent = 0;
  while (sent < length) {
    ssize_t r = send(fd_, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each wait gets a fresh timeout, so timeout bounds a stall, not the whole send.
      short ev = wait_for(fd_, POLLOUT, now_ms() + timeout * 1000L);
      // POLLERR, POLLHUP or POLLNVAL ends the send even when POLLOUT is also set.
      if (!(ev & POLLOUT) || (ev & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

ssize_t Stream::fill(int timeout) {
  timed_out_ = false;
  // Only a fully consumed buffer is dropped, so unread bytes stay where pos_ points.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  // One deadline covers the whole call, so repeated EAGAIN after spurious wake-ups cannot extend
  // it.
  long deadline = now_ms() + timeout * 1000L;
  for (;;) {
    char block[READ_BLOCK];
    ssize_t r = recv(fd_, block, sizeof block, MSG_DONTWAIT);
    if (r > 0) {
      buf_.append(block, static_cast<size_t>(r));
      return r;
    }
    if (r == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    short ev = wait_for(fd_, POLLIN, deadline);
    if (!ev) {
      timed_out_ = true;
      return 0;
    }
    // POLLHUP without POLLIN loops back to recv, which then reports EOF as 0.
    if ((ev & (POLLERR | POLLNVAL)) && !(ev & POLLIN)) return -1;
  }
}

ssize_t Stream::read_line(std::string &line, size_t max, int timeout) {
  // scanned is where the search for a line feed resumes, so bytes already searched are not
  // searched again.
  size_t scanned = pos_;
  for (;;) {
    const void *lf = memchr(buf_.data() + scanned, '\n', buf_.size() - scanned);
    if (lf) {
      size_t end = static_cast<size_t>(static_cast<const char *>(lf) - buf_.data()) + 1;
      if (end - pos_ > max) return -1;
      line.assign(buf_, pos_, end - pos_);
      pos_ = end;
      return static_cast<ssize_t>(line.size());
    }
    if (buf_.size() - pos_ > max) return -1;
    scanned = buf_.size();
    size_t before = pos_;
    ssize_t r = fill(timeout);
    if (r <= 0) return r;
    // Example: pos_ is 100 in a buffer of 100 bytes. fill clears the buffer and sets pos_ to 0, so
    // scanned becomes 100 - (100 - 0) = 0, the start of the new data.
    scanned -= before - pos_;  // fill may have dropped consumed bytes
  }
}

bool Stream::read_exact(std::string &out, size_t length, int timeout) {
  // Buffered bytes are moved to out first, which leaves pos_ at the end so fill can drop the
  // buffer. A length of 0 returns true without reading.
  while (buf_.size() - pos_ < length) {
    size_t have = buf_.size() - pos_;
    out.append(buf_, pos_, have);
    length -= have;
    pos_ = buf_.size();
    if (fill(timeout) <= 0) return false;
  }
  out.append(buf_, pos_, length);
  pos_ += length;
  return true;
}

bool Stream::read_all(std::string &out, size_t max, int timeout) {
  for (;;) {
    out.append(buf_, pos_, buf_.size() - pos_);
    pos_ = buf_.size();
    // A fill adds at most READ_BLOCK bytes, so when false is returned here, out holds at most that
    // many bytes past max.
    if (out.size() > max) return false;
    ssize_t r = fill(timeout);
    // fill returns 0 both at EOF and on time-out; timed_out_ tells them apart, and only EOF counts
    // as success.
    if (r < 0 || timed_out_) return false;
    if (r == 0) return true;
  }
}

bool Stream::idle_usable() {
  if (fd_ < 0 || pos_ != buf_.size()) return false;
  // A zero-timeout poll, so the check never waits.
  struct pollfd p = {fd_, POLLIN | POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return false;
  // Readable means either unsolicited data or the peer's EOF; both make the idle connection
  // unusable.
  if (p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return false;
  return (p.revents & POLLOUT) != 0;
}

int stream_connect_local(const char *path, int timeout) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  size_t len = strlen(path);
  // The path and its terminating NUL must fit in sun_path.
  if (len >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, len + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) return fd;
  // Either code means the outcome is not known yet. The socket counts as connected only if it
  // becomes writable within timeout and SO_ERROR is zero.
  if (errno == EINPROGRESS || errno == EAGAIN) {
    short ev = wait_for(fd, POLLOUT, now_ms() + timeout * 1000L);
    int err = 0;
    socklen_t el = sizeof err;
    if ((ev & POLLOUT) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) return fd;
  }
  close(fd);
  return -1;
}

int stream_connect(const char *address, int port, int timeout) {
  if (!address || !*address) return -1;
  // Any address starting with '/' is taken as a local socket path, and port is then ignored.
  if (address[0] == '/') return stream_connect_local(address, timeout);
  return net_connect(address, port, timeout);
}
