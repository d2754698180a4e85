// The upstream HTTP exchange: opening the server connection (or taking one
// from the server pool), sending the request and its body, reading and
// checking the response head, and relaying or buffering the response body.
#pragma once

#include <string>

#include <sys/types.h>

#include <cstddef>

#include "core/connection/transfer.h"

struct CONNECTION_T;
class Filebuf;


// Server descriptor (>= 0) or a failure code: -1 no host or port, -2 no
// connection, -3 name not resolved, -4 authentication refused.
int protocol_start(CONNECTION_T *conn);
// The scheme part of the server pool's key for the connection's request:
// the request's scheme, with the SOCKS or tunnel route it took and a
// digest of the parent credentials it authenticates with.
std::string server_pool_scheme(const CONNECTION_T *conn);
int protocol_reconnect(CONNECTION_T *conn);

// Answers the parent's 407 held as the response head (route kind 0): the
// request head goes to the parent once more with the connection's parent
// credentials, Basic or NTLM as the challenge asks. 1 when it went out.
int proxy_authenticate(CONNECTION_T *conn);
int send_basic_response(CONNECTION_T *conn);
// The NTLM handshake with the parent: negotiate, challenge, authenticate;
// the request itself goes out with the last message.
int send_ntlm_response(CONNECTION_T *conn);

// The "proxytest" command: asks the parent (route kind 0) for this proxy
// itself on a port opened for it, and keeps the head the parent sends
// back (parsed as a request head, as the response head; its text in
// received). 1 received, 0 not forwarding through an HTTP parent, -1 the
// parent never connected back. The server connection is not reused.
int proxy_test(CONNECTION_T *conn, std::string *received);
// 1 when the request was completed (answered or failed with a page), -1
// when the exchange failed before a response could be sent.
int protocol_http(CONNECTION_T *conn);

char *header_get_reconnect(CONNECTION_T *conn, int timeout);
void keepalive_check_server(CONNECTION_T *conn);
bool resp_code_check(int status);
// Whether the response body is to be collected for the content
// processors. *too_large (when given) is set when one wanted it but its
// announced length is above the download buffer.
bool buffer_check(CONNECTION_T *conn, bool *too_large = nullptr);
// A response body too large to hold for the processors that wanted it, its
// head not sent yet: a failed check for every scanner that applies
// (HEAD_RESPONSE_UNBUFFERED). True when one refused and answered; false
// when it is to be delivered unprocessed (logged).
bool unbuffered_refused(CONNECTION_T *conn);
void buffertimeout_set(CONNECTION_T *conn);
void buffertimeout_check(CONNECTION_T *conn);
bool accepts_encoded_content(CONNECTION_T *conn);

// direction 1: server to client; 0: client to server.
ssize_t http_transfer(CONNECTION_T *conn, int direction);
// Collects the body into a new buffer. limit: bytes that may be held (0:
// the ceiling). *overflow (when given) is set when the body did not fit;
// the buffer then holds what was read and the rest is still unread.
Filebuf *http_transfer_filebuf(CONNECTION_T *conn, int direction, size_t limit = 0, bool *overflow = nullptr);

bool process_response(CONNECTION_T *conn, Filebuf *body);
// The download allowance against the response's announced length, or for
// a tunnel against nothing left; false when refused (page sent).
bool transfer_limit_check(CONNECTION_T *conn);
// Refuses a request body beyond the upload allowance with the
// "uploadlimit" page (403); announced: its length as far as known.
void upload_limit_refuse(CONNECTION_T *conn, size_t announced);


// Set while the configuration is loaded at start-up: connections then use
// the default interface and a fixed time-out.
extern bool startup_loading;

// Installs the transfer hooks of the network layer and the body discard
// of the templates; called once at start-up.
void proto_http_init();
