// CONNECT tunnels, and the client sides that open a server connection
// through a SOCKS 4 or 5 server or through a parent proxy's tunnel.
//
// Failure codes are those the pipeline turns into pages: -2 no connection,
// -3 name not resolved, -4 authentication refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CONNECTION_T;
struct HEADER;

// The three lines that confirm an open tunnel to the client.
extern const char connect_established[];

// Serves an admitted CONNECT whose server connection is open: for a parent
// HTTP proxy route the CONNECT is first passed to the parent, and only a
// 2xx answer opens the tunnel. Relays both ways until both sides are done,
// records status 200 and the relayed byte count, and clears both keep-alive
// flags (a tunnelled connection is never reused). Always 0.
int protocol_connect(CONNECTION_T *conn);

// Opens a tunnel through the parent on the server socket for the request's
// host and port (route kind 3). 1 open (a 2xx answer), -2 otherwise.
int proxy_connect(CONNECTION_T *conn);

// SOCKS 4 CONNECT on the server socket for the request's host and port.
// 1 granted, -2 refused or no reply, -3 the host could not be resolved,
// -4 identity check failed, -1 any other reply.
int proxy_socks4(CONNECTION_T *conn);

// SOCKS 5 CONNECT by host name, with user name and password when the server
// asks for them. 1 connected, -2 on any failure.
int proxy_socks5(CONNECTION_T *conn);

// Answers the parent's 407 to a CONNECT held in the connection's response
// head by sending the request head again with credentials of the scheme it
// asks for (NTLM, else Basic); 1 when the answer went out.
int connect_authenticate(CONNECTION_T *conn);
// Basic only: drops the 407 body and sends the connection's request head
// to the parent once more with "Basic" credentials of the parent user name
// and password (empty when missing).
int connect_basic_authenticate(CONNECTION_T *conn);
// For authenticators of other schemes: drops a 407 body of known length
// (false when it has none or the read failed), and reads the parent's next
// answer to a CONNECT (null when none came).
bool connect_answer_discard(CONNECTION_T *conn, const HEADER *answer);
HEADER *connect_answer_read(CONNECTION_T *conn);

// Authenticating to a parent, shared with the HTTP exchange. Sends the
// request head to the parent with this Proxy-Authorization for this one
// send, keeping the connection.
bool parent_send_with_authorization(CONNECTION_T *conn, const std::string &credentials);
// The NTLM negotiate message of the parent user and domain, base64.
std::string parent_ntlm_negotiate(CONNECTION_T *conn);
// The authenticate message for a parent's "NTLM <challenge>", base64; empty
// when the challenge cannot be read.
std::string parent_ntlm_authenticate(CONNECTION_T *conn, const std::string &challenge_text);

// Wire forms, exposed for tests. Each returns false when the message cannot
// be written (a field longer than its one-byte length allows).
bool socks4_request(std::string *out, uint32_t address_be, int port, const char *user);
bool socks5_userpass(std::string *out, const char *user, const char *password);
bool socks5_request(std::string *out, const char *host, int port);
// Bytes that follow the 4-byte SOCKS 5 reply head for an address type;
// for a domain name (3) the length byte is read first and this gives 1.
size_t socks5_address_tail(int address_type);
