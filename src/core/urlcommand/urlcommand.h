// The URL commands of a request: taken from its host (or Host header, or
// first path segment), inherited through the Referer, and carried into the
// links the proxy writes.
#pragma once

#include "core/urlcommand/urlcommand.h"
#include "http/urlcommand/urlcommand.h"

struct CONNECTION_T;

// Extracts the request's commands from its host (or Host header, or first
// path segment) and inherits them through the Referer. 1 to go on, 0 when
// the client was redirected.
int url_command_extract(CONNECTION_T *connection);
// The request's command list (null when none), and the one command of a
// name in it.
url_command_t **url_commands_of(const CONNECTION_T *connection);
url_command_t *url_command_get(const CONNECTION_T *connection, const char *name);
// Frees the request's commands.
void url_commands_clear(CONNECTION_T *connection);

// A link rewritten to carry the connection's commands (for Location); owned.
char *url_command_add(CONNECTION_T *connection, const char *link);

// Lets connection_free release a connection's command list.
void urlcommand_init();
