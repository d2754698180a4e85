// The request pipeline: serving the requests of one client connection, one
// after another, from reading the head to handing the request to the
// protocol handler, then logging and tidying up.
#pragma once

#include <string>

#include "filebuf/filebuf.h"

struct CONNECTION_T;

// The worker's connection handler: serves requests until the connection
// is closed or parked in the client pool.
void process_entry(CONNECTION_T *conn);
// Serves one request.
int handle_request(CONNECTION_T *conn);
// Authentication and request modification; true means go on.
bool process_request(CONNECTION_T *conn, Filebuf *body);
// Applies the "bypass" URL command.
void bypass_check(CONNECTION_T *conn);
// Sets the bypass bits from a "bypass" argument ("+" sets, "-" clears).
unsigned int bypass_apply(unsigned int bits, const char *argument);
// True when the request is addressed to the web interface (an origin-form
// request for it becomes a proxy request).
bool isthis_interface_request(CONNECTION_T *conn);
// Computes the client keep-alive flag from the request (and the response
// head when one exists).
void keepalive_check_client(CONNECTION_T *conn);
// Milliseconds a worker in slot waits for a follow-up request before
// parking the connection: the client-pool time-out scaled down as more slots
// are in use. Computed in milliseconds so that a one-second time-out does
// not round every wait down to nothing.
int quick_response_wait(int slot, int max_threads, int pool_timeout, int factor);

// The head text with credentials masked, for the diagnostic log.
std::string head_for_log(const char *text);

// Makes process_entry the connection handler and installs the hooks the
// pipeline and the upstream exchange fill; called once at start-up.
void pipeline_init();
