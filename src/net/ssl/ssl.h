// TLS: the shared client context and the handshake towards servers, and
// the contexts and handshake of listeners that speak TLS to clients.
#pragma once

#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// Verify server certificates (chain against the system trust store and host
// name). Sites with private certificates can switch it off in the settings.
extern bool ssl_verify_server;

// Library set-up, once at start-up (thread safety is built into the library).
void SSL_thread_setup();
void SSL_thread_cleanup();

// The process-wide client context: TLS 1.2 at least, system trust store.
SSL_CTX *ssl_client_context();
// Client handshake on a connected, non-blocking descriptor. host (may be
// null) is sent as SNI and checked against the certificate when
// verification is on. The whole handshake takes at most timeout seconds.
// Returns the session, or null after logging why.
SSL *ssl_client_handshake(int fd, const char *host, int timeout);
// Sends the close notification once and frees the session.
void ssl_session_close(SSL *ssl);

// Which of a listener's two files a problem is with.
enum class TlsFile : unsigned char { Certificate, Key };

// A listener's context: TLS 1.2 at least, the certificate chain and the
// private key read from PEM files. Null with *flawed naming the file and
// *why saying what is wrong with it.
std::shared_ptr<SSL_CTX> ssl_server_context(const std::string &certificate, const std::string &key, TlsFile *flawed,
                                            std::string *why);
// Server handshake on an accepted descriptor, within timeout seconds in
// all; peer names the client in the log line of a failure. The session, or
// null.
SSL *ssl_server_handshake(SSL_CTX *ctx, int fd, int timeout, const char *peer);
