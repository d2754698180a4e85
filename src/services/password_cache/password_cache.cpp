/*
 * Keeps the results of password checks in a hash table keyed by user name and an HMAC of the
 * password, and checks passwords through PAM and against configured hashes. Entries match on user
 * and digest together, so one user may hold one entry per password, and the cleartext is never
 * stored. check_password_cache takes password_cache_lock for reading and update_password_cache for
 * writing around the shared table; password_cache_clean drops entries older than
 * password_cachexpire. auth_pam runs the PAM conversation on the blocking pool.
 * password_hash_check accepts "{SSHA256}" salted digests, modular crypt hashes or plain text.
 */
#include "base/fiber/fiber.h"
#include "services/password_cache/password_cache.h"

#include <crypt.h>
#include <ctype.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <security/pam_appl.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <mutex>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/runtime/globals.h"

static constexpr const char *KV_MODULE = "src/services/password_cache";

// The shared table. Every function here that reaches it through this global holds
// password_cache_lock; a null table makes lookups miss and updates do nothing.
PASSWORD_CACHE_TABLE *password_cache = nullptr;
pthread_rwlock_t password_cache_lock = PTHREAD_RWLOCK_INITIALIZER;

// ---- keyed digest ----------------------------------------------------------

// A random key per process: a memory dump of the cache yields no password
// and no digest that is useful outside this process.
static unsigned char hmac_key[32];
static std::once_flag hmac_key_once;

static void password_digest(const char *password, unsigned char out[PASSWORD_DIGEST]) {
  // The key is drawn once per process, on the first digest; failing to draw it is an assertion,
  // not an error return.
  std::call_once(hmac_key_once, [] {
    if (RAND_bytes(hmac_key, sizeof(hmac_key)) != 1) {
      putlog(L_ERROR | L_SECURITY, "unable to draw the password cache key");
      KV_ASSERT(!"RAND_bytes");
    }
  });
  unsigned int len = PASSWORD_DIGEST;
  if (!HMAC(EVP_sha256(), hmac_key, sizeof(hmac_key), reinterpret_cast<const unsigned char *>(password),
            strlen(password), out, &len))
    KV_ASSERT(!"HMAC");
}

// ---- table -----------------------------------------------------------------

PASSWORD_CACHE_TABLE *password_cache_create(unsigned int size) {
  // A table without buckets cannot index anything; the option parser keeps
  // at least one, so this is an internal fault.
  KV_ASSERT(size > 0);
  auto *t = static_cast<PASSWORD_CACHE_TABLE *>(xmalloc(sizeof(PASSWORD_CACHE_TABLE)));
  if (!t) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(PASSWORD_CACHE_TABLE));
  size_t bytes = sizeof(PASSWORD_CACHE_ENTRY *) * size;
  t->table = static_cast<PASSWORD_CACHE_ENTRY **>(xmalloc(bytes));
  if (!t->table) assertion_failure(KV_MODULE, __LINE__, __func__, bytes);
  t->buckets = size;
  return t;
}

static void entry_free(PASSWORD_CACHE_ENTRY *e) {
  free(e->user);
  // The digest is wiped before the memory is released.
  OPENSSL_cleanse(e->digest, sizeof(e->digest));
  free(e);
}

void password_cache_destroy(PASSWORD_CACHE_TABLE *table) {
  if (!table) return;
  for (unsigned int i = 0; i < table->buckets; i++) {
    PASSWORD_CACHE_ENTRY *e = table->table[i];
    while (e) {
      PASSWORD_CACHE_ENTRY *next = e->next;
      entry_free(e);
      e = next;
    }
  }
  free(table->table);
  free(table);
}

// Each character adds password_cachesize, 20 times the signed character and the character shifted
// right by 2 and by 4; the sum is taken modulo buckets. For "a" (97) with password_cachesize 100:
// 100+1940+24+6 = 2070, and with 16 buckets 2070 % 16 = 6. Bytes above 127 count as negative, and
// the sum wraps at 32 bits.
unsigned int password_cache_key(unsigned int buckets, const char *user) {
  KV_ASSERT(buckets > 0 && user);
  uint32_t sum = 0;
  for (const char *p = user; *p; p++) {
    int32_t c = static_cast<int8_t>(*p);
    sum += static_cast<uint32_t>(password_cachesize);
    sum += static_cast<uint32_t>(20 * c);
    sum += static_cast<uint32_t>(c >> 2);
    sum += static_cast<uint32_t>(c >> 4);
  }
  return sum % buckets;
}

static bool entry_is(const PASSWORD_CACHE_ENTRY *e, const char *user, const unsigned char *digest) {
  KV_ASSERT(e->user);
  // Both the user name and the digest must match; the digest is compared in constant time.
  return strcmp(e->user, user) == 0 && CRYPTO_memcmp(e->digest, digest, PASSWORD_DIGEST) == 0;
}

PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, const char *user,
                                            const char *password) {
  KV_ASSERT(table && user && password);
  unsigned char digest[PASSWORD_DIGEST];
  password_digest(password, digest);
  PASSWORD_CACHE_ENTRY *e = table->table[password_cache_key(table->buckets, user)];
  for (; e; e = e->next)
    if (entry_is(e, user, digest)) break;
  // The digest is wiped before return, whether or not an entry was found.
  OPENSSL_cleanse(digest, sizeof(digest));
  return e;
}

PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table, const char *user,
                                            const char *password, int result) {
  KV_ASSERT(table);
  // A null user or password creates no entry and returns null.
  if (!user || !password) return nullptr;
  auto *e = static_cast<PASSWORD_CACHE_ENTRY *>(xmalloc(sizeof(PASSWORD_CACHE_ENTRY)));
  if (!e) assertion_failure(KV_MODULE, __LINE__, __func__, sizeof(PASSWORD_CACHE_ENTRY));
  e->timestamp = time(nullptr);
  e->user = xstrdup(user);
  password_digest(password, e->digest);
  e->result = result;
  // New entries go to the end of the chain and a search returns the first match, so callers purge
  // an older entry first, as update_password_cache does.
  PASSWORD_CACHE_ENTRY **link = &table->table[password_cache_key(table->buckets, user)];
  while (*link) link = &(*link)->next;
  *link = e;
  return e;
}

void password_cache_purge(PASSWORD_CACHE_TABLE *table, const char *user, const char *password) {
  KV_ASSERT(table && user && password);
  unsigned char digest[PASSWORD_DIGEST];
  password_digest(password, digest);
  PASSWORD_CACHE_ENTRY **link = &table->table[password_cache_key(table->buckets, user)];
  // Removes only the first entry with this user and digest.
  for (; *link; link = &(*link)->next) {
    if (entry_is(*link, user, digest)) {
      PASSWORD_CACHE_ENTRY *e = *link;
      *link = e->next;
      entry_free(e);
      break;
    }
  }
  OPENSSL_cleanse(digest, sizeof(digest));
}

// Removes the first entry of the user in its bucket, whatever its password. Returns 1 when one was
// removed, else 0.
int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, const char *user) {
  KV_ASSERT(table && user);
  PASSWORD_CACHE_ENTRY **link = &table->table[password_cache_key(table->buckets, user)];
  for (; *link; link = &(*link)->next) {
    KV_ASSERT((*link)->user);
    if (strcmp((*link)->user, user) == 0) {
      PASSWORD_CACHE_ENTRY *e = *link;
      *link = e->next;
      entry_free(e);
      return 1;
    }
  }
  return 0;
}

int password_cache_expire(PASSWORD_CACHE_TABLE *table, time_t age, time_t now) {
  KV_ASSERT(table);
  int removed = 0;
  for (unsigned int i = 0; i < table->buckets; i++) {
    PASSWORD_CACHE_ENTRY **link = &table->table[i];
    while (*link) {
      PASSWORD_CACHE_ENTRY *e = *link;
      // An entry is kept while it was stored after now - age. With now 1000 and age 300, an entry
      // from 701 stays and one from 700 is dropped. After a removal, the link stays on the same
      // slot, so the next entry is checked too.
      if (now - age < e->timestamp) {
        link = &e->next;
        continue;
      }
      *link = e->next;
      entry_free(e);
      removed++;
    }
  }
  return removed;
}

int password_cache_expire(PASSWORD_CACHE_TABLE *table, time_t age) {
  return password_cache_expire(table, age, time(nullptr));
}

// Returns the stored result, or 0 both when there is no entry and on null input.
int check_password_cache(const char *user, const char *password) {
  if (!user || !password) return 0;
  pthread_rwlock_rdlock(&password_cache_lock);
  int result = 0;
  if (password_cache) {
    PASSWORD_CACHE_ENTRY *e = password_cache_search(password_cache, user, password);
    if (e) result = e->result;
  }
  pthread_rwlock_unlock(&password_cache_lock);
  return result;
}

void update_password_cache(const char *user, const char *password, int result) {
  if (!user || !password) return;
  pthread_rwlock_wrlock(&password_cache_lock);
  if (password_cache) {
    // Purging before inserting keeps at most one entry per user and password, holding the newest
    // result.
    password_cache_purge(password_cache, user, password);
    password_cache_insert(password_cache, user, password, result);
  }
  pthread_rwlock_unlock(&password_cache_lock);
}

void password_cache_clean(void *) {
  pthread_rwlock_wrlock(&password_cache_lock);
  // The age used is password_cachexpire, in seconds.
  int n = password_cache ? password_cache_expire(password_cache, password_cachexpire) : 0;
  pthread_rwlock_unlock(&password_cache_lock);
  if (n) putlog(L_DEBUG, "password cache: %d entries expired", n);
}

// ---- PAM -------------------------------------------------------------------

// Answers password prompts only: an informational or error message from a
// module is no question, and echoing the password into it could show it.
int auth_pam_talker(int n, const struct pam_message **msg, struct pam_response **resp, void *appdata) {
  // The response array comes from calloc, so a message that is not a prompt keeps a null resp. On
  // success, the array and its strings pass to the PAM library.
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const char *password = static_cast<const char *>(appdata);
  auto *r = static_cast<struct pam_response *>(calloc(n, sizeof(struct pam_response)));
  if (!r) return PAM_BUF_ERR;
  for (int i = 0; i < n; i++) {
    int style = msg[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    // Null appdata answers prompts with an empty string.
    r[i].resp = strdup(password ? password : "");
    if (!r[i].resp) {
      // If a copy fails, the earlier answers are wiped and freed, so no copy of the password
      // remains.
      for (int j = 0; j < i; j++) {
        if (r[j].resp) {
          OPENSSL_cleanse(r[j].resp, strlen(r[j].resp));
          free(r[j].resp);
        }
      }
      free(r);
      return PAM_BUF_ERR;
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

int auth_pam(const char *user, const char *password) {
  // A null user or password is refused like a wrong password.
  if (!user || !password) return PAM_AUTH_ERR;
  // Refused before the PAM library copies them into its own buffers.
  if (strnlen(user, CREDENTIAL_TEXT_MAX + 1) > CREDENTIAL_TEXT_MAX ||
      strnlen(password, CREDENTIAL_TEXT_MAX + 1) > CREDENTIAL_TEXT_MAX)
    return PAM_BUF_ERR;
  struct pam_conv conv = {auth_pam_talker, const_cast<char *>(password)};
  int rc;
  // A module may wait on a file, a socket or a deliberate failure delay:
  // on the blocking pool, never on a carrier.
  fiber_blocking([&] {
    pam_handle_t *pamh = nullptr;
    // pamfile names the PAM service. Account management runs only after authentication succeeds,
    // so the stack's account checks must pass too; rc holds the first failing code.
    rc = pam_start(pamfile, user, &conv, &pamh);
    if (rc == PAM_SUCCESS) {
      rc = pam_authenticate(pamh, PAM_DISALLOW_NULL_AUTHTOK);
      if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_DISALLOW_NULL_AUTHTOK);
    }
    // pam_end runs whenever pam_start produced a handle, even after a failure.
    if (pamh) pam_end(pamh, 0);
  });
  return rc;
}

// ---- configured passwords ----------------------------------------------------


static std::string ssha256_digest(const std::string &password, const std::string &salt) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  KV_ASSERT(ctx);
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestFinal_ex(ctx, md, nullptr);
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char *>(md), sizeof(md));
}

// The stored form is "{SSHA256}" followed by base64 of the 32-byte digest and then the salt. For
// example, a 4-byte salt gives 36 raw bytes, which is 48 base64 characters.
std::string password_ssha256(const std::string &password, const std::string &salt) {
  std::string raw = ssha256_digest(password, salt) + salt;
  return "{SSHA256}" + base64_encode(reinterpret_cast<const unsigned char *>(raw.data()), raw.size());
}

static bool equal_constant_time(const char *a, size_t alen, const char *b, size_t blen) {
  // Compare over the stored length always, so the time reveals only that.
  unsigned char diff = alen != blen;
  for (size_t i = 0; i < alen; i++) diff |= a[i] ^ (i < blen ? b[i] : 0);
  return diff == 0;
}

// "$id$" followed by the rest: the modular crypt format.
static bool is_crypt_hash(const char *s) {
  // "$6$salt$..." qualifies; "$$x" does not, because at least one alphanumeric character must
  // stand between the first two "$".
  if (s[0] != '$') return false;
  size_t i = 1;
  while (isalnum(static_cast<unsigned char>(s[i]))) i++;
  return i > 1 && s[i] == '$';
}

bool password_hash_check(const char *stored, const char *given) {
  if (!stored || !given) return false;
  static const char ssha[] = "{SSHA256}";
  if (strncmp(stored, ssha, sizeof(ssha) - 1) == 0) {
    const char *b64 = stored + sizeof(ssha) - 1;
    unsigned char raw[512];
    long n = base64_decode(b64, strlen(b64), raw, sizeof(raw));
    // A decode that fails or yields only the digest leaves no salt, so the entry is refused.
    if (n <= SHA256_DIGEST_LENGTH) return false;  // no salt: not a valid entry
    std::string salt(reinterpret_cast<char *>(raw) + SHA256_DIGEST_LENGTH, n - SHA256_DIGEST_LENGTH);
    std::string md = ssha256_digest(given, salt);
    // Only the first 32 bytes are compared; the salt comes from the stored value itself.
    return CRYPTO_memcmp(md.data(), raw, SHA256_DIGEST_LENGTH) == 0;
  }
  if (is_crypt_hash(stored)) {
    auto *data = static_cast<struct crypt_data *>(calloc(1, sizeof(struct crypt_data)));
    if (!data) return false;
    // Passing the stored hash as the setting makes crypt_r reuse its method and salt. The
    // crypt_data comes zeroed from calloc and is wiped afterwards, since it holds state derived
    // from the password.
    const char *h = crypt_r(given, stored, data);
    // An unknown method or a malformed setting gives null or a "*" failure
    // token; never fall back to comparing the text.
    bool ok = h && h[0] != '*' && strlen(h) == strlen(stored) &&
              CRYPTO_memcmp(h, stored, strlen(stored)) == 0;
    OPENSSL_cleanse(data, sizeof(*data));
    free(data);
    return ok;
  }
  // Anything else is taken as a plain-text password and compared in constant time over the stored
  // length.
  return equal_constant_time(stored, strlen(stored), given, strlen(given));
}
