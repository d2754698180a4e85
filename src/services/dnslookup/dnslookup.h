// DNS lookups the policy sections make of blocklist and categorisation
// zones, outside the address cache of the connect path: queries through
// the system resolver's configuration with a short time-out, answers
// parsed within their length, and every outcome cached for its time to
// live (negative answers for the zone's negative TTL, failures briefly),
// so that an unlisted name or a service that is down costs one query, not
// one per request.
#pragma once

#include <stdint.h>
#include <time.h>

#include <cstddef>
#include <string>
#include <vector>

enum DnsStatus {
  DNS_ANSWER_FOUND = 0,    // records of the type asked for
  DNS_ANSWER_NO_NAME = 1,  // NXDOMAIN, or the name has no such records
  DNS_ANSWER_FAILED = 2,   // no usable answer: time-out, server failure, malformed answer
};

// Record types asked for.
enum : int { DNS_TYPE_A = 1, DNS_TYPE_MX = 15 };

struct DnsMx {
  unsigned preference;
  std::string exchange;
};

struct DnsAnswer {
  DnsStatus status = DNS_ANSWER_FAILED;
  std::vector<std::string> addresses;  // A records, dotted
  std::vector<DnsMx> mx;               // MX records
  uint32_t ttl = 0;                    // seconds the answer may be kept
};

// Parses a DNS response (the bytes received) for records of type (1 or 15)
// that answer name. Every read stays within length.
DnsAnswer dns_parse_answer(const unsigned char *data, size_t length, int type);

// Time an answer without a usable TTL (a negative answer without an SOA)
// is kept, and time a failure is kept.
constexpr uint32_t DNS_NEGATIVE_TTL_DEFAULT = 300;
constexpr uint32_t DNS_FAILURE_TTL = 30;
// Answers are kept at most this long, whatever their TTL.
constexpr uint32_t DNS_TTL_MAX = 86400;

// One query of type (1 A, 15 MX) for name with a one-second time-out and
// one attempt, answered from the cache while it is fresh.
DnsAnswer dns_lookup(const std::string &name, int type);
// Empties the cache (tests).
void dns_lookup_cache_clear();
// Entries the cache holds at most; the oldest expire first beyond it.
constexpr size_t DNS_CACHE_MAX = 65536;
