#include "base/fiber/fiber.h"
#include "net/socket/socket.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"
#include "net/network/netstat.h"
#include "net/network/network.h"
#include "net/ssl/ssl.h"

static constexpr const char *KV_MODULE = "src/net/socket";
static constexpr size_t STEP = 65536;

// ---- SocketBuffer ----

namespace {

// Every request fills and empties a one-step buffer on each of its sockets.
// Freeing it each time makes the allocator hand the pages back to the kernel
// and fault them in again on the next request, so each thread keeps a few
// emptied blocks for its next sockets (a request fills up to three: both
// input buffers and a head held in the client's output queue). A parked
// socket still holds none.
thread_local ThreadBlockCache<4> block_cache;

void release_block(char *block, size_t capacity) {
  if (block && !(capacity == STEP && block_cache.give(block))) free(block);
}

}  // namespace

void socket_release_thread_blocks() { block_cache.clear(); }

SocketBuffer::~SocketBuffer() { release_block(base, capacity); }

void SocketBuffer::Resize(size_t n) {
  if (n == 0) {
    release_block(base, capacity);
    data = base = nullptr;
    capacity = length = 0;
    return;
  }
  KV_ASSERT(n <= SIZE_MAX - STEP);
  if (data != base) {
    memmove(base, data, std::min(length, n));
    data = base;
  }
  size_t want = (n + STEP - 1) / STEP * STEP;
  if (n > capacity || capacity - n > STEP) {
    // Bytes beyond length are never read: no need to clear them.
    char *grown = nullptr;
    if (!base && want == STEP) grown = block_cache.take();
    if (!grown) grown = static_cast<char *>(realloc(base, want));
    KV_ASSERT(grown != nullptr);
    data = base = grown;
    capacity = want;
  }
  length = n;
}

void SocketBuffer::Append(const void *bytes, size_t n) {
  if (n == 0) return;
  size_t old = length;
  KV_ASSERT(old <= SIZE_MAX - n);
  Resize(old + n);
  memcpy(data + old, bytes, n);
}

void SocketBuffer::Consume(size_t n) {
  if (n >= length) {
    Resize(0);
    return;
  }
  data += n;
  length -= n;
}

// ---- LimitGroup ----

static void timeradd_us(struct timeval *t, long us) {
  t->tv_usec += us;
  t->tv_sec += t->tv_usec / 1000000;
  t->tv_usec %= 1000000;
}

LimitGroup::LimitGroup(size_t rate_) : rate(rate_), allowance(rate_ / 10) {
  pthread_mutex_init(&mutex, nullptr);
}

LimitGroup::~LimitGroup() { pthread_mutex_destroy(&mutex); }

size_t LimitGroup::Incr(size_t bytes) {
  Lock();
  count += bytes;
  size_t now = count;
  Unlock();
  return now;
}

LimitGroup *LimitGroup::New() {
  pthread_mutex_lock(&atomlock);
  atom.New();
  pthread_mutex_unlock(&atomlock);
  return this;
}

void LimitGroup::Release() {
  pthread_mutex_lock(&atomlock);
  bool last = atom.Delete();
  pthread_mutex_unlock(&atomlock);
  if (last) delete this;
}

// ---- Socket ----

Socket::Socket() : timeout(SOCKET_IO_TIMEOUT) { gettimeofday(&start, nullptr); }

Socket::Socket(int fd_) : Socket() {
  fd = fd_;
  fiber_fd_adopt(fd);
}

void Socket::CloseDescriptor() {
  if (fd == -1) return;
  // The fiber layer keeps a watch for the number until told it closes.
  fiber_fd_release(fd);
  close(fd);
  fd = -1;
}

Socket::~Socket() {
  Flush();
  // The close notification must go out before the descriptor is closed.
  if (ssl) {
    if (dead) SSL_set_quiet_shutdown(ssl, 1);  // nobody left to notify
    ssl_session_close(ssl);
    ssl = nullptr;
    encrypted = false;
  }
  CloseDescriptor();
  input.Resize(0);
  output.Resize(0);
  if (read_limit) read_limit->Release();
  if (write_limit) write_limit->Release();
  read_limit = write_limit = nullptr;
  netstat_add(NS_BYTES_IN, bytes_read);
  netstat_add(NS_BYTES_OUT, bytes_written);
  if (bytes_written) netstat_add(NS_STAT_BYTES_OUT, bytes_written);
  if (bytes_read) netstat_add(NS_STAT_BYTES_IN, bytes_read);
  callbacks.clear();
}

bool Socket::has_buffered_input() const {
  return input.length > 0 || (ssl && SSL_pending(ssl) > 0);
}

bool Socket::has_buffered_line() const {
  return (input.length > 0 && memchr(input.data, '\n', input.length)) || (ssl && SSL_pending(ssl) > 0);
}

// A plain socket's non-blocking mode is carried by the MSG_DONTWAIT flag of
// each send and receive, and the descriptor itself stays blocking: the
// relay loops switch modes several times per request, which would otherwise
// cost an fcntl each time. TLS sessions and splice work on the descriptor,
// so for them the mode is really set (DescriptorBlocking).
void Socket::Blocking(bool blocking) {
  if (fd < 0) return;
  if (encrypted || ssl) {
    // A TLS descriptor stays non-blocking: a blocking operation is emulated
    // by waiting in poll for what the session wants, up to the time-out,
    // because a session stuck in the library cannot be timed out.
    if (descriptor_mode != 0) DescriptorBlocking(false);
    blocking_mode = blocking ? 1 : 0;
    return;
  }
  blocking_mode = blocking ? 1 : 0;
  if (blocking && descriptor_mode != 1) DescriptorBlocking(true);
}

void Socket::DescriptorBlocking(bool blocking) {
  blocking_mode = blocking ? 1 : 0;
  if (fd < 0 || descriptor_mode == blocking_mode) return;
  // Once the status flags are known, a switch is one fcntl, not two.
  if (file_flags < 0 && (file_flags = fcntl(fd, F_GETFL)) < 0) {
    net_blocking(fd, blocking);  // logs the failure
    file_flags = descriptor_mode = -1;
    return;
  }
  int want = blocking ? (file_flags & ~O_NONBLOCK) : (file_flags | O_NONBLOCK);
  if (want != file_flags && fcntl(fd, F_SETFL, want) < 0) {
    int e = errno;
    putlog(L_ERROR, "%s %d: %s", "net_blocking", fd, wsa_strerror(e));
    file_flags = descriptor_mode = -1;
    return;
  }
  file_flags = want;
  descriptor_mode = blocking_mode;
}

void Socket::NoDelay(bool on) {
  if (fd < 0 || nodelay_mode == (on ? 1 : 0)) return;
  set_nodelay(fd, on);
  nodelay_mode = on ? 1 : 0;
}

void Socket::Set_start() { gettimeofday(&start, nullptr); }

long Socket::Get_delay() const {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_usec - start.tv_usec) / 1000L;
}

int Socket::wait_io(short events, int seconds) {
  if (seconds <= 0) seconds = timeout > 0 ? timeout : SOCKET_IO_TIMEOUT;
  struct pollfd p = {fd, events, 0};
  int n;
  do {
    n = fiber_poll(&p, 1, seconds * 1000);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    errno = ETIMEDOUT;
    return 0;
  }
  if (n < 0 || (p.revents & POLLNVAL)) {
    if (n > 0) errno = EBADF;
    return -1;
  }
  // Error and hang-up are left to the next call, which reports them.
  return 1;
}

// Reads from the descriptor or the TLS session; -1 with errno on failure
// (EAGAIN when it would block, ETIMEDOUT when a waiting read timed out).
ssize_t Socket::sys_read(void *buffer, size_t length, bool nowait, int wait) {
  if (encrypted && ssl) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(length, INT32_MAX)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (e == SSL_ERROR_SYSCALL && r == 0 && errno == 0) return 0;  // unclean EOF
        if (errno == 0) errno = EIO;
        return -1;
      }
      if (nowait || blocking_mode == 0) {
        errno = EAGAIN;
        return -1;
      }
      // A partial record: wait for the rest as a plain read would.
      if (wait_io(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wait) < 1) {
        dead = true;
        return -1;
      }
    }
  }
  int flags = nowait || blocking_mode == 0 ? MSG_DONTWAIT : 0;
  ssize_t r;
  do {
    r = recv(fd, buffer, length, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A blocking write waits at most the socket's time-out for the peer to take
// more: a peer that stopped reading must not hold the thread for ever.
ssize_t Socket::sys_write(const void *buffer, size_t length) {
  if (encrypted && ssl) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_write(ssl, buffer, static_cast<int>(std::min<size_t>(length, INT32_MAX)));
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        if (errno == 0) errno = EPIPE;
        return -1;
      }
      if (blocking_mode == 0) {
        errno = EAGAIN;
        return -1;
      }
      if (wait_io(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout) < 1) {
        dead = true;
        return -1;
      }
    }
  }
  ssize_t r;
  for (;;) {
    r = send(fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || blocking_mode == 0) return r;
    if (wait_io(POLLOUT, timeout) < 1) {
      dead = true;
      return -1;
    }
  }
}

ssize_t Socket::Read(void *destination, ssize_t length, int wait) {
  char *dst = static_cast<char *>(destination);
  if (input.length == 0 && !encrypted && fd >= 0 && length != 0) return read_direct(dst, length, wait);
  if (wait != -1 && (length == -1 || input.length < static_cast<size_t>(length)) &&
      !(ssl && SSL_pending(ssl) > 0)) {
    Blocking(true);
    struct pollfd p = {fd, POLLIN, 0};
    int r;
    do {
      r = fiber_poll(&p, 1, wait * 1000);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL)) || ((p.revents & POLLHUP) && !(p.revents & POLLIN))) {
      dead = true;
      return -1;
    }
    size_t unread = 0;
    int u = net_get_unread(fd, &unread);
    if (u < 0) return u;
    if (u == 0) return 0;  // readable with nothing to read: the peer closed
  }

  size_t delivered = 0;
  if (length != -1 && input.length > 0) {
    size_t want = static_cast<size_t>(length);
    if (input.length >= want) {
      memcpy(dst, input.data, want);
      input.Consume(want);
      return CallBackEvent(SOCK_EVENT_READ, length, dst) == -1 ? -1 : length;
    }
    delivered = input.length;
    memcpy(dst, input.data, delivered);
    input.Resize(0);
  }

  size_t block = BLOCKSIZE;
  size_t allowed = Throttle(0);
  if (allowed > 0 && allowed < block) block = allowed;
  ssize_t r;
  int saved;
  if (length != -1) {
    // The rest of a counted read goes straight to the destination: reading
    // ahead would leave the buffer never quite empty, and every later block
    // would be copied through it.
    size_t want = std::min(block, static_cast<size_t>(length) - delivered);
    r = sys_read(dst + delivered, want, wait == -1, wait);
    saved = errno;
    if (r > 0) {
      if (read_limit) read_limit->Incr(r);
      bytes_read += static_cast<uint32_t>(r);
      delivered += static_cast<size_t>(r);
    }
  } else {
    // Read straight into the input buffer: no block-sized stack area.
    size_t old = input.length;
    input.Resize(old + block);
    r = sys_read(input.data + old, block, wait == -1, wait);
    saved = errno;
    input.Resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
    if (r > 0) {
      if (read_limit) read_limit->Incr(r);
      bytes_read += static_cast<uint32_t>(r);
      return r;
    }
  }
  if (delivered > 0) {
    if (r < 0) CallBackEvent(SOCK_EVENT_ERROR, r, nullptr);
    return CallBackEvent(SOCK_EVENT_READ, delivered, dst) == -1 ? -1 : static_cast<ssize_t>(delivered);
  }
  // A read that was not to wait and found nothing yet is no error.
  if (r < 0 && saved != EAGAIN && saved != EWOULDBLOCK) {
    if (saved == ECONNRESET || saved == EPIPE) dead = true;
    CallBackEvent(SOCK_EVENT_ERROR, r, nullptr);
  }
  errno = saved;
  return r;
}

// Read with nothing buffered on a plain socket: try the descriptor first and
// poll only when it has nothing yet, since a waiting read usually finds its
// data already there. A counted read goes straight to the destination (no
// read-ahead, no copy through the input buffer); a block read fills at most
// one buffer step so the buffer stays a reusable one-step block.
ssize_t Socket::read_direct(char *dst, ssize_t length, int wait) {
  size_t room = BLOCKSIZE;
  size_t allowed = Throttle(0);
  if (allowed > 0 && allowed < room) room = allowed;
  if (length == -1) {
    room = std::min(room, STEP);
  } else {
    room = std::min(room, static_cast<size_t>(length));
  }
  if (wait != -1) Blocking(true);
  char *where = dst;
  if (length == -1) {
    input.Resize(room);
    where = input.data;
  }
  ssize_t r = sys_read(where, room, true, -1);
  if (r < 0 && errno == EAGAIN && wait != -1) {
    struct pollfd p = {fd, POLLIN, 0};
    int n;
    do {
      n = fiber_poll(&p, 1, wait * 1000);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (p.revents & (POLLERR | POLLNVAL)) || ((p.revents & POLLHUP) && !(p.revents & POLLIN))) {
      if (length == -1) input.Resize(0);
      if (n == 0) return 0;
      dead = true;
      return -1;
    }
    r = sys_read(where, room, true, -1);
  }
  int saved = errno;
  if (length == -1) input.Resize(r > 0 ? static_cast<size_t>(r) : 0);
  if (r > 0) {
    if (read_limit) read_limit->Incr(r);
    bytes_read += static_cast<uint32_t>(r);
    if (length == -1) return r;
    return CallBackEvent(SOCK_EVENT_READ, r, dst) == -1 ? -1 : r;
  }
  if (r < 0) {
    // Still nothing after poll reported input: as if the peer had closed.
    if (saved == EAGAIN && wait != -1) return 0;
    // A read that was not to wait and found nothing yet is no error.
    if (saved == EAGAIN || saved == EWOULDBLOCK) {
      errno = saved;
      return r;
    }
    if (saved == ECONNRESET || saved == EPIPE) dead = true;
    CallBackEvent(SOCK_EVENT_ERROR, r, nullptr);
  }
  errno = saved;
  return r;
}

ssize_t Socket::GetLine(char *destination, ssize_t capacity, int wait) {
  const char *lf;
  size_t scanned = 0;
  while (!(lf = input.length ? static_cast<const char *>(memchr(input.data + scanned, '\n', input.length - scanned))
                             : nullptr)) {
    scanned = input.length;
    if (input.length >= max_line) return GETLINE_OVERFLOW;
    ssize_t r = Read(nullptr, -1, wait);
    if (r < 1) return r;
  }
  size_t line = static_cast<size_t>(lf - input.data) + 1;
  if (line > max_line) {
    input.Consume(line);
    return GETLINE_OVERFLOW;
  }
  ssize_t result = static_cast<ssize_t>(line);
  if (capacity != -1) {
    size_t cap = static_cast<size_t>(capacity);
    if (cap == 0) {
      input.Consume(line);
      return GETLINE_OVERFLOW;
    }
    size_t copy = std::min(line, cap);
    memcpy(destination, input.data, copy);
    if (copy == cap)
      destination[cap - 1] = '\0';
    else
      destination[copy] = '\0';
    // Only the line feed may be lost to the terminator; anything more is an
    // overflow the caller must see.
    result = line > cap ? GETLINE_OVERFLOW : static_cast<ssize_t>(copy);
  }
  input.Consume(line);
  return result;
}

void Socket::count_written(size_t n) {
  if (write_limit) write_limit->Incr(n);
  bytes_written += static_cast<uint32_t>(n);
}

ssize_t Socket::Write(const void *data, ssize_t length) {
  ssize_t queued_result = 0;
  bool failed = false;
  if (output.length > 0 && !frozen && length > 0 && !encrypted && !write_limit && fd >= 0) {
    // Queued bytes (a head held back for its body) and the new data leave
    // in one system call and, on a small response, one packet.
    struct iovec iov[2] = {{output.data, output.length}, {const_cast<void *>(data), static_cast<size_t>(length)}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    // Never blocks: a short or refused send falls to the waiting path below.
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t r;
    do {
      r = sendmsg(fd, &msg, flags);
    } while (r < 0 && errno == EINTR);
    if (r >= static_cast<ssize_t>(output.length)) {
      size_t queued = output.length;
      count_written(queued);
      output.Resize(0);
      size_t sent = static_cast<size_t>(r) - queued;
      if (sent > 0) count_written(sent);
      // What did not fit waits in the queue, as on any short write.
      if (sent < static_cast<size_t>(length))
        output.Append(static_cast<const char *>(data) + sent, static_cast<size_t>(length) - sent);
      if (CallBackEvent(SOCK_EVENT_WRITE, length, data) == -1 && sent > 0) return -1;
      return static_cast<ssize_t>(sent);
    }
    if (r > 0) {
      count_written(r);
      output.Consume(r);
    }
    // Otherwise the general path below retries the queue and reports.
  }
  if (output.length > 0 && !frozen) {
    size_t n = output.length;
    size_t allowed = Throttle(1);
    if (allowed > 0 && allowed < n) n = allowed;
    ssize_t r = sys_write(output.data, n);
    if (r > 0) {
      count_written(r);
      output.Consume(r);
      queued_result = r;
    } else {
      failed = true;
      queued_result = -1;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Blocking(true);
      } else {
        int e = errno;
        putlog(L_ERROR | L_NETWORK, "[socket write.1] %s", wsa_strerror(e));
        if (e == EPIPE || e == ECONNRESET) dead = true;
      }
    }
  }
  if (length == -1) {
    if (failed) {
      CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
      return -1;
    }
    CallBackEvent(SOCK_EVENT_WRITE, -1, nullptr);
    return queued_result;
  }

  const char *p = static_cast<const char *>(data);
  size_t len = static_cast<size_t>(length);
  size_t sent = 0;
  if (output.length == 0 && !frozen) {
    while (sent < len) {
      size_t n = len - sent;
      size_t allowed = Throttle(1);
      if (allowed > 0 && allowed < n) n = allowed;
      ssize_t r = sys_write(p + sent, n);
      if (r > 0) {
        count_written(r);
        sent += r;
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        Blocking(true);
        output.Append(p + sent, len - sent);
        if (sent == 0) {
          CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
          return -1;
        }
        CallBackEvent(SOCK_EVENT_WRITE, sent, p);
        return sent;
      }
      putlog(L_ERROR | L_NETWORK, "[socket write.2] %s", wsa_strerror(e));
      if (e == EPIPE || e == ECONNRESET) dead = true;
      CallBackEvent(SOCK_EVENT_ERROR, -1, nullptr);
      return -1;
    }
  }
  if (sent < len) output.Append(p + sent, len - sent);
  if (sent > 0) {
    if (CallBackEvent(SOCK_EVENT_WRITE, length, data) == -1) return -1;
    return sent;
  }
  CallBackEvent(SOCK_EVENT_WRITE, length, data);
  return 0;
}

ssize_t Socket::PutSock(const char *format, ...) {
  char area[8192];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(area, sizeof area, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  if (n > static_cast<int>(sizeof area) - 1) n = sizeof area - 1;
  NoDelay(true);
  return Write(area, n);
}

void Socket::Flush() {
  frozen = false;
  if (!dead && fd >= 0) {
    Blocking(true);
    NoDelay(true);
    while (output.length > 0) {
      if (Write(nullptr, -1) < 1) break;
    }
  }
  output.Resize(0);
}

ssize_t Socket::WriteFilebuf(Filebuf *buffer) {
  ssize_t r = Write(buffer->data(), static_cast<ssize_t>(buffer->size()));
  Flush();
  return r;
}

void Socket::PushFront(const void *data, size_t length) {
  if (length == 0) return;
  size_t old = input.length;
  input.Resize(old + length);
  memmove(input.data + length, input.data, old);
  memcpy(input.data, data, length);
}

size_t Socket::XfertoFilebuf(Filebuf *buffer, int which) {
  SocketBuffer &b = which == 0 ? input : output;
  size_t n = b.length;
  if (buffer && n) buffer->Add(b.data, n);
  b.Resize(0);
  return n;
}

void Socket::Clear(int which) { (which == 0 ? input : output).Resize(0); }

void Socket::SetRate(LimitGroup *read_group, LimitGroup *write_group) {
  if (read_limit) read_limit->Release();
  if (write_limit) write_limit->Release();
  read_limit = read_group ? read_group->New() : nullptr;
  write_limit = write_group ? write_group->New() : nullptr;
}

// Length of one counting window of a rate limit.
static constexpr long LIMIT_WINDOW_US = 100000;

size_t Socket::Throttle(int direction) {
  LimitGroup *g = direction == 0 ? read_limit : write_limit;
  if (!g) return 0;
  g->Lock();
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (g->count == 0 && g->window_start.tv_sec == 0) {
    g->window_start = now;
    g->Unlock();
    return g->allowance ? g->allowance : 1;
  }
  long elapsed = (now.tv_sec - g->window_start.tv_sec) * 1000000L + (now.tv_usec - g->window_start.tv_usec);
  size_t result;
  if (elapsed >= LIMIT_WINDOW_US || elapsed < 0) {
    // A new window. One just missed starts where the last ended, so that
    // time spent writing or a late wake-up never stretches the rate; after
    // a pause the window starts now.
    if (elapsed >= 0 && elapsed < 2 * LIMIT_WINDOW_US)
      timeradd_us(&g->window_start, LIMIT_WINDOW_US);
    else
      g->window_start = now;
    g->count = 0;
    result = g->allowance;
  } else if (g->count < g->allowance) {
    result = g->allowance - g->count;
  } else if (in_fiber()) {
    // A fiber must not sleep holding the group's mutex (a fiber of the same
    // carrier waiting for it would stop the carrier): it sleeps out the
    // window and asks again.
    g->Unlock();
    fiber_sleep_ms((LIMIT_WINDOW_US - elapsed + 999) / 1000);
    return Throttle(direction);
  } else {
    // Sleeping under the group mutex makes every socket of the group wait,
    // so the group as a whole keeps to its rate.
    usleep(static_cast<useconds_t>(LIMIT_WINDOW_US - elapsed));
    g->count = 0;
    timeradd_us(&g->window_start, LIMIT_WINDOW_US);
    result = g->allowance;
  }
  g->Unlock();
  sched_yield();
  // A rate below 10 bytes per second still lets one byte through a window.
  return result ? result : 1;
}

int Socket::CallBackAdd(socket_callback_fn function, void *argument, int mask) {
  int id = next_callback_id++;
  callbacks.push_back({function, argument, id, mask});
  return id;
}

void Socket::CallBackMaskSet(int id, int mask) {
  for (auto &c : callbacks)
    if (c.id == id) {
      c.mask = mask;
      return;
    }
  KV_ASSERT(!"unknown callback id");
}

int Socket::CallBackMaskGet(int id) {
  for (auto &c : callbacks)
    if (c.id == id) return c.mask;
  KV_ASSERT(!"unknown callback id");
  return 0;
}

void Socket::CallBackRemove(int id) {
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
    if (it->id == id) {
      callbacks.erase(it);
      return;
    }
  KV_ASSERT(!"unknown callback id");
}

int Socket::CallBackEvent(int event, ssize_t length, const void *data) {
  // Index loop: a callback may add callbacks.
  for (size_t i = 0; i < callbacks.size(); i++) {
    if (!(callbacks[i].mask & event)) continue;
    if (callbacks[i].function(callbacks[i].argument, length, data) == -1) return -1;
  }
  return 0;
}

int Socket::Encrypt(int mode, const char *host, int handshake_timeout) {
  if (mode != 1 || fd < 0 || encrypted) return 0;
  // The session works on a non-blocking descriptor (see Blocking); the
  // mode the owner asked for is kept and emulated.
  signed char wanted = blocking_mode;
  DescriptorBlocking(false);
  blocking_mode = wanted;
  SSL *s = ssl_client_handshake(fd, host, handshake_timeout > 0 ? handshake_timeout : timeout);
  if (!s) {
    dead = true;
    return 0;
  }
  ssl = s;
  encrypted = true;
  return 1;
}

bool Socket::AcceptTls(SSL_CTX *ctx, int handshake_timeout, const char *peer) {
  if (fd < 0 || encrypted) return false;
  signed char wanted = blocking_mode;
  DescriptorBlocking(false);
  blocking_mode = wanted;
  SSL *s = ssl_server_handshake(ctx, fd, handshake_timeout, peer);
  if (!s) {
    dead = true;
    return false;
  }
  ssl = s;
  encrypted = true;
  return true;
}
