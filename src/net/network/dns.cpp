// Name lookups with a process-wide cache of IPv4 answers.
#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <string.h>
#include <time.h>
#include <atomic>

#include "base/fiber/fiber.h"
#include "base/hash/hash.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "net/network/netstat.h"
#include "net/network/network.h"

[[maybe_unused]] static constexpr const char *KV_MODULE = "src/net/network";

// Keys hold at most this many characters of the host, so names that share their first 511
// characters share a cache entry.
static constexpr size_t DNS_KEY_MAX = 511;

// getaddrinfo has no fixed work area, so long answers cannot fail for size.
int net_resolve_getaddrinfo(const char *host, struct in_addr *out) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  int found;
  fiber_blocking([&] { found = getaddrinfo(host, nullptr, &hints, &res); });
  if (found != 0 || !res) return -1;
  int rc = -1;
  // The first IPv4 answer is used; when there is none, -1 is returned after the list is freed.
  for (struct addrinfo *a = res; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      *out = reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr;
      rc = 0;
      break;
    }
  freeaddrinfo(res);
  return rc;
}

// This is atomic so a resolver can be installed while other threads look names up.
// net_resolver_install returns the previous resolver, which a caller can put back.
static std::atomic<net_resolver_fn> net_resolver{net_resolve_getaddrinfo};

net_resolver_fn net_resolver_install(net_resolver_fn resolver) { return net_resolver.exchange(resolver); }

void dnscache_init() {
  global->dnscache = hash_create(8111);
  pthread_mutex_init(&global->dns_lock, nullptr);
}

static HOSTENT *hostent_new(struct in_addr addr) {
  HOSTENT *h = static_cast<HOSTENT *>(xmalloc(sizeof(HOSTENT)));
  h->addr = static_cast<struct in_addr *>(xmalloc(sizeof(struct in_addr)));
  *h->addr = addr;
  h->length = 4;
  return h;
}

void hostent_free(HOSTENT *host) {
  if (!host) return;
  free(host->addr);
  free(host);
}

static void lower_key(const char *host, char *key) {
  size_t i = 0;
  // The key is lower-cased so "Example.COM" and "example.com" find the same entry.
  for (; host[i] && i < DNS_KEY_MAX; i++) key[i] = static_cast<char>(tolower(static_cast<unsigned char>(host[i])));
  key[i] = '\0';
}

static bool is_ipv4_literal(const char *host, struct in_addr *out) {
  return inet_pton(AF_INET, host, out) == 1;
}

HOSTENT *net_dns(const char *host) {
  if (!host || !*host) return nullptr;
  struct in_addr addr;
  // Address literals skip the cache and the counters, and are never stored.
  if (is_ipv4_literal(host, &addr)) return hostent_new(addr);

  char key[DNS_KEY_MAX + 1];
  lower_key(host, key);
  if (global && global->dnscache) {
    pthread_mutex_lock(&global->dns_lock);
    HASH_ENTRY *e = hash_search(global->dnscache, key);
    if (e) {
      time_t now = time(nullptr);
      // The cached value is dotted text and is parsed again here. An entry older than DNSCACHE_TTL
      // seconds, or one that does not parse, is purged below and the name is looked up anew.
      if (e->timestamp + DNSCACHE_TTL >= now && inet_pton(AF_INET, static_cast<char *>(e->value), &addr) == 1) {
        char shown[INET_ADDRSTRLEN];
        // The text is copied while the lock is held, so the log line after unlocking does not read
        // an entry another thread may have purged.
        s_strncpy(shown, static_cast<char *>(e->value), sizeof shown);
        pthread_mutex_unlock(&global->dns_lock);
        netstat_add(NS_DNS_HIT);
        netstat_add(NS_STAT_DNSCACHE_HIT);
        putlog(L_DEBUG | L_NETWORK, "DNS: cache: hit: %s -> %s", key, shown);
        return hostent_new(addr);
      }
      hash_purge(global->dnscache, key);
    }
    pthread_mutex_unlock(&global->dns_lock);
  }

  // Not answered from the cache: a miss, whether the lookup then succeeds
  // or fails (a failure is not cached).
  netstat_add(NS_DNS_MISS);
  netstat_add(NS_STAT_DNSCACHE_MISS);
  // The resolver runs without the lock, so a slow lookup does not hold up cache hits on other
  // threads.
  if (net_resolver.load()(host, &addr) != 0) {
    netstat_add(NS_DNS_FAIL);
    putlog(L_ERROR, "DNS: failed: %s", host);
    return nullptr;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  if (global && global->dnscache) {
    pthread_mutex_lock(&global->dns_lock);
    // Another thread may have stored the same key while the lock was released. An entry found then
    // keeps its value and only its timestamp is renewed.
    HASH_ENTRY *e = hash_search(global->dnscache, key);
    if (!e) e = hash_insert(global->dnscache, key, xstrdup(dotted));
    if (e) e->timestamp = time(nullptr);
    pthread_mutex_unlock(&global->dns_lock);
  }
  putlog(L_DEBUG | L_NETWORK, "DNS: cache: insert: %s -> %s", key, dotted);
  return hostent_new(addr);
}

void net_dns_purge(const char *host) {
  struct in_addr addr;
  // Literals never enter the cache, so there is nothing to purge for them.
  if (!host || !*host || is_ipv4_literal(host, &addr)) return;
  putlog(L_NETWORK, "purged dns: %s", host);
  char key[DNS_KEY_MAX + 1];
  lower_key(host, key);
  if (!global || !global->dnscache) return;
  pthread_mutex_lock(&global->dns_lock);
  hash_purge(global->dnscache, key);
  pthread_mutex_unlock(&global->dns_lock);
}

void dnscache_clean(void *) {
  if (!global || !global->dnscache) return;
  pthread_mutex_lock(&global->dns_lock);
  hash_expire(global->dnscache, DNSCACHE_TTL);
  pthread_mutex_unlock(&global->dns_lock);
}
