// Reading heads from and writing heads to the sockets of a connection.
#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <memory>
#include <vector>

#include "base/fiber/fiber.h"
#include "core/headio/header_io.h"
#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "core/connection/connection.h"
#include "core/connection/transfer.h"
#include "core/extensions/filter.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

static constexpr const char *KV_MODULE = "src/core/headio";

// The coarse clock reads no hardware counter, and this runs several times
// per head; its few milliseconds of grain are plenty for a time-out.
static long long monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static const char *peer_name(CONNECTION_T *conn, int side) {
  if (side) {
    HEADER *r = conn->tx->request;
    return (r && r->host && *r->host) ? r->host : "server";
  }
  return conn->client_ip ? conn->client_ip : "client";
}

static bool socket_open(const Socket *s) { return s && s->fd >= 0 && !s->dead; }

char *header_get(CONNECTION_T *conn, int side, int timeout, int *refuse, bool *timed_out) {
  if (refuse) *refuse = 0;
  if (timed_out) *timed_out = false;
  Socket *sock = side ? conn->server_socket : conn->client_socket;
  if (!socket_open(sock)) return nullptr;
  HeaderReader reader;
  // One line buffer per thread: a head is read twice per request, and
  // allocating and zero-filling this much each time showed in profiles. A
  // carrier's fibers share it safely: a line is taken without waiting and
  // copied into the reader before the next wait.
  static thread_local std::unique_ptr<char[]> line_buffer(new char[HEADER_MAX + 1]);
  char *line = line_buffer.get();
  // The time-out bounds the whole head, not each line: a client sending one
  // line at a time must not hold a worker for ever.
  const long long started = monotonic_ms();
  const long long limit_ms = static_cast<long long>(timeout) * 1000;
  bool too_large = false;
  bool malformed = false;
  bool first_try = true;

  for (;;) {
    long long waited = monotonic_ms() - started;
    if (timeout > 0 && waited >= limit_ms) {
      putlog(L_NETWORK, "%s:%d %s timedout: %lld of %d", __func__, __LINE__, peer_name(conn, side),
             waited / 1000, timeout);
      if (timed_out) *timed_out = true;
      break;
    }
    Socket *other = side ? conn->client_socket : conn->server_socket;
    if (!side && first_try && !sock->has_buffered_input() && !sock->encrypted) {
      // A client's head is usually there already (the caller has just seen
      // the socket readable): read before asking poll.
      first_try = false;
      ssize_t r = sock->Read(nullptr, -1, -1);
      if (r == 0) break;  // the client closed
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        sock->dead = true;
        conn->keepalive_client = 0;
        break;
      }
    }
    if (!sock->has_buffered_line()) {
      struct pollfd fds[2];
      nfds_t n = 1;
      fds[0] = {sock->fd, POLLIN, 0};
      // While a server's head is awaited the client is read only up to a
      // bound: what it sends beyond waits in the kernel, not in memory.
      if (socket_open(other) && (side == 0 || other->input_length() < SOCKET_READ_AHEAD_LIMIT))
        fds[n++] = {other->fd, POLLIN, 0};
      int wait_ms = timeout > 0 ? static_cast<int>(limit_ms - waited) : -1;
      int r = fiber_poll(fds, n, wait_ms);
      if (r < 0) continue;  // interrupted: the time-out check runs again
      if (r == 0) continue;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) ||
          ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN))) {
        sock->dead = true;
        if (!side) conn->keepalive_client = 0;
        break;
      }
      if (!(fds[0].revents & POLLIN)) {
        if (n > 1 && fds[1].revents) {
          // The other side spoke first: keep its data for later.
          if (other->Read(nullptr, -1, -1) > 0 && !(fds[1].revents & (POLLERR | POLLHUP)))
            continue;
          putlog(L_ERROR | L_HEADER, "%s:%d %s %s", __func__, __LINE__, peer_name(conn, !side),
                 "connection closed");
          if (!side) {
            other->CloseDescriptor();
            other->dead = true;
            delete conn->server_socket;
            conn->server_socket = nullptr;
            continue;
          }
          conn->keepalive_client = 0;
          conn->keepalive_server = 0;
          if (conn->client_socket) conn->client_socket->dead = true;
          break;
        }
        continue;
      }
    }
    // Poll has seen input (or a line is buffered): take what is there
    // without waiting, so a line that trickles in byte by byte is waited for
    // by the poll above, within the head's time-out.
    ssize_t got = sock->GetLine(line, static_cast<ssize_t>(reader.room() + 1), -1);
    if (got == GETLINE_OVERFLOW) {
      too_large = true;
      break;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !sock->dead) continue;  // a partial line
    if (got <= 0) break;
    HeaderReader::State state = reader.add_line(line, static_cast<size_t>(got));
    if (state == HeaderReader::DONE) return xstrdup(reader.text().c_str());
    if (state == HeaderReader::TOO_LARGE) {
      too_large = true;
      break;
    }
    if (state == HeaderReader::BAD) {
      malformed = true;
      break;
    }
  }
  // An unfinished head is never parsed: the caller answers it.
  if (refuse) {
    if (too_large)
      *refuse = 431;
    else if (malformed || !reader.empty())
      *refuse = 400;
  }
  return nullptr;
}

static void fill_context(HEADER_SEND_CONTEXT *ctx, CONNECTION_T *conn) {
  ctx->connection = conn;
  if (!conn) return;
  if (connections_closing()) conn->keepalive_client = 0;
  ctx->keepalive_client = &conn->keepalive_client;
  ctx->keepalive_server = conn->keepalive_server;
  if (conn->tx->request) {
    ctx->client_request_type = conn->tx->request->type;
    ctx->request_host = conn->tx->request->host;
  }
  ctx->parent_authorization = filters.parent_authorization(*conn->tx);
  ctx->cookie_filter = head_cookie_filter;
}

CookieLine head_cookie_filter(CONNECTION_T *conn, const HTTP_HEADER &line, CookieDirection direction,
                              std::string *out) {
  return filters.head_cookie(*conn->tx, line, direction, out);
}

int header_send_filebuf(Filebuf *buffer, const HEADER *header, CONNECTION_T *conn, int mode) {
  HEADER_SEND_CONTEXT ctx;
  fill_context(&ctx, conn);
  return header_serialise(buffer, header, &ctx, mode);
}

// The head as it may be logged: credentials and cookies never reach the
// log, neither in their headers nor in the request line.
std::string head_for_log(const char *text) {
  std::string out;
  const char *p = text;
  bool first = true;
  while (*p) {
    const char *end = strchr(p, '\n');
    std::string line(p, end ? static_cast<size_t>(end - p + 1) : strlen(p));
    p += line.size();
    if (first) {
      size_t scheme = line.find("://");
      size_t at = line.find('@', scheme == std::string::npos ? 0 : scheme);
      size_t space = line.find(' ', scheme == std::string::npos ? 0 : scheme);
      if (scheme != std::string::npos && at != std::string::npos && (space == std::string::npos || at < space)) {
        size_t colon = line.find(':', scheme + 3);
        size_t slash = line.find('/', scheme + 3);
        if (colon != std::string::npos && colon < at && (slash == std::string::npos || slash > at))
          line.replace(colon + 1, at - colon - 1, "*");
      }
      first = false;
    } else if (!strncasecmp(line.c_str(), "Authorization:", 14) ||
               !strncasecmp(line.c_str(), "Proxy-Authorization:", 20)) {
      // The scheme stays readable, the credentials do not.
      size_t colon = line.find(':');
      size_t value = line.find_first_not_of(" \t", colon + 1);
      size_t scheme_end = value == std::string::npos ? std::string::npos : line.find(' ', value);
      std::string kept = line.substr(0, scheme_end == std::string::npos ? colon + 1 : scheme_end);
      line = kept + " *\r\n";
    } else if (!strncasecmp(line.c_str(), "Cookie:", 7) || !strncasecmp(line.c_str(), "Set-Cookie:", 11)) {
      line = line.substr(0, line.find(':') + 1) + " *\r\n";
    } else if (!strncasecmp(line.c_str(), "WWW-Authenticate:", 17) ||
               !strncasecmp(line.c_str(), "Proxy-Authenticate:", 19)) {
      // The tokens of NTLM and Negotiate challenges are handshake state.
      size_t colon = line.find(':');
      size_t value = line.find_first_not_of(" \t", colon + 1);
      size_t blank = value == std::string::npos ? std::string::npos : line.find(' ', value);
      std::string scheme = value == std::string::npos ? "" : line.substr(value, blank == std::string::npos ? std::string::npos : blank - value);
      while (!scheme.empty() && (scheme.back() == '\r' || scheme.back() == '\n')) scheme.pop_back();
      if (blank != std::string::npos && (!strcasecmp(scheme.c_str(), "NTLM") || !strcasecmp(scheme.c_str(), "Negotiate")))
        line = line.substr(0, blank) + " *\r\n";
    }
    out += line;
  }
  return out;
}

// The head as it goes on the wire, logged at debug level; false when it
// was refused.
static bool head_for_wire(Filebuf *buffer, const HEADER *header, CONNECTION_T *conn, int side, int mode) {
  if (header_send_filebuf(buffer, header, conn, mode) < 0) return false;
  if (log_debug_wanted(L_HEADER)) {
    std::string text(buffer->data(), buffer->size());
    putlog(L_DEBUG | L_HEADER, "to %s:\n%s", peer_name(conn, side), head_for_log(text.c_str()).c_str());
  }
  return true;
}

int header_send(const HEADER *header, CONNECTION_T *conn, int side, int mode) {
  if (side == 0 && (conn->tx->flags & CONN_CLIENT_DETACHED)) return 0;
  Filebuf buffer;
  if (!head_for_wire(&buffer, header, conn, side, mode)) return -1;
  return static_cast<int>(net_filebuf_send(&buffer, conn, side));
}

int header_send_held(const HEADER *header, CONNECTION_T *conn, int mode) {
  if (conn->tx->flags & CONN_CLIENT_DETACHED) return 0;
  Socket *s = conn->client_socket;
  if (!socket_open(s)) return -1;
  Filebuf buffer;
  if (!head_for_wire(&buffer, header, conn, 0, mode)) return -1;
  s->NoDelay(true);
  s->Queue(buffer.data(), buffer.size());
  return static_cast<int>(buffer.size());
}

void header_variables(CONNECTION_T *conn, const char *prefix,
                      const std::vector<HTTP_HEADER> &list) {
  // Set when first read: few requests ever read them.
  VariableMap &variables = conn->tx->variables;
  variables.defer(prefix);
  for (const HTTP_HEADER &h : list) variables.defer_line(h.name, h.value);
}

// The name the proxy gives itself in Via; replaced as a whole by the
// general settings, read by every request.
static std::atomic<std::shared_ptr<const std::string>> via_name{std::make_shared<const std::string>()};
// Each thread keeps a copy until the name changes: loading the shared name
// takes two atomic updates of lines every carrier writes.
static std::atomic<unsigned> via_generation{1};

void via_name_set(const std::string &name) {
  via_name.store(std::make_shared<const std::string>(name));
  via_generation.fetch_add(1, std::memory_order_release);
}

void via_header_update(CONNECTION_T *conn, HEADER *head) {
  if (!head) return;
  static thread_local unsigned seen = 0;
  static thread_local std::string name;
  unsigned generation = via_generation.load(std::memory_order_acquire);
  if (generation != seen) {
    name = *via_name.load();
    seen = generation;
  }
  std::string received_by = name;
  if (received_by.empty()) {
    received_by = conn->interface_ip ? conn->interface_ip : "";
    received_by += ':' + std::to_string(conn->listen_port);
  }
  via_header_set(head, received_by.c_str(), KORVANE_VERSION);
}

void xcache_header_update(CONNECTION_T *conn, int miss) {
  if (!conn->tx->response) return;
  xcache_header_set(conn->tx->response, miss, KORVANE_VERSION);
}

void protocol_init() { connection_release_install(http_header_free); }
