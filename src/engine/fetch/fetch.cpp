/*
 * Fetches one URL for the proxy itself by building a GET request as text, parsing it into a HEADER
 * and running it over a throwaway internal connection on the direct route. The response head is
 * read with interim 1xx answers skipped, and the body is read into a Filebuf. The caller gets an
 * HTTPRESPONSE holding a duplicate of the head and the body, and frees it with httpresponse_free.
 * The server socket then goes back to the server pool or is closed. fetch_for_config wraps this to
 * give a status and the body text.
 */
#include "engine/fetch/fetch.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "config/section/configdoc.h"
#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "core/serverpool/serverpool.h"
#include "engine/proto_http/proto_http.h"
#include "net/socket/socket.h"

static constexpr const char *KV_MODULE = "src/engine/fetch";

static const char *DEFAULT_AGENT = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)";

// Accepts null, and frees the head, the body and the struct together.
void httpresponse_free(HTTPRESPONSE *response) {
  if (!response) return;
  http_header_free(response->header);
  delete response->body;
  delete response;
}

// Sends the head with the URL's credentials as Basic authorization for
// this one send.
static void authenicate_basic_response(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  // A missing user or password becomes empty, so user "a" with no password would give "a:".
  std::string pair = std::string(req->user ? req->user : "") + ":" + (req->password ? req->password : "");
  header_set(&req->authorization, ("Basic " + base64_encode(pair)).c_str());
}

HTTPRESPONSE *http_fetch(const char *url, const std::vector<HTTP_HEADER> &headers) {
  if (!url) return nullptr;
  std::string text = std::string("GET ") + url + " HTTP/1.1\r\n";
  // Caller headers replace the default completely, so no User-Agent is added when any are given.
  if (headers.empty()) {
    text += std::string("User-Agent: ") + DEFAULT_AGENT + "\r\n";
  } else {
    for (const HTTP_HEADER &h : headers) text += h.name + ": " + h.value + "\r\n";
  }
  text += "\r\n";
  int refuse = 0;
  HEADER *req = http_header_parse_request(text.c_str(), &refuse);
  // Only a request that parses as HEADER_PROXY (an absolute URL) is fetched; anything else is
  // freed and null returned.
  if (!req || req->type != HEADER_PROXY) {
    http_header_free(req);
    return nullptr;
  }

  CONNECTION_T *conn = connection_new();
  conn->client_ip = xstrdup("127.0.0.1");
  conn->interface_ip = xstrdup("127.0.0.1");
  conn->tx->flags |= CONN_INTERNAL;
  conn->tx->request = req;
  conn->tx->route = Route::Direct;
  HTTPRESPONSE *result = nullptr;
  if (protocol_start(conn) >= 0) {
    if (req->user && req->password) authenicate_basic_response(conn);
    conn->keepalive_server = 1;
    header_send(req, conn, 1, SEND_ORIGIN);
    // Cleared once sent, so the credentials are not left on the request head.
    header_set(&req->authorization, nullptr);
    char *head = header_get_reconnect(conn, 60);
    HEADER *resp = head ? http_header_parse_response(head) : nullptr;
    free(head);
    // Interim answers are never the response.
    while (resp && resp->status >= 100 && resp->status < 200) {
      http_header_free(resp);
      head = header_get(conn, 1, 60);
      resp = head ? http_header_parse_response(head) : nullptr;
      free(head);
    }
    if (resp) {
      // The head sits on the transaction while the body transfer and keep-alive check run; the
      // caller gets a duplicate, because conn->tx->response is freed below.
      conn->tx->response = resp;
      result = new HTTPRESPONSE;
      result->body = http_transfer_filebuf(conn, 1);
      keepalive_check_server(conn);
      result->header = http_header_dup(resp);
    }
  }
  Socket *s = conn->server_socket;
  conn->server_socket = nullptr;
  if (s) {
    // Kept only when the keep-alive check left keepalive_server at 1, no startup load is running
    // and a pool exists; otherwise the socket is deleted.
    if (conn->keepalive_server == 1 && !startup_loading && global && global->server_pool)
      global->server_pool->Add(s, req->scheme ? req->scheme : "http", req->host, req->port, req->user,
                               req->password, -1);
    else
      delete s;
  }
  // Freed here: the release hooks of connection_free may not be installed.
  http_header_free(conn->tx->request);
  http_header_free(conn->tx->response);
  // Nulled so connection_free does not see heads already freed.
  conn->tx->request = conn->tx->response = nullptr;
  connection_free(conn);
  return result;
}

int fetch_for_config(const char *url, std::string *body) {
  HTTPRESPONSE *r = http_fetch(url);
  if (!r) return 0;
  // The status is 0 when there is no head, and *body is left untouched when the body is empty.
  int status = r->header ? r->header->status : 0;
  if (r->body && r->body->size()) body->assign(r->body->data(), r->body->size());
  httpresponse_free(r);
  return status;
}
