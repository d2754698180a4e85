// Reading and sending message heads on the sockets of a connection, and the
// heads the proxy fills from the connection.
#pragma once

#include <string>
#include <vector>

#include "http/protocol/protocol.h"

struct CONNECTION_T;
class Filebuf;

// Lets connection_free release a connection's heads; called once at
// start-up.
void protocol_init();

// Reads a head from the client (side 0) or server (side 1) socket of the
// connection. Returns the head text (caller frees) only when the head ended;
// otherwise null, with *refuse (when given) set to 431 when the head grew
// past HEADER_MAX, 400 when something was read but the head did not end
// (time-out, peer closed), 0 when nothing was read.
// *timed_out (when given) tells a time-out from a peer that closed.
char *header_get(CONNECTION_T *connection, int side, int timeout, int *refuse = nullptr,
                 bool *timed_out = nullptr);

// Sets prefix[lower-cased name] = value for every entry of list, as the
// list is now; the variables are made when first read.
void header_variables(CONNECTION_T *connection, const char *prefix,
                      const std::vector<HTTP_HEADER> &list);

int header_send_filebuf(Filebuf *buffer, const HEADER *header, CONNECTION_T *connection, int mode);
// The cookie filter of a send context (HEADER_SEND_CONTEXT::cookie_filter):
// the filters of the connection's request decide.
CookieLine head_cookie_filter(CONNECTION_T *connection, const HTTP_HEADER &line, CookieDirection direction,
                              std::string *out);
// Returns bytes sent, or -1 (nothing sent when the head was refused).
int header_send(const HEADER *header, CONNECTION_T *connection, int side, int mode);
// The same towards the client, but the head waits in the client socket's
// queue and leaves with the first body bytes (one send for a small
// response). The caller flushes the client socket when the body is done.
int header_send_held(const HEADER *header, CONNECTION_T *connection, int mode);

// Appends the proxy's entry to the Via of head (the request or response of
// the connection).
// The head as it may be logged: credentials and cookies masked, in their
// headers and in the request line.
std::string head_for_log(const char *text);

void via_header_update(CONNECTION_T *connection, HEADER *head);
// The name the proxy gives itself in Via (the general host name); empty
// uses the listening address and port.
void via_name_set(const std::string &name);
void xcache_header_update(CONNECTION_T *connection, int miss);
