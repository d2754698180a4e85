#include "admin/interface/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log/log.h"

std::string session_random_id() {
  unsigned char bytes[SESSION_ID_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    putlog(L_ERROR | L_SECURITY, "interface: no random bytes for a session");
    return "";
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool session_token_equal(const std::string &a, const std::string &b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SessionTable::SessionTable() { pthread_mutex_init(&lock_, nullptr); }
SessionTable::~SessionTable() { pthread_mutex_destroy(&lock_); }

std::string SessionTable::Create(const std::string &user, time_t now) {
  std::string id = session_random_id();
  std::string token = session_random_id();
  if (id.empty() || token.empty()) return "";
  pthread_mutex_lock(&lock_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.expires <= now)
      it = sessions_.erase(it);
    else
      ++it;
  }
  if (sessions_.size() >= SESSION_MAX) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.expires < oldest->second.expires) oldest = it;
    sessions_.erase(oldest);
  }
  sessions_[id] = Session{user, token, now + SESSION_LIFETIME};
  pthread_mutex_unlock(&lock_);
  return id;
}

bool SessionTable::Find(const std::string &id, const std::string &user, time_t now, Session *out) {
  if (id.empty()) return false;
  bool found = false;
  pthread_mutex_lock(&lock_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    if (it->second.expires <= now) {
      sessions_.erase(it);
    } else if (it->second.user == user) {
      it->second.expires = now + SESSION_LIFETIME;
      *out = it->second;
      found = true;
    }
  }
  pthread_mutex_unlock(&lock_);
  return found;
}

void SessionTable::Remove(const std::string &id) {
  pthread_mutex_lock(&lock_);
  sessions_.erase(id);
  pthread_mutex_unlock(&lock_);
}

size_t SessionTable::size() {
  pthread_mutex_lock(&lock_);
  size_t n = sessions_.size();
  pthread_mutex_unlock(&lock_);
  return n;
}
