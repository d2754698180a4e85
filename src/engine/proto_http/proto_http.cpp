#include "base/fiber/fiber.h"
#include "engine/proto_http/proto_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/transfer.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "core/serverpool/serverpool.h"
#include "core/urlcommand/urlcommand.h"
#include "engine/proto_connect/proto_connect.h"
#include "http/html/html.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "services/cache/cache.h"
#include "settings/general/general.h"
#include "settings/network_section/network_section.h"
#include "settings/profiles/profiles.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/engine/proto_http";

// Set while the configuration is loaded at start-up (the internal fetch
// then uses the default interface and a fixed time-out).
bool startup_loading = false;

// Longest wait for a server's interim answer to "Expect: 100-continue"
// before the body is sent anyway: servers that do not know the header
// never answer it.
static constexpr int EXPECT_WAIT = 3;

static const char *ip_of(CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

static const char *host_of(CONNECTION_T *conn) {
  HEADER *r = conn->tx->request;
  return r && r->host ? r->host : "";
}

static bool live(Socket *s) { return s && !s->dead && s->fd >= 0; }

static void log_record(CONNECTION_T *conn, int cache_code, int status, const char *peer = nullptr) {
  LogEntry *log = conn->tx->log;
  if (!log) return;
  log->set_cachecode(cache_code);
  log->set_peercode(DIRECT);
  if (peer) LogEntry::set(log->peer_host, peer);
  log->status = status;
}

static void close_server(CONNECTION_T *conn) {
  delete conn->server_socket;
  conn->server_socket = nullptr;
}

// ---- connecting -------------------------------------------------------------

// A digest of the parent credentials a connection authenticates with
// (user, domain, password), keyed by a random value made once per process:
// it tells credentials apart in the pool's key without showing them, and
// cannot be tried against guesses outside this process.
static std::string parent_credentials_digest(const CONNECTION_T *conn) {
  static const std::string key = [] {
    unsigned char raw[32];
    KV_ASSERT(RAND_bytes(raw, sizeof raw) == 1);
    return std::string(reinterpret_cast<const char *>(raw), sizeof raw);
  }();
  std::string text = conn->proxy_user ? conn->proxy_user : "";
  text += '\0';
  text += conn->proxy_domain ? conn->proxy_domain : "";
  text += '\0';
  text += conn->proxy_password ? conn->proxy_password : "";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
       text.size(), mac, &length);
  OPENSSL_cleanse(text.data(), text.size());
  return hex_encode(mac, length < 16 ? length : 16);
}

std::string server_pool_scheme(const CONNECTION_T *conn) {
  const HEADER *req = conn->tx->request;
  std::string scheme = req && req->scheme ? req->scheme : "http";
  // Connections through a SOCKS server or a parent's tunnel lead to the
  // origin but are not interchangeable with direct ones: the route is part
  // of the key, so a request never leaves by a way its rule did not choose.
  if ((route_via_parent(conn->tx->route) && conn->tx->route != Route::Parent) && conn->tx->parent_host)
    scheme += " via " + std::to_string(static_cast<int>(conn->tx->route)) + ":" + conn->tx->parent_host + ":" + std::to_string(conn->tx->parent_port);
  // A parent (or SOCKS server) may have authenticated the connection itself
  // with the rule's credentials (NTLM binds the connection, not the
  // request): it is kept for requests that would authenticate as the same
  // user, never for another rule's or for one without credentials.
  if (route_via_parent(conn->tx->route) && conn->tx->parent_host && conn->proxy_user && *conn->proxy_user)
    scheme += " as " + parent_credentials_digest(conn);
  return scheme;
}

// Schemes that authenticate the connection rather than the request: once
// the handshake went over a server connection, every later request on it
// is the user's.
static bool connection_auth_scheme(const char *credentials) {
  if (!credentials) return false;
  while (*credentials == ' ' || *credentials == '\t') credentials++;
  for (const char *scheme : {"NTLM", "Negotiate"}) {
    size_t n = strlen(scheme);
    if (!strncasecmp(credentials, scheme, n) && (credentials[n] == ' ' || credentials[n] == '\0')) return true;
  }
  return false;
}

// The server connections of this client are kept for it alone (an origin
// asked it for credentials, or it sent credentials that bind a connection):
// what they fetch is this user's.
static FetchedOver fetched_over(const CONNECTION_T *conn) {
  return conn->owner_tag != -1 ? FetchedOver::bound_connection : FetchedOver::shared_connection;
}

int protocol_start(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  conn->keepalive_server = 0;
  if (!req || !req->host || !*req->host || req->port <= 0 || req->port > 65535) return -1;
  // A handshake the client starts unasked binds the server connection too:
  // it must never go back to the common pool.
  if (connection_auth_scheme(req->authorization)) conn->owner_tag = static_cast<int>(conn->client_id);
  bool parent = route_via_parent(conn->tx->route);
  const char *host = req->host;
  int port = req->port;
  if (conn->tx->route == Route::Parent) {
    if (conn->tx->parent_host && *conn->tx->parent_host) {
      host = conn->tx->parent_host;
      port = conn->tx->parent_port;
    }
  }
  if (LogEntry *log = conn->tx->log) {
    LogEntry::set(log->peer_host, parent && conn->tx->route != Route::Socks5 && conn->tx->parent_host ? conn->tx->parent_host : req->host);
    if (!parent) log->set_peercode(DIRECT);
  }

  // Reuse an idle connection; a request with a body always gets a fresh
  // one, so that a stale socket never costs the body.
  ServerPool *pool = global ? global->server_pool : nullptr;
  if (pool && req->type != HEADER_CONNECT && !(req->flags & HEADER_CONTENT_LENGTH) && !req->chunked) {
    Socket *s = pool->Find(server_pool_scheme(conn).c_str(), host, port, req->user, req->password,
                           conn->owner_tag, (conn->tx->flags & CONN_USE_TLS) != 0);
    if (s) {
      // Writable and without pending input: anything readable on an idle
      // connection is the server's close or stray bytes.
      struct pollfd p = {s->fd, POLLOUT | POLLIN, 0};
      bool usable = poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLIN | POLLERR | POLLHUP));
      if (usable) {
        delete conn->server_socket;
        conn->server_socket = s;
        s->Set_timeout(conn->timeout);
        conn->tx->flags |= CONN_REUSED_SOCKET;
        conn->keepalive_server = 1;
        putlog(L_DEBUG | L_NETWORK, "reusing a %s socket from connection pool%s",
               conn->owner_tag == static_cast<int>(conn->client_id) ? "private" : "common", "");
        return s->fd;
      }
      net_linger_off(s->fd);
      delete s;
      // Servers close idle connections when they like: not a fault.
      putlog(L_DEBUG | L_NETWORK, "server pool returned an unusable socket");
    }
  }

  int timeout = conn->ctimeout;
  std::string local;
  if (startup_loading) {
    timeout = 60;
  } else if (network_section) {
    uint32_t a = network_section->interface_select(conn);
    if (a) {
      struct in_addr in;
      in.s_addr = htonl(a);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &in, text, sizeof text)) local = text;
    }
  }
  // SOCKS servers and tunnelling parents are reached first; the origin is
  // then asked for through them.
  bool via_parent = parent && conn->tx->parent_host && *conn->tx->parent_host;
  if (via_parent) {
    host = conn->tx->parent_host;
    port = conn->tx->parent_port;
  }
  int fd = net_connect(host, port, local.empty() ? nullptr : local.c_str(), timeout);
  if (fd < 0) {
    if (via_parent) putlog(L_ERROR | L_NETWORK, "[IP:%s]connection to proxy server failed", ip_of(conn));
    return fd;
  }
  delete conn->server_socket;
  conn->server_socket = new Socket(fd);
  conn->server_socket->Set_timeout(conn->timeout);
  conn->tx->flags &= ~CONN_REUSED_SOCKET;

  if (via_parent && conn->tx->route != Route::Parent) {
    int result = -2;
    const char *what = "proxy";
    if (conn->tx->route == Route::Socks4) {
      result = proxy_socks4(conn);
      what = "socks4 server";
      // Only the failures the pages tell apart keep their code.
      if (result == -1) result = -2;
    } else if (conn->tx->route == Route::Socks5) {
      result = proxy_socks5(conn);
      what = "socks5 server";
    } else {
      result = proxy_connect(conn);
    }
    if (result != 1) {
      putlog(L_ERROR | L_NETWORK, "[IP:%s] connection to %s failed", ip_of(conn), what);
      close_server(conn);
      return result < 0 ? result : -2;
    }
  }

  if (conn->tx->flags & CONN_USE_TLS) {
    // The handshake is part of connecting: it gets the connect time-out.
    if (!conn->server_socket->Encrypt(1, req->host, timeout)) {
      close_server(conn);
      return -2;
    }
  }
  return fd;
}

int protocol_reconnect(CONNECTION_T *conn) {
  close_server(conn);
  if (conn->client_socket) conn->client_socket->Flush();
  conn->tx->flags &= ~CONN_REUSED_SOCKET;
  return protocol_start(conn);
}

// ---- keep-alive and buffering decisions ---------------------------------------

bool resp_code_check(int status) {
  if (status == 400) return false;
  if (status >= 403 && status <= 406) return false;
  if (status >= 408 && status <= 416) return false;
  if (status >= 500 && status <= 505) return false;
  return true;
}

void keepalive_check_server(CONNECTION_T *conn) {
  HEADER *resp = conn->tx->response;
  if (!live(conn->server_socket) || !resp) {
    conn->keepalive_server = 0;
    return;
  }
  if (!resp_code_check(resp->status) || resp->keep_alive == 0) {
    conn->keepalive_server = 0;
    return;
  }
  if (conn->tx->flags & CONN_TRANSFER_FAILED) {
    conn->keepalive_server = 0;
    conn->keepalive_client = 0;
    return;
  }
  bool framed = (resp->flags & HEADER_CONTENT_LENGTH) || resp->chunked;
  bool bodyless = resp->status == 204 || resp->status == 304 || (resp->status >= 100 && resp->status < 200) ||
                  (conn->tx->flags & CONN_HEAD_REQUEST);
  if (!framed && !bodyless) {
    conn->keepalive_server = 0;
    conn->keepalive_client = 0;
    return;
  }
  if (resp->keep_alive == 1 || resp->proxy_keep_alive == 1 ||
      (resp->version == 2 && resp->keep_alive != 0 && resp->proxy_keep_alive != 0))
    conn->keepalive_server = 1;
  else
    conn->keepalive_server = 0;
}

// What the client accepts, as it sent it: the request's own field is
// replaced or removed for the server before the response is known.
static const char *client_accept_encoding(CONNECTION_T *conn) {
  auto it = conn->tx->variables.find("CLIENT[accept-encoding]");
  if (it != conn->tx->variables.end()) return it->second.c_str();
  HEADER *req = conn->tx->request;
  return req ? req->accept_encoding : nullptr;
}

bool accepts_encoded_content(CONNECTION_T *conn) {
  const char *accepted = client_accept_encoding(conn);
  if (!(conn->tx->flags & CONN_DECOMPRESS) && accepted &&
      (s_strcasestr(accepted, "gzip") || s_strcasestr(accepted, "deflate")))
    return true;
  putlog(L_DEBUG | L_REQUEST, "[IP:%s] client doesn't support encoded content", ip_of(conn));
  return false;
}

bool buffer_check(CONNECTION_T *conn, bool *too_large) {
  if (too_large) *too_large = false;
  HEADER *req = conn->tx->request;
  HEADER *resp = conn->tx->response;
  bool process = url_command_get(conn, "process") != nullptr;
  unsigned int maxd = general_section ? general_section->maxdbuffer_get(conn) : 0;
  if ((resp->flags & HEADER_CONTENT_LENGTH) && resp->content_length > maxd && !process) {
    // Too large to hold: whether a scanner or another content processor
    // wanted it is the caller's to handle.
    bool wanted = filters.response_buffer(*conn->tx);
    if (too_large) *too_large = wanted;
    if (!wanted)
      putlog(L_DEBUG | L_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size", ip_of(conn));
    return false;
  }
  bool html_stream = connection_slot(conn, SLOT_HTML_STREAM) != nullptr;
  if (conn->tx->flags & CONN_PREFETCH) return html_stream && resp->content_encoding;
  if (resp->content_encoding && !accepts_encoded_content(conn)) return true;
  if (resp->chunked && req->version == 1) return true;
  if (filters.response_buffer(*conn->tx)) return true;
  conn->tx->flags &= ~CONN_PROCESSING;
  if (url_command_get(conn, "raw") || url_command_get(conn, "htmltree") || (resp->content_encoding && html_stream)) return true;
  return general_section && general_section->compressout_get(conn) && client_accept_encoding(conn) &&
         accepts_encoded_content(conn) && resp->content_type && !resp->content_encoding &&
         general_section->encodemime_check(conn, resp->mime_type);
}

bool unbuffered_refused(CONNECTION_T *conn) {
  if (filters.response_unbuffered(*conn->tx) != Verdict::Continue) {
    // Answered: the server's rest is never read, nor stored.
    conn->keepalive_server = 0;
    if (conn->tx->cache_entry && (conn->tx->flags & CONN_CACHE_WRITING)) {
      cache_invalidate(conn->tx->cache_entry);
      conn->tx->cache_entry = nullptr;
      conn->tx->flags &= ~CONN_CACHE_WRITING;
    }
    if (LogEntry *log = conn->tx->log) {
      log->size = static_cast<long long>(conn->tx->transferred);
      if (conn->tx->response) LogEntry::set(log->mime_type, conn->tx->response->mime_type);
    }
    return true;
  }
  putlog(L_WARN | L_REQUEST,
         "warn: [IP:%s] response exceeds maximum download buffer size: delivered without content processing",
         ip_of(conn));
  return false;
}

void buffertimeout_set(CONNECTION_T *conn) {
  int wait = general_section ? general_section->bufferwait_get(conn) : 0;
  putlog(L_DEBUG | L_REQUEST, "[IP:%s] buffer timeout: %u", ip_of(conn), static_cast<unsigned>(wait));
  conn->tx->buffer_deadline = wait ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T *conn) {
  // Only a response buffered into a cache entry can be handed to the
  // client later; nothing of it has been sent while it is buffered.
  if (!(conn->tx->flags & CONN_BUFFER_RESPONSE) || !(conn->tx->flags & CONN_CACHE_WRITING)) return;
  if (!conn->tx->buffer_deadline || time(nullptr) < conn->tx->buffer_deadline) return;
  conn->tx->buffer_deadline = 0;
  cache_detach_client(conn);
}

// ---- body transfer --------------------------------------------------------------

static HTMLStream *html_stream(CONNECTION_T *conn) {
  return static_cast<HTMLStream *>(connection_slot(conn, SLOT_HTML_STREAM));
}

static int server_read_callback(void *argument, ssize_t length, const void *data) {
  CONNECTION_T *conn = static_cast<CONNECTION_T *>(argument);
  if (length <= 0) return 0;
  // The HTML stream is fed as the body arrives, unless the body is encoded
  // (it is fed once decoded).
  if (data) {
    if (HTMLStream *stream = html_stream(conn)) {
      HEADER *resp = conn->tx->response;
      if (resp && !resp->content_encoding) stream->Add(static_cast<const char *>(data), static_cast<size_t>(length));
    }
  }
  cache_feed(conn, data, length);
  conn->tx->transferred += static_cast<size_t>(length);
  if (conn->tx->transfer_allowance != TRANSFER_UNLIMITED) {
    // A body that ends exactly at the allowance is whole: only a byte past
    // it cuts the transfer.
    if (static_cast<size_t>(length) > conn->tx->transfer_allowance) {
      conn->tx->transfer_allowance = 0;
      conn->tx->flags |= CONN_TRANSFER_FAILED | CONN_LIMIT_CUT;
      return -1;
    }
    conn->tx->transfer_allowance -= static_cast<size_t>(length);
  }
  buffertimeout_check(conn);
  return 0;
}

namespace {
// Counts the bytes read from the server while a body is relayed.
class ReadCounter {
 public:
  ReadCounter(CONNECTION_T *conn, int direction) : socket_(nullptr) {
    if (direction != 1 || (conn->tx->flags & CONN_INTERNAL) || !conn->server_socket) return;
    socket_ = conn->server_socket;
    id_ = socket_->CallBackAdd(server_read_callback, conn, SOCK_EVENT_READ);
  }
  ~ReadCounter() {
    if (socket_) socket_->CallBackRemove(id_);
  }

 private:
  Socket *socket_;
  int id_ = -1;
};
}  // namespace

static Socket *source(CONNECTION_T *conn, int direction) {
  return direction == 1 ? conn->server_socket : conn->client_socket;
}

static Socket *sink(CONNECTION_T *conn, int direction) {
  if (direction == 1) return (conn->tx->flags & CONN_CLIENT_DETACHED) ? nullptr : conn->client_socket;
  return conn->server_socket;
}

static void mark_failed(CONNECTION_T *conn) {
  conn->tx->flags |= CONN_TRANSFER_FAILED;
  conn->keepalive_client = 0;
  conn->keepalive_server = 0;
}

static void sink_write(CONNECTION_T *conn, int direction, const void *data, size_t length) {
  Socket *s = sink(conn, direction);
  if (!live(s) || length == 0) return;
  s->Blocking(true);
  s->Write(data, static_cast<ssize_t>(length));
}

// Relays a chunked body. dechunk: write the data without the framing
// (for a receiver that cannot take chunks; the body then ends at close).
// limit: most data bytes relayed; a chunk beyond it ends the body short
// (CONN_LIMIT_CUT).
static ssize_t relay_chunks(CONNECTION_T *conn, int direction, bool dechunk, size_t limit) {
  putlog(L_DEBUG | L_NETWORK, "%s:%d starting chunked data transfer", host_of(conn), __LINE__);
  size_t total = 0;
  bool complete = false;
  for (;;) {
    ssize_t size = next_chunksize(conn, direction);
    if (size < 0) break;
    if (static_cast<size_t>(size) > limit - total) {
      conn->tx->flags |= CONN_LIMIT_CUT;
      break;
    }
    if (!dechunk) {
      char head[32];
      int n = snprintf(head, sizeof head, "%zx\r\n", static_cast<size_t>(size));
      sink_write(conn, direction, head, static_cast<size_t>(n));
    }
    if (size == 0) {
      complete = chunk_trailers(conn, direction);
      if (!dechunk) sink_write(conn, direction, "\r\n", 2);
      break;
    }
    if (net_transfer(conn, direction, size) != size) break;
    if (!chunk_end(conn, direction)) break;
    if (!dechunk) sink_write(conn, direction, "\r\n", 2);
    total += static_cast<size_t>(size);
  }
  if (Socket *s = sink(conn, direction)) s->Flush();
  if (!complete) mark_failed(conn);
  putlog(L_DEBUG | L_NETWORK, "%s:%d done chunked data transfer", host_of(conn), __LINE__);
  return static_cast<ssize_t>(total);
}

ssize_t http_transfer(CONNECTION_T *conn, int direction) {
  HEADER *h = direction == 1 ? conn->tx->response : conn->tx->request;
  if (!h) return 0;
  ReadCounter counter(conn, direction);
  ssize_t n = 0;
  if (h->chunked) {
    // An upload of unknown length stops at the upload allowance.
    n = relay_chunks(conn, direction, direction == 1 && conn->tx->request->version == 1,
                     direction == 0 ? conn->tx->upload_allowance : TRANSFER_UNLIMITED);
  }
  else if (h->flags & HEADER_CONTENT_LENGTH)
    n = h->content_length ? net_transfer(conn, direction, static_cast<ssize_t>(h->content_length)) : 0;
  else if (direction == 1)
    n = net_transfer(conn, direction, -1);
  if (direction == 0) h->flags &= ~HEADER_REQUEST_BODY;
  return n;
}

// One block from the source with the connect time-out: > 0 bytes, 0 when
// the source closed, -1 on failure or silence.
static ssize_t read_block(CONNECTION_T *conn, Socket *src, char *block, size_t want) {
  for (;;) {
    if (!src->has_buffered_input()) {
      struct pollfd p = {src->fd, POLLIN, 0};
      int r = fiber_poll(&p, 1, conn->ctimeout * 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return -1;
    }
    ssize_t got = src->Read(block, static_cast<ssize_t>(want), -1);
    if (got < 0 && errno == EAGAIN) continue;
    return got;
  }
}

Filebuf *http_transfer_filebuf(CONNECTION_T *conn, int direction, size_t limit, bool *overflow) {
  HEADER *h = direction == 1 ? conn->tx->response : conn->tx->request;
  if (overflow) *overflow = false;
  if (limit == 0 || limit > BODY_BUFFER_CEILING) limit = BODY_BUFFER_CEILING;
  auto *buffer = new Filebuf;
  if (!h) return buffer;
  Socket *src = source(conn, direction);
  if (!src || src->fd < 0) return buffer;
  ReadCounter counter(conn, direction);

  if (h->chunked) {
    putlog(L_DEBUG | L_NETWORK, "%s:%d starting chunked data transfer", host_of(conn), __LINE__);
    bool complete = false;
    for (;;) {
      ssize_t size = next_chunksize(conn, direction);
      if (size < 0) break;
      if (size == 0) {
        complete = chunk_trailers(conn, direction);
        break;
      }
      if (buffer->size() + static_cast<size_t>(size) > limit) {
        chunk_keep(conn, direction, size);
        if (overflow) *overflow = true;
        complete = true;
        break;
      }
      if (net_filebuf_read(buffer, conn, direction, size) != size) break;
      if (!chunk_end(conn, direction)) break;
    }
    if (!complete) mark_failed(conn);
    putlog(L_DEBUG | L_NETWORK, "%s:%d done %zd bytes chunked data transfer", host_of(conn), __LINE__,
           static_cast<ssize_t>(buffer->size()));
  } else if (h->flags & HEADER_CONTENT_LENGTH) {
    if (h->content_length > limit) {
      if (overflow) *overflow = true;
      return buffer;
    }
    if (h->content_length) net_filebuf_read(buffer, conn, direction, static_cast<ssize_t>(h->content_length));
  } else if (direction == 1) {
    std::unique_ptr<char[]> block(new char[BLOCKSIZE]);
    for (;;) {
      if (buffer->size() >= limit) {
        if (overflow) *overflow = true;
        break;
      }
      size_t want = std::min(static_cast<size_t>(BLOCKSIZE), limit - buffer->size());
      ssize_t got = read_block(conn, src, block.get(), want);
      if (got == 0) {
        src->dead = true;
        break;
      }
      if (got < 0) {
        mark_failed(conn);
        break;
      }
      buffer->Add(block.get(), static_cast<size_t>(got));
    }
  }
  if (direction == 0 && !(overflow && *overflow)) h->flags &= ~HEADER_REQUEST_BODY;
  return buffer;
}

// ---- response checks --------------------------------------------------------------

bool process_response(CONNECTION_T *conn, Filebuf *body) {
  // A check that refuses records the refusal with the status it sent.
  Filebuf none;
  Filebuf &content = body ? *body : none;
  if (filters.response_body_check(*conn->tx, content) != Verdict::Continue) {
    if (LogEntry *log = conn->tx->log) log->set_cachecode(TCP_DENIED);
    return false;
  }
  filters.response_body_modify(*conn->tx, content);
  return true;
}

bool transfer_limit_check(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  HEADER *resp = conn->tx->response;
  if (req && is_interface_host(req->host)) return true;
  if (conn->tx->transfer_allowance == TRANSFER_UNLIMITED) return true;
  size_t announced = 0;
  if (req && req->type == HEADER_CONNECT) {
    // A tunnel's length is unknown: it runs until the allowance is used
    // up, and opens only while something is left.
    if (conn->tx->transfer_allowance > 0) return true;
  } else {
    if (!resp || !(resp->flags & HEADER_CONTENT_LENGTH)) return true;
    if (resp->content_length <= conn->tx->transfer_allowance) return true;
    // A response served from the cache is not counted unless a limit rule
    // says so.
    if (cache_serving(conn) && !(conn->tx->flags & CONN_COUNT_CACHED)) return true;
    announced = resp->content_length;
  }
  putlog(L_WARN | L_LIMITS, "[IP:%s] transfer would exceed transfer limit", ip_of(conn));
  std::string allowance = std::to_string(conn->tx->transfer_allowance);
  conn->tx->variables.erase("LIMIT_TYPE");
  conn->tx->variables["LIMIT_TYPE"] = "Download Limit";
  conn->tx->variables["DOWNLOADLIMIT"] = allowance;
  conn->keepalive_client = 0;
  conn->keepalive_server = 0;
  refuse_request(conn, "downloadlimit", 403, "limit_section", allowance, "Download Limits", allowance);
  if (LogEntry *log = conn->tx->log) log->size = static_cast<long long>(announced);
  return false;
}

void upload_limit_refuse(CONNECTION_T *conn, size_t announced) {
  std::string limit = std::to_string(conn->tx->upload_allowance);
  for (const char *v : {"LIMIT_TYPE", "UPLOADLIMIT"}) conn->tx->variables.erase(v);
  conn->tx->variables["LIMIT_TYPE"] = "Upload Limit";
  conn->tx->variables["UPLOADLIMIT"] = limit;
  conn->keepalive_client = 0;
  refuse_request(conn, "uploadlimit", 403, "limit_section", limit, "Upload Limits", limit);
  if (LogEntry *log = conn->tx->log) log->size = static_cast<long long>(announced);
  putlog(L_WARN | L_LIMITS, "blocked: upload size: %zu limit: %zu", announced, conn->tx->upload_allowance);
}

// ---- sending the request ------------------------------------------------------------

static void send_template(CONNECTION_T *conn, const char *name, int status) {
  if (template_section) template_section->send(name, conn, status);
}

// The page and the access log carry one status: 503 when no connection
// could be made, 502 when the server closed without an answer, 504 when it
// did not answer in time.
static void connection_failed(CONNECTION_T *conn, const char *name, int status = 503) {
  send_template(conn, name, status);
  log_record(conn, TCP_CONNECTION_FAILED, status, "korvane");
  if (LogEntry *log = conn->tx->log) log->size = 0;
}

// Requests that may be sent again when a pooled connection turned out to
// be closed: the server cannot have acted on them twice to any effect.
static bool repeatable(const HEADER *req) {
  static const char *methods[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};
  if (req->chunked) return false;
  // Methods are case-sensitive: "get" is of unknown effect.
  for (const char *m : methods)
    if (req->method && !strcmp(req->method, m)) return true;
  return false;
}

static int send_mode(CONNECTION_T *conn) { return conn->tx->route == Route::Parent ? SEND_PARENT : SEND_ORIGIN; }

static bool has_body(const HEADER *req) {
  return ((req->flags & HEADER_CONTENT_LENGTH) && req->content_length > 0) || req->chunked;
}

static void send_buffered_body(CONNECTION_T *conn) {
  if (!conn->tx->body || !conn->tx->body->size()) return;
  putlog(L_DEBUG | L_NETWORK, "%s:%d sending buffered POST body from client to server", host_of(conn), __LINE__);
  net_filebuf_send(conn->tx->body, conn, 1);
  putlog(L_DEBUG | L_NETWORK, "%s:%d sent buffered POST body %d bytes from client to server", host_of(conn), __LINE__,
         static_cast<int>(conn->tx->body->size()));
}

char *header_get_reconnect(CONNECTION_T *conn, int timeout) {
  HEADER *req = conn->tx->request;
  putlog(L_DEBUG | L_HEADER, "%s:%d getting headers from server %s timeout: %d", host_of(conn), __LINE__, host_of(conn),
         timeout);
  bool timed_out = false;
  char *text = header_get(conn, 1, timeout, nullptr, &timed_out);
  int no_answer = timed_out ? 504 : 502;
  if (!text) {
    if (!(conn->tx->flags & CONN_REUSED_SOCKET) && !(conn->tx->flags & CONN_PROXY_AUTH_TRIED)) {
      connection_failed(conn, "noconnect", no_answer);
      net_dns_purge(host_of(conn));
      putlog(L_WARN | L_REQUEST, "[IP:%s] failed to get response headers from %s ", ip_of(conn), host_of(conn));
      return nullptr;
    }
    if (conn->tx->flags & CONN_BODY_SENT) {
      putlog(L_WARN | L_REQUEST, "[IP:%s] %s dropped connection during direct POST", ip_of(conn), host_of(conn));
      conn->keepalive_client = 0;
      return nullptr;
    }
    if (!repeatable(req)) {
      // The server may have acted on it before closing: never sent twice.
      connection_failed(conn, "noconnect", no_answer);
      putlog(L_WARN | L_REQUEST, "[IP:%s] failed to get response headers from %s ", ip_of(conn), host_of(conn));
      return nullptr;
    }
    int retry = 0;
    while (!text && (conn->tx->flags & CONN_REUSED_SOCKET)) {
      putlog(L_WARN | L_REQUEST, "[IP:%s] retry:%d to get response headers from %s ", ip_of(conn), ++retry, host_of(conn));
      int fd = protocol_reconnect(conn);
      if (fd < 0) {
        connection_failed(conn, error_to_template(fd));
        putlog(L_WARN | L_REQUEST, "[IP:%s] retrying failed to get response headers from %s ", ip_of(conn), host_of(conn));
        return nullptr;
      }
      conn->keepalive_server = 1;
      header_send(req, conn, 1, send_mode(conn));
      if (req->flags & HEADER_CONTENT_LENGTH) send_buffered_body(conn);
      text = header_get(conn, 1, timeout, nullptr, &timed_out);
    }
    if (!text) {
      connection_failed(conn, "noconnect", timed_out ? 504 : 502);
      putlog(L_WARN | L_REQUEST, "[IP:%s] failed to get response headers from %s ", ip_of(conn), host_of(conn));
      return nullptr;
    }
  }
  if (log_debug_wanted(L_REQUEST))
    putlog(L_DEBUG | L_REQUEST, "[IP:%s] response headers from %s:\n%s", ip_of(conn), host_of(conn),
           head_for_log(text).c_str());
  return text;
}

static int status_of(const char *text) {
  int status = 0;
  const char *sp = strchr(text, ' ');
  if (sp) status = atoi(sp + 1);
  return status;
}

// The Expect header goes to the server only with a body relayed as it
// arrives; a buffered body is complete, and waiting for the server's
// "100 Continue" would only delay it. The line is dropped from the list
// that goes out, which is the header filter's once it changed the head.
static void drop_expect(HEADER *req) {
  for (HTTP_HEADER &h : header_lines_in_force(req))
    if (header_line_is(h, "Expect")) h.pass_through = 0;
}

// For a streamed body with "Expect: 100-continue": waits briefly for the
// server's interim answer. Returns a final head the server gave instead
// (the body is then not sent), else null.
static char *handle_expect_and_continue(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (!expects_continue(req) || (conn->tx->flags & CONN_CONTINUE_SENT)) return nullptr;
  putlog(L_DEBUG | L_HEADER, "request: %s %s checking for Continue response", req->method, req->url);
  int wait = std::min(conn->timeout > 0 ? conn->timeout : EXPECT_WAIT, EXPECT_WAIT);
  for (int i = 0; i < 10; i++) {
    char *text = header_get(conn, 1, wait);
    if (!text) {
      putlog(L_ERROR | L_HEADER, "the server did not respond to the Expect: 100-continue in request headers");
      break;
    }
    int status = status_of(text);
    if (status == 100) {
      putlog(L_REQUEST, "got response to the 100 continue request");
      free(text);
      break;
    }
    if (status > 100 && status < 200 && status != 101) {
      free(text);
      continue;
    }
    // A final answer: the body is not wanted. It stays unread, so the
    // client connection ends after this response.
    conn->keepalive_client = 0;
    return text;
  }
  if (live(conn->client_socket)) {
    conn->client_socket->PutSock("HTTP/1.1 100 Continue\r\n\r\n");
    conn->client_socket->Flush();
  }
  conn->tx->flags |= CONN_CONTINUE_SENT;
  return nullptr;
}

// ---- the exchange ---------------------------------------------------------------------

static void finish_without_body(CONNECTION_T *conn) {
  conn->keepalive_server = 0;
}

static void record_response(CONNECTION_T *conn, long long size) {
  LogEntry *log = conn->tx->log;
  HEADER *resp = conn->tx->response;
  if (!log || !resp) return;
  log->status = resp->status;
  log->size = size;
  LogEntry::set(log->mime_type, resp->mime_type);
  HEADER *req = conn->tx->request;
  if (req) {
    LogEntry::set(log->user_agent, req->user_agent);
    LogEntry::set(log->referer, req->referer);
  }
}

static bool status_template_exists(CONNECTION_T *conn, const char *name) {
  return template_section && template_section->exists(conn, name);
}

// Sends the head and what was collected, then relays the rest of a body
// that did not fit the buffer.
static void stream_rest(CONNECTION_T *conn, Filebuf *collected) {
  HEADER *resp = conn->tx->response;
  HEADER *req = conn->tx->request;
  bool dechunk = resp->chunked && req->version == 1;
  if (dechunk) resp->chunked = 0;  // sent without framing; ends at close
  header_send(resp, conn, 0, SEND_CLIENT);
  ReadCounter counter(conn, 1);
  if (collected->size()) {
    if (resp->chunked)
      net_filebuf_send_chunked_p(collected, conn, 0);
    else
      net_filebuf_send(collected, conn, 0);
  }
  if (resp->chunked || dechunk) {
    relay_chunks(conn, 1, dechunk, TRANSFER_UNLIMITED);
  } else if (resp->flags & HEADER_CONTENT_LENGTH) {
    size_t rest = resp->content_length - collected->size();
    if (rest) net_transfer(conn, 1, static_cast<ssize_t>(rest));
  } else {
    net_transfer(conn, 1, -1);
  }
}

// Seconds to wait for the rest of a head a server sent before the request
// body was through.
static constexpr int EARLY_ANSWER_WAIT = 5;

// Whether the server has sent something (its answer) while the request
// body was still going to it.
static bool server_answered_early(CONNECTION_T *conn) {
  Socket *s = conn->server_socket;
  if (!s || s->fd < 0) return false;
  if (s->has_buffered_input()) return true;
  struct pollfd p = {s->fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Interim heads a server may send before its response.
static constexpr int INTERIM_HEADS_MAX = 20;

// An interim head as it came, without the framing and connection lines a
// final response gets.
static void forward_interim(CONNECTION_T *conn, const HEADER *resp) {
  if (!live(conn->client_socket) || (conn->tx->flags & CONN_CLIENT_DETACHED)) return;
  std::string head = "HTTP/1.1 " + std::to_string(resp->status) + " " + code_to_error(resp->status) + "\r\n";
  for (const HTTP_HEADER &line : resp->headers) {
    if (!line.pass_through) continue;
    head += line.name + ": " + line.value + "\r\n";
  }
  head += "\r\n";
  conn->client_socket->PutSock(head.c_str());
  conn->client_socket->Flush();
}

static int exchange_failed(CONNECTION_T *conn) {
  conn->keepalive_server = 0;
  // Every request leaves a record, also one that ended without an answer.
  if (conn->tx->log && conn->tx->log->status == 0) log_record(conn, TCP_CONNECTION_FAILED, 503, "korvane");
  return -1;
}

// ---- authenticating to a parent proxy -------------------------------------------

// Drops the 407's body so that the connection can carry the next request,
// or opens a new connection when the parent will not keep this one.
static bool parent_connection_ready(CONNECTION_T *conn) {
  HEADER *resp = conn->tx->response;
  bool framed = resp && ((resp->flags & HEADER_CONTENT_LENGTH) || resp->chunked);
  if (conn->keepalive_server == 1 && framed) {
    conn->tx->flags &= ~CONN_TRANSFER_FAILED;
    http_transfer_discard(conn, 1);
    if (!(conn->tx->flags & CONN_TRANSFER_FAILED) && live(conn->server_socket)) return true;
    conn->tx->flags &= ~CONN_TRANSFER_FAILED;
  }
  return protocol_reconnect(conn) >= 0;
}

int send_basic_response(CONNECTION_T *conn) {
  if (!conn->tx->request) return 0;
  // Basic is not bound to a connection. The parent may close the one its
  // challenge came on just as the answer goes out, and only a repeatable
  // request is then sent again (the rule for a stale pooled socket), so
  // any other goes out on a fresh connection.
  if (!repeatable(conn->tx->request)) conn->keepalive_server = 0;
  if (!parent_connection_ready(conn)) return 0;
  std::string pair = conn->proxy_user ? conn->proxy_user : "";
  pair += ':';
  pair += conn->proxy_password ? conn->proxy_password : "";
  return parent_send_with_authorization(conn, "Basic " + base64_encode(pair)) ? 1 : 0;
}

// How long the parent may take to send its NTLM challenge.
static constexpr int NTLM_CHALLENGE_WAIT = 1;

int send_ntlm_response(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (!req) return 0;
  // The negotiation messages carry no body: the request goes out as a GET
  // without one until the last message.
  int saved_keepalive = conn->keepalive_server;
  std::string saved_method = req->method ? req->method : "GET";
  unsigned int saved_flags = req->flags & HEADER_CONTENT_LENGTH;
  size_t saved_length = req->content_length;
  auto restore = [&]() {
    conn->keepalive_server = saved_keepalive;
    header_set(&req->method, saved_method.c_str());
    req->flags = (req->flags & ~HEADER_CONTENT_LENGTH) | saved_flags;
    req->content_length = saved_length;
  };
  auto fail = [&]() {
    putlog(L_ADVICE, "error in NTLM forwarding");
    restore();
    return 0;
  };
  if (!parent_connection_ready(conn)) return fail();
  header_set(&req->method, "GET");
  req->flags &= ~HEADER_CONTENT_LENGTH;
  req->content_length = 0;
  if (!parent_send_with_authorization(conn, "NTLM " + parent_ntlm_negotiate(conn))) return fail();

  char *text = header_get(conn, 1, NTLM_CHALLENGE_WAIT);
  HEADER *answer = text ? http_header_parse_response(text) : nullptr;
  free(text);
  if (!answer) {
    putlog(L_ERROR, "[IP:%s] failed to parse header received from upstream proxy server", ip_of(conn));
    return fail();
  }
  std::string challenge_text = answer->proxy_authenticate ? answer->proxy_authenticate : "";
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = answer;
  keepalive_check_server(conn);
  if (strncasecmp(challenge_text.c_str(), "NTLM ", 5) != 0 || answer->status != 407) return fail();
  // The challenge binds the connection: its body is read, never a new one.
  conn->tx->flags &= ~CONN_TRANSFER_FAILED;
  http_transfer_discard(conn, 1);
  if ((conn->tx->flags & CONN_TRANSFER_FAILED) || !live(conn->server_socket)) return fail();

  std::string message = parent_ntlm_authenticate(conn, challenge_text);
  if (message.empty()) return fail();
  restore();
  if (!parent_send_with_authorization(conn, "NTLM " + message)) return fail();
  return 1;
}

int proxy_test(CONNECTION_T *conn, std::string *received) {
  HEADER *req = conn->tx->request;
  if (conn->tx->route != Route::Parent || !req || !live(conn->server_socket)) return 0;
  struct sockaddr_in local;
  socklen_t len = sizeof local;
  if (getsockname(conn->server_socket->fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0 ||
      local.sin_family != AF_INET)
    return -1;
  local.sin_port = 0;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  len = sizeof local;
  if (bind(listener, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
    putlog(L_ERROR | L_NETWORK, "[system: bind:%d:%s], proxy test", errno, strerror(errno));
    close(listener);
    return -1;
  }
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);

  // The request asks the parent for this proxy itself.
  std::string saved_host = req->host ? req->host : "", saved_path = req->path ? req->path : "";
  std::string saved_url = req->url ? req->url : "";
  int saved_port = req->port;
  header_set(&req->host, address);
  header_set(&req->path, "/");
  req->port = ntohs(local.sin_port);
  header_complete(req);
  header_send(req, conn, 1, SEND_PARENT);
  header_set(&req->host, saved_host.c_str());
  header_set(&req->path, saved_path.c_str());
  header_set(&req->url, saved_url.c_str());
  req->port = saved_port;

  int result = -1;
  struct pollfd p = {listener, POLLIN, 0};
  if (fiber_poll(&p, 1, conn->ctimeout * 1000) == 1) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd >= 0) {
      Socket *saved = conn->server_socket;
      conn->server_socket = new Socket(fd);
      char *text = header_get(conn, 1, conn->timeout);
      delete conn->server_socket;
      conn->server_socket = saved;
      if (text) {
        *received = text;
        HEADER *head = http_header_parse_request(text);
        if (conn->tx->response) http_header_free(conn->tx->response);
        conn->tx->response = head;
        free(text);
        result = 1;
      }
    }
  }
  close(listener);
  conn->keepalive_server = 0;
  return result;
}

int proxy_authenticate(CONNECTION_T *conn) {
  HEADER *resp = conn->tx->response;
  const char *challenge = resp ? resp->proxy_authenticate : nullptr;
  if (!challenge) return 0;
  if (!strncmp(challenge, "NTLM", 4)) {
    putlog(L_ADVICE, "[IP:%s] got NTLM header", ip_of(conn));
    return send_ntlm_response(conn);
  }
  if (!strncasecmp(challenge, "Basic", 5)) return send_basic_response(conn);
  return 0;
}

// ---- the exchange as phases ----------------------------------------------------------------
//
// protocol_http runs these in order; a phase that ended the exchange
// returns Step::Done with the exchange's result set (1: answered, -1:
// failed).

namespace {

enum class Step : uint8_t { Next, Done };

struct HttpExchange {
  HEADER *req = nullptr;
  HEADER *resp = nullptr;  // also conn->tx->response once parsed
  char *text = nullptr;    // a response head read, not yet parsed
  bool served = false;     // a stored entry served as it is
  bool body_went = false;  // the request's body went to the server
  bool via = false;
  int result = 1;
  HttpExchange() = default;
  HttpExchange(const HttpExchange &) = delete;
  HttpExchange &operator=(const HttpExchange &) = delete;
  ~HttpExchange() { free(text); }

  Step done(int r) {
    result = r;
    return Step::Done;
  }
  Step failed(CONNECTION_T *conn) { return done(exchange_failed(conn)); }
  // Answers 502 for a server that sent no usable head.
  Step bad_response(CONNECTION_T *conn) {
    send_template(conn, "badresponse", 502);
    log_record(conn, LOG_UNSPECIFIED, 502);
    return failed(conn);
  }
};

}  // namespace

// Forwarding headers, then the request head to the server (or the stored
// head of an entry served as it is).
static Step exchange_send_head(CONNECTION_T *conn, HttpExchange &ex) {
  HEADER *req = ex.req;
  if (general_section && general_section->xforwardedfor_get(conn)) {
    // Appended: the addresses earlier proxies recorded stay.
    std::string chain = req->x_forwarded_for && *req->x_forwarded_for ? std::string(req->x_forwarded_for) + ", " : "";
    chain += conn->client_ip ? conn->client_ip : "";
    header_set(&req->x_forwarded_for, chain.c_str());
  }
  ex.via = general_section && general_section->via_get(conn);
  if (ex.via) via_header_update(conn, req);
  if (!(conn->tx->flags & CONN_STREAM_BODY)) drop_expect(req);

  ex.served = cache_serving(conn);
  if (ex.served) {
    ex.text = cache_stored_head(conn);
    if (ex.text) return Step::Next;
    putlog(L_ERROR | L_CACHE, "[IP:%s] cache entry without head", ip_of(conn));
    return ex.failed(conn);
  }
  conn->keepalive_server = 1;
  // A failed send shows as a missing answer, which a stale pooled socket
  // turns into a retry.
  header_send(req, conn, 1, send_mode(conn));
  return Step::Next;
}

// A body relayed as the client sends it. The server may answer before it is
// through (its head is then in ex.text).
static Step exchange_stream_body(CONNECTION_T *conn, HttpExchange &ex) {
  HEADER *req = ex.req;
  ex.text = handle_expect_and_continue(conn);
  if (ex.text) return Step::Next;
  putlog(L_DEBUG | L_NETWORK, "%s:%d starting unbuffered transfer of POST body from client to server", host_of(conn),
         __LINE__);
  conn->tx->flags |= CONN_BODY_SENT;
  // The part already collected goes first. What went to the server counts
  // against the upload allowance, however it was framed, and the rest may
  // use what the collected part left of it.
  Filebuf *collected = conn->tx->body;
  size_t allowance = conn->tx->upload_allowance;
  if (req->chunked && collected && collected->size() && net_filebuf_send_chunked_p(collected, conn, 1) > 0) {
    conn->tx->uploaded += collected->size();
    if (allowance != TRANSFER_UNLIMITED) conn->tx->upload_allowance -= std::min(allowance, collected->size());
  }
  ssize_t relayed = http_transfer(conn, 0);
  if (relayed > 0) conn->tx->uploaded += static_cast<size_t>(relayed);
  conn->tx->upload_allowance = allowance;
  putlog(L_DEBUG | L_NETWORK, "%s:%d completed unbuffered transfer of POST body from client to server",
         host_of(conn), __LINE__);
  ex.body_went = true;
  if ((conn->tx->flags & CONN_TRANSFER_FAILED) && server_answered_early(conn)) {
    // The server answered before the body was through (a 413 or a 401) and
    // stopped reading: its answer goes to the client, and neither
    // connection is used again.
    conn->tx->flags &= ~CONN_TRANSFER_FAILED;
    conn->keepalive_client = 0;
    ex.text = header_get(conn, 1, EARLY_ANSWER_WAIT);
    return ex.text ? Step::Next : ex.failed(conn);
  }
  if (conn->tx->flags & CONN_LIMIT_CUT) {
    // Past the upload allowance: the server never gets the rest.
    conn->keepalive_server = 0;
    upload_limit_refuse(conn, conn->tx->uploaded);
    return ex.done(1);
  }
  if (conn->tx->flags & CONN_TRANSFER_FAILED) {
    // The client stopped short or framed its body wrongly (a bad chunk
    // size): the server waits for a body that will not come, and the
    // client, when still there, learns why.
    putlog(L_WARN | L_REQUEST, "[IP:%s] request body from the client ended short", ip_of(conn));
    conn->keepalive_server = 0;
    send_template(conn, "badrequest", 400);
    if (LogEntry *log = conn->tx->log) {
      log->deny(400, "security-restrictions", "incomplete request body");
      log->size = 0;
    }
    return ex.done(1);
  }
  return Step::Next;
}

static Step exchange_send_body(CONNECTION_T *conn, HttpExchange &ex) {
  bool streamed = (conn->tx->flags & CONN_STREAM_BODY) != 0;
  if (ex.served || !has_body(ex.req) || !(conn->tx->body || streamed)) return Step::Next;
  if (streamed) return exchange_stream_body(conn, ex);
  send_buffered_body(conn);
  ex.body_went = conn->tx->body && conn->tx->body->size();
  if (ex.body_went) conn->tx->uploaded += conn->tx->body->size();
  return Step::Next;
}

// What a parent's 407 leads to.
enum class ParentChallenge : uint8_t { NotAnswered, Answered, Failed };

// The parent asks this proxy for its credentials: answered once, with the
// request sent again; a body already streamed cannot be.
static ParentChallenge parent_challenge(CONNECTION_T *conn, HttpExchange &ex) {
  HEADER *req = ex.req;
  if (ex.resp->status != 407 || conn->tx->route != Route::Parent ||
      (conn->tx->flags & (CONN_PROXY_AUTH_TRIED | CONN_BODY_SENT)) || !conn->proxy_user || !*conn->proxy_user ||
      !conn->proxy_password || !*conn->proxy_password)
    return ParentChallenge::NotAnswered;
  if (proxy_authenticate(conn) != 1) {
    // What the client cannot answer is not offered to it.
    header_set(&ex.resp->proxy_authenticate, nullptr);
    return ParentChallenge::NotAnswered;
  }
  conn->tx->flags |= CONN_PROXY_AUTH_TRIED;
  auto answer = [&] {
    if (has_body(req) && conn->tx->body) send_buffered_body(conn);
    return header_get(conn, 1, conn->ctimeout);
  };
  ex.text = answer();
  if (!ex.text && repeatable(req)) {
    // The parent closed the connection its challenge came on just as the
    // answer went out: once more, on a fresh connection.
    conn->keepalive_server = 0;
    if (proxy_authenticate(conn) == 1) ex.text = answer();
  }
  if (ex.text) return ParentChallenge::Answered;
  putlog(L_ERROR, "[IP:%s] no answer from the parent proxy after authentication", ip_of(conn));
  send_template(conn, "noconnect", 502);
  log_record(conn, TCP_CONNECTION_FAILED, 502, "korvane");
  return ParentChallenge::Failed;
}

// Parses the head in ex.text into ex.resp, which becomes the transaction's
// response.
static bool take_response_head(CONNECTION_T *conn, HttpExchange &ex) {
  if (!strncasecmp(ex.text, "HTTP/", 5)) {
    Filebuf head;
    head.Add(ex.text, strlen(ex.text));
    filters.response_raw_head(*conn->tx, head);
    free(ex.text);
    ex.text = xstrndup(head.data() ? head.data() : "", head.size());
  }
  // A stored head that the processors left alone was parsed before.
  HEADER *resp = ex.served ? cache_stored_head_parsed(conn, ex.text) : nullptr;
  if (!resp) resp = http_header_parse_response(ex.text);
  if (!resp) {
    putlog(L_ERROR, "[IP:%s] Bad response from server", ip_of(conn));
    return false;
  }
  if (resp->version == 0) {
    // No head at all: what arrived is the body.
    conn->server_socket->PushFront(ex.text, strlen(ex.text));
    putlog(L_WARN | L_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s", host_of(conn), ex.text);
    conn->owner_tag = static_cast<int>(conn->client_id);
  } else if (resp->status == 401) {
    // Servers that authenticate the connection must keep seeing the same
    // client on it.
    conn->owner_tag = static_cast<int>(conn->client_id);
  }
  free(ex.text);
  ex.text = nullptr;
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = ex.resp = resp;
  if (conn->tx->log) conn->tx->log->status = resp->status;
  header_set(&resp->host, ex.req->host);
  header_set(&resp->path, ex.req->path);
  if (ex.via) via_header_update(conn, resp);
  header_variables(conn, "SERVER", resp->headers);
  if (!(conn->tx->flags & CONN_PREFETCH) && profile_section) profile_section->profiles_update(conn);
  return true;
}

// The response head: interim answers passed on or skipped, a parent's
// challenge answered, a validation the server confirmed turned into the
// stored entry.
static Step exchange_read_head(CONNECTION_T *conn, HttpExchange &ex) {
  // The header time-out bounds the wait after a body too: a server that
  // never answers must not hold the worker for ever.
  if (!ex.text) ex.text = header_get_reconnect(conn, ex.body_went ? conn->timeout : conn->ctimeout);
  if (!ex.text) return ex.failed(conn);
  for (int interim = 0;;) {
    if (!take_response_head(conn, ex)) return ex.bad_response(conn);
    HEADER *resp = ex.resp;
    // The "mimeprofiles" and "variables" pages come with the web interface.
    if (page_fn page = command_pages.Find(PAGE_RESPONSE_HEAD, url_commands_of(conn))) {
      finish_without_body(conn);
      page(conn);
      return ex.done(1);
    }
    if (ex.served) return Step::Next;
    keepalive_check_server(conn);
    // Interim answers (100 Continue, 103 Early Hints, ...) are never the
    // response; 101 ends the exchange as it is.
    if (resp->status >= 100 && resp->status < 200 && resp->status != 101) {
      // A server that never stops sending interim heads holds the worker.
      if (++interim > INTERIM_HEADS_MAX) {
        putlog(L_ERROR, "[IP:%s] more than %d interim responses from %s", ip_of(conn), INTERIM_HEADS_MAX,
               host_of(conn));
        return ex.bad_response(conn);
      }
      // 103 Early Hints and the like go on to an HTTP/1.1 client; a 100 the
      // client did not ask for does not.
      if (resp->status != 100 && ex.req->version == 2) forward_interim(conn, resp);
      ex.text = header_get(conn, 1, conn->timeout);
      if (!ex.text) {
        putlog(L_ERROR, "[IP:%s] Bad response from server", ip_of(conn));
        return ex.bad_response(conn);
      }
      continue;
    }
    switch (parent_challenge(conn, ex)) {
      case ParentChallenge::Answered:
        continue;
      case ParentChallenge::Failed:
        return ex.failed(conn);
      case ParentChallenge::NotAnswered:
        break;
    }
    // A validation that the server confirmed serves the stored entry.
    if (cache_validation(conn, resp) == 1) {
      ex.served = true;
      ex.text = cache_stored_head(conn);
      if (!ex.text) return ex.failed(conn);
      continue;
    }
    return Step::Next;
  }
}

// What the head alone decides: the cache's view of it, a client's copy that
// is still current, a status page, redirect rules on a server's redirect,
// the header filter.
static Step exchange_head_decided(CONNECTION_T *conn, HttpExchange &ex) {
  HEADER *resp = ex.resp;
  // A parent's challenge handed to the client is answered by the client on
  // this connection, which the parent then holds authenticated as that
  // client (NTLM): like a server's 401, it stays with this client.
  if (!ex.served && resp->status == 407 && conn->tx->route == Route::Parent && resp->proxy_authenticate)
    conn->owner_tag = static_cast<int>(conn->client_id);
  // What an unsafe method changed is no longer served from the cache.
  if (!ex.served) cache_response_invalidate(conn);
  keepalive_check_client(conn);
  if (!conn->server_socket && !ex.served) return ex.done(1);
  if (!transfer_limit_check(conn)) return ex.done(1);
  if (ex.served) {
    cache_served_head(conn);
    if (cache_client_not_modified(conn)) {
      // The client's own copy is current.
      resp->status = 304;
      resp->flags &= ~HEADER_CONTENT_LENGTH;
      resp->content_length = 0;
      header_set(&resp->content_type, nullptr);
      header_send(resp, conn, 0, SEND_CLIENT);
      record_response(conn, 0);
      return ex.done(1);
    }
  } else {
    xcache_header_update(conn, 1);
  }
  char code[16];
  *std::to_chars(code, code + sizeof code - 1, resp->status).ptr = '\0';
  if (status_template_exists(conn, code)) {
    finish_without_body(conn);
    send_template(conn, code, resp->status);
    return ex.done(1);
  }
  // Redirect rules on the Location of a server's redirect, which then
  // carries the request's URL commands.
  if ((resp->status == 301 || resp->status == 302) && resp->location) {
    filters.response_redirect(*conn->tx);
    if (url_commands_of(conn) && resp->location) {
      if (char *link = url_command_add(conn, resp->location)) {
        header_set(&resp->location, link);
        free(link);
      }
    }
  }
  filters.response_head_filter(*conn->tx);
  return Step::Next;
}

// A response without a body goes out now; one with a body meets the
// checks that need only its head, the cache starts storing it, and the
// filters say whether it must be collected first.
static Step exchange_prepare_body(CONNECTION_T *conn, HttpExchange &ex) {
  HEADER *resp = ex.resp;
  bool bodyless = (conn->tx->flags & CONN_HEAD_REQUEST) || (resp->status >= 100 && resp->status < 200) ||
                  resp->status == 204 || resp->status == 304;
  if (bodyless) {
    // A 204 (or a 304 to an unconditional request) is stored as its head.
    if (!ex.served) cache_store_begin(conn, fetched_over(conn));
    header_send(resp, conn, 0, SEND_CLIENT);
    putlog(L_WARN | L_REQUEST, "%s:%d no content body expected", host_of(conn), __LINE__);
    finish_without_body(conn);
    record_response(conn, 0);
    return ex.done(1);
  }
  if (resp->chunked || (resp->flags & HEADER_CONTENT_LENGTH))
    putlog(L_DEBUG | L_REQUEST, "%s:%d %s content body expected", host_of(conn), __LINE__,
           resp->chunked ? "chunked" : "standard");
  else
    putlog(L_WARN | L_REQUEST, "%s:%d no content body expected", host_of(conn), __LINE__);
  // The "headers" page comes with the web interface.
  if (page_fn page = command_pages.Find(PAGE_RESPONSE_BODY, url_commands_of(conn))) {
    finish_without_body(conn);
    page(conn);
    return ex.done(1);
  }
  // Decided on the head alone: no byte of a blocked body is read or sent.
  if (filters.response_head_check(*conn->tx) != Verdict::Continue) {
    finish_without_body(conn);
    if (LogEntry *log = conn->tx->log) {
      log->size = static_cast<long long>(conn->tx->transferred);
      LogEntry::set(log->mime_type, resp->mime_type);
    }
    return ex.done(1);
  }
  putlog((conn->tx->flags & CONN_PREFETCH) ? L_PREFETCH : L_REQUEST, "%s %s", ex.req->method, ex.req->url);
  // Stored while it is relayed, from the first body byte on.
  if (!ex.served) cache_store_begin(conn, fetched_over(conn));

  bool too_large = false;
  if (((conn->tx->flags & CONN_PROCESSING) || (conn->tx->flags & CONN_PREFETCH)) && buffer_check(conn, &too_large))
    conn->tx->flags |= CONN_BUFFER_RESPONSE;
  else if (too_large && unbuffered_refused(conn))
    return ex.done(1);
  putlog(L_DEBUG | L_REQUEST, "[IP:%s] buffering: %s processing: %s", ip_of(conn),
         (conn->tx->flags & CONN_BUFFER_RESPONSE) ? "TRUE" : "FALSE",
         (conn->tx->flags & CONN_PROCESSING) ? "TRUE" : "FALSE");
  // The "htmltree" page shows the tree of an HTML stream fed while the body
  // is read.
  if (url_command_get(conn, "htmltree") && !html_stream(conn))
    connection_slot_set(conn, SLOT_HTML_STREAM, new HTMLStream);
  conn->tx->transferred = 0;
  return Step::Next;
}

// The collected body through the body filters and scanners, then encoded
// for the client and sent whole. False when a filter ended the exchange.
static bool process_collected(CONNECTION_T *conn, HttpExchange &ex, Filebuf &body) {
  HEADER *resp = ex.resp;
  if (resp->content_encoding) {
    if (body.Decode(resp->content_encoding)) header_set(&resp->content_encoding, nullptr);
    HTMLStream *stream = html_stream(conn);
    if (stream && !resp->content_encoding && stream->size() == 0) {
      stream->Add(body.data(), body.size());
      stream->Finish();
    }
  }
  if (filters.response_body_begin(*conn->tx, body) != Verdict::Continue) return false;
  if (!process_response(conn, &body)) {
    if (LogEntry *log = conn->tx->log) {
      log->size = static_cast<long long>(conn->tx->transferred);
      LogEntry::set(log->mime_type, resp->mime_type);
    }
    conn->keepalive_server = 0;
    return false;
  }
  // The whole stored body passed the scanners of this rule.
  cache_mark_clean(conn);
  // Pages shown in place of the processed response ("htmltree", "diff")
  // and anything that takes the response over.
  if (filters.response_body_end(*conn->tx, body) != Verdict::Continue) return false;
  // The "raw" page comes with the web interface.
  const char *encoding = nullptr;
  bool compressout = general_section && general_section->compressout_get(conn);
  if (!resp->content_encoding &&
      body.Encode(client_accept_encoding(conn), (conn->tx->flags & CONN_DECOMPRESS) != 0, compressout, &encoding))
    header_set(&resp->content_encoding, encoding);
  return true;
}

// A body that must be collected before it goes out.
static Step exchange_collected_body(CONNECTION_T *conn, HttpExchange &ex) {
  if (!(conn->tx->flags & CONN_BUFFER_RESPONSE)) return Step::Next;
  HEADER *resp = ex.resp;
  buffertimeout_set(conn);
  unsigned int maxd = general_section ? general_section->maxdbuffer_get(conn) : 0;
  size_t limit = maxd ? maxd : BODY_BUFFER_CEILING;
  if (url_command_get(conn, "process")) limit = BODY_BUFFER_CEILING;
  bool overflow = false;
  // Ranges are of the stored bytes, not of what processing makes of them.
  if (ex.served) cache_range_drop(conn);
  std::unique_ptr<Filebuf> body(ex.served ? cache_read_filebuf(conn->tx->cache_entry)
                                          : http_transfer_filebuf(conn, 1, limit, &overflow));
  if (conn->tx->flags & CONN_CLIENT_DETACHED) {
    record_response(conn, static_cast<long long>(conn->tx->transferred));
    return ex.done(1);
  }
  if (overflow) {
    if (unbuffered_refused(conn)) return ex.done(1);
    // What was read goes out as it is, the rest is relayed.
    stream_rest(conn, body.get());
    keepalive_check_server(conn);
    record_response(conn, static_cast<long long>(conn->tx->transferred));
    return ex.done(1);
  }
  if (conn->tx->flags & CONN_TRANSFER_FAILED) {
    // Nothing trustworthy to send: the body was cut.
    record_response(conn, static_cast<long long>(conn->tx->transferred));
    conn->keepalive_server = 0;
    return ex.done(1);
  }
  // The body has ended; an encoded one is fed once decoded.
  if (HTMLStream *stream = html_stream(conn))
    if (!resp->content_encoding || !body->size()) stream->Finish();
  if (body->size() && !process_collected(conn, ex, *body)) return ex.done(1);
  keepalive_check_client(conn);
  resp->flags |= HEADER_CONTENT_LENGTH;
  resp->content_length = body->size();
  resp->chunked = 0;
  header_send(resp, conn, 0, SEND_CLIENT);
  http_send_body(conn, body.get());
  record_response(conn, static_cast<long long>(body->size()));
  return ex.done(1);
}

// A body relayed as it arrives, from the server or from the store.
static Step exchange_relayed_body(CONNECTION_T *conn, HttpExchange &ex) {
  HEADER *resp = ex.resp;
  keepalive_check_client(conn);
  if (ex.served) {
    // Head and the first body bytes leave in one send.
    header_send_held(resp, conn, SEND_CLIENT);
    ssize_t sent = cache_send(conn->tx->cache_entry, conn, 0);
    if (conn->client_socket) conn->client_socket->Flush();
    if (sent < 0) {
      // Cut short (the writer gave up, or the client went): the client
      // cannot take the rest for the next answer.
      conn->keepalive_client = 0;
      sent = 0;
    }
    if (HTMLStream *stream = html_stream(conn)) stream->Finish();
    record_response(conn, static_cast<long long>(sent));
    return ex.done(1);
  }
  // Body bytes already read with the head: the head waits for them and
  // both leave together.
  bool hold = conn->server_socket && conn->server_socket->has_buffered_input() && conn->client_socket;
  if (hold)
    header_send_held(resp, conn, SEND_CLIENT);
  else
    header_send(resp, conn, 0, SEND_CLIENT);
  http_transfer(conn, 1);
  if (HTMLStream *stream = html_stream(conn)) stream->Finish();
  if (hold && conn->client_socket) conn->client_socket->Flush();
  if (conn->tx->flags & CONN_TRANSFER_FAILED) conn->keepalive_server = 0;
  record_response(conn, static_cast<long long>(conn->tx->transferred));
  return ex.done(1);
}

namespace {
struct ExchangePhase {
  const char *name;
  Step (*run)(CONNECTION_T *conn, HttpExchange &ex);
};
}  // namespace

static constexpr ExchangePhase exchange_phases[] = {
    {"send-head", exchange_send_head},
    {"send-body", exchange_send_body},
    {"read-head", exchange_read_head},
    {"head-decided", exchange_head_decided},
    {"prepare-body", exchange_prepare_body},
    {"collected-body", exchange_collected_body},
    {"relayed-body", exchange_relayed_body},
};

int protocol_http(CONNECTION_T *conn) {
  HttpExchange ex;
  ex.req = conn->tx->request;
  for (const ExchangePhase &phase : exchange_phases) {
    if (phase.run(conn, ex) == Step::Next) continue;
    if (log_debug_wanted(L_REQUEST))
      putlog(L_DEBUG | L_REQUEST, "[IP:%s] exchange ended in phase %s (%d)", ip_of(conn), phase.name, ex.result);
    break;
  }
  return ex.result;
}

// ---- hooks into the lower layers --------------------------------------------------

static void response_traits(CONNECTION_T *conn, const char **content_type, bool *chunked) {
  HEADER *resp = conn->tx->response;
  *content_type = resp ? resp->content_type : nullptr;
  *chunked = resp && resp->chunked;
}

static const char *request_host(CONNECTION_T *conn) { return host_of(conn); }

void proto_http_init() {
  connection_slot_release_set(SLOT_HTML_STREAM, [](void *stream) { delete static_cast<HTMLStream *>(stream); });
  net_transfer_install(NetTransferHttp{response_traits, request_host});
}
