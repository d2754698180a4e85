// The request pipeline: serving the requests of one client connection, one
// after another, from reading the head to handing the request to the
// protocol handler, then logging and tidying up.
#pragma once

#include <string>
#include <vector>

#include "base/filebuf/filebuf.h"
#include "http/protocol/protocol.h"

struct CONNECTION_T;

// The worker's connection handler: serves requests until the connection
// is closed or parked in the client pool.
void process_entry(CONNECTION_T *conn);
// Serves one request.
int handle_request(CONNECTION_T *conn);
// Authentication and request modification; true means go on.
bool process_request(CONNECTION_T *conn, Filebuf *body);
// Milliseconds a worker in slot waits for a follow-up request before
// parking the connection: the client-pool time-out scaled down as more slots
// are in use. Computed in milliseconds so that a one-second time-out does
// not round every wait down to nothing.
int quick_response_wait(int slot, int max_threads, int pool_timeout, int factor);


// Installs the hooks the pipeline and the upstream exchange fill; called
// once at start-up (app/ installs process_entry as the connection handler).
void pipeline_init();
