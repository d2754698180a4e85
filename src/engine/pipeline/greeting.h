// What the listener a connection came in by expects before the first
// request: a PROXY header from a trusted balancer, then a TLS handshake.
#pragma once

struct CONNECTION_T;

// How long a new connection may take to send its whole PROXY header, and
// to finish its TLS handshake: a client that connects and stays silent is
// not waited for longer.
constexpr int PROXY_HEADER_WAIT_MS = 10000;
constexpr int TLS_HANDSHAKE_WAIT_S = 30;

// Finds the listen rule of the current network settings that the
// connection's local address and port belong to, and does what it asks:
// checks the sender, reads the PROXY header (its client address becomes
// the connection's), then speaks TLS. False, after logging why, when the
// connection is to be closed.
bool listener_greet(CONNECTION_T *conn);
