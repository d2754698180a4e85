#include "admin/interface/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <mutex>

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

namespace {

constexpr size_t DIGEST_KEY_BYTES = 32;
unsigned char digest_key[DIGEST_KEY_BYTES];
bool digest_key_made = false;
std::once_flag digest_key_once;

}  // namespace

std::string session_credentials_digest(const std::string &user, const std::string &password) {
  std::call_once(digest_key_once, [] {
    digest_key_made = RAND_bytes(digest_key, sizeof digest_key) == 1;
    if (!digest_key_made) putlog(L_ERROR | L_SECURITY, "interface: no random bytes for the credentials key");
  });
  if (!digest_key_made) return "";
  // The user's length first: "ab"+"c" and "a"+"bc" differ.
  std::string text = std::to_string(user.size()) + ":" + user + password;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), digest_key, sizeof digest_key, reinterpret_cast<const unsigned char *>(text.data()),
            text.size(), mac, &len))
    return "";
  OPENSSL_cleanse(text.data(), text.size());
  return std::string(reinterpret_cast<const char *>(mac), len);
}

bool session_credentials_match(const std::string &user, const std::string &password, const std::string &want_user,
                               const std::string &want_password) {
  std::string given = session_credentials_digest(user, password);
  std::string want = session_credentials_digest(want_user, want_password);
  return session_token_equal(given, want);
}

SessionTable::SessionTable() { pthread_mutex_init(&lock_, nullptr); }
SessionTable::~SessionTable() { pthread_mutex_destroy(&lock_); }

std::string SessionTable::Create(const std::string &credentials, time_t now) {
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
  sessions_[id] = Session{credentials, token, now + SESSION_LIFETIME};
  pthread_mutex_unlock(&lock_);
  return id;
}

bool SessionTable::Find(const std::string &id, const std::string &credentials, time_t now, Session *out) {
  if (id.empty()) return false;
  bool found = false;
  pthread_mutex_lock(&lock_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    if (it->second.expires <= now || !session_token_equal(it->second.credentials, credentials)) {
      sessions_.erase(it);
    } else {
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

LoginThrottle::LoginThrottle() { pthread_mutex_init(&lock_, nullptr); }
LoginThrottle::~LoginThrottle() { pthread_mutex_destroy(&lock_); }

time_t LoginThrottle::Wait(const std::string &address, time_t now) {
  pthread_mutex_lock(&lock_);
  time_t wait = 0;
  auto it = records_.find(address);
  if (it != records_.end() && it->second.locked_until > now) wait = it->second.locked_until - now;
  pthread_mutex_unlock(&lock_);
  return wait;
}

bool LoginThrottle::Failed(const std::string &address, time_t now) {
  pthread_mutex_lock(&lock_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    // Forget what no longer counts, then make room by the oldest record.
    for (auto r = records_.begin(); r != records_.end();) {
      if (r->second.locked_until <= now && r->second.first + LOGIN_WINDOW <= now)
        r = records_.erase(r);
      else
        ++r;
    }
    if (records_.size() >= LOGIN_ADDRESSES_MAX) {
      // A lockout outlives mere counts: flooding the table from many
      // addresses must not free a locked one early.
      auto victim = records_.end();
      for (auto r = records_.begin(); r != records_.end(); ++r) {
        if (victim == records_.end()) {
          victim = r;
          continue;
        }
        bool locked = r->second.locked_until > now, victim_locked = victim->second.locked_until > now;
        if (locked != victim_locked ? !locked
                                    : (locked ? r->second.locked_until < victim->second.locked_until
                                              : r->second.first < victim->second.first))
          victim = r;
      }
      records_.erase(victim);
    }
    it = records_.emplace(address, Record{}).first;
  }
  Record &r = it->second;
  if (r.locked_until && r.locked_until <= now) r = Record{};
  if (r.failures == 0 || r.first + LOGIN_WINDOW <= now) {
    r.failures = 0;
    r.first = now;
  }
  bool locked = false;
  if (++r.failures >= LOGIN_FAILURES_MAX && r.locked_until <= now) {
    r.locked_until = now + LOGIN_LOCKOUT;
    locked = true;
  }
  pthread_mutex_unlock(&lock_);
  return locked;
}

void LoginThrottle::Succeeded(const std::string &address) {
  pthread_mutex_lock(&lock_);
  records_.erase(address);
  pthread_mutex_unlock(&lock_);
}

size_t LoginThrottle::size() {
  pthread_mutex_lock(&lock_);
  size_t n = records_.size();
  pthread_mutex_unlock(&lock_);
  return n;
}
