#include "base/fiber/fiber.h"
#include "services/dnslookup/dnslookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <pthread.h>
#include <resolv.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>

#include "base/log/log.h"

static constexpr const char *KV_MODULE = "src/services/dnslookup";

// Room for a UDP answer with EDNS-sized payloads; a truncated answer is
// asked again over TCP by the resolver.
static constexpr size_t ANSWER_MAX = 8192;
static constexpr size_t QUERY_MAX = 512;

static uint32_t clamp_ttl(uint32_t ttl) { return std::min(ttl, DNS_TTL_MAX); }

// The negative TTL of an SOA in the authority section: the smaller of the
// record's TTL and its minimum field. DNS_NEGATIVE_TTL_DEFAULT without one.
static uint32_t negative_ttl(ns_msg &msg) {
  const unsigned char *end = ns_msg_end(msg);
  for (int i = 0; i < ns_msg_count(msg, ns_s_ns); i++) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_ns, i, &rr) != 0) break;
    if (ns_rr_type(rr) != ns_t_soa) continue;
    const unsigned char *p = ns_rr_rdata(rr);
    const unsigned char *rdata_end = p + ns_rr_rdlen(rr);
    if (rdata_end > end) break;
    for (int name = 0; name < 2; name++) {
      int n = dn_skipname(p, rdata_end);
      if (n < 0) return DNS_NEGATIVE_TTL_DEFAULT;
      p += n;
    }
    // serial, refresh, retry, expire, minimum
    if (rdata_end - p < 20) return DNS_NEGATIVE_TTL_DEFAULT;
    uint32_t minimum = ns_get32(p + 16);
    return clamp_ttl(std::min(minimum, static_cast<uint32_t>(ns_rr_ttl(rr))));
  }
  return DNS_NEGATIVE_TTL_DEFAULT;
}

DnsAnswer dns_parse_answer(const unsigned char *data, size_t length, int type) {
  DnsAnswer out;
  out.status = DNS_ANSWER_FAILED;
  out.ttl = DNS_FAILURE_TTL;
  ns_msg msg;
  if (!data || length == 0 || ns_initparse(data, static_cast<int>(length), &msg) != 0) return out;
  int rcode = ns_msg_getflag(msg, ns_f_rcode);
  if (rcode == ns_r_nxdomain) {
    out.status = DNS_ANSWER_NO_NAME;
    out.ttl = negative_ttl(msg);
    return out;
  }
  if (rcode != ns_r_noerror) return out;
  const unsigned char *base = ns_msg_base(msg);
  const unsigned char *end = ns_msg_end(msg);
  uint32_t ttl = DNS_TTL_MAX;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); i++) {
    ns_rr rr;
    // A record that does not parse ends the walk: what was read stands.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) break;
    if (ns_rr_class(rr) != ns_c_in || ns_rr_type(rr) != type) continue;
    const unsigned char *rdata = ns_rr_rdata(rr);
    size_t rdlen = ns_rr_rdlen(rr);
    if (rdata + rdlen > end) break;
    if (type == ns_t_a) {
      if (rdlen != 4) continue;
      char text[INET_ADDRSTRLEN];
      if (!inet_ntop(AF_INET, rdata, text, sizeof text)) continue;
      out.addresses.push_back(text);
    } else if (type == ns_t_mx) {
      if (rdlen < 3) continue;
      char exchange[NS_MAXDNAME];
      if (dn_expand(base, rdata + rdlen, rdata + 2, exchange, sizeof exchange) < 0) continue;
      out.mx.push_back({ns_get16(rdata), exchange});
    } else {
      continue;
    }
    ttl = std::min(ttl, static_cast<uint32_t>(ns_rr_ttl(rr)));
  }
  if (out.addresses.empty() && out.mx.empty()) {
    out.status = DNS_ANSWER_NO_NAME;
    out.ttl = negative_ttl(msg);
    return out;
  }
  out.status = DNS_ANSWER_FOUND;
  out.ttl = clamp_ttl(ttl);
  return out;
}

namespace {

// One resolver state per thread, read from the system configuration
// once: one attempt with a one-second time-out, so that a blocklist or
// categorisation service that is down holds a request for a second at
// most (and then not again while the failure is cached).
struct ThreadResolver {
  struct __res_state state;
  bool ready = false;
  ~ThreadResolver() {
    if (ready) res_nclose(&state);
  }
  res_state get() {
    if (!ready) {
      memset(&state, 0, sizeof state);
      if (res_ninit(&state) != 0) return nullptr;
      state.retrans = 1;
      state.retry = 1;
      ready = true;
    }
    return &state;
  }
};
thread_local ThreadResolver resolver;

struct Cached {
  DnsAnswer answer;
  struct timespec expires;
};

pthread_mutex_t cache_lock = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<std::string, Cached> cache;

struct timespec monotonic_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

bool before(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

std::string cache_key(const std::string &name, int type) {
  std::string key = std::to_string(type) + ":" + name;
  for (char &c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void cache_store(const std::string &key, const DnsAnswer &answer) {
  struct timespec now = monotonic_now();
  Cached entry{answer, now};
  entry.expires.tv_sec += answer.ttl;
  pthread_mutex_lock(&cache_lock);
  if (cache.size() >= DNS_CACHE_MAX) {
    for (auto it = cache.begin(); it != cache.end();) it = before(it->second.expires, now) ? cache.erase(it) : ++it;
    // Still full of live answers: start afresh rather than grow.
    if (cache.size() >= DNS_CACHE_MAX) cache.clear();
  }
  cache[key] = std::move(entry);
  pthread_mutex_unlock(&cache_lock);
}

}  // namespace

void dns_lookup_cache_clear() {
  pthread_mutex_lock(&cache_lock);
  cache.clear();
  pthread_mutex_unlock(&cache_lock);
}

DnsAnswer dns_lookup(const std::string &name, int type) {
  std::string key = cache_key(name, type);
  struct timespec now = monotonic_now();
  pthread_mutex_lock(&cache_lock);
  auto it = cache.find(key);
  if (it != cache.end() && before(now, it->second.expires)) {
    DnsAnswer answer = it->second.answer;
    pthread_mutex_unlock(&cache_lock);
    return answer;
  }
  pthread_mutex_unlock(&cache_lock);

  DnsAnswer answer;
  answer.status = DNS_ANSWER_FAILED;
  answer.ttl = DNS_FAILURE_TTL;
  // The resolver library waits on its socket itself, and its state is the
  // thread's: the whole query runs on the blocking pool when on a fiber.
  fiber_blocking([&] {
    res_state statp = resolver.get();
    unsigned char query[QUERY_MAX];
    unsigned char reply[ANSWER_MAX];
    int qlen = statp ? res_nmkquery(statp, ns_o_query, name.c_str(), ns_c_in, type, nullptr, 0, nullptr, query,
                                    sizeof query)
                     : -1;
    if (qlen > 0) {
      int n = res_nsend(statp, query, qlen, reply, sizeof reply);
      if (n > 0) answer = dns_parse_answer(reply, std::min(static_cast<size_t>(n), sizeof reply), type);
    }
  });
  if (answer.status == DNS_ANSWER_FAILED)
    putlog(L_DEBUG | L_NETWORK, "DNS query for %s (type %d) failed; not asked again for %u seconds",
           log_escaped(name.c_str()).c_str(), type, answer.ttl);
  cache_store(key, answer);
  return answer;
}
