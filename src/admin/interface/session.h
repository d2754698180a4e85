// Login sessions of the web interface: random ids kept here with an
// expiry, handed to the browser in a cookie. Each carries the token that
// every state-changing form must send back, and a digest of the interface
// credentials it was opened under: changing them ends it.
#pragma once

#include <pthread.h>
#include <time.h>

#include <map>
#include <string>

// Seconds a session lives after its last use.
constexpr time_t SESSION_LIFETIME = 3600;
// Sessions kept at most; a new one beyond replaces the one closest to expiry.
constexpr size_t SESSION_MAX = 256;
// Random bytes of a session id and of a form token (128 bits).
constexpr int SESSION_ID_BYTES = 16;
constexpr const char *SESSION_COOKIE = "korvane_session";

struct Session {
  std::string credentials;  // session_credentials_digest of the user and password it was opened under
  std::string token;        // the form token
  time_t expires = 0;
};

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  // A new session under those credentials (a digest); its id (empty when
  // the random source failed).
  std::string Create(const std::string &credentials, time_t now);
  // The live session of that id opened under these credentials, renewed;
  // false when there is none. An expired one, or one opened under other
  // credentials (the password was changed since), is dropped.
  bool Find(const std::string &id, const std::string &credentials, time_t now, Session *out);
  void Remove(const std::string &id);
  size_t size();

 private:
  pthread_mutex_t lock_;
  std::map<std::string, Session> sessions_;
};

// Failed logins counted per client address: after LOGIN_FAILURES_MAX
// failures within LOGIN_WINDOW seconds, further attempts from that address
// are refused for LOGIN_LOCKOUT seconds, so passwords cannot be guessed at
// the speed of the network.
constexpr int LOGIN_FAILURES_MAX = 5;
constexpr time_t LOGIN_WINDOW = 300;
constexpr time_t LOGIN_LOCKOUT = 300;
// Addresses remembered at most; a new one beyond replaces the one whose
// record is oldest.
constexpr size_t LOGIN_ADDRESSES_MAX = 1024;

class LoginThrottle {
 public:
  LoginThrottle();
  ~LoginThrottle();
  // Seconds the address must still wait before its next attempt, 0 when it
  // may try now.
  time_t Wait(const std::string &address, time_t now);
  // A failed attempt; true when it locked the address out.
  bool Failed(const std::string &address, time_t now);
  // A successful login forgets the address's failures.
  void Succeeded(const std::string &address);
  size_t size();

 private:
  struct Record {
    int failures = 0;
    time_t first = 0;         // of the failures counted
    time_t locked_until = 0;  // 0: not locked
  };
  pthread_mutex_t lock_;
  std::map<std::string, Record> records_;
};

// Hex text of SESSION_ID_BYTES bytes from the system's random source, or
// empty on failure.
std::string session_random_id();
// Constant-time comparison of two texts.
bool session_token_equal(const std::string &a, const std::string &b);
// HMAC-SHA256 of user and password under a key made at start-up: what a
// session remembers of the credentials it was opened under, never the
// password itself. Empty when no key could be made.
std::string session_credentials_digest(const std::string &user, const std::string &password);
// Whether a login's user and password are the configured ones: every byte
// of both counts, and the comparison takes the same time whatever the
// texts (their digests are compared).
bool session_credentials_match(const std::string &user, const std::string &password,
                               const std::string &want_user, const std::string &want_password);
