/*
 * Runs the NTLM and Negotiate handshake on a client connection, leg by leg, until a user is named,
 * a leg fails or NTLM_MAX_LEGS legs have passed. ntlm_communicate reads each leg's token from the
 * request's credentials header. A non-NTLM token goes to GSSAPI when setup_gss_service_name has
 * acquired acceptor credentials; any other token goes to the authentication service over one
 * socket kept for the whole handshake. Each service request carries a fresh nonce and an HMAC
 * signature, and a response is believed only when its own signature over that nonce, the status,
 * the challenge and the location matches. Each challenge goes back to the client, whose next
 * request head replaces the transaction's request before the next leg.
 */
#include "base/fiber/fiber.h"
#include "services/ntlm/ntlm.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/mem/mem.h"
#include "core/connection/client_legs.h"
#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "services/ldap/directory.h"
#include "services/password_cache/password_cache.h"

namespace {

// Acceptor credentials are set once at start-up and only read afterwards;
// MIT contexts are per handshake and need no lock between threads.
gss_cred_id_t acceptor = GSS_C_NO_CREDENTIAL;
// True only between a successful setup_gss_service_name and kerberos_shutdown; while it is false,
// every token goes to the authentication service.
bool ready = false;

// Connect time-out of the authentication service, seconds.
constexpr int SERVICE_CONNECT_TIMEOUT = 10;
// Random bytes drawn for each service request. Hex-encoded to 32 characters, they tie each
// response signature to that one request.
constexpr int NONCE_BYTES = 16;

// Guards the three service settings below, which ntlm_service_configure may replace while
// handshakes run; readers copy them out under the lock.
pthread_mutex_t service_lock = PTHREAD_MUTEX_INITIALIZER;
std::string service_host;
int service_port = 0;
std::string service_key;

// Log text for the client address, "-" when the connection has none.
const char *ip_of(const CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

// Collects every status message of the major code (first pass) and then of the mechanism's minor
// code, joined by "; ". gss_display_status returns one message per call and leaves ctx nonzero
// while more remain.
std::string gss_text(OM_uint32 major, OM_uint32 minor) {
  std::string out;
  for (int pass = 0; pass < 2; pass++) {
    OM_uint32 ctx = 0, min = 0;
    do {
      gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
      gss_display_status(&min, pass == 0 ? major : minor, pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE,
                         GSS_C_NO_OID, &ctx, &msg);
      if (msg.length) {
        if (!out.empty()) out += "; ";
        out.append(static_cast<const char *>(msg.value), msg.length);
      }
      gss_release_buffer(&min, &msg);
    } while (ctx);
  }
  return out;
}

// One handshake's security context.
struct GssAuth {
  // Kept across the legs of one handshake so each accept continues the same exchange; the
  // destructor deletes it however the handshake ends.
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  ~GssAuth() {
    OM_uint32 min;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&min, &context, GSS_C_NO_BUFFER);
  }
  // 200 with *user, 407 with *reply (continuation), -1 refused.
  int accept(const std::string &token, std::string *reply, std::string *user) {
    OM_uint32 major, minor;
    gss_buffer_desc in = {token.size(), const_cast<char *>(token.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t client = GSS_C_NO_NAME;
    // The library reads the keytab and writes its replay cache to disk:
    // on the blocking pool, not a carrier.
    fiber_blocking([&] {
      major = gss_accept_sec_context(&minor, &context, acceptor, &in, GSS_C_NO_CHANNEL_BINDINGS, &client, nullptr,
                                     &out, nullptr, nullptr, nullptr);
    });
    // Any output token is encoded before the status is judged, so a continuation finds it in
    // *reply.
    if (out.length) *reply = base64_encode(static_cast<const unsigned char *>(out.value), out.length);
    OM_uint32 min;
    gss_release_buffer(&min, &out);
    int result;
    if (GSS_ERROR(major)) {
      putlog(L_ERROR | L_SECURITY, "Kerberos: %s:%d failed: %s", "gss_accept_sec_context", __LINE__,
             gss_text(major, minor).c_str());
      result = -1;
    } else if (major & GSS_S_CONTINUE_NEEDED) {
      // A continuation needs a token to send back; without one the client has nothing to answer,
      // so the leg is refused.
      result = reply->empty() ? -1 : 407;
      if (reply->empty()) putlog(L_ERROR | L_SECURITY, "%s:%d: continuation needed, but no token generated", "kerberos", __LINE__);
    } else {
      gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
      major = gss_display_name(&minor, client, &name, nullptr);
      if (GSS_ERROR(major)) {
        putlog(L_ERROR | L_SECURITY, "Kerberos: %s:%d failed: %s", "gss_display_name", __LINE__,
               gss_text(major, minor).c_str());
        result = -1;
      } else {
        // The client's name in the mechanism's display form becomes the authenticated user.
        user->assign(static_cast<const char *>(name.value), name.length);
        result = 200;
      }
      gss_release_buffer(&min, &name);
    }
    if (client != GSS_C_NO_NAME) gss_release_name(&min, &client);
    return result;
  }
};

// The service connection of one handshake.
struct ServiceLink {
  // Opened on the first service leg and reused by the later legs of the same handshake. A 407 from
  // the service is taken only when the service keeps this connection alive.
  Socket *socket = nullptr;
  ~ServiceLink() { delete socket; }
};

std::string hex(const unsigned char *data, size_t n) { return hex_encode(data, n); }

// The credentials header of a request: Proxy-Authorization, or
// Authorization for an origin-form request.
const char *credentials_of(const HEADER *req) {
  if (!req) return nullptr;
  return req->type == HEADER_ORIGIN ? req->authorization : req->proxy_authorization;
}

struct Token {
  std::string scheme;  // "NTLM" or "Negotiate"
  std::string text;    // base64, as sent
  std::string bytes;   // decoded
};

// Splits "Scheme base64" at the first space, skips further spaces and trims trailing blanks, then
// decodes into at most NTLM_TOKEN_MAX bytes. Returns false with no header, no space, or text that
// decodes to nothing (base64_decode returns 0 or less).
bool token_of(const HEADER *req, Token *t) {
  const char *value = credentials_of(req);
  if (!value) return false;
  const char *space = strchr(value, ' ');
  if (!space) return false;
  t->scheme.assign(value, space - value);
  const char *b = space + 1;
  while (*b == ' ') b++;
  t->text = b;
  while (!t->text.empty() && (t->text.back() == ' ' || t->text.back() == '\t')) t->text.pop_back();
  std::string buf(NTLM_TOKEN_MAX, '\0');
  long n = base64_decode(t->text.data(), t->text.size(), reinterpret_cast<unsigned char *>(buf.data()), buf.size());
  if (n <= 0) return false;
  buf.resize(n);
  t->bytes = std::move(buf);
  return true;
}

// The eight bytes compared include the NUL after "NTLMSSP". Requiring more than eight bytes leaves
// room for bytes[8], the message type that ntlm_communicate logs.
bool is_ntlm_token(const std::string &bytes) { return bytes.size() > 8 && memcmp(bytes.data(), "NTLMSSP", 8) == 0; }

// Asks the service about the client's token: 200 with *user, 407 with
// *challenge, 500 on any failure of the service.
int validate_auth_tracking(CONNECTION_T *conn, ServiceLink &link, const Token &token, const std::string &client,
                           std::string *challenge, std::string *user) {
  // Copied under the lock, so a reconfiguration during the handshake cannot change the host or key
  // between signing and sending.
  pthread_mutex_lock(&service_lock);
  std::string host = service_host, key = service_key;
  int port = service_port;
  pthread_mutex_unlock(&service_lock);
  // An empty host means no service is configured (ntlm_service_configure was given an empty
  // address); this is reported as a service failure.
  if (host.empty()) return 500;
  if (!link.socket) {
    int fd = net_connect(host.c_str(), port, SERVICE_CONNECT_TIMEOUT);
    if (fd < 0) {
      putlog(L_ERROR | L_SECURITY, "[IP:%s] connection failed to %s:%d", ip_of(conn), host.c_str(), port);
      return 500;
    }
    link.socket = new Socket(fd);
  }
  // The credentials are forwarded in the text form the client sent, and the request signature
  // covers that same text.
  std::string authorization = token.scheme + " " + token.text;
  unsigned char raw[NONCE_BYTES];
  RAND_bytes(raw, sizeof raw);
  std::string nonce = hex(raw, sizeof raw);
  // The request signature covers the nonce, the client address sent as X-Forwarded-For and the
  // credentials, with an empty last field.
  std::string signature = ntlm_service_sign(key, "request", nonce, client, authorization, "");
  std::string text = "GET http://" + host + "/authenticate HTTP/1.1\r\nHost: " + host + "\r\nX-Forwarded-For: " + client +
                     "\r\nProxy-Authorization: " + authorization + "\r\nConnection: Keep-Alive\r\nX-Auth-Nonce: " +
                     nonce + "\r\nX-Auth-Signature: " + signature + "\r\n\r\n";
  const char *scheme = token.scheme.c_str();
  if (link.socket->Write(text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] [%s:%d] %s:socket write failed", ip_of(conn), scheme, conn->requests,
           host.c_str());
    return 500;
  }
  link.socket->Flush();
  // The response head is read through the connection's server side.
  Socket *kept = conn->server_socket;
  conn->server_socket = link.socket;
  char *head = header_get(conn, 1, conn->timeout);
  conn->server_socket = kept;
  if (!head) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] [%s:%d] %s:socket read failed", ip_of(conn), scheme, conn->requests,
           host.c_str());
    return 500;
  }
  HEADER *resp = http_header_parse_response(head);
  free(head);
  if (!resp) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", ip_of(conn), scheme, conn->requests,
           host.c_str());
    return 500;
  }
  // Missing headers count as empty strings, the same form the signature check below uses.
  std::string answer = resp->proxy_authenticate ? resp->proxy_authenticate : "";
  std::string location = resp->location ? resp->location : "";
  std::string got;
  bool keep = false;
  for (const HTTP_HEADER &h : resp->headers) {
    if (!strcasecmp(h.name.c_str(), "X-Auth-Signature")) got = h.value;
    if (!strcasecmp(h.name.c_str(), "Proxy-Connection") && !strcasecmp(h.value.c_str(), "keep-alive")) keep = true;
  }
  int status = resp->status;
  size_t body = (resp->flags & HEADER_CONTENT_LENGTH) ? resp->content_length : 0;
  http_header_free(resp);
  if (body) {
    // The service's answers carry no body; one that does is not trusted.
    putlog(L_ERROR | L_SECURITY, "[IP:%s] [%s:%d] %s:response corrupted", ip_of(conn), scheme, conn->requests,
           host.c_str());
    return 500;
  }
  // The response signature covers this request's nonce, the status as decimal text, the
  // Proxy-Authenticate value and the Location value, so a response recorded for another request
  // fails. The sizes are compared first because CRYPTO_memcmp needs equal lengths.
  std::string want = ntlm_service_sign(key, "response", nonce, std::to_string(status), answer, location);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] [%s:%d] %s:answer signature does not match: refused", ip_of(conn), scheme,
           conn->requests, host.c_str());
    return 500;
  }
  putlog(L_DEBUG | L_SECURITY, "%s:%d: %s response code:%d challenge length: %d", host.c_str(), port, scheme, status,
         static_cast<int>(answer.size()));
  // A 200 counts only when Proxy-Authenticate carries a user name.
  if (status == 200 && !answer.empty()) {
    *user = answer;
    putlog(L_SECURITY, "[IP:%s] %s: authenticated: [user:%s] [ldapinfo:%s]", ip_of(conn), scheme,
           log_escaped(answer.c_str()).c_str(), log_escaped(location.c_str()).c_str());
    // Location holds "DN;groups". For example, "cn=a,dc=x;g1,g2" gives the DN "cn=a,dc=x" and the
    // groups "g1,g2"; without a ";" the whole text is the DN and the groups are empty.
    if (!location.empty()) {
      size_t semi = location.find(';');
      update_dn_cache(answer.c_str(), location.substr(0, semi).c_str(),
                      semi == std::string::npos ? "" : location.substr(semi + 1).c_str());
    }
    return 200;
  }
  // A continuation is usable only when the service keeps the connection open, since the next leg
  // is sent on the same socket.
  if (status == 407 && keep && !answer.empty()) {
    *challenge = answer;
    return 407;
  }
  putlog(L_ERROR | L_SECURITY, "code:%d challenge length: %d", status, static_cast<int>(answer.size()));
  return 500;
}

// Sends the challenge and has the engine read the client's next request.
// 0 when it came with credentials, -1 otherwise.
int send_auth_request_to_client(CONNECTION_T *conn, const std::string &challenge) {
  HEADER *req = conn->tx->request;
  ClientLegs *legs = conn->tx->client_legs;
  if (!legs) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] a handshake needs a client connection to answer on", ip_of(conn));
    return -1;
  }
  // An origin-form request is answered as a server would answer it, with 401 and WWW-Authenticate;
  // any other request is answered as a proxy, with 407 and Proxy-Authenticate.
  bool origin = req && req->type == HEADER_ORIGIN;
  HEADER *head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->status = origin ? 401 : 407;
  head->flags |= HEADER_CONTENT_LENGTH | HEADER_AUTHENTICATION;
  head->content_length = 0;
  head->headers.push_back(HTTP_HEADER{1, origin ? "WWW-Authenticate" : "Proxy-Authenticate", challenge});
  // The client connection must stay open for the next leg of the handshake.
  conn->keepalive_client = 1;
  // Only the scheme and the token length are logged. For "NTLM TlRM" the space is at 4, and 9-4-1
  // gives 4 characters; without a space the length is 0.
  putlog(L_DEBUG | L_SECURITY, "[IP:%s] challenge sent: %s token of %d characters", ip_of(conn),
         challenge.substr(0, challenge.find(' ')).c_str(),
         static_cast<int>(challenge.find(' ') == std::string::npos ? 0 : challenge.size() - challenge.find(' ') - 1));
  // Sends the head and waits for the client's next request on the same connection; that request
  // becomes conn->tx->request, checked below.
  bool next = legs->answer_and_read_next(head);
  http_header_free(head);
  if (!next) {
    putlog(L_ERROR | L_SECURITY, "[IP:%s] no response from client", ip_of(conn));
    return -1;
  }
  // A next request without credentials ends the handshake, and the client connection is not kept.
  if (!credentials_of(conn->tx->request)) {
    putlog(L_SECURITY | L_WARN, "[IP:%s] [request:%d] NULL Proxy-Authorization Headers recieved", ip_of(conn),
           conn->requests);
    conn->keepalive_client = 0;
    return -1;
  }
  return 0;
}

}  // namespace

std::string ntlm_service_sign(const std::string &key, const std::string &kind, const std::string &nonce,
                              const std::string &a, const std::string &b, const std::string &c) {
  // The fields are joined by "\n" in a fixed order. The kind ("request" or "response") keeps a
  // request signature from passing as a response signature.
  std::string text = kind + "\n" + nonce + "\n" + a + "\n" + b + "\n" + c;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(text.data()),
       text.size(), mac, &n);
  return hex(mac, n);
}

int setup_gss_service_name(const char *principal) {
  if (!principal || !*principal) {
    putlog(L_SECURITY | L_WARN, "GSS setup: Kerberos Service Principal: %s", "NULL");
    return -1;
  }
  putlog(L_SECURITY, "GSS setup: Kerberos Service Principal: %s", principal);
  OM_uint32 major, minor;
  gss_name_t name = GSS_C_NO_NAME;
  // "GSS_C_NO_NAME" (in any case) leaves the name empty, so credentials are acquired with no named
  // principal.
  if (strcasecmp(principal, "GSS_C_NO_NAME") != 0) {
    gss_buffer_desc b = {strlen(principal), const_cast<char *>(principal)};
    // "service@host" is a host-based name; "service/host@REALM" a
    // Kerberos principal.
    gss_OID type = strchr(principal, '/') ? GSS_KRB5_NT_PRINCIPAL_NAME : GSS_C_NT_HOSTBASED_SERVICE;
    major = gss_import_name(&minor, &b, type, &name);
    if (GSS_ERROR(major)) {
      putlog(L_ERROR | L_SECURITY, "Kerberos: %s:%d failed: %s", "gss_import_name", __LINE__,
             gss_text(major, minor).c_str());
      return -1;
    }
  }
  // The credentials are acquired for accepting only, with no time limit; the imported name is
  // released whether or not this succeeds.
  major = gss_acquire_cred(&minor, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &acceptor, nullptr,
                           nullptr);
  OM_uint32 min;
  if (name != GSS_C_NO_NAME) gss_release_name(&min, &name);
  if (GSS_ERROR(major)) {
    putlog(L_ERROR | L_SECURITY, "security: kerberos: failed: %s for %s (%s)", "Acquire_Server_Credentials", principal,
           gss_text(major, minor).c_str());
    return -1;
  }
  // Set only after success, so a failed setup leaves every token to the service.
  ready = true;
  return 0;
}

bool kerberos_ready() { return ready; }

void kerberos_shutdown() {
  OM_uint32 min;
  // After release, the handshake stops using Kerberos because ready is cleared below.
  if (acceptor != GSS_C_NO_CREDENTIAL) gss_release_cred(&min, &acceptor);
  ready = false;
}

void ntlm_service_configure(const std::string &address, const std::string &key) {
  std::string host;
  int port = 0;
  // The port is taken after the last colon, or 8080 when there is none. Brackets around an IPv6
  // literal are removed after the split, so "[::1]:9000" gives host "::1" and port 9000. An empty
  // address clears the host and port, turning the service off.
  size_t colon = address.rfind(':');
  if (!address.empty()) {
    host = colon == std::string::npos ? address : address.substr(0, colon);
    port = colon == std::string::npos ? 8080 : atoi(address.c_str() + colon + 1);
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  pthread_mutex_lock(&service_lock);
  service_host = host;
  service_port = port;
  service_key = key;
  pthread_mutex_unlock(&service_lock);
}

int ntlm_communicate(CONNECTION_T *conn, const NtlmClientAddress &client_address) {
  GssAuth gss;
  ServiceLink link;
  // Set once a challenge has gone out, meaning the transaction's request is no longer the one the
  // handshake started with.
  bool replaced = false;
  if (!ready) putlog(L_SECURITY | L_WARN, "[IP:%s] kerberos: not setup", ip_of(conn));
  // Stays 407 unless some leg names the user.
  int result = 407;
  for (int leg = 0; leg < NTLM_MAX_LEGS; leg++) {
    Token token;
    // A request without a parsable token ends the loop with the result still 407, on the first leg
    // or after a challenge.
    if (!token_of(conn->tx->request, &token)) break;
    // Only the scheme and the token's length are logged: a token is a
    // credential.
    putlog(L_DEBUG | L_SECURITY, "[IP:%s] %s:%d request:%d %s token of %d bytes", ip_of(conn), "ntlm", __LINE__,
           conn->requests, token.scheme.c_str(), static_cast<int>(token.bytes.size()));
    std::string challenge, user;
    int r;
    // NTLM tokens always go to the service, even when Kerberos is ready; other tokens go there
    // only when it is not.
    bool ntlm = is_ntlm_token(token.bytes);
    if (ntlm) putlog(L_DEBUG | L_SECURITY, "%s:%d: received type %d NTLM token", "ntlm", __LINE__, token.bytes[8]);
    if (!ntlm && ready) {
      r = gss.accept(token.bytes, &challenge, &user);
      // GSSAPI returns the bare token, and the header value needs the client's scheme in front of
      // it, as in "Negotiate <token>".
      if (r == 407) challenge = token.scheme + " " + challenge;
      if (r == -1) {
        putlog(L_ERROR | L_SECURITY, "[IP:%s] %s:%d could not validate a %s token", ip_of(conn), "kerberos",
               conn->requests, token.scheme.c_str());
        break;
      }
    } else {
      // Asked for each leg: every leg is a request head of its own.
      std::string client = client_address ? client_address(conn) : std::string(ip_of(conn));
      r = validate_auth_tracking(conn, link, token, client, &challenge, &user);
      if (r == 500) {
        // auth_service_state is -1 after a service failure, 0 while a handshake is unfinished and
        // 2 once a user is authenticated.
        conn->auth_service_state = -1;
        break;
      }
    }
    if (r == 200) {
      // The previous user name is freed before the new one is copied in.
      free(conn->user);
      conn->user = xstrdup(user.c_str());
      conn->auth_service_state = 2;
      putlog(L_SECURITY, "[IP:%s] %s: %s:%d %s authenticated", ip_of(conn), ntlm ? "ntlm" : "kerberos",
             conn->auth_scheme == 1 ? "NTLM" : "Negotiate", conn->requests, log_escaped(user.c_str()).c_str());
      result = 200;
      break;
    }
    conn->auth_service_state = 0;
    replaced = true;
    if (send_auth_request_to_client(conn, challenge) != 0) break;
  }
  // A later request head came from the client: its URL commands are taken
  // (the first one's were before access control).
  if (replaced && conn->tx->request && !url_command_extract(conn)) result = 407;
  return result;
}
