#include "admin/interface/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "services/cluster/cluster.h"

std::string session_random_id() {
  std::string id = random_hex(SESSION_ID_BYTES);
  if (id.empty()) putlog(L_ERROR | L_SECURITY, "interface: no random bytes for a session");
  return id;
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
  // In a cluster every node makes the same digest, so that a session
  // opened on one is one on the others.
  std::string shared = cluster_session_key();
  if (!digest_key_made && shared.empty()) return "";
  const void *key = shared.empty() ? static_cast<const void *>(digest_key) : shared.data();
  int key_length = shared.empty() ? static_cast<int>(sizeof digest_key) : static_cast<int>(shared.size());
  // The user's length first: "ab"+"c" and "a"+"bc" differ.
  std::string text = std::to_string(user.size()) + ":" + user + password;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key, key_length, reinterpret_cast<const unsigned char *>(text.data()), text.size(), mac,
            &len))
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

namespace {

// Interface sessions and failed logins in the cluster's Redis: a session
// is its form token and the hex of its credentials' digest under
// NAME:session:ID, living SESSION_LIFETIME after its last use; failures
// are counted under NAME:login:ADDRESS and a lockout is NAME:login-lock:
// ADDRESS. Each call is one round trip on the asking fiber; false when the
// cluster is off or Redis did not answer, and the node then keeps its own.

std::string hex(const std::string &bytes) { return hex_encode(bytes.data(), bytes.size()); }

bool shared_call(const std::vector<std::string> &argv, RedisValue *reply) {
  return cluster_enabled() && cluster_connected() && cluster_call(argv, reply) &&
         reply->kind != RedisValue::Kind::error;
}

std::string session_key_of(const std::string &id) { return cluster_key("session:" + id); }

bool shared_create(const std::string &id, const Session &s) {
  RedisValue r;
  return shared_call({"SET", session_key_of(id), hex(s.credentials) + ":" + s.token, "EX",
                      std::to_string(static_cast<long long>(SESSION_LIFETIME))},
                     &r);
}

// 1: found (into *out), 0: not in Redis, -1: no answer.
int shared_find(const std::string &id, const std::string &credentials, time_t now, Session *out) {
  RedisValue r;
  if (!shared_call({"GETEX", session_key_of(id), "EX", std::to_string(static_cast<long long>(SESSION_LIFETIME))}, &r))
    return -1;
  if (r.kind != RedisValue::Kind::text) return 0;
  size_t colon = r.text.find(':');
  if (colon == std::string::npos || !session_token_equal(r.text.substr(0, colon), hex(credentials))) {
    // Opened under other credentials: the password was changed since.
    shared_call({"DEL", session_key_of(id)}, &r);
    return 0;
  }
  out->credentials = credentials;
  out->token = r.text.substr(colon + 1);
  out->expires = now + SESSION_LIFETIME;
  return 1;
}

// Counts a failure; the first of a window starts it, the one that reaches
// the maximum locks the address out and starts the count afresh.
constexpr const char *LOGIN_FAILED_SCRIPT =
    "local n = redis.call('INCR', KEYS[1])\n"
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end\n"
    "if n >= tonumber(ARGV[2]) then\n"
    "  redis.call('DEL', KEYS[1])\n"
    "  if redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[3]) then return 1 end\n"
    "end\n"
    "return 0\n";

}  // namespace

SessionTable::SessionTable() { pthread_mutex_init(&lock_, nullptr); }
SessionTable::~SessionTable() { pthread_mutex_destroy(&lock_); }

std::string SessionTable::Create(const std::string &credentials, time_t now) {
  std::string id = session_random_id();
  std::string token = session_random_id();
  if (id.empty() || token.empty()) return "";
  // Shared when Redis takes it; kept here when it cannot.
  if (shared_create(id, Session{credentials, token, now + SESSION_LIFETIME})) return id;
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
  // Redis first: a session ended on another node is ended here too. One
  // not there may be one this node opened while Redis was away.
  if (shared_find(id, credentials, now, out) == 1) return true;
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
  RedisValue r;
  shared_call({"DEL", session_key_of(id)}, &r);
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
  RedisValue r;
  time_t wait = 0;
  if (shared_call({"TTL", cluster_key("login-lock:" + address)}, &r) && r.kind == RedisValue::Kind::integer &&
      r.integer > 0)
    wait = static_cast<time_t>(r.integer);
  pthread_mutex_lock(&lock_);
  auto it = records_.find(address);
  if (it != records_.end() && it->second.locked_until > now) wait = std::max(wait, it->second.locked_until - now);
  pthread_mutex_unlock(&lock_);
  return wait;
}

bool LoginThrottle::Failed(const std::string &address, time_t now) {
  RedisValue shared;
  if (shared_call({"EVAL", LOGIN_FAILED_SCRIPT, "2", cluster_key("login:" + address),
                   cluster_key("login-lock:" + address), std::to_string(static_cast<long long>(LOGIN_WINDOW)),
                   std::to_string(LOGIN_FAILURES_MAX), std::to_string(static_cast<long long>(LOGIN_LOCKOUT))},
                  &shared))
    return shared.kind == RedisValue::Kind::integer && shared.integer == 1;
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
  RedisValue r;
  shared_call({"DEL", cluster_key("login:" + address)}, &r);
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
