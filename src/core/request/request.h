// Small facts and actions about the request a connection is serving that
// both the engine and the policies need: whether it is addressed to the web
// interface, the bypass command, and sending a page body the proxy made.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "http/protocol/protocol.h"

struct CONNECTION_T;
class Filebuf;

// Host name under which the proxy serves its own pages and images (the
// macro for texts built at compile time, such as the pages' base URL).
#define KORVANE_INTERFACE_HOST "korvane.admin"
constexpr const char *INTERFACE_HOSTNAME = KORVANE_INTERFACE_HOST;

// True when the request is addressed to the web interface (an origin-form
// request for it becomes a proxy request).
bool isthis_interface_request(CONNECTION_T *conn);
bool is_interface_host(const char *host);

// Computes the client keep-alive flag from the request (and the response
// head when one exists).
void keepalive_check_client(CONNECTION_T *conn);

// Sets the bypass bits from a "bypass" argument ("+" sets, "-" clears);
// no argument sets every bit.
unsigned int bypass_apply(unsigned int bits, const char *argument);
// Applies the request's "bypass" URL command when the rights allow it.
void bypass_check(CONNECTION_T *conn);

// Reads and drops a request body the client announced and has not sent
// yet, before the proxy answers itself (a body it cannot drop ends
// keep-alive).
void request_body_drop(CONNECTION_T *conn);

// Sends a body the proxy made to the client (nothing for a HEAD request);
// bytes sent or -1.
ssize_t http_send_body(CONNECTION_T *conn, Filebuf *buffer);

// A complete answer from the proxy itself (status, type, body, extra header
// lines) in place of the response, with its access-log record; a request
// body not yet read is dropped first.
void send_own_answer(CONNECTION_T *conn, int status, const char *content_type, const std::string &text,
                     const std::vector<HTTP_HEADER> &extra = {});
