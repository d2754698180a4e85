/*
 * Sets up the TLS library and builds sessions on descriptors that are already connected. One
 * client context is created lazily and shared by the whole process; each listener gets its own
 * server context, loaded from PEM files. Client and server handshakes share one loop bounded by a
 * deadline. Each handshake entry point creates a session from a context, attaches the descriptor,
 * then runs the handshake, and frees the session on any failure; ssl_session_close ends a session
 * they returned. The error queue is cleared around each step so that one failure's entries are not
 * read as the next one's.
 */
#include "base/fiber/fiber.h"
#include "net/ssl/ssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "base/log/log.h"

bool ssl_verify_server = true;

void SSL_thread_setup() {
  // Loads the readable error strings so that library_error and log_tls_errors print text instead
  // of bare codes.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

void SSL_thread_cleanup() {}

static SSL_CTX *client_ctx = nullptr;
static std::once_flag client_ctx_once;

SSL_CTX *ssl_client_context() {
  // Built at most once even when threads race. If SSL_CTX_new fails the lambda still completes
  // normally, so client_ctx stays null and every later call returns null.
  std::call_once(client_ctx_once, [] {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The system trust store (SSL_CERT_FILE / SSL_CERT_DIR override it).
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
      putlog(L_ERROR | L_NETWORK, "TLS: unable to load the system trust store");
    // Writes may be retried from a moved queue and may complete partially.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    client_ctx = ctx;
  });
  return client_ctx;
}

static std::string library_error() {
  // Takes the most recent entry of this thread's error queue; with an empty queue the text stays
  // the default.
  unsigned long e = ERR_peek_last_error();
  char text[256] = "unknown reason";
  if (e) ERR_error_string_n(e, text, sizeof text);
  return text;
}

static void log_tls_errors(const char *host, SSL *ssl, int result) {
  // A failed chain or name check is reported alone. Otherwise the oldest queued error is logged
  // together with SSL_get_error's code.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    putlog(L_ERROR | L_NETWORK, "TLS: handshake with %s failed: certificate: %s", host ? host : "server",
           X509_verify_cert_error_string(verify));
    return;
  }
  unsigned long e = ERR_peek_error();
  char text[256] = "";
  if (e) ERR_error_string_n(e, text, sizeof text);
  putlog(L_ERROR | L_NETWORK, "TLS: handshake with %s failed: %d %s", host ? host : "server",
         SSL_get_error(ssl, result), text);
}

static long long monotonic_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Drives a handshake on a non-blocking descriptor: each step the session
// cannot finish is waited for in poll, and the whole handshake ends at the
// deadline, so a peer that connects and stays silent cannot hold the
// thread. False after logging why.
static bool handshake(SSL *ssl, int fd, int timeout, const char *who) {
  // The deadline is fixed once, so each poll waits only for the time that is left: with timeout
  // 10, a step retried after 4 seconds gets at most 6000 ms in the next poll.
  long long deadline = monotonic_ms() + static_cast<long long>(timeout) * 1000;
  for (;;) {
    // SSL_get_error consults the queue, so entries left by earlier calls must not be in it.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    // Only an explicit success counts; 0 is a controlled failure.
    if (r == 1) return true;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      long long left = deadline - monotonic_ms();
      struct pollfd p = {fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      // With no time left the poll is skipped and counted as a time-out. A poll error other than
      // EINTR falls through to the generic failure log below.
      int n = left > 0 ? fiber_poll(&p, 1, static_cast<int>(left)) : 0;
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0) {
        putlog(L_ERROR | L_NETWORK, "TLS: handshake with %s failed: no answer within %d seconds", who, timeout);
        ERR_clear_error();
        return false;
      }
    }
    log_tls_errors(who, ssl, r);
    ERR_clear_error();
    return false;
  }
}

SSL *ssl_client_handshake(int fd, const char *host, int timeout) {
  SSL_CTX *ctx = ssl_client_context();
  if (!ctx) return nullptr;
  SSL *ssl = SSL_new(ctx);
  if (!ssl) return nullptr;
  bool named = host && *host;
  // SNI only for names; literals are not sent.
  bool literal = false;
  if (named) {
    // a2i_IPADDRESS accepts IPv4 and IPv6 literals. A literal is checked as an IP address in the
    // certificate and is never sent as SNI.
    ASN1_OCTET_STRING *ip = a2i_IPADDRESS(host);
    if (ip) {
      literal = true;
      ASN1_OCTET_STRING_free(ip);
    }
    if (!literal) SSL_set_tlsext_host_name(ssl, host);
  }
  if (ssl_verify_server) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // Without a host, only the chain is verified, not any name.
    if (named) {
      int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) : SSL_set1_host(ssl, host);
      if (ok != 1) {
        SSL_free(ssl);
        return nullptr;
      }
    }
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  SSL_set_connect_state(ssl);
  // If the descriptor cannot be attached, the session is freed and null is returned before any
  // handshake starts.
  if (SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return nullptr;
  }
  if (handshake(ssl, fd, timeout, host && *host ? host : "server")) return ssl;
  SSL_free(ssl);
  return nullptr;
}

std::shared_ptr<SSL_CTX> ssl_server_context(const std::string &certificate, const std::string &key, TlsFile *flawed,
                                            std::string *why) {
  // Every refusal fills both out-parameters and clears the queue, so the caller gets one file and
  // one reason, and the next load starts clean.
  auto refuse = [&](TlsFile which, const std::string &text) {
    *flawed = which;
    *why = text;
    ERR_clear_error();
    return std::shared_ptr<SSL_CTX>();
  };
  // The reason a file cannot be opened says more than the library's.
  for (TlsFile which : {TlsFile::Certificate, TlsFile::Key}) {
    const std::string &path = which == TlsFile::Certificate ? certificate : key;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return refuse(which, std::string("cannot be read: ") + strerror(errno));
    fclose(f);
  }
  // The deleter frees the context on every early return below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return refuse(TlsFile::Certificate, "no TLS context: " + library_error());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Clears entries left by setting up the context, which library_error would otherwise report as
  // the reason a file is bad.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certificate.c_str()) != 1)
    return refuse(TlsFile::Certificate, "is not a PEM certificate: " + library_error());
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library compares the key with the certificate as it loads it.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH)
      return refuse(TlsFile::Key, "is not the key of the certificate");
    return refuse(TlsFile::Key, "is not a PEM private key: " + library_error());
  }
  // Catches a mismatch that the key load did not report as one.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return refuse(TlsFile::Key, "is not the key of the certificate");
  return ctx;
}

SSL *ssl_server_handshake(SSL_CTX *ctx, int fd, int timeout, const char *peer) {
  SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
  if (!ssl) return nullptr;
  SSL_set_accept_state(ssl);
  // A failed SSL_set_fd skips the handshake; either failure frees the session.
  if (SSL_set_fd(ssl, fd) == 1 && handshake(ssl, fd, timeout, peer)) return ssl;
  SSL_free(ssl);
  return nullptr;
}

void ssl_session_close(SSL *ssl) {
  if (!ssl) return;
  // The queue is cleared before and after, so a shutdown on a dead connection leaves nothing for
  // this thread's next TLS call.
  ERR_clear_error();
  // One close notification; the peer's answer is not awaited.
  SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}
