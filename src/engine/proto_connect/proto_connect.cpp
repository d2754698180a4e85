// CONNECT tunnels and the SOCKS / parent-tunnel client sides.
#include "engine/proto_connect/proto_connect.h"

#include <arpa/inet.h>
#include <ntlm.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/transfer.h"
#include "core/headio/header_io.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/engine/proto_connect";

const char connect_established[] =
    "HTTP/1.1 200 Connection Established\r\n"
    "Connection: Keep-Alive\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";

namespace {

const char *ip_of(CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

bool usable(Socket *s) { return s && !s->dead && s->fd >= 0; }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

bool send_all(Socket *s, const void *data, size_t length) {
  if (!usable(s)) return false;
  s->Blocking(true);
  if (s->Write(data, static_cast<ssize_t>(length)) < 0) return false;
  if (s->output_length()) s->Flush();
  return !s->dead;
}

bool send_all(Socket *s, const std::string &data) { return send_all(s, data.data(), data.size()); }

// Reads exactly length bytes within timeout seconds; bytes beyond them stay
// in the socket's input buffer.
bool read_exact(Socket *s, void *destination, size_t length, int timeout) {
  if (!usable(s)) return false;
  char *out = static_cast<char *>(destination);
  size_t got = 0;
  long long deadline = now_ms() + (timeout > 0 ? timeout : 60) * 1000LL;
  while (got < length) {
    long long left = deadline - now_ms();
    if (left <= 0) return false;
    int wait = static_cast<int>((left + 999) / 1000);
    ssize_t r = s->Read(out + got, static_cast<ssize_t>(length - got), wait);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads and drops a body of known length that precedes the next answer.
bool discard_body(CONNECTION_T *conn, const HEADER *answer) {
  if (answer->chunked) return false;
  if (!(answer->flags & HEADER_CONTENT_LENGTH)) return false;
  if (answer->content_length == 0) return true;
  std::string sink(answer->content_length < 65536 ? answer->content_length : 65536, '\0');
  size_t left = answer->content_length;
  while (left > 0) {
    size_t n = left < sink.size() ? left : sink.size();
    if (!read_exact(conn->server_socket, sink.data(), n, conn->timeout)) return false;
    left -= n;
  }
  return true;
}

// The parent's answer to a CONNECT, parsed; null when none came or it was
// not a response head. The parser takes a head without a status line for
// an HTTP/0.9 "200": from a parent asked for a tunnel that is no answer.
HEADER *read_answer(CONNECTION_T *conn) {
  char *text = header_get(conn, 1, conn->timeout);
  if (!text) return nullptr;
  HEADER *answer = http_header_parse_response(text);
  free(text);
  if (answer && answer->version == 0) {
    http_header_free(answer);
    answer = nullptr;
  }
  return answer;
}

void replace_response(CONNECTION_T *conn, HEADER *answer) {
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = answer;
}

// Every failure before the tunnel opens: the page goes with 503, as the log
// says; a 2xx would tell the client that the tunnel is open.
void connect_failed(CONNECTION_T *conn, const char *host, int port) {
  putlog(L_ERROR | L_REQUEST, "[IP:%s] failed CONNECT to %s:%d", ip_of(conn), host, port);
  if (template_section) template_section->send("noconnect", conn, 503);
  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(TCP_CONNECTION_FAILED);
    log->status = 503;
  }
}

// Asks the parent for the tunnel; true when it agreed. On refusal the
// client has been sent "noconnect" and the failure recorded.
bool parent_connect(CONNECTION_T *conn, const char *host, int port) {
  // "Connection: keep-alive": a parent that closes after its 407 could not
  // take the authenticated retry, and the tunnel needs the connection.
  conn->keepalive_server = 1;
  bool sent = usable(conn->server_socket) && conn->tx->request &&
              header_send(conn->tx->request, conn, 1, SEND_PARENT) >= 0;
  while (sent) {
    HEADER *answer = read_answer(conn);
    if (!answer) break;
    replace_response(conn, answer);
    if (is_2xx(answer->status)) return true;
    if (answer->status != 407 || (conn->tx->flags & CONN_PROXY_AUTH_TRIED)) break;
    // A refused authentication is a failure like any other refusal: never
    // a tunnel the parent did not grant.
    if (connect_authenticate(conn) != 1) break;
    putlog(L_DEBUG | L_REQUEST, "[IP:%s] authentication required by server for CONNECT to %s:%d", ip_of(conn),
           host, port);
    conn->tx->flags |= CONN_PROXY_AUTH_TRIED;
  }
  connect_failed(conn, host, port);
  return false;
}

const char *target_host(CONNECTION_T *conn) {
  HEADER *h = conn->tx->request;
  return h && h->host && *h->host ? h->host : nullptr;
}

int target_port(CONNECTION_T *conn) { return conn->tx->request ? conn->tx->request->port : 0; }

}  // namespace

bool connect_answer_discard(CONNECTION_T *conn, const HEADER *answer) { return discard_body(conn, answer); }

HEADER *connect_answer_read(CONNECTION_T *conn) { return read_answer(conn); }

int connect_basic_authenticate(CONNECTION_T *conn) {
  HEADER *answer = conn->tx->response;
  if (!answer || !answer->proxy_authenticate || strncasecmp(answer->proxy_authenticate, "Basic", 5) != 0)
    return 0;
  if (!conn->tx->request || !usable(conn->server_socket)) return 0;
  if (!discard_body(conn, answer)) return 0;
  std::string pair = conn->proxy_user ? conn->proxy_user : "";
  pair += ':';
  pair += conn->proxy_password ? conn->proxy_password : "";
  std::string credentials = "Basic " + base64_encode(pair);

  HEADER_SEND_CONTEXT context;
  context.connection = conn;
  context.keepalive_client = &conn->keepalive_client;
  context.keepalive_server = conn->keepalive_server;
  context.client_request_type = conn->tx->request->type;
  context.request_host = conn->tx->request->host;
  context.parent_authorization = credentials.c_str();
  context.cookie_filter = head_cookie_filter;
  Filebuf head;
  if (header_serialise(&head, conn->tx->request, &context, SEND_PARENT) < 0) return 0;
  return net_filebuf_send(&head, conn, 1) == static_cast<ssize_t>(head.size()) ? 1 : 0;
}

int protocol_connect(CONNECTION_T *conn) {
  KV_ASSERT(conn);
  const char *host = target_host(conn);
  if (!host) host = "";
  int port = target_port(conn);
  putlog(L_REQUEST, "CONNECT [IP:%s] %s:%d", ip_of(conn), host, port);
  // The statistics' CONNECT counter is added here once statistics exist.

  bool open = true;
  if (conn->tx->route == Route::Parent) open = parent_connect(conn, host, port);

  Socket *client = conn->client_socket;
  if (open && !usable(conn->server_socket)) {
    connect_failed(conn, host, port);
  } else if (open && usable(client)) {
    set_nodelay(client->fd, false);
    client->Blocking(true);
    client->Clear(1);
    if (send_all(client, connect_established, sizeof connect_established - 1)) {
      putlog(L_DEBUG | L_REQUEST, "[IP:%s] established CONNECT to %s:%d", ip_of(conn), host, port);
      ssize_t relayed = net_proxy(conn, -1);
      // A tunnel is a transaction like any other: logged with its size and
      // status 200, since a record without a status is never written.
      if (LogEntry *log = conn->tx->log) {
        log->status = 200;
        log->size = relayed > 0 ? relayed : 0;
      }
    }
  }

  conn->keepalive_client = 0;
  conn->keepalive_server = 0;
  replace_response(conn, nullptr);
  return 0;
}

int proxy_connect(CONNECTION_T *conn) {
  KV_ASSERT(conn);
  const char *host = target_host(conn);
  if (!host || !usable(conn->server_socket)) return -2;
  int port = target_port(conn);

  // The request head steps aside for a CONNECT head while the tunnel opens,
  // so that the serialiser and the authentication answer both use it.
  HEADER *saved = conn->tx->request;
  HEADER *saved_answer = conn->tx->response;
  conn->tx->response = nullptr;
  HEADER *head = header_new();
  head->type = HEADER_CONNECT;
  head->version = 1;
  header_set(&head->method, "CONNECT");
  header_set(&head->host, host);
  head->port = port;
  conn->tx->request = head;
  int saved_keepalive = conn->keepalive_server;
  conn->keepalive_server = 1;  // as for a CONNECT from a client

  int result = -2;
  int status = 0;
  if (header_send(head, conn, 1, SEND_PARENT) >= 0) {
    for (;;) {
      HEADER *answer = read_answer(conn);
      if (!answer) break;
      replace_response(conn, answer);
      status = answer->status;
      if (is_2xx(answer->status)) {
        result = 1;
        break;
      }
      if (answer->status != 407 || (conn->tx->flags & CONN_PROXY_AUTH_TRIED)) break;
      if (connect_authenticate(conn) != 1) break;
      putlog(L_DEBUG | L_REQUEST, "[IP:%s]authentication required by proxy server for CONNECT to %s:%d",
             ip_of(conn), host, port);
      conn->tx->flags |= CONN_PROXY_AUTH_TRIED;
    }
  }
  if (result != 1)
    putlog(L_ERROR | L_NETWORK, "[IP:%s] parent refused CONNECT to %s:%d (status %d)", ip_of(conn), host, port,
           status);
  replace_response(conn, saved_answer);
  conn->tx->request = saved;
  conn->keepalive_server = saved_keepalive;
  http_header_free(head);
  return result;
}

bool socks4_request(std::string *out, uint32_t address_be, int port, const char *user) {
  if (port <= 0 || port > 65535) return false;
  out->clear();
  out->push_back(4);
  out->push_back(1);
  out->push_back(static_cast<char>((port >> 8) & 0xff));
  out->push_back(static_cast<char>(port & 0xff));
  out->append(reinterpret_cast<const char *>(&address_be), 4);
  out->append(user ? user : "");
  out->push_back('\0');
  return true;
}

bool socks5_userpass(std::string *out, const char *user, const char *password) {
  if (!user || !password) return false;
  size_t ul = strlen(user), pl = strlen(password);
  if (ul > 255 || pl > 255) return false;
  out->clear();
  out->push_back(1);
  out->push_back(static_cast<char>(ul));
  out->append(user, ul);
  out->push_back(static_cast<char>(pl));
  out->append(password, pl);
  return true;
}

bool socks5_request(std::string *out, const char *host, int port) {
  // A longer name would wrap in its one-byte length field and the server
  // would read the rest of it as port and data.
  size_t hl = host ? strlen(host) : 0;
  if (hl == 0 || hl > 255 || port <= 0 || port > 65535) return false;
  out->clear();
  out->push_back(5);
  out->push_back(1);
  out->push_back(0);
  out->push_back(3);
  out->push_back(static_cast<char>(hl));
  out->append(host, hl);
  out->push_back(static_cast<char>((port >> 8) & 0xff));
  out->push_back(static_cast<char>(port & 0xff));
  return true;
}

size_t socks5_address_tail(int address_type) {
  switch (address_type) {
    case 1: return 6;    // IPv4 and port
    case 3: return 1;    // the name's length byte; name and port follow
    case 4: return 18;   // IPv6 and port
    default: return 2;   // port
  }
}

int proxy_socks4(CONNECTION_T *conn) {
  KV_ASSERT(conn);
  const char *host = target_host(conn);
  int port = target_port(conn);
  HOSTENT *resolved = host ? net_dns(host) : nullptr;
  if (!resolved) {
    putlog(L_ERROR | L_NETWORK, "[IP:%s] socks4: cannot resolve %s", ip_of(conn), host ? host : "");
    return -3;
  }
  uint32_t address = resolved->addr->s_addr;
  hostent_free(resolved);

  std::string request;
  if (!socks4_request(&request, address, port, username)) return -2;
  unsigned char reply[8];
  if (!send_all(conn->server_socket, request) || !read_exact(conn->server_socket, reply, sizeof reply, conn->timeout)) {
    putlog(L_ERROR | L_NETWORK, "[IP:%s] socks4: no reply for %s:%d", ip_of(conn), host, port);
    return -2;
  }
  putlog(L_DEBUG | L_NETWORK, "[IP:%s] socks4: %s:%d result %d", ip_of(conn), host, port, reply[1]);
  switch (reply[1]) {
    case 90: return 1;
    case 91: return -2;
    case 92:
    case 93: return -4;
    default: return -1;
  }
}

int proxy_socks5(CONNECTION_T *conn) {
  KV_ASSERT(conn);
  const char *host = target_host(conn);
  int port = target_port(conn);
  Socket *s = conn->server_socket;
  std::string request;
  if (!socks5_request(&request, host, port)) {
    putlog(L_ERROR | L_NETWORK, "[IP:%s] socks5: host name %s cannot be sent (%zu bytes)", ip_of(conn),
           host ? "too long or empty" : "missing", host ? strlen(host) : 0);
    return -2;
  }

  static const unsigned char greeting[] = {5, 2, 0, 2};
  unsigned char reply[4];
  if (!send_all(s, greeting, sizeof greeting) || !read_exact(s, reply, 2, conn->timeout)) return -2;
  if (reply[1] == 2) {
    std::string login;
    if (!conn->proxy_user || !conn->proxy_password ||
        !socks5_userpass(&login, conn->proxy_user, conn->proxy_password)) {
      putlog(L_ERROR | L_NETWORK, "[IP:%s] socks5: server asks for a password and none fits", ip_of(conn));
      return -2;
    }
    if (!send_all(s, login) || !read_exact(s, reply, 2, conn->timeout) || reply[1] != 0) {
      putlog(L_ERROR | L_NETWORK, "[IP:%s] socks5: user name and password refused", ip_of(conn));
      return -2;
    }
  } else if (reply[1] != 0) {
    putlog(L_ERROR | L_NETWORK, "[IP:%s] socks5: no acceptable method (%d)", ip_of(conn), reply[1]);
    return -2;
  }

  if (!send_all(s, request) || !read_exact(s, reply, 4, conn->timeout)) return -2;
  if (reply[1] != 0) {
    putlog(L_ERROR | L_NETWORK, "[IP:%s] socks5: %s:%d reply %d", ip_of(conn), host, port, reply[1]);
    return -2;
  }
  // The bound address is of no use here, but it must all be consumed: what
  // follows it belongs to the server.
  size_t tail = socks5_address_tail(reply[3]);
  unsigned char bound[258];
  if (!read_exact(s, bound, tail, conn->timeout)) return -2;
  if (reply[3] == 3 && !read_exact(s, bound + 1, static_cast<size_t>(bound[0]) + 2, conn->timeout)) return -2;
  putlog(L_DEBUG | L_NETWORK, "[IP:%s] socks5: connected to %s:%d", ip_of(conn), host, port);
  return 1;
}

// ---- authenticating to a parent proxy -------------------------------------------

bool parent_send_with_authorization(CONNECTION_T *conn, const std::string &credentials) {
  HEADER *req = conn->tx->request;
  HEADER_SEND_CONTEXT context;
  context.connection = conn;
  context.keepalive_client = &conn->keepalive_client;
  context.keepalive_server = conn->keepalive_server = 1;
  context.client_request_type = req->type;
  context.request_host = req->host;
  context.parent_authorization = credentials.c_str();
  context.cookie_filter = head_cookie_filter;
  Filebuf head;
  if (header_serialise(&head, req, &context, SEND_PARENT) < 0) return false;
  return net_filebuf_send(&head, conn, 1) == static_cast<ssize_t>(head.size());
}

// libntlm keeps no state between calls, but is not documented as safe to
// call from several threads at once.
static pthread_mutex_t ntlm_lock = PTHREAD_MUTEX_INITIALIZER;

std::string parent_ntlm_negotiate(CONNECTION_T *conn) {
  tSmbNtlmAuthRequest negotiate;
  pthread_mutex_lock(&ntlm_lock);
  buildSmbNtlmAuthRequest(&negotiate, conn->proxy_user ? conn->proxy_user : "",
                          conn->proxy_domain ? conn->proxy_domain : "");
  pthread_mutex_unlock(&ntlm_lock);
  return base64_encode(reinterpret_cast<const unsigned char *>(&negotiate), SmbLength(&negotiate));
}

std::string parent_ntlm_authenticate(CONNECTION_T *conn, const std::string &challenge_text) {
  if (strncasecmp(challenge_text.c_str(), "NTLM ", 5) != 0) return "";
  tSmbNtlmAuthChallenge challenge;
  memset(&challenge, 0, sizeof challenge);
  std::string encoded = challenge_text.substr(5);
  while (!encoded.empty() && encoded.front() == ' ') encoded.erase(0, 1);
  long n = base64_decode(encoded.c_str(), encoded.size(), reinterpret_cast<unsigned char *>(&challenge),
                         sizeof challenge);
  if (n <= 0) return "";
  tSmbNtlmAuthResponse response;
  pthread_mutex_lock(&ntlm_lock);
  buildSmbNtlmAuthResponse(&challenge, &response, conn->proxy_user ? conn->proxy_user : "",
                           conn->proxy_password ? conn->proxy_password : "");
  pthread_mutex_unlock(&ntlm_lock);
  return base64_encode(reinterpret_cast<const unsigned char *>(&response), SmbLength(&response));
}

// NTLM for a CONNECT (a client's, or one opening a tunnel route): the
// handshake binds the connection the tunnel then runs on, so every 407 on
// the way must leave it open with a body of known length.
static int connect_ntlm_authenticate(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (!req || !conn->tx->response || !usable(conn->server_socket) ||
      !connect_answer_discard(conn, conn->tx->response)) {
    putlog(L_ADVICE, "error in NTLM forwarding");
    return 0;
  }
  if (!parent_send_with_authorization(conn, "NTLM " + parent_ntlm_negotiate(conn))) return 0;
  HEADER *answer = connect_answer_read(conn);
  if (!answer) {
    putlog(L_ERROR, "[IP:%s] failed to parse header received from upstream proxy server", ip_of(conn));
    return 0;
  }
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = answer;
  std::string message =
      answer->status == 407 && answer->proxy_authenticate ? parent_ntlm_authenticate(conn, answer->proxy_authenticate) : "";
  if (message.empty() || !connect_answer_discard(conn, answer)) {
    putlog(L_ADVICE, "error in NTLM forwarding");
    return 0;
  }
  return parent_send_with_authorization(conn, "NTLM " + message) ? 1 : 0;
}

int connect_authenticate(CONNECTION_T *conn) {
  const char *challenge = conn->tx->response ? conn->tx->response->proxy_authenticate : nullptr;
  if (challenge && !strncmp(challenge, "NTLM", 4)) {
    putlog(L_ADVICE, "[IP:%s] got NTLM header", ip_of(conn));
    return connect_ntlm_authenticate(conn);
  }
  return connect_basic_authenticate(conn);
}
