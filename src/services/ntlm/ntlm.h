// NTLM and Negotiate: the connection-oriented handshake that access control
// drives on the client connection. Kerberos tokens (raw or wrapped in
// SPNEGO) are accepted through GSSAPI when the proxy holds a service key;
// NTLM tokens go to the outside authentication service, whose answers are
// authenticated with an HMAC under a key shared with it.
#pragma once

#include <functional>
#include <string>

struct CONNECTION_T;

// Legs of one handshake before it is given up.
constexpr int NTLM_MAX_LEGS = 8;
// Largest token accepted from a client, decoded.
constexpr size_t NTLM_TOKEN_MAX = 12288;

// Acquires the acceptor credentials for principal ("HTTP/host@REALM",
// "HTTP@host", or "GSS_C_NO_NAME" for any key of the keytab). The keytab
// is the library's (KRB5_KTNAME). 0 when Kerberos is ready.
int setup_gss_service_name(const char *principal);
bool kerberos_ready();
void kerberos_shutdown();

// The authentication service: "host:port" (empty: none) and the shared key.
void ntlm_service_configure(const std::string &address, const std::string &key);

// The request and response signatures of the service exchange:
// hex HMAC-SHA256 under key of the fields joined by "\n".
std::string ntlm_service_sign(const std::string &key, const std::string &kind, const std::string &nonce,
                              const std::string &a, const std::string &b, const std::string &c);

// The client address the authentication service is told for a request:
// the one access control matches (the socket's, or the X-Forwarded-For
// entry of a trusted downstream proxy), never a header any client can write.
using NtlmClientAddress = std::function<std::string(const CONNECTION_T *conn)>;

// One handshake, starting from the request on the connection: 200 when the
// user was authenticated (conn->user set, auth_service_state 2), 407
// otherwise. Each challenge goes out as a 407 (401 for an origin-form
// request) through the transaction's client legs, and the client's next
// request replaces the request head. Without client_address the service is
// told the socket's address.
int ntlm_communicate(CONNECTION_T *conn, const NtlmClientAddress &client_address = nullptr);
