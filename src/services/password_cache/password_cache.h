// The password cache and the PAM check. The cache remembers, for a limited
// time, whether a user and password pair was accepted or refused, so PAM or
// the directory is asked once per pair and period. Entries hold a keyed hash
// of the password (HMAC-SHA256 under a random key made once per process),
// never the password itself.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <string>

#include "base/misc/misc.h"

// Longest user name or password checked at all; longer ones are refused
// before they are copied anywhere.
constexpr size_t CREDENTIAL_TEXT_MAX = 510;

constexpr size_t PASSWORD_DIGEST = 32;

enum : int { PASSWORD_POSITIVE = 1, PASSWORD_NEGATIVE = 2 };

struct PASSWORD_CACHE_ENTRY {
  PASSWORD_CACHE_ENTRY *next;
  time_t timestamp;  // when stored
  char *user;        // owned copy
  unsigned char digest[PASSWORD_DIGEST];  // keyed hash of the password
  int result;        // PASSWORD_POSITIVE or PASSWORD_NEGATIVE
};

struct PASSWORD_CACHE_TABLE {
  unsigned int buckets;
  PASSWORD_CACHE_ENTRY **table;
};

// The process's table (created at start-up, never freed) and its lock:
// lookups read, stores, removals and expiry write.
extern PASSWORD_CACHE_TABLE *password_cache;
extern pthread_rwlock_t password_cache_lock;

PASSWORD_CACHE_TABLE *password_cache_create(unsigned int size);
// Frees a table and its entries (tests; the process keeps its table).
void password_cache_destroy(PASSWORD_CACHE_TABLE *table);
unsigned int password_cache_key(unsigned int buckets, const char *user);
PASSWORD_CACHE_ENTRY *password_cache_search(PASSWORD_CACHE_TABLE *table, const char *user,
                                            const char *password);
// Null (nothing stored) for a null user or password.
PASSWORD_CACHE_ENTRY *password_cache_insert(PASSWORD_CACHE_TABLE *table, const char *user,
                                            const char *password, int result);
void password_cache_purge(PASSWORD_CACHE_TABLE *table, const char *user, const char *password);
// Removes the first entry of the user; 1 when one was removed, else 0.
int password_cache_user_remove(PASSWORD_CACHE_TABLE *table, const char *user);
// Removes every entry stored age or more seconds before now; the count.
int password_cache_expire(PASSWORD_CACHE_TABLE *table, time_t age, time_t now);
int password_cache_expire(PASSWORD_CACHE_TABLE *table, time_t age);

// On the process's table, under its lock.
// The cached result of the pair, 0 when none (or no table).
int check_password_cache(const char *user, const char *password);
void update_password_cache(const char *user, const char *password, int result);
// Timer callback: expires entries older than the configured age.
void password_cache_clean(void *unused);

// PAM check against the service named by pamfile; 0 on success, else the
// PAM result code.
int auth_pam(const char *user, const char *password);
struct pam_message;
struct pam_response;
// The conversation of auth_pam: password prompts (echo off or on) are
// answered with the password (appdata), any other message with nothing.
int auth_pam_talker(int n, const struct pam_message **msg, struct pam_response **resp, void *appdata);

// A configured password against the one a client gave, in constant time
// for equal lengths. stored may be plain text, a crypt(3) hash ("$id$..."),
// or "{SSHA256}" followed by base64 of SHA-256(password || salt) || salt.
bool password_hash_check(const char *stored, const char *given);
// "{SSHA256}..." for password with the given salt (for tools and tests).
std::string password_ssha256(const std::string &password, const std::string &salt);

