// A plain stream connection to an outside service (ICAP servers, virus
// scanners): every wait bounded by a time-out, every write with
// MSG_NOSIGNAL so that a peer that went away yields an error instead of
// SIGPIPE, and buffered reads of lines, counted blocks and whole replies.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  int fd() const { return fd_; }
  // Sends every byte or fails (false) after timeout seconds without
  // progress, on an error, or when the peer has gone.
  bool send_all(const void *data, size_t length, int timeout);
  bool send_all(const std::string &text, int timeout) { return send_all(text.data(), text.size(), timeout); }
  // One line with its line feed into line (replaced). Returns its length,
  // 0 when the peer closed or the time-out passed first, -1 on an error or
  // a line longer than max (the connection is then unusable).
  ssize_t read_line(std::string &line, size_t max, int timeout);
  // Exactly length bytes appended to out; false on close, error or
  // time-out.
  bool read_exact(std::string &out, size_t length, int timeout);
  // Everything until the peer closes, at most max bytes; false on time-out
  // or error.
  bool read_all(std::string &out, size_t max, int timeout);
  // For an idle pooled connection: true when it is still open and has
  // nothing unread. A server that closed it shows as readable with EOF.
  bool idle_usable();

 private:
  // Reads what is there into buf_, waiting up to timeout seconds; bytes
  // read, 0 at EOF or time-out (timed_out_ tells which), -1 on an error.
  ssize_t fill(int timeout);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool timed_out_ = false;
};

// Connects to a local stream socket; the descriptor or -1 (path too long,
// no such socket, refused, time-out).
int stream_connect_local(const char *path, int timeout);
// A local socket path when address begins with "/", otherwise TCP to
// address and port. The descriptor or a negative code (net_connect's).
int stream_connect(const char *address, int port, int timeout);
