#include "base/fiber/fiber.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/greeting.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"
#include "core/clientpool/clientpool.h"
#include "core/connection/client_legs.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "core/headio/header_io.h"
#include "core/request/request.h"
#include "core/serverpool/serverpool.h"
#include "core/urlcommand/urlcommand.h"
#include "engine/proto_connect/proto_connect.h"
#include "engine/proto_ftp/proto_ftp.h"
#include "engine/proto_http/proto_http.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "services/cache/cache.h"
#include "settings/general/general.h"
#include "settings/profiles/profiles.h"
#include "settings/templates/templates.h"

static constexpr const char *KV_MODULE = "src/engine/pipeline";

static const char *ip_of(CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

static bool live(Socket *s) { return s && !s->dead && s->fd >= 0; }

static void update_profiles(CONNECTION_T *conn) {
  if (profile_section) profile_section->profiles_update(conn);
}

static void send_template(CONNECTION_T *conn, const char *name, int status) {
  if (template_section) template_section->send(name, conn, status);
}

// Records a refusal in the access-log record.
static void record_refusal(CONNECTION_T *conn, int status, const char *reason,
                           const char *filter = "security-restrictions", long long size = 0) {
  LogEntry *log = conn->tx->log;
  if (!log) return;
  log->deny(status, filter, reason);
  log->size = size;
}

// Refuses the request with a page, the one way (refuse_request: the log
// records the status that went out); the record's size is 0, not the
// page's.
static void refuse(CONNECTION_T *conn, const char *page, int status, const char *filter, const char *reason,
                   const char *shown_filter = nullptr, const char *shown_reason = "") {
  refuse_request(conn, page, status, filter, reason, shown_filter, shown_reason);
  if (LogEntry *log = conn->tx->log) log->size = 0;
}

static void log_request_fields(CONNECTION_T *conn) {
  LogEntry *log = conn->tx->log;
  HEADER *req = conn->tx->request;
  if (!log || !req) return;
  LogEntry::set(log->method, req->method);
  LogEntry::set(log->url, req->url);
  LogEntry::set(log->user_agent, req->user_agent);
  LogEntry::set(log->referer, req->referer);
}

static void set_request_variables(CONNECTION_T *conn, bool with_url) {
  HEADER *req = conn->tx->request;
  if (req->host && *req->host) connection_variable_set(conn, "HTTP_HOST", req->host);
  connection_variable_set(conn, "HTTP_FILE", req->path ? req->path : "");
  connection_variable_set(conn, "HTTP_METHOD", req->method ? req->method : "");
  connection_variable_set(conn, "HTTP_PROTO", req->scheme ? req->scheme : "");
  connection_variable_set(conn, "HTTP_PORT", std::to_string(req->port));
  if (with_url) connection_variable_set(conn, "URL", req->url ? req->url : "");
}

// ---- small decisions ----------------------------------------------------------------

int quick_response_wait(int slot, int max_threads, int pool_timeout, int factor) {
  if (slot < 0) slot = 0;
  long long num = static_cast<long long>(max_threads - slot) * pool_timeout * 1000;
  long long den = factor < 1 ? max_threads + slot : max_threads + static_cast<long long>(slot) * factor;
  if (den <= 0 || num <= 0) return 0;
  return static_cast<int>(num / den);
}

// ---- authentication and request modification -------------------------------------

static bool head_prepare(CONNECTION_T *conn);
static Filebuf *handshake_body(CONNECTION_T *conn);

namespace {

// The legs of an NTLM or Negotiate handshake that access control runs on
// one request: each challenge goes out here and the client's next request
// is read here, as every request is.
class HandshakeLegs final : public ClientLegs {
 public:
  explicit HandshakeLegs(CONNECTION_T *conn) : conn_(conn) {}

  bool answer_and_read_next(HEADER *answer) override {
    HEADER *req = conn_->tx->request;
    // The body of a leg is read and dropped; the first request's, buffered
    // before access control began, stays with the exchange.
    if (req && (req->flags & HEADER_REQUEST_BODY)) {
      putlog(L_WARN | L_REQUEST, "%s:%d must recieve the POSTDATA and discard it", "ntlm", __LINE__);
      request_body_drop(conn_);
    }
    int sent = header_send(answer, conn_, 0, SEND_CLIENT);
    if (conn_->client_socket) conn_->client_socket->Flush();
    char *text = sent < 0 ? nullptr : header_get(conn_, 0, conn_->timeout);
    HEADER *next = text ? http_header_parse_request(text) : nullptr;
    free(text);
    if (!next) {
      conn_->keepalive_client = 0;
      return false;
    }
    if (conn_->tx->request) http_header_free(conn_->tx->request);
    conn_->tx->request = next;
    replaced_ = true;
    keepalive_check_client(conn_);
    return true;
  }

  bool replaced() const { return replaced_; }

 private:
  CONNECTION_T *conn_;
  bool replaced_ = false;
};

}  // namespace

bool process_request(CONNECTION_T *conn, Filebuf *body) {
  // Access control answers into a buffer of its own, so that a request
  // body never becomes the body of a challenge or refusal page.
  Filebuf *request_body = body;
  conn->tx->body = new Filebuf;
  HandshakeLegs legs(conn);
  conn->tx->client_legs = &legs;
  filters.request_access(*conn->tx, *conn->tx->body);
  conn->tx->client_legs = nullptr;
  Filebuf *answer = conn->tx->body;
  conn->tx->body = request_body;
  if (legs.replaced() && !conn->tx->response && conn->tx->request) {
    // A handshake read further requests and the last one was admitted: its
    // body replaces the first request's, and its head passes what the
    // first one passed before access.
    if (conn->tx->request->flags & HEADER_REQUEST_BODY) {
      Filebuf *later = handshake_body(conn);
      if (!later) {
        putlog(L_ERROR | L_REQUEST, "the body of the request that completed an authentication handshake could not be read whole");
        delete answer;
        return false;
      }
      delete conn->tx->body;
      conn->tx->body = later;
    }
    if (!head_prepare(conn)) {
      delete answer;
      return false;
    }
  }

  if (conn->user && *conn->user) {
    // The per-user statistics counter comes with the statistics.
    if (conn->tx->log) LogEntry::set(conn->tx->log->user, conn->user);
    conn->tx->variables["USERNAME"] = conn->user;
  }
  if (!conn->tx->response) {
    delete answer;
    answer = nullptr;
    if (!conn->tx->body) conn->tx->body = new Filebuf;
    filters.request_body(*conn->tx, *conn->tx->body);
    answer = conn->tx->body;
  }
  HEADER *req = conn->tx->request;
  if (!conn->tx->response) {
    if (!(conn->tx->flags & CONN_STREAM_BODY)) {
      // The body goes out whole, as the modifiers left it: its length is
      // what they made of it, 0 included (a stale length would leave the
      // server waiting for bytes that never come).
      size_t size = conn->tx->body ? conn->tx->body->size() : 0;
      req->chunked = 0;
      if (size || (req->flags & HEADER_CONTENT_LENGTH)) {
        req->flags |= HEADER_CONTENT_LENGTH;
        req->content_length = size;
      }
    }
    return true;
  }

  // A processor answered the request.
  request_body_drop(conn);
  HEADER *resp = conn->tx->response;
  resp->flags |= HEADER_CONTENT_LENGTH;
  resp->content_length = answer ? answer->size() : 0;
  resp->chunked = 0;
  header_send(resp, conn, 0, SEND_CLIENT);
  if (answer && answer->size()) http_send_body(conn, answer);
  if (LogEntry *log = conn->tx->log) {
    if (log->status == 0) log->status = resp->status;
    if (log->peer_host == "-") LogEntry::set(log->peer_host, "korvane");
  }
  http_header_free(resp);
  conn->tx->response = nullptr;
  if (answer != conn->tx->body) delete answer;
  return false;
}

// ---- the request ---------------------------------------------------------------------

// Answers a head that could not be read or parsed with its status.
static void refuse_head(CONNECTION_T *conn, int status) {
  conn->keepalive_client = 0;
  refuse(conn, "badrequest", status, "security-restrictions", "invalid headers");
}

// Refuses a connection before its head is read: a short answer, no access
// log record (there is no request to record), and the connection ends.
static void refuse_unheard(CONNECTION_T *conn, int status, const char *reason) {
  if (live(conn->client_socket)) {
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    conn->client_socket->PutSock(answer.c_str());
    conn->client_socket->Flush();
  }
  conn->keepalive_client = 0;
  conn->tx->flags |= CONN_NO_REQUEST;
}

// Invites a body the client holds back for "Expect: 100-continue".
static void send_continue(CONNECTION_T *conn) {
  if (!expects_continue(conn->tx->request) || (conn->tx->flags & CONN_CONTINUE_SENT) || !live(conn->client_socket))
    return;
  conn->client_socket->PutSock("HTTP/1.1 100 Continue\r\n\r\n");
  conn->client_socket->Flush();
  conn->tx->flags |= CONN_CONTINUE_SENT;
}

// A request body that ended short or was framed wrongly (a bad chunk
// size): the client, when still there, gets a 400 and the connection ends.
static void refuse_body(CONNECTION_T *conn) {
  conn->keepalive_client = 0;
  refuse(conn, "badrequest", 400, "security-restrictions", "incomplete request body");
}

static bool read_request_body(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  bool length = (req->flags & HEADER_CONTENT_LENGTH) && req->content_length > 0;
  if (req->chunked) req->flags |= HEADER_REQUEST_BODY;
  if (!length && !req->chunked) {
    req->flags &= ~HEADER_REQUEST_BODY;
    conn->tx->body = new Filebuf;
    return true;
  }
  // A body longer than the upload allowance the limits left is refused
  // before any of it is read; one of unknown length when nothing is left.
  if ((length && req->content_length > conn->tx->upload_allowance) || (req->chunked && conn->tx->upload_allowance == 0)) {
    upload_limit_refuse(conn, length ? req->content_length : 0);
    return false;
  }
  unsigned int max = general_section ? general_section->maxubuffer_get(conn) : 0;
  bool credentials = (req->flags & HEADER_AUTHENTICATION) != 0;
  bool parent_auth = conn->proxy_user && *conn->proxy_user;
  bool must_buffer = credentials || parent_auth;
  if (length) conn->tx->upload_size = req->content_length;
  bool buffer = must_buffer || (length && req->content_length <= max);
  if (req->chunked && !must_buffer && max > 0) {
    // The length is unknown: a body that ends within the upload buffer is
    // held and sent with its length, a longer one is relayed as chunks,
    // starting with what was held.
    send_continue(conn);
    bool overflow = false;
    conn->tx->body = http_transfer_filebuf(conn, 0, max, &overflow);
    if (conn->tx->flags & CONN_TRANSFER_FAILED) {
      refuse_body(conn);
      return false;
    }
    if (conn->tx->body->size() > conn->tx->upload_allowance) {
      upload_limit_refuse(conn, conn->tx->body->size());
      return false;
    }
    if (overflow) {
      conn->tx->flags |= CONN_STREAM_BODY;
      putlog(L_DEBUG | L_REQUEST, "content (%s) exceeds maximum upload buffer size (%d)", "chunked", static_cast<int>(max));
      return true;
    }
    req->chunked = 0;
    req->flags |= HEADER_CONTENT_LENGTH;
    req->content_length = conn->tx->body->size();
    return true;
  }
  if (!buffer) {
    conn->tx->body = new Filebuf;
    conn->tx->flags |= CONN_STREAM_BODY;
    putlog(L_DEBUG | L_REQUEST, "content (%zu) exceeds maximum upload buffer size (%d)", req->content_length,
           static_cast<int>(max));
    return true;
  }
  if (parent_auth && !credentials)
    putlog(L_REQUEST, "forced buffering of POST request for proxy that requries authentication");
  if (length && req->content_length > BODY_BUFFER_CEILING) {
    // It would have to be held in memory whole: refused instead.
    conn->keepalive_client = 0;
    request_body_drop(conn);
    refuse(conn, "badrequest", 413, "security-restrictions", "request body too large");
    if (LogEntry *log = conn->tx->log) log->size = static_cast<long long>(req->content_length);
    return false;
  }
  send_continue(conn);
  bool overflow = false;
  conn->tx->body = http_transfer_filebuf(conn, 0, BODY_BUFFER_CEILING, &overflow);
  if (overflow) {
    conn->keepalive_client = 0;
    delete conn->tx->body;
    conn->tx->body = new Filebuf;
    refuse(conn, "badrequest", 413, "security-restrictions", "request body too large");
    return false;
  }
  if (conn->tx->flags & CONN_TRANSFER_FAILED) {
    // The client went away or stalled part way through its body.
    refuse_body(conn);
    return false;
  }
  if (req->chunked && conn->tx->body->size() > conn->tx->upload_allowance) {
    upload_limit_refuse(conn, conn->tx->body->size());
    return false;
  }
  if (req->chunked) {
    // Relayed de-chunked, with its length.
    req->chunked = 0;
    req->flags |= HEADER_CONTENT_LENGTH;
    req->content_length = conn->tx->body->size();
  }
  putlog(L_DEBUG | L_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", req->host ? req->host : "", __LINE__,
         conn->tx->body->size());
  return true;
}

// Steps 8 to 11 of a request head: the raw head processors (and parsing it
// again), the log fields, the URL commands. False when the request was
// answered (refused) here.
static bool head_prepare(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  int refuse = 0;
  // 8. Raw head processors, then the head parsed again. When they left
  // the text alone, parsing it again would give the same head and the same
  // URL commands: both are kept.
  Filebuf raw;
  bool changed = false;
  if (filters.has(FilterPoint::RequestRawHead)) {
    if (req->raw_text) raw.Add(req->raw_text);
    filters.request_raw_head(*conn->tx, raw);
    size_t before = req->raw_text ? strlen(req->raw_text) : 0;
    changed = raw.size() != before || (before && memcmp(raw.data(), req->raw_text, before) != 0);
  }
  bool parsed_again = changed;
  if (parsed_again) {
    std::string again(raw.data() ? raw.data() : "", raw.size());
    url_commands_clear(conn);
    http_header_free(req);
    conn->tx->request = req = nullptr;
    if (again.empty()) {
      if (conn->requests == 0) putlog(L_WARN | L_REQUEST, "[IP:%s] processors: headers: invalid results", ip_of(conn));
      refuse_head(conn, 400);
      return false;
    }
    req = http_header_parse_request(again.c_str(), &refuse);
    if (!req) {
      if (conn->requests == 0) putlog(L_WARN | L_REQUEST, "invalid header received from %s", ip_of(conn));
      refuse_head(conn, refuse ? refuse : 400);
      return false;
    }
    conn->tx->request = req;
  }

  // 9. Log fields.
  log_request_fields(conn);

  // 10. URL commands again, from a head parsed again.
  if (parsed_again && !url_command_extract(conn)) {
    record_refusal(conn, 400, "invalid url command");
    return false;
  }

  // 11.
  url_command_log(url_commands_of(conn));
  header_variables(conn, "CLIENT", req->headers);
  // Only HEAD itself has a response without a body: a server answers "head"
  // as the method it does not know, body and all.
  if (req->method && !strcmp(req->method, "HEAD")) conn->tx->flags |= CONN_HEAD_REQUEST;
  // The profiles were settled on this head before the raw head filters;
  // a head parsed again may select others.
  if (parsed_again) update_profiles(conn);

  return true;
}

// What the parent sends when asked for this proxy itself.
static void show_proxytest(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  std::string received;
  std::string parent = conn->tx->parent_host ? conn->tx->parent_host : "";
  int result = proxy_test(conn, &received);
  char line[1024];
  snprintf(line, sizeof line, "Proxy test for %s%s", req->host ? req->host : "", req->path ? req->path : "");
  std::string html = "<html><head><title>" + html_escaped(line) + "</title></head><body><h3>" + html_escaped(line) +
                     "</h3>\n";
  if (result == 0) {
    html += "<p>Not forwarding through HTTP proxy</p>\n";
  } else if (result == 1) {
    snprintf(line, sizeof line, "Headers received from %s:%d", parent.c_str(), conn->tx->parent_port);
    html += "<p>" + html_escaped(line) + "</p>\n<pre>" + html_escaped(received) + "</pre>\n";
  } else {
    snprintf(line, sizeof line, "%s:%d failed to connect back", parent.c_str(), conn->tx->parent_port);
    html += "<p>" + html_escaped(line) + "</p>\n";
  }
  html += "</body></html>\n";
  send_own_answer(conn, 200, "text/html", html, {});
}

// A complete answer from the proxy itself, with its access-log record.
static void interface_placeholder(CONNECTION_T *conn) {
  send_own_answer(conn, 200, "text/plain", "Korvane\n\nThe web interface is not available in this build.\n");
}

// Header lines a TRACE echo leaves out: credentials and cookies.
static bool echo_hidden(const char *line, size_t len) {
  static const char *hidden[] = {"Proxy-Authorization:", "Authorization:", "Cookie:"};
  for (const char *h : hidden)
    if (len >= strlen(h) && !strncasecmp(line, h, strlen(h))) return true;
  return false;
}

// TRACE and OPTIONS carry a hop count: at 0 this proxy is the recipient and
// answers itself; above, one hop is taken off before the request goes on.
// True when the request was answered.
static bool max_forwards(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  bool trace = req->method && !strcasecmp(req->method, "TRACE");
  bool options = req->method && !strcasecmp(req->method, "OPTIONS");
  if (!trace && !options) return false;
  std::vector<HTTP_HEADER> &lines = header_lines_in_force(req);
  for (HTTP_HEADER &line : lines) {
    if (!line.pass_through || !header_line_is(line, "Max-Forwards")) continue;
    const std::string &v = line.value;
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long hops = strtoull(v.c_str(), nullptr, 10);
    if (hops > 0) {
      line.value = std::to_string(hops - 1);
      return false;
    }
    if (options) {
      send_own_answer(conn, 200, nullptr, "",
                      {HTTP_HEADER{1, "Allow", "GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, CONNECT"}});
      return true;
    }
    // The request as received, without the credentials and cookies meant
    // for this hop or the origin.
    std::string echo;
    const char *raw = req->raw_text ? req->raw_text : "";
    for (const char *p = raw; *p;) {
      size_t n = strcspn(p, "\n");
      size_t take = p[n] == '\n' ? n + 1 : n;
      if (!echo_hidden(p, n)) echo.append(p, take);
      p += take;
    }
    send_own_answer(conn, 200, "message/http", echo);
    return true;
  }
  return false;
}

static bool admission(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (req->type != HEADER_CONNECT) {
    bool transparent = req->type == HEADER_ORIGIN;
    unsigned int need = transparent ? RIGHT_TRANSPARENT : RIGHT_PROXY;
    if (conn->tx->rights & need) return true;
    putlog(L_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol", ip_of(conn));
    conn->keepalive_client = 0;
    const char *reason = transparent ? "Transparent" : "Proxy";
    refuse(conn, "noaccess", 403, "security", reason, "Security", reason);
    return false;
  }
  if (!(conn->tx->rights & RIGHT_CONNECT)) {
    putlog(L_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", ip_of(conn));
    conn->keepalive_client = 0;
    refuse(conn, "noaccess", 403, "security", "CONNECT Method", "Security", "CONNECT Method");
    return false;
  }
  if (general_section && !general_section->cportrange_check(conn, req->port)) {
    putlog(L_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", ip_of(conn), req->port);
    conn->keepalive_client = 0;
    char reason[32];
    snprintf(reason, sizeof reason, "CONNECT:%d", req->port);
    refuse(conn, "noaccess", 403, "security-restrictions", reason, "security-restrictions", reason);
    return false;
  }
  return true;
}

// An origin-form request takes its host from the Host header; false when
// refused (answered).
static bool transparent_host(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (req->type != HEADER_ORIGIN || (req->host && *req->host)) return true;
  if (!(conn->tx->rights & RIGHT_HOSTHEADER) || !req->host_header || !*req->host_header) {
    putlog(L_SECURITY, "[IP:%s] Breach: malformatted request header", ip_of(conn));
    putlog(L_FILTER, "[IP:%s] blocked: %s%s", ip_of(conn), req->host ? req->host : "", req->path ? req->path : "");
    conn->keepalive_client = 0;
    refuse(conn, "nofile", 403, "security", "malformatted request", "Security", "malformatted request");
    return false;
  }
  std::string host = req->host_header;
  int port = 80;
  size_t colon = host.find(':');
  bool port_ok = true;
  if (colon != std::string::npos) {
    port_ok = parse_port(host.substr(colon + 1), &port);
    host.resize(colon);
  }
  for (char &c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  host = host_canonical(host);
  if (!host_valid(host.c_str()) || !port_ok) {
    conn->keepalive_client = 0;
    refuse(conn, "nofile", 403, "security", "malformatted request", "Security", "malformatted request");
    return false;
  }
  header_set(&req->host, host.c_str());
  req->port = port;
  update_profiles(conn);
  if (filters.request_redirect(*conn->tx) != Verdict::Continue) return false;
  // An internal redirect may have given the request a host of its own.
  if (req->type != HEADER_ORIGIN) return true;
  port = req->port;
  if (port == conn->listen_port) {
    putlog(L_SECURITY, "[IP:%s] Breach: denied: transparent:%d", ip_of(conn), port);
    char reason[32];
    snprintf(reason, sizeof reason, "request to %d", port);
    refuse(conn, "nofile", 405, "security-restrictions", reason, "security-restrictions", reason);
    return false;
  }
  header_complete(req);
  req->type = HEADER_PROXY;
  return true;
}

static void bad_protocol(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  putlog(L_SECURITY, "[IP:%s] Breach: protocol: %s", ip_of(conn), req->scheme ? req->scheme : "");
  conn->keepalive_client = 0;
  putlog(L_FILTER, "[IP:%s] blocked: %s%s", ip_of(conn), req->host ? req->host : "", req->path ? req->path : "");
  refuse(conn, "badprotocol", 403, "security", "bad protocol", "Security", "URL Filtering Policy");
}

// ---- the phases of a request -------------------------------------------------------------
//
// handle_request runs these in order; a phase that answered the client or
// ended the exchange returns Step::Done and the rest are skipped. Each
// phase reads and writes the transaction; what two phases share beyond it
// is in RequestRun.

namespace {

enum class Step : uint8_t { Next, Done };

struct RequestRun {
  bool http_scheme = false;
  bool ftp = false;
};

}  // namespace

// The settings the request reads to its end, the variables every template
// may use, the log record's connection fields and the rule's time-outs.
static Step phase_begin(CONNECTION_T *conn, RequestRun &) {
  conn->tx->settings = settings_current();
  conn->tx->profiles.clear();
  thread_set_request(conn->requests, conn->client_ip, nullptr, nullptr);
  if (conn->requests == 0)
    putlog(L_NETWORK, "fd: %d allowed connect from %s on port %d ", conn->client_socket ? conn->client_socket->fd : -1,
           ip_of(conn), conn->listen_port);
  connection_variable_set(conn, "IP", ip_of(conn));
  connection_variable_set(conn, "PORT", std::to_string(conn->listen_port));
  connection_variable_set(conn, "TIME", std::to_string(static_cast<unsigned>(time(nullptr))));
  connection_variable_set(conn, "INTERFACE", conn->interface_ip ? conn->interface_ip : "");
  connection_variable_set(conn, "VERSION", KORVANE_VERSION);
  connection_variable_set(conn, "CLIENTID", std::to_string(conn->client_id));
  if (LogEntry *log = conn->tx->log) {
    LogEntry::set(log->interface_ip, conn->interface_ip);
    log->interface_port = std::to_string(conn->listen_port);
    log->client_id = conn->client_id;
    LogEntry::set(log->client, conn->client_ip);
  }
  if (general_section) general_section->set_general_properties(conn);
  // Writes to a client that stopped reading give up after the client
  // time-out.
  if (conn->client_socket) conn->client_socket->Set_timeout(conn->timeout);
  return Step::Next;
}

// A client that no rule can admit by its address is not waited for.
static Step phase_address(CONNECTION_T *conn, RequestRun &) {
  if (conn->requests > 0 || filters.client_admissible(*conn->tx)) return Step::Next;
  putlog(L_SECURITY | L_WARN, "[IP:%s] access policy has refused connection on port %d", ip_of(conn),
         conn->listen_port);
  putlog(L_SECURITY | L_WARN, "[IP:%s] Access Denied by Access Restrictions", ip_of(conn));
  conn->keepalive_client = 0;
  refuse(conn, "noaccess", 403, "access-section", "access policy restrictions");
  return Step::Done;
}

// The head, read and parsed; no more first heads from one address at once
// than the settings allow.
static Step phase_head(CONNECTION_T *conn, RequestRun &) {
  bool first = conn->requests == 0;
  if (first && !head_wait_enter(conn->client_ip)) {
    putlog(L_SECURITY | L_WARN, "[IP:%s] too many connections from this address still sending their head",
           ip_of(conn));
    refuse_unheard(conn, 503, "Service Unavailable");
    return Step::Done;
  }
  int refused = 0;
  bool timed_out = false;
  char *text = header_get(conn, 0, conn->timeout, &refused, &timed_out);
  if (first) head_wait_leave(conn->client_ip);
  if (conn->tx->log) conn->tx->log->Reset();
  if (!text) {
    if (refused) {
      refuse_head(conn, refused);
      return Step::Done;
    }
    // A client that went quiet (or away) is not waited for again. Ending a
    // kept-alive connection between requests is the normal end of one.
    conn->keepalive_client = 0;
    conn->tx->flags |= CONN_NO_REQUEST;
    if (!first)
      putlog(L_DEBUG | L_REQUEST, "%s: kept-alive connection %s after %d requests", ip_of(conn),
             timed_out ? "idle past its time-out" : "closed by the client", conn->requests);
    else
      putlog(L_WARN | L_REQUEST, "timeout waiting for request #%d header from %s", conn->requests, ip_of(conn));
    record_refusal(conn, 0, first ? "keepalive timeout" : "header timeout");
    return Step::Done;
  }
  if (log_debug_wanted(L_HEADER))
    putlog(L_DEBUG | L_HEADER, "[IP:%s] client [request:%d] headers:\n%s", ip_of(conn), conn->requests,
           head_for_log(text).c_str());
  HEADER *req = http_header_parse_request(text, &refused);
  free(text);
  if (!req) {
    if (first) putlog(L_WARN | L_REQUEST, "invalid header recieved from %s", ip_of(conn));
    refuse_head(conn, refused ? refused : 400);
    return Step::Done;
  }
  conn->tx->request = req;
  keepalive_check_client(conn);
  return Step::Next;
}

// URL commands, the site's categories and the profiles they select; the
// head made ready for the filters.
static Step phase_prepare(CONNECTION_T *conn, RequestRun &) {
  if (!url_command_extract(conn)) {
    record_refusal(conn, 400, "invalid url command");
    return Step::Done;
  }
  filters.request_score(*conn->tx);
  update_profiles(conn);
  return head_prepare(conn) ? Step::Next : Step::Done;
}

// Quotas are checked before the body is read, and again once
// authentication has named the user.
static Step phase_limits(CONNECTION_T *conn, RequestRun &) {
  return filters.request_limits(*conn->tx) == Verdict::Continue ? Step::Next : Step::Done;
}

static Step phase_body(CONNECTION_T *conn, RequestRun &) {
  if (!read_request_body(conn)) return Step::Done;
  set_request_variables(conn, false);
  return Step::Next;
}

// Admission and authentication (which may have read the client's next
// request), then what the user's profiles allow.
static Step phase_authenticate(CONNECTION_T *conn, RequestRun &) {
  if (!process_request(conn, conn->tx->body)) return Step::Done;
  update_profiles(conn);
  if (filters.request_limits(*conn->tx) != Verdict::Continue) return Step::Done;
  bypass_check(conn);
  if (!(conn->tx->rights & RIGHT_URLCOMMANDS)) url_commands_clear(conn);
  return Step::Next;
}

// Redirect rules (a request answered with a redirect ends here), the https
// command, and the header filter.
static Step phase_rewrite(CONNECTION_T *conn, RequestRun &) {
  if (filters.request_redirect(*conn->tx) != Verdict::Continue) return Step::Done;
  HEADER *req = conn->tx->request;
  if (url_command_get(conn, "https")) {
    if (req->flags & HEADER_DEFAULT_PORT) req->port = 443;
    conn->tx->flags |= CONN_USE_TLS;
  }
  thread_set_request(conn->requests, conn->client_ip, req->method, req->url);
  filters.request_head_filter(*conn->tx);
  return Step::Next;
}

// The web interface, the rights the request's form needs, the host of a
// transparent request, and Max-Forwards.
static Step phase_admission(CONNECTION_T *conn, RequestRun &) {
  if (conn->tx->request->type != HEADER_CONNECT && isthis_interface_request(conn)) {
    putlog(L_REQUEST, "request for web interface from %s", ip_of(conn));
    if (filters.request_local(*conn->tx) == Verdict::Continue) interface_placeholder(conn);
    return Step::Done;
  }
  if (!admission(conn) || !transparent_host(conn)) return Step::Done;
  set_request_variables(conn, true);
  log_request_fields(conn);
  return max_forwards(conn) ? Step::Done : Step::Next;
}

// Diagnostic commands ("cache" is a registered page; the profiles page
// comes with the web interface).
static Step phase_commands(CONNECTION_T *conn, RequestRun &) {
  if (url_command_t *c = url_command_get(conn, "template")) {
    request_body_drop(conn);
    send_template(conn, c->argument && *c->argument ? c->argument : "unknown", 200);
    return Step::Done;
  }
  if (url_command_get(conn, "offline")) conn->tx->flags |= CONN_OFFLINE;
  if (page_fn page = command_pages.Find(PAGE_REQUEST, url_commands_of(conn))) {
    page(conn);
    return Step::Done;
  }
  return Step::Next;
}

static Step phase_check(CONNECTION_T *conn, RequestRun &) {
  if (filters.request_check(*conn->tx, conn->tx->body) == Verdict::Continue) return Step::Next;
  if (conn->tx->log) conn->tx->log->set_cachecode(TCP_DENIED);
  return Step::Done;
}

// A stored entry, one to validate, or a miss; then the encoding asked of
// the server.
static Step phase_cache(CONNECTION_T *conn, RequestRun &) {
  if (cache_lookup(conn) == 1) return Step::Done;
  HEADER *req = conn->tx->request;
  if (general_section && general_section->compressin_get(conn)) {
    if (!accepts_encoded_content(conn)) {
      conn->tx->flags |= CONN_DECOMPRESS;
      header_set(&req->accept_encoding, "gzip, deflate");
      putlog(L_DEBUG | L_REQUEST, "asking server for encoded content");
    }
  } else {
    header_set(&req->accept_encoding, nullptr);
  }
  return Step::Next;
}

// The route first (a parent HTTP proxy takes every scheme), then the
// scheme: nothing is connected for a scheme without a handler.
static Step phase_route(CONNECTION_T *conn, RequestRun &run) {
  HEADER *req = conn->tx->request;
  conn->tx->flags |= CONN_PROCESSING;
  if (!conn->server_socket && !cache_serving(conn)) {
    conn->tx->route = Route::Direct;
    filters.request_route(*conn->tx);
  }
  run.http_scheme = req->scheme && strcmp(req->scheme, "http") == 0;
  if (req->type != HEADER_CONNECT && conn->tx->route != Route::Parent && !run.http_scheme) {
    if (protocols.Execute(req->scheme ? req->scheme : "", conn) != -1) return Step::Done;
    run.ftp = req->scheme && !strcmp(req->scheme, "ftp");
    if (!run.ftp) {
      bad_protocol(conn);
      return Step::Done;
    }
    if (!ftp_prepare(conn)) return Step::Done;
  }
  // A tunnel opens only while some download allowance is left.
  if (req->type == HEADER_CONNECT && !transfer_limit_check(conn)) return Step::Done;
  return Step::Next;
}

// Connects; an entry served as it is needs no server (nor an FTP request
// that got a pooled control connection). A parent that refuses the
// connection may hand the request to another route.
static Step phase_connect(CONNECTION_T *conn, RequestRun &run) {
  if (conn->server_socket || cache_serving(conn)) return Step::Next;
  HEADER *req = conn->tx->request;
  int fd = -1;
  for (int attempt = 0;; attempt++) {
    conn->tx->flags &= ~CONN_REUSED_SOCKET;
    if (attempt) {
      conn->tx->route = Route::Direct;
      filters.request_route(*conn->tx);
    }
    fd = protocol_start(conn);
    if (fd >= 0) return Step::Next;
    bool parent = route_via_parent(conn->tx->route);
    if (!parent || !(run.http_scheme || req->type == HEADER_CONNECT) || !filters.route_failed(*conn->tx)) break;
  }
  if (cache_may_serve_stale(conn)) {
    conn->tx->flags &= ~CONN_VALIDATE;
    putlog(L_WARN | L_CACHE, "using unvalidated cache for failed connection");
    return Step::Next;
  }
  putlog(L_ERROR | L_NETWORK, "[IP:%s] connection failed host: %s", ip_of(conn), req->host);
  conn->tx->variables.erase("FILTER");
  conn->tx->variables.erase("REASON");
  request_body_drop(conn);
  send_template(conn, error_to_template(fd), 503);
  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(TCP_CONNECTION_FAILED);
    log->set_peercode(DIRECT);
    LogEntry::set(log->peer_host, "korvane");
    log->status = 503;
  }
  return Step::Done;
}

// The exchange itself: the tunnel, the parent proxy test page, FTP, or
// HTTP (a stored FTP download served as it is goes the way of any stored
// response).
static Step phase_exchange(CONNECTION_T *conn, RequestRun &run) {
  if (conn->tx->request->type == HEADER_CONNECT)
    protocol_connect(conn);
  else if (url_command_get(conn, "proxytest"))
    show_proxytest(conn);
  else if (run.ftp && !cache_serving(conn))
    protocol_ftp(conn);
  else
    protocol_http(conn);
  return Step::Done;
}

namespace {
struct RequestPhase {
  const char *name;
  Step (*run)(CONNECTION_T *conn, RequestRun &run);
};
}  // namespace

static constexpr RequestPhase request_phases[] = {
    {"begin", phase_begin},
    {"address", phase_address},
    {"head", phase_head},
    {"prepare", phase_prepare},
    {"limits", phase_limits},
    {"body", phase_body},
    {"authenticate", phase_authenticate},
    {"rewrite", phase_rewrite},
    {"admission", phase_admission},
    {"commands", phase_commands},
    {"check", phase_check},
    {"cache", phase_cache},
    {"route", phase_route},
    {"connect", phase_connect},
    {"exchange", phase_exchange},
};

int handle_request(CONNECTION_T *conn) {
  RequestRun run;
  for (const RequestPhase &phase : request_phases) {
    if (phase.run(conn, run) == Step::Next) continue;
    if (log_debug_wanted(L_REQUEST))
      putlog(L_DEBUG | L_REQUEST, "[IP:%s] request #%d ended in phase %s", ip_of(conn), conn->requests, phase.name);
    break;
  }
  return 0;
}

// ---- the worker loop ---------------------------------------------------------------------

static void reset_request(CONNECTION_T *conn) {
  free(conn->tx->parent_host);
  conn->tx->parent_host = nullptr;
  conn->tx->parent_port = 0;
  conn->tx->route = Route::Direct;
  if (conn->tx->response) http_header_free(conn->tx->response);
  conn->tx->response = nullptr;
  connection_variables_clear(conn);
  conn->tx->user_groups.clear();
  conn->tx->rights = 0;
  // The next request may be for another host: its scores are looked up anew.
  for (int &score : conn->tx->category_scores) score = -1;
  conn->tx->transferred = 0;
  conn->tx->uploaded = 0;
  conn->tx->transfer_allowance = TRANSFER_UNLIMITED;
  conn->tx->upload_allowance = TRANSFER_UNLIMITED;
  conn->tx->upload_size = 0;
  // A rate a limit rule set holds for one request only.
  if (conn->client_socket) conn->client_socket->SetRate(nullptr, nullptr);
  conn->tx->buffer_deadline = 0;
  conn->tx->pending_chunk = {};
  if (conn->tx->request) http_header_free(conn->tx->request);
  conn->tx->request = nullptr;
  conn->tx->contexts_clear();
  conn->tx->settings.reset();
}

// Gives the server connection back to the pool, or closes it.
static void release_server(CONNECTION_T *conn) {
  Socket *s = conn->server_socket;
  conn->server_socket = nullptr;
  if (!s) return;
  HEADER *req = conn->tx->request;
  ServerPool *pool = global ? global->server_pool : nullptr;
  if (conn->keepalive_server == 1 && pool && req && req->host && *req->host && live(s)) {
    const char *host = req->host;
    int port = req->port;
    if (conn->tx->route == Route::Parent && conn->tx->parent_host && *conn->tx->parent_host) {
      host = conn->tx->parent_host;
      port = conn->tx->parent_port;
    }
    pool->Add(s, server_pool_scheme(conn).c_str(), host, port, req->user, req->password, conn->owner_tag);
    return;
  }
  delete s;
}

void process_entry(CONNECTION_T *conn) {
  // A connection comes here new from the accept loop (no request yet), or
  // back from the client pool, which only ever holds one that served one.
  if (conn->requests == 0 && !listener_greet(conn)) {
    if (conn->client_socket) conn->client_socket->dead = true;
    net_close(conn);
    return;
  }
  if (!conn->tx->log) conn->tx->log = new LogEntry;
  for (;;) {
    thread_set_clientid(conn->client_id);
    if (!live(conn->client_socket) && !(conn->client_socket && conn->client_socket->has_buffered_input())) {
      net_close(conn);
      return;
    }

    request_begin(conn);
    handle_request(conn);
    if (conn->tx->log) {
      conn->tx->log->Write();
      conn->tx->log->apache_Write();
      conn->tx->log->json_Write();
    }
    request_end(conn);
    filters.log(*conn->tx);
    if (conn->tx->flags & CONN_LIMIT_CUT)
      putlog(L_LIMITS, "[IP:%s] process: transfer prematurely terminated due to transfer limit restrictions",
             ip_of(conn));
    if (conn->tx->flags & CONN_TRANSFER_FAILED) {
      putlog(L_WARN, "[IP:%s] process: transfer failed", ip_of(conn));
      conn->keepalive_client = 0;
      conn->keepalive_server = 0;
    }
    // A request body still unread would be taken for the next request.
    if (conn->tx->request && (conn->tx->request->flags & HEADER_REQUEST_BODY)) conn->keepalive_client = 0;

    url_commands_clear(conn);
    connection_slot_clear(conn, SLOT_HTML_STREAM);
    delete conn->tx->body;
    conn->tx->body = nullptr;

    cache_request_end(conn);
    release_server(conn);
    reset_request(conn);

    putlog(L_DEBUG | L_NETWORK, "%s:%d keepalive_client = %s", "process_entry", __LINE__,
           conn->keepalive_client == 1 ? "TRUE" : "FALSE");
    if (conn->tx->flags & CONN_CLIENT_DETACHED) {
      net_close(conn);
      return;
    }
    if (!(conn->tx->flags & CONN_NO_REQUEST)) conn->requests++;
    conn->tx->flags = 0;
    if (conn->client_socket) conn->client_socket->Flush();
    if (conn->keepalive_client != 1) {
      net_close(conn);
      return;
    }
    conn->keepalive_client = -1;
    conn->keepalive_server = -1;
    Socket *s = conn->client_socket;
    if (!live(s)) {
      net_close(conn);
      return;
    }
    if (s->has_buffered_input()) {
      putlog(L_DEBUG | L_NETWORK, "%s:%d Pipelined Request", "process_entry", __LINE__);
      continue;
    }
    int wait = quick_response_wait(conn->slot, MAXTHREADS, CLIENT_POOL_TIMEOUT, overload_factor);
    if (wait > 0) {
      struct pollfd p = {s->fd, POLLIN, 0};
      int r;
      do {
        r = fiber_poll(&p, 1, wait);
      } while (r < 0 && errno == EINTR);
      if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) {
        net_close(conn);
        return;
      }
      if (r > 0) {
        putlog(L_DEBUG | L_NETWORK, "%s:%d Quick Response Demanded", "process_entry", __LINE__);
        continue;
      }
    }
    putlog(L_DEBUG | L_NETWORK, "adding connection to pool");
    if (!global || !global->client_pool) {
      net_close(conn);
      return;
    }
    global->client_pool->Add(conn);
    return;
  }
}

// The body of a request read during an authentication handshake, held
// whole; null when it cannot be.
static Filebuf *handshake_body(CONNECTION_T *conn) {
  bool overflow = false;
  Filebuf *body = http_transfer_filebuf(conn, 0, BODY_BUFFER_CEILING, &overflow);
  if (overflow || (conn->tx->flags & CONN_TRANSFER_FAILED)) {
    conn->keepalive_client = 0;
    delete body;
    return nullptr;
  }
  HEADER *req = conn->tx->request;
  req->chunked = 0;
  req->flags |= HEADER_CONTENT_LENGTH;
  req->content_length = body->size();
  return body;
}

void pipeline_init() {
  connection_release_install_owner_tag([](int tag) {
    if (global && global->server_pool) global->server_pool->CloseMyTunnel(tag);
  });
  proto_http_init();
}
