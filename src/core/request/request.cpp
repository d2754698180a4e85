/*
 * Answers questions about the request a connection is serving and carries out small actions on it.
 * It decides whether the request addresses the web interface, which may turn an origin-form
 * request into a proxy request. It sets client keep-alive and applies the "bypass" URL command to
 * the transaction's bypass bits. It also sends answers the proxy makes itself: any announced
 * request body is dropped first, the own head stands in as the response while it is sent, and the
 * access-log record is filled afterwards.
 */
#include "core/request/request.h"

#include <string.h>
#include <strings.h>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/connection/rights.h"
#include "core/connection/transfer.h"
#include "core/headio/header_io.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "http/urlcommand/urlcommand.h"
#include "net/socket/socket.h"

// Asked a dozen times per request; nearly every host differs in its first byte.
bool is_interface_host(const char *host) {
  // ORing 0x20 lower-cases an ASCII letter, so both cases pass the one-byte test; the full
  // case-insensitive compare runs only when the first byte matches. A null host is never the
  // interface.
  return host && (host[0] | 0x20) == INTERFACE_HOSTNAME[0] && !strcasecmp(host, INTERFACE_HOSTNAME);
}

bool isthis_interface_request(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (!req) return false;
  size_t n = strlen(INTERFACE_HOSTNAME);
  if (req->type == HEADER_ORIGIN) {
    // An origin-form path matches when the interface host name follows the leading slash, compared
    // case-insensitively over the name's length only.
    if (req->path && req->path[0] == '/' && !strncasecmp(req->path + 1, INTERFACE_HOSTNAME, n)) return true;
    if (is_interface_host(req->host_header)) {
      // This query has a side effect: a Host header naming the interface turns the request into a
      // proxy request for all later code.
      req->type = HEADER_PROXY;
      return true;
    }
    return false;
  }
  return is_interface_host(req->host);
}

void keepalive_check_client(CONNECTION_T *conn) {
  // A failed transfer ends keep-alive on both sides, whatever the request asked.
  if (conn->tx->flags & CONN_TRANSFER_FAILED) {
    conn->keepalive_client = 0;
    conn->keepalive_server = 0;
    return;
  }
  HEADER *req = conn->tx->request;
  if (!req) {
    conn->keepalive_client = 0;
    return;
  }
  HEADER *resp = conn->tx->response;
  // HTTP/1.1 connections persist unless the client said close; an HTTP/1.0
  // one only when it asked. The server's choice is its own connection's.
  (void)resp;
  // A value of 0 in either keep-alive field means close; any other value keeps the connection only
  // when a field is 1 or the version is 2. A version-2 request with neither field 0 stays open,
  // while a CONNECT request never does.
  bool keep = req->type != HEADER_CONNECT && req->keep_alive != 0 && req->proxy_keep_alive != 0 &&
              (req->proxy_keep_alive == 1 || req->keep_alive == 1 || req->version == 2);
  conn->keepalive_client = keep ? 1 : 0;
}

unsigned int bypass_apply(unsigned int bits, const char *argument) {
  static const struct {
    char letter;
    unsigned int bit;
  } table[] = {{'f', BYPASS_URLFILTER}, {'h', BYPASS_HEADER},    {'m', BYPASS_MIMEFILTER},
               {'r', BYPASS_REDIRECT},  {'c', BYPASS_COOKIE},    {'w', BYPASS_REWRITE},
               {'p', BYPASS_FORWARD},   {'k', BYPASS_KEYWORD},   {'d', BYPASS_DNSBL},
               {'a', BYPASS_ANTIVIRUS}, {'i', BYPASS_ICAP}};
  // A null argument returns BYPASS_ALL and ignores the bits passed in. An empty string returns
  // them unchanged.
  if (!argument) return BYPASS_ALL;
  bool set = true;
  // Mode starts as set, so "fc" equals "+fc". With "+fc-h", f and c are set and h is cleared;
  // letters not in the table are ignored.
  for (const char *p = argument; *p; p++) {
    if (*p == '+') {
      set = true;
      continue;
    }
    if (*p == '-') {
      set = false;
      continue;
    }
    for (const auto &t : table)
      if (t.letter == *p) bits = set ? (bits | t.bit) : (bits & ~t.bit);
  }
  return bits;
}

void bypass_check(CONNECTION_T *conn) {
  if (!(conn->tx->rights & RIGHT_BYPASS)) return;
  url_command_t *c = url_command_get(conn, "bypass");
  if (!c) return;
  conn->tx->bypass = bypass_apply(conn->tx->bypass, c->argument);
}

static bool live(const Socket *s) { return s && !s->dead && s->fd >= 0; }

void request_body_drop(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  if (!req || !(req->flags & HEADER_REQUEST_BODY)) return;
  // The flag stays cleared on every early return, so later code no longer treats the body as
  // pending. It is set again only for the discard, which reads the body.
  req->flags &= ~HEADER_REQUEST_BODY;
  // A client waiting for "100 Continue" sends nothing; one announcing more
  // than may be held is not worth reading. Either way the connection ends
  // after the answer, so the body is never read as a request.
  bool waiting = expects_continue(req) && !(conn->tx->flags & CONN_CONTINUE_SENT);
  bool large = (req->flags & HEADER_CONTENT_LENGTH) && req->content_length > BODY_BUFFER_CEILING;
  if (waiting || large || !live(conn->client_socket)) {
    conn->keepalive_client = 0;
    return;
  }
  putlog(L_WARN | L_REQUEST, "%s:%d must recieve the POSTDATA and discard it", req->host ? req->host : "", __LINE__);
  req->flags |= HEADER_REQUEST_BODY;
  http_transfer_discard(conn, 0);
  // A body that could not be read fully leaves unknown bytes on the socket, so the connection
  // cannot carry another request.
  if (conn->tx->flags & CONN_TRANSFER_FAILED) conn->keepalive_client = 0;
}

ssize_t http_send_body(CONNECTION_T *conn, Filebuf *buffer) {
  // A null buffer or a HEAD request sends nothing and returns 0.
  if (!buffer || (conn->tx->flags & CONN_HEAD_REQUEST)) return 0;
  return net_filebuf_send(buffer, conn, 0);
}

void send_own_answer(CONNECTION_T *conn, int status, const char *content_type, const std::string &text,
                     const std::vector<HTTP_HEADER> &extra) {
  request_body_drop(conn);
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = status;
  head->flags |= HEADER_CONTENT_LENGTH;
  head->content_length = text.size();
  head->headers = extra;
  if (content_type) header_set(&head->content_type, content_type);
  header_set(&head->cache_control, "no-cache");
  HEADER *saved = conn->tx->response;
  // Header code reads the connection's response, so the own head stands in while it is sent. The
  // caller's response is restored afterwards and the own head freed.
  conn->tx->response = head;
  // The head going out is the connection's response while it is sent.
  if (header_send(head, conn, 0, SEND_CLIENT) >= 0) {
    Filebuf body;
    body.Add(text.data(), text.size());
    http_send_body(conn, &body);
  }
  conn->tx->response = saved;
  http_header_free(head);
  if (LogEntry *log = conn->tx->log) {
    log->set_cachecode(TCP_MISS);
    log->set_peercode(DIRECT);
    LogEntry::set(log->peer_host, "korvane");
    std::string type = content_type ? content_type : "";
    // Keeps the type without parameters: "text/html; charset=utf-8" is logged as "text/html". With
    // no ';', find returns npos and the whole type is kept.
    LogEntry::set(log->mime_type, type.substr(0, type.find(';')).c_str());
    log->size = static_cast<long long>(text.size());
    log->status = status;
  }
}
