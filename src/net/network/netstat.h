// Counters of the network layer. The statistics and the performance log read
// them, or install an observer (netstat_observe) to be told of every change.
#pragma once

#include <atomic>
#include <cstdint>

enum NetStatCounter {
  // Performance-log counters.
  NS_CONNECTIONS_HANDLED,  // raised to the highest client id seen
  NS_CONNECTIONS_CLOSED,
  NS_CLIENTS_IN_POOL,  // set
  NS_THREADING_ERROR,
  NS_NEW_CONNECTION,
  NS_CONNECTION_FAIL,
  NS_BYTES_IN,
  NS_BYTES_OUT,
  NS_DNS_HIT,
  NS_DNS_MISS,
  NS_DNS_FAIL,
  // Statistics counters: "network" and "DNS cache" groups.
  NS_STAT_SUCCESSFUL_CONNECTIONS,
  NS_STAT_FAILED_CONNECTIONS,
  NS_STAT_DNS_FAILURES,
  NS_STAT_BYTES_IN,
  NS_STAT_BYTES_OUT,
  NS_STAT_DNSCACHE_HIT,
  NS_STAT_DNSCACHE_MISS,
  NS_COUNT
};

extern std::atomic<uint64_t> netstat_counters[NS_COUNT];
// The statistics module observes every change (the counter and the amount
// given); one observer, set before connections are served.
void netstat_observe(void (*observer)(int counter, uint64_t amount));

// Adds amount; NS_CONNECTIONS_HANDLED keeps the larger value and
// NS_CLIENTS_IN_POOL takes the value.
void netstat_add(int counter, uint64_t amount = 1);
inline uint64_t netstat_get(int counter) { return netstat_counters[counter].load(); }
