// Login sessions of the web interface: random ids kept here with an
// expiry, handed to the browser in a cookie. Each carries the token that
// every state-changing form must send back.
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
  std::string user;   // interface user name it was opened for ("" when none is configured)
  std::string token;  // the form token
  time_t expires = 0;
};

class SessionTable {
 public:
  SessionTable();
  ~SessionTable();
  // A new session for user; its id (empty when the random source failed).
  std::string Create(const std::string &user, time_t now);
  // The live session of that id opened for user, renewed; false when there
  // is none (an expired one is dropped).
  bool Find(const std::string &id, const std::string &user, time_t now, Session *out);
  void Remove(const std::string &id);
  size_t size();

 private:
  pthread_mutex_t lock_;
  std::map<std::string, Session> sessions_;
};

// Hex text of SESSION_ID_BYTES bytes from the system's random source, or
// empty on failure.
std::string session_random_id();
// Constant-time comparison of two texts.
bool session_token_equal(const std::string &a, const std::string &b);
