// Loops that move bodies between the two sockets of a connection.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/fiber/fiber.h"
#include "core/connection/transfer.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

static constexpr const char *KV_MODULE = "src/core/connection";

static NetTransferHttp transfer_http = {nullptr, nullptr};
static NetTransferCache transfer_cache = {nullptr, nullptr};

void net_transfer_install(const NetTransferHttp &http) { transfer_http = http; }
void net_transfer_install(const NetTransferCache &cache) { transfer_cache = cache; }
int net_proxy_idle_timeout = 300;

// Below this a body costs more in pipe set-up than its copies.
static constexpr size_t SPLICE_MIN = 65536;

// Most body bytes a relay holds for a destination that reads slower than
// the source sends (as much as a peer's read-ahead).
static constexpr size_t RELAY_QUEUE_LIMIT = SOCKET_READ_AHEAD_LIMIT;

static const char *ip_of(CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

static const char *host_of(CONNECTION_T *conn) {
  const char *h = transfer_http.request_host ? transfer_http.request_host(conn) : nullptr;
  return h && *h ? h : "server";
}

static long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

static bool live(Socket *s) { return s && !s->dead && s->fd >= 0; }

// Transfer buffers come from the heap: BLOCKSIZE follows the kernel's buffer
// sizes and -b, and may exceed what a worker's stack can hold. At 128 KiB a
// fresh one per body was mapped and unmapped by the allocator each time, so
// every thread keeps one for its next transfer.
namespace {

thread_local ThreadBlockCache<1> spare_block;
thread_local size_t spare_size = 0;  // BLOCKSIZE when the spare was kept

class BlockBuffer {
 public:
  BlockBuffer() : size_(BLOCKSIZE) {
    block_ = spare_size == size_ ? spare_block.take() : nullptr;
    if (!block_) block_ = static_cast<char *>(malloc(size_));
    if (!block_) assertion_failure(KV_MODULE, __LINE__, __func__, size_);
  }
  ~BlockBuffer() {
    if (spare_size != size_) {
      spare_block.clear();
      spare_size = size_;
    }
    if (!spare_block.give(block_)) free(block_);
  }
  BlockBuffer(const BlockBuffer &) = delete;
  BlockBuffer &operator=(const BlockBuffer &) = delete;
  char *get() const { return block_; }

 private:
  char *block_;
  size_t size_;
};

}  // namespace

void net_release_thread_block() { spare_block.clear(); }

static void mark_failed(CONNECTION_T *conn) {
  conn->tx->flags |= CONN_TRANSFER_FAILED;
  conn->keepalive_client = 0;
  conn->keepalive_server = 0;
}

static void log_rate(const char *what, size_t bytes, long long start) {
  long long ms = now_ms() - start;
  putlog(L_DEBUG | L_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", what, bytes, static_cast<long>(ms),
         ms > 0 ? static_cast<double>(bytes) / static_cast<double>(ms) : static_cast<double>(bytes));
}

static bool streams_immediately(CONNECTION_T *conn) {
  if (!transfer_http.response_traits) return false;
  const char *type = nullptr;
  bool chunked = false;
  transfer_http.response_traits(conn, &type, &chunked);
  if (chunked) return true;
  return type && (strcasestr(type, "audio/") || strcasestr(type, "video/"));
}

// Plain sockets that nothing throttles can be relayed by the kernel alone.
static bool spliceable(const Socket *s);
static bool unobserved(const Socket *s);

namespace {
// One pipe per fiber (or thread) for spliced bodies, kept empty between
// uses: a splice may wait with bytes in the pipe.
struct BodyPipe {
  int r = -1, w = -1;
  size_t capacity = 0;
  ~BodyPipe() { drop(); }
  bool open() {
    if (r >= 0) return true;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = p[0];
    w = p[1];
    // The default size: larger pipes moved no faster on loopback.
    int size = fcntl(w, F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<size_t>(size) : 65536;
    return true;
  }
  void drop() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
    r = w = -1;
  }
};
FiberLocal<BodyPipe> body_pipe;
}  // namespace

// Large counted bodies between plain sockets go through a pipe with splice,
// so their bytes are never copied through user space. Read observers are
// told the byte counts without the data (the only observer counts bytes).
// Moves at most count bytes; returns how many were read from src, and marks
// the socket that failed dead.
// An upload stops once the server has spoken: its answer (an early 413 or
// 401) comes before the rest of the body, which it will not read.
static bool server_spoke(Socket *server) {
  if (server->has_buffered_input()) return true;
  struct pollfd p = {server->fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

static size_t splice_body(CONNECTION_T *conn, Socket *src, Socket *dst, size_t count, int wait_ms,
                          const char *src_name) {
  bool upload = dst == conn->server_socket;
  BodyPipe &p = body_pipe.get();
  bool src_blocking = src->blocking_mode != 0;
  src->DescriptorBlocking(false);
  dst->DescriptorBlocking(false);
  size_t moved = 0, held = 0;
  for (;;) {
    bool progress = false;
    if (moved < count && held < p.capacity) {
      ssize_t n = splice(src->fd, nullptr, p.w, nullptr, std::min(p.capacity - held, count - moved),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held += static_cast<size_t>(n);
        moved += static_cast<size_t>(n);
        src->bytes_read += static_cast<uint32_t>(n);
        progress = true;
        if (src->CallBackEvent(SOCK_EVENT_READ, n, nullptr) == -1) {
          src->dead = true;
          break;
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        putlog(L_ERROR | L_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
               ip_of(conn), "net_transfer", src_name, src_name, static_cast<ssize_t>(count - moved));
        src->dead = true;
        break;
      }
    }
    if (held) {
      ssize_t n = splice(p.r, nullptr, dst->fd, nullptr, held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held -= static_cast<size_t>(n);
        dst->bytes_written += static_cast<uint32_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        putlog(L_NETWORK, "write: %s net_transfer failed send to: %s", wsa_strerror(errno), ip_of(conn));
        dst->dead = true;
        break;
      }
    }
    if (moved >= count && !held) break;
    if (upload && server_spoke(dst)) break;
    if (progress) continue;
    struct pollfd fds[2] = {{-1, 0, 0}, {-1, 0, 0}};
    if (moved < count && held < p.capacity) fds[0] = {src->fd, POLLIN, 0};
    if (held) fds[1] = {dst->fd, POLLOUT, 0};
    // Waiting only for the destination to take more: a peer that stopped
    // reading gets its own socket's time-out, as a blocking write would.
    int r = fiber_poll(fds, 2, fds[0].fd < 0 && dst->Get_timeout() > 0 ? dst->Get_timeout() * 1000 : wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // silence for the time-out: the transfer failed
    if ((fds[0].revents & (POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) {
      src->dead = true;
      break;
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      dst->dead = true;
      break;
    }
  }
  // Whatever is left in the pipe belongs to a failed transfer.
  if (held) p.drop();
  if (!src->dead) src->DescriptorBlocking(src_blocking);
  return moved;
}

namespace {

// One body relayed from a source socket to a destination, as net_transfer
// runs it: the two sockets, how far it got, and what ends it.
struct BodyRelay {
  CONNECTION_T *conn;
  bool to_client;
  Socket *src;
  Socket *dst;
  const char *src_name;
  const char *dst_name;
  ssize_t count;  // -1: until the source closes
  ssize_t remaining;
  int wait_ms;
  size_t moved = 0;
  bool source_closed = false;
  BlockBuffer block;

  // The destination is gone (it closed, failed, or its pipelined input
  // cannot be read): true when the transfer goes on without it.
  bool lose_destination() {
    putlog(L_NETWORK, "net_transfer failed read from: %s", dst_name);
    if (to_client && transfer_cache.shared && transfer_cache.shared(conn)) {
      putlog(L_NETWORK, "[IP:%s] allowing transfer with no client to continue", ip_of(conn));
      dst->dead = true;
      delete conn->client_socket;
      conn->client_socket = nullptr;
      conn->tx->flags |= CONN_CLIENT_DETACHED;
      dst = nullptr;
      return true;
    }
    dst->dead = true;
    return false;
  }

  // A write that failed other than for want of room.
  bool write_failed(ssize_t w, int e) {
    if (w >= 0 || ((e == EAGAIN || e == EWOULDBLOCK) && !dst->dead)) return false;
    dst->dead = true;
    putlog(L_NETWORK, "write: %s net_transfer failed send to: %s", wsa_strerror(e ? e : EPIPE),
           to_client ? ip_of(conn) : host_of(conn));
    return true;
  }

  // Once the buffered bytes are out, a large counted rest is spliced.
  bool splices(size_t queued_room, bool buffered) const {
    return queued_room && !buffered && count != -1 && static_cast<size_t>(remaining) >= SPLICE_MIN && live(dst) &&
           spliceable(src) && unobserved(dst) &&
           !(transfer_cache.feeding && transfer_cache.feeding(conn)) && body_pipe->open();
  }

  void splice_rest() {
    dst->Freeze(false);
    if (dst->output_length()) dst->Flush();
    if (!live(dst)) return;
    size_t got = splice_body(conn, src, dst, static_cast<size_t>(remaining), wait_ms, src_name);
    moved += got;
    remaining -= static_cast<ssize_t>(got);
  }

  // What poll said of the destination: room for the queue, or bytes (a
  // client's pipelined requests) or a close. False ends the transfer.
  bool serve_destination(short events) {
    if (events & POLLOUT) {
      // Room again: the queue goes out as far as the destination takes it.
      dst->Freeze(false);
      dst->Blocking(false);
      errno = 0;
      ssize_t w = dst->Write(nullptr, -1);
      if (write_failed(w, errno)) return false;
    }
    if (events & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      // The destination spoke: keep pipelined data, or notice it left.
      ssize_t got = -1;
      errno = 0;
      if (events & POLLIN) got = dst->Read(nullptr, -1, -1);
      bool kept = got > 0 || (got < 0 && errno == EAGAIN && !(events & (POLLHUP | POLLERR)));
      if (!kept && !lose_destination()) return false;
    }
    return true;
  }

  enum class Step { Next, Stop };

  // One read from the source, passed on at once. Stop when the source
  // closed or failed, or the destination failed.
  Step read_and_forward() {
    size_t want = BLOCKSIZE;
    if (count != -1) want = std::min(want, static_cast<size_t>(remaining));
    ssize_t got = src->Read(block.get(), static_cast<ssize_t>(want), -1);
    if (got < 1) {
      if (got < 0 && errno == EAGAIN) return Step::Next;
      if (count == -1 && got == 0) {
        source_closed = true;
      } else {
        putlog(L_ERROR | L_NETWORK, "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread",
               ip_of(conn), "net_transfer", src_name, src_name, remaining);
      }
      src->dead = true;
      return Step::Stop;
    }
    moved += got;
    if (count != -1) remaining -= got;

    // What arrived goes out at once, never held for more to come: a body
    // sent in small pieces over time (events, long polling) reaches the
    // client piece by piece. A queued head leaves with the first block in
    // one send.
    if (live(dst)) {
      dst->Freeze(false);
      dst->Blocking(false);
      errno = 0;
      ssize_t w = dst->Write(block.get(), got);
      if (write_failed(w, errno)) return Step::Stop;
    }
    return Step::Next;
  }
};

}  // namespace

ssize_t net_transfer(CONNECTION_T *conn, int direction, ssize_t count) {
  bool to_client = direction == 1;
  Socket *src = to_client ? conn->server_socket : conn->client_socket;
  Socket *dst = to_client ? conn->client_socket : conn->server_socket;
  if (to_client && (conn->tx->flags & CONN_CLIENT_DETACHED)) dst = nullptr;
  if (!src || src->fd < 0) return 0;

  bool streaming = to_client && streams_immediately(conn);
  if (count != 0) src->NoDelay(!streaming);
  // An unknown length ends only when the source closes; silence for the
  // connection's time-out is a failure, never a complete body.
  BodyRelay relay{conn,  to_client, src,   dst, to_client ? "server" : "client", to_client ? "client" : "server",
                  count, count,     conn->ctimeout * 1000, 0, false, {}};
  putlog(L_DEBUG | L_NETWORK, "%s:%d %zd bytes from %s to %s", "net_transfer", __LINE__, count, relay.src_name,
         relay.dst_name);
  long long start = now_ms();

  while (count == -1 || relay.remaining > 0) {
    // What the destination has not taken yet stays queued on it, up to a
    // bound: beyond it the source is not read until the destination took
    // some, so a slow reader holds a bounded part of a fast sender's body
    // (the rest waits in the kernel and in the sender).
    size_t queued = live(relay.dst) ? relay.dst->output_length() : 0;
    bool room = queued < RELAY_QUEUE_LIMIT;
    // Buffered input needs no poll; the destination is looked at again
    // whenever the loop has to wait.
    bool buffered = room && src->has_buffered_input();
    if (relay.splices(room, buffered)) {
      relay.splice_rest();
      break;
    }
    struct pollfd fds[2] = {{room ? src->fd : -1, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (live(relay.dst)) {
      short events = 0;
      // The destination's own input (a client's pipelined requests) is
      // kept only up to a bound; beyond it the destination is not read.
      if (relay.dst->input_length() < SOCKET_READ_AHEAD_LIMIT) events |= POLLIN;
      if (queued) events |= POLLOUT;
      fds[1] = {events ? relay.dst->fd : -1, events, 0};
      n = 2;
    }
    // Waiting for the destination alone: a peer that stopped reading gets
    // its own socket's time-out, as a blocking write would.
    int wait = !room && relay.dst->Get_timeout() > 0 ? relay.dst->Get_timeout() * 1000 : relay.wait_ms;
    int r = buffered ? 1 : fiber_poll(fds, n, wait);
    if (r < 0) {
      int e = errno;
      putlog(L_ERROR | L_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer", relay.remaining,
             wsa_strerror(e));
      if (e == EINTR) continue;
    }
    if (r <= 0 && !buffered) break;

    short dst_events = n == 2 && fds[1].fd >= 0 ? fds[1].revents : 0;
    if (!relay.serve_destination(dst_events)) break;

    bool src_ready = buffered || (fds[0].fd >= 0 && (fds[0].revents & POLLIN));
    if (!src_ready) {
      if (fds[0].fd >= 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
        src->dead = true;
        putlog(L_NETWORK, "[IP:%s] %s closed while transferring data between sockets", ip_of(conn),
               relay.src_name);
        break;
      }
      continue;
    }

    if (!to_client && live(relay.dst) && server_spoke(relay.dst)) break;
    if (relay.read_and_forward() == BodyRelay::Step::Stop) break;
  }

  if (relay.dst) {
    relay.dst->Freeze(false);
    if (!relay.dst->dead) relay.dst->Blocking(true);
    relay.dst->Flush();
  }
  bool complete = count == -1 ? relay.source_closed : relay.remaining <= 0;
  if (!complete) {
    putlog(L_ERROR | L_NETWORK, "[IP: %s] transfer failed", ip_of(conn));
    mark_failed(conn);
  }
  log_rate("net_transfer", relay.moved, start);
  return static_cast<ssize_t>(relay.moved);
}

ssize_t net_filebuf_read(Filebuf *buffer, CONNECTION_T *conn, int direction, ssize_t count) {
  bool from_server = direction == 1;
  Socket *src = from_server ? conn->server_socket : conn->client_socket;
  Socket *other = from_server ? conn->client_socket : conn->server_socket;
  const char *src_name = from_server ? "server" : "client";
  const char *other_name = from_server ? "client" : "server";
  if (!src || src->fd < 0) return 0;

  long long start = now_ms();
  BlockBuffer block;
  size_t total = 0;
  ssize_t remaining = count;
  bool source_closed = false;

  while (count == -1 || remaining > 0) {
    struct pollfd fds[2] = {{src->fd, POLLIN, 0}, {-1, 0, 0}};
    nfds_t n = 1;
    if (live(other)) {
      fds[1] = {other->fd, POLLIN, 0};
      n = 2;
    }
    bool buffered = src->has_buffered_input();
    int r = fiber_poll(fds, n, buffered ? 0 : conn->ctimeout * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 && !buffered) break;

    bool src_ready = buffered || (fds[0].revents & POLLIN);
    if (!src_ready && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) {
      putlog(L_NETWORK, "[IP:%s] %s: %s lost while reading %zd bytes pending data", ip_of(conn), "net_filebuf_read",
             src_name, remaining);
      src->dead = true;
      break;
    }
    if (n == 2 && fds[1].revents) {
      if (fds[1].revents & POLLIN) {
        ssize_t got = other->Read(nullptr, -1, -1);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
          other->dead = true;
          break;
        }
      } else if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
        putlog(L_NETWORK, "[IP: %s] %s lost while reading %zd bytes pending data from %s", ip_of(conn), other_name,
               remaining, src_name);
        other->dead = true;
        break;
      }
    }
    if (!src_ready) continue;

    size_t want = BLOCKSIZE;
    if (count != -1) want = std::min(want, static_cast<size_t>(remaining));
    ssize_t got = src->Read(block.get(), static_cast<ssize_t>(want), -1);
    if (got < 1) {
      if (got < 0 && errno == EAGAIN) continue;
      src->dead = true;
      if (count == -1 && got == 0) {
        source_closed = true;
        break;
      }
      putlog(L_NETWORK, "[IP:%s] %s: failed to read pending %zd bytes from %s", ip_of(conn), "net_filebuf_read",
             remaining, src_name);
      mark_failed(conn);
      return 0;
    }
    if (buffer) buffer->Add(block.get(), static_cast<size_t>(got));
    total += got;
    if (count != -1) remaining -= got;
  }

  bool complete = count == -1 ? source_closed : remaining <= 0;
  if (complete) {
    log_rate("net_filebuf_read", total, start);
    return static_cast<ssize_t>(total);
  }
  mark_failed(conn);
  long long ms = now_ms() - start;
  putlog(L_ERROR | L_NETWORK, "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ", "net_filebuf_read", total,
         count, static_cast<long>(ms), ms > 0 ? static_cast<double>(total) / static_cast<double>(ms) : 0.0);
  return static_cast<ssize_t>(total);
}

static Socket *side_socket(CONNECTION_T *conn, int side) { return side == 1 ? conn->server_socket : conn->client_socket; }

ssize_t net_filebuf_send(Filebuf *buffer, CONNECTION_T *conn, int side) {
  if (side == 0 && (conn->tx->flags & CONN_CLIENT_DETACHED)) return static_cast<ssize_t>(buffer->size());
  Socket *s = side_socket(conn, side);
  if (!s || s->fd < 0) return -1;
  s->NoDelay(true);
  s->Blocking(side == 1);
  ssize_t r = s->Write(buffer->data(), static_cast<ssize_t>(buffer->size()));
  s->Flush();
  return r;
}

// Sends the buffer as chunks; the last (empty) chunk only when every chunk
// went out, so a receiver never takes a cut body for a whole one.
static ssize_t send_chunks(Filebuf *buffer, CONNECTION_T *conn, int side, bool last) {
  if (side == 0 && (conn->tx->flags & CONN_CLIENT_DETACHED)) return static_cast<ssize_t>(buffer->size());
  Socket *s = side_socket(conn, side);
  if (!s || s->fd < 0) return -1;
  size_t size = buffer->size();
  size_t off = 0;
  bool complete = true;
  while (off < size) {
    size_t n = std::min(static_cast<size_t>(BLOCKSIZE), size - off);
    char head[32];
    int hl = snprintf(head, sizeof head, "%zx\r\n", n);
    // A write that fails outright ends the body; queued bytes are fine.
    if (s->Write(head, hl) < 0 || s->Write(buffer->data() + off, static_cast<ssize_t>(n)) < 0 ||
        s->Write("\r\n", 2) < 0 || s->dead) {
      complete = false;
      break;
    }
    off += n;
  }
  if (!complete) {
    s->Flush();
    return -1;
  }
  if (last) s->Write("0\r\n\r\n", 5);
  s->Flush();
  return static_cast<ssize_t>(off);
}

ssize_t net_filebuf_send_chunked(Filebuf *buffer, CONNECTION_T *conn, int side) {
  return send_chunks(buffer, conn, side, true);
}

ssize_t net_filebuf_send_chunked_p(Filebuf *buffer, CONNECTION_T *conn, int side) {
  return send_chunks(buffer, conn, side, false);
}

// ---- tunnel relay ----

namespace {
struct Direction {
  Socket *from, *to;
  bool eof = false;       // from has closed its sending side
  bool shut = false;      // shutdown(SHUT_WR) done on to
  size_t moved = 0;       // bytes read from from
  size_t limit = SIZE_MAX;  // most bytes from may send; then the tunnel ends
  const char *lost_msg;   // logged when from is lost
  const char *to_name;    // for the send failure message
};
}  // namespace

// Writes without ever leaving the descriptor blocking: a peer that stops
// reading must not stall the relay. -1 only on a real failure.
static ssize_t relay_write(Socket *s, const void *data, ssize_t len, int *error) {
  errno = 0;
  ssize_t w = s->Write(data, len);
  int e = errno;
  s->Blocking(false);
  if (w < 0 && (e == EAGAIN || e == EWOULDBLOCK) && !s->dead) return 0;
  if (w < 0) *error = e ? e : EPIPE;
  return w;
}

// Plain sockets that nothing observes or throttles can be relayed by the
// kernel alone: each direction moves through its own pipe with splice, so
// tunnel bytes are never copied through user space.
static bool spliceable(const Socket *s) {
  return !s->ssl && !s->encrypted && !s->read_limit && !s->write_limit;
}

// Tunnels hand data to no observer at all.
static bool unobserved(const Socket *s) { return spliceable(s) && s->callbacks.empty(); }

namespace {
// Pipe pages count against a per-user limit beyond which the kernel gives
// every new pipe of the user a minimal size, so grown tunnel pipes take at
// most a quarter of it together.
constexpr int TUNNEL_PIPE_BYTES = 256 * 1024;
constexpr long PIPE_SOFT_PAGES_DEFAULT = 16384;
std::atomic<long> grown_pipe_pages{0};

long grown_pipe_budget() {
  static const long budget = [] {
    long soft = PIPE_SOFT_PAGES_DEFAULT;
    if (FILE *f = fopen("/proc/sys/fs/pipe-user-pages-soft", "re")) {
      long v;
      if (fscanf(f, "%ld", &v) == 1 && v >= 0) soft = v;
      fclose(f);
    }
    return soft == 0 ? PIPE_SOFT_PAGES_DEFAULT * 64 : soft / 4;  // 0: no limit
  }();
  return budget;
}

struct Lane {
  Socket *from, *to;
  int pipe_r = -1, pipe_w = -1;
  size_t held = 0;      // bytes waiting in the pipe
  size_t capacity = 0;  // of the pipe
  size_t moved = 0;     // bytes read from from
  size_t limit = SIZE_MAX;  // most bytes from may send; then the tunnel ends
  bool eof = false;
  bool shut = false;
  // The pipe took nothing although the socket was readable: its slots are
  // full of small fragments. Reading waits until some of it went out, or
  // poll would report the socket readable again at once.
  bool full = false;
  const char *lost_msg;
  const char *to_name;
  ~Lane() {
    if (pipe_r >= 0) close(pipe_r);
    if (pipe_w >= 0) close(pipe_w);
    if (grown_pages) grown_pipe_pages.fetch_sub(grown_pages);
  }
  bool open_pipe() {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    pipe_r = p[0];
    pipe_w = p[1];
    // The default size: pipe memory is charged to the user per pipe, and
    // thousands of tunnels must not exhaust it.
    int size = fcntl(pipe_w, F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<size_t>(size) : 65536;
    return true;
  }
  // A lane whose pipe filled up carries a bulk transfer: a larger pipe
  // moves it with a quarter of the calls. Tried once per lane.
  void grow();
  long grown_pages = 0;
  bool grow_tried = false;
};

void Lane::grow() {
  if (grow_tried) return;
  grow_tried = true;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || capacity >= static_cast<size_t>(TUNNEL_PIPE_BYTES)) return;
  long extra = static_cast<long>(static_cast<size_t>(TUNNEL_PIPE_BYTES) - capacity) / page;
  if (grown_pipe_pages.fetch_add(extra) + extra > grown_pipe_budget()) {
    grown_pipe_pages.fetch_sub(extra);
    return;
  }
  int size = fcntl(pipe_w, F_SETPIPE_SZ, TUNNEL_PIPE_BYTES);
  if (size <= 0 || static_cast<size_t>(size) <= capacity) {
    grown_pipe_pages.fetch_sub(extra);
    return;
  }
  capacity = static_cast<size_t>(size);
  grown_pages = extra;
}
}  // namespace

static ssize_t splice_relay(CONNECTION_T *conn, Lane *lanes, ssize_t count) {
  Socket *socks[2] = {lanes[0].from, lanes[1].from};
  size_t total = 0;
  long long last_progress = now_ms();
  bool failed = false;

  // Bytes the head readers already took off the sockets go first, queued
  // on the other socket's output.
  for (int i = 0; i < 2 && !failed; i++) {
    Lane &l = lanes[i];
    size_t n = std::min(l.from->input_length(), l.limit);
    if (count != -1) n = std::min(n, static_cast<size_t>(count));
    if (!n) continue;
    int e = 0;
    if (relay_write(l.to, l.from->input_data(), static_cast<ssize_t>(n), &e) < 0) {
      putlog(L_NETWORK, "write: %s net_proxy failed send to: %s", wsa_strerror(e), l.to_name);
      failed = true;
    }
    l.from->input.Consume(n);
    l.moved += n;
    total += n;
  }

  while (!failed) {
    bool limit = count != -1 && total >= static_cast<size_t>(count);
    bool progress = false;
    for (int i = 0; i < 2 && !failed; i++) {
      Lane &l = lanes[i];
      if (l.to->output_length()) {
        int e = 0;
        ssize_t w = relay_write(l.to, nullptr, -1, &e);
        if (w < 0) {
          putlog(L_NETWORK, "write: %s net_proxy failed send to: %s", wsa_strerror(e), l.to_name);
          failed = true;
          break;
        }
        if (w > 0) progress = true;
      }
      if (l.held && !l.to->output_length()) {
        ssize_t n = splice(l.pipe_r, nullptr, l.to->fd, nullptr, l.held, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          l.held -= static_cast<size_t>(n);
          l.to->bytes_written += static_cast<uint32_t>(n);
          l.full = false;
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          putlog(L_NETWORK, "write: %s net_proxy failed send to: %s", wsa_strerror(errno), l.to_name);
          l.to->dead = true;
          failed = true;
          break;
        }
      }
      if (!l.eof && !limit && !l.full && l.held < l.capacity && l.moved < l.limit) {
        size_t want = std::min(l.capacity - l.held, l.limit - l.moved);
        if (count != -1) want = std::min(want, static_cast<size_t>(count) - total);
        ssize_t n = splice(l.from->fd, nullptr, l.pipe_w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          l.held += static_cast<size_t>(n);
          if (l.held >= l.capacity) l.grow();
          l.from->bytes_read += static_cast<uint32_t>(n);
          l.moved += static_cast<size_t>(n);
          total += static_cast<size_t>(n);
          limit = count != -1 && total >= static_cast<size_t>(count);
          progress = true;
        } else if (n == 0) {
          l.eof = true;
          progress = true;
        } else if (errno == EAGAIN) {
          l.full = l.held > 0;
        } else if (errno != EINTR) {
          putlog(L_NETWORK, l.lost_msg, ip_of(conn));
          l.from->dead = true;
          failed = true;
          break;
        }
      }
      // Half-close: once one side stopped sending and its data is through,
      // pass the close on and keep relaying the other way.
      if (l.eof && !l.shut && !l.held && !l.to->output_length()) {
        shutdown(l.to->fd, SHUT_WR);
        l.shut = true;
      }
    }
    if (failed) break;
    bool done = true;
    for (int i = 0; i < 2; i++)
      if (!(lanes[i].eof || limit) || lanes[i].held || lanes[i].to->output_length()) done = false;
    // A side that sent all it may ends the tunnel once that is delivered.
    for (int i = 0; i < 2; i++)
      if (lanes[i].moved >= lanes[i].limit && !lanes[i].held && !lanes[i].to->output_length()) done = true;
    if (done) break;
    if (progress) {
      last_progress = now_ms();
      continue;
    }

    struct pollfd fds[2];
    for (int i = 0; i < 2; i++) {
      Lane &out = lanes[i];     // reads socks[i]
      Lane &in = lanes[1 - i];  // writes socks[i]
      short ev = 0;
      if (!out.eof && !limit && !out.full && out.held < out.capacity && out.moved < out.limit) ev |= POLLIN;
      if (in.held || in.to->output_length()) ev |= POLLOUT;
      fds[i] = {ev ? socks[i]->fd : -1, ev, 0};
    }
    long long idle_left = net_proxy_idle_timeout * 1000LL - (now_ms() - last_progress);
    if (idle_left <= 0) {
      putlog(L_DEBUG | L_NETWORK, "[IP: %s] tunnel idle for %d seconds", ip_of(conn), net_proxy_idle_timeout);
      break;
    }
    int r = fiber_poll(fds, 2, static_cast<int>(std::min<long long>(idle_left, 1000LL * 3600)));
    if (r < 0 && errno != EINTR) {
      putlog(L_ERROR | L_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__, wsa_strerror(errno));
      break;
    }
    // An error or hang-up that no splice above turned into an end would
    // spin the loop: the socket is lost.
    for (int i = 0; i < 2 && r > 0; i++)
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLERR | POLLNVAL)) && !(fds[i].revents & POLLIN) &&
          !(fds[i].revents & POLLOUT)) {
        putlog(L_NETWORK, lanes[i].lost_msg, ip_of(conn));
        socks[i]->dead = true;
        failed = true;
      }
  }
  return static_cast<ssize_t>(total);
}

// What a tunnel moved counts like a body each way; a server that sent the
// whole download allowance ends it.
static void tunnel_counted(CONNECTION_T *conn, size_t up, size_t down, size_t allowance) {
  conn->tx->uploaded += up;
  conn->tx->transferred += down;
  if (allowance != TRANSFER_UNLIMITED && down >= allowance) {
    conn->tx->transfer_allowance = 0;
    conn->tx->flags |= CONN_TRANSFER_FAILED | CONN_LIMIT_CUT;
  } else if (allowance != TRANSFER_UNLIMITED) {
    conn->tx->transfer_allowance -= down;
  }
}

// The tunnel relay through user space, for sockets the kernel cannot splice
// (TLS, throttled or observed) or when no pipe could be had.
static ssize_t copy_relay(CONNECTION_T *conn, Direction (&dirs)[2], ssize_t count) {
  Socket *socks[2] = {dirs[0].from, dirs[1].from};
  BlockBuffer block;
  size_t total = 0;
  long long last_progress = now_ms();
  bool failed = false;

  // Pending output from earlier exchanges goes first.
  for (auto &d : dirs)
    if (d.to->output_length()) {
      int e = 0;
      if (relay_write(d.to, nullptr, -1, &e) < 0) failed = true;
    }

  while (!failed) {
    bool limit = count != -1 && total >= static_cast<size_t>(count);
    bool done = true;
    for (auto &d : dirs) {
      // Half-close: once one side stopped sending and its data is through,
      // pass the close on and keep relaying the other way.
      if (d.eof && !d.shut && d.to->output_length() == 0) {
        shutdown(d.to->fd, SHUT_WR);
        d.shut = true;
      }
      if (!(d.eof || limit) || d.to->output_length()) done = false;
    }
    // A side that sent all it may ends the tunnel once that is delivered.
    for (auto &d : dirs)
      if (d.moved >= d.limit && !d.to->output_length()) done = true;
    if (done) break;

    struct pollfd fds[2];
    bool buffered = false;
    for (int i = 0; i < 2; i++) {
      Direction &out = dirs[i];        // socks[i] is out.from
      Direction &in = dirs[1 - i];     // socks[i] is in.to
      short ev = 0;
      bool may_read = !out.eof && !limit && out.to->output_length() == 0 && out.moved < out.limit;
      if (may_read) ev |= POLLIN;
      if (may_read && socks[i]->has_buffered_input()) buffered = true;
      if (in.to->output_length()) ev |= POLLOUT;
      fds[i] = {ev ? socks[i]->fd : -1, ev, 0};
    }
    long long idle_left = net_proxy_idle_timeout * 1000LL - (now_ms() - last_progress);
    if (idle_left <= 0 && !buffered) {
      putlog(L_DEBUG | L_NETWORK, "[IP: %s] tunnel idle for %d seconds", ip_of(conn), net_proxy_idle_timeout);
      break;
    }
    int r = fiber_poll(fds, 2, buffered ? 0 : static_cast<int>(std::min<long long>(idle_left, 1000LL * 3600)));
    if (r < 0) {
      int e = errno;
      putlog(L_ERROR | L_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__, wsa_strerror(e));
      if (e == EINTR) continue;
      break;
    }
    if (r == 0 && !buffered) continue;  // re-checks the idle time

    for (int i = 0; i < 2 && !failed; i++) {
      Direction &d = dirs[i];
      Socket *from = d.from;
      short rev = fds[i].fd >= 0 ? fds[i].revents : 0;
      // Data out to socks[i] (queued from the other direction).
      Direction &back = dirs[1 - i];
      if ((rev & POLLOUT) && back.to->output_length()) {
        int e = 0;
        ssize_t w = relay_write(back.to, nullptr, -1, &e);
        if (w < 0) {
          putlog(L_NETWORK, "write: %s net_proxy failed send to: %s", wsa_strerror(e), back.to_name);
          failed = true;
          break;
        }
        if (w > 0) last_progress = now_ms();
      }
      bool readable = d.moved < d.limit && ((rev & POLLIN) || (!d.eof && !limit && d.to->output_length() == 0 &&
                                                               from->has_buffered_input()));
      if (!readable) {
        if (rev & POLLERR || ((rev & POLLHUP) && !d.eof)) {
          putlog(L_NETWORK, d.lost_msg, ip_of(conn));
          from->dead = true;
          failed = true;
        }
        continue;
      }
      size_t want = std::min(static_cast<size_t>(BLOCKSIZE), d.limit - d.moved);
      if (count != -1) want = std::min(want, static_cast<size_t>(count) - total);
      ssize_t got = from->Read(block.get(), static_cast<ssize_t>(want), -1);
      if (got < 0 && errno == EAGAIN) continue;
      if (got == 0) {
        d.eof = true;
        continue;
      }
      if (got < 0) {
        putlog(L_NETWORK, d.lost_msg, ip_of(conn));
        from->dead = true;
        failed = true;
        break;
      }
      total += got;
      d.moved += static_cast<size_t>(got);
      last_progress = now_ms();
      int e = 0;
      if (relay_write(d.to, block.get(), got, &e) < 0) {
        putlog(L_NETWORK, "write: %s net_proxy failed send to: %s", wsa_strerror(e), d.to_name);
        d.to->dead = true;
        failed = true;
      }
    }
  }
  return static_cast<ssize_t>(total);
}

// Both ways of a tunnel: client to server, and server to client within the
// download allowance.
template <typename Way>
static void tunnel_ways(CONNECTION_T *conn, Way *ways) {
  ways[0].from = conn->client_socket;
  ways[0].to = conn->server_socket;
  ways[0].lost_msg = "[IP: %s] active client socket lost while trying to make a connection";
  ways[0].to_name = host_of(conn);
  ways[1].from = conn->server_socket;
  ways[1].to = conn->client_socket;
  ways[1].lost_msg = "[IP: %s] active outgoing socket lost while trying to make a connection";
  ways[1].to_name = ip_of(conn);
  ways[1].limit = conn->tx->transfer_allowance;
}

ssize_t net_proxy(CONNECTION_T *conn, ssize_t count) {
  Socket *c = conn->client_socket;
  Socket *s = conn->server_socket;
  if (!live(c) || !live(s)) return 0;
  c->NoDelay(false);
  s->NoDelay(false);
  c->Freeze(false);
  s->Freeze(false);
  c->DescriptorBlocking(false);
  s->DescriptorBlocking(false);

  ssize_t total = -1;
  size_t up = 0, down = 0, allowance = 0;
  if (unobserved(c) && unobserved(s)) {
    Lane lanes[2];
    tunnel_ways(conn, lanes);
    // Without descriptors for the pipes the copying relay below still works.
    if (lanes[0].open_pipe() && lanes[1].open_pipe()) {
      total = splice_relay(conn, lanes, count);
      up = lanes[0].moved, down = lanes[1].moved, allowance = lanes[1].limit;
    }
  }
  if (total < 0) {
    Direction dirs[2];
    tunnel_ways(conn, dirs);
    total = copy_relay(conn, dirs, count);
    up = dirs[0].moved, down = dirs[1].moved, allowance = dirs[1].limit;
  }
  if (!c->dead) c->Blocking(true);
  if (!s->dead) s->Blocking(true);
  tunnel_counted(conn, up, down, allowance);
  return total;
}

// ---- reading framed bodies ------------------------------------------------------

static Socket *source_of(CONNECTION_T *conn, int direction) {
  return direction == 1 ? conn->server_socket : conn->client_socket;
}

static ssize_t read_chunksize(CONNECTION_T *conn, int direction) {
  Socket *src = source_of(conn, direction);
  if (!live(src) && !(src && src->has_buffered_input())) return -1;
  char line[64];
  for (int blank = 0; blank < 2; blank++) {
    ssize_t n = src->GetLine(line, sizeof line, conn->ctimeout);
    if (n < 1) return -1;
    // A stray line end left from a previous chunk is skipped once.
    if (line[0] == '\r' || line[0] == '\n') continue;
    long long size = chunk_size_parse(line, static_cast<size_t>(n));
    return size < 0 ? -1 : static_cast<ssize_t>(size);
  }
  return -1;
}

ssize_t next_chunksize(CONNECTION_T *conn, int direction) {
  Transaction::PendingChunk &pending = conn->tx->pending_chunk;
  if (pending.size >= 0 && pending.direction == direction) {
    ssize_t size = pending.size;
    pending.size = -1;
    return size;
  }
  return read_chunksize(conn, direction);
}

void chunk_keep(CONNECTION_T *conn, int direction, ssize_t size) {
  conn->tx->pending_chunk.size = size;
  conn->tx->pending_chunk.direction = direction;
}

// Trailers are dropped: they would reach the other side past the header
// filters.
bool chunk_trailers(CONNECTION_T *conn, int direction) {
  Socket *src = source_of(conn, direction);
  char line[HEADER_LINE_MAX];
  for (int i = 0; i < 100; i++) {
    ssize_t n = src->GetLine(line, sizeof line, conn->timeout);
    if (n < 1 && n != GETLINE_OVERFLOW) return false;
    if (n > 0 && (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n'))) return true;
  }
  return false;
}

bool chunk_end(CONNECTION_T *conn, int direction) {
  char line[8];
  ssize_t n = source_of(conn, direction)->GetLine(line, sizeof line, conn->timeout);
  return n > 0 && (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n'));
}

ssize_t http_transfer_discard(CONNECTION_T *conn, int direction) {
  HEADER *h = direction == 1 ? conn->tx->response : conn->tx->request;
  if (!h) return 0;
  ssize_t n = 0;
  if (h->chunked) {
    for (;;) {
      ssize_t size = next_chunksize(conn, direction);
      if (size < 0) {
        mark_failed(conn);
        break;
      }
      if (size == 0) {
        if (!chunk_trailers(conn, direction)) mark_failed(conn);
        break;
      }
      if (net_filebuf_read(nullptr, conn, direction, size) != size || !chunk_end(conn, direction)) break;
      n += size;
    }
  } else if (h->flags & HEADER_CONTENT_LENGTH) {
    if (h->content_length) n = net_filebuf_read(nullptr, conn, direction, static_cast<ssize_t>(h->content_length));
  } else if (direction == 1) {
    n = net_filebuf_read(nullptr, conn, direction, -1);
  }
  if (direction == 0) h->flags &= ~HEADER_REQUEST_BODY;
  return n;
}

bool expects_continue(const HEADER *req) {
  if (!req) return false;
  for (const HTTP_HEADER &h : req->headers)
    if (header_line_is(h, "Expect") && s_strcasestr(h.value.c_str(), "100-continue")) return true;
  return false;
}

