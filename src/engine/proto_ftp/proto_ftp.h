// The FTP gateway: ftp:// URLs fetched for HTTP clients over a control
// connection that the upstream exchange opened (or took from the server
// pool), with directory listings shown as a page and files relayed or
// buffered like HTTP response bodies.
#pragma once

struct CONNECTION_T;

// Before a server is connected: refuses a path that cannot be sent as an
// FTP argument, takes the client's Basic credentials as the login when the
// URL names none, and drops a cache entry that a named user may not be
// served. False when the request was answered.
bool ftp_prepare(CONNECTION_T *conn);

// Serves the request over conn->server_socket: 1 when answered, -1 when it
// failed after an error page was sent.
int protocol_ftp(CONNECTION_T *conn);
