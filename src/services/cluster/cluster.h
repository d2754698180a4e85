// Several nodes as one proxy: the section "cluster" names a Redis server
// that the nodes share limit counters, interface sessions and failed-login
// counts through. One background thread (cluster_thread) owns the
// connection; request threads only touch local state, or wait on their own
// fiber for the few interface lookups that need an answer.
#pragma once

#include <time.h>
#include <tinyxml2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"

// Where Redis listens: a TCP host and port, or a Unix socket path.
struct RedisAddress {
  std::string host;  // empty for a socket
  int port = 0;
  std::string socket_path;  // absolute
  bool operator==(const RedisAddress &) const = default;
  std::string text() const;
};

// "host:port" (a name, an IPv4 address or a bracketed IPv6 one; port
// 1-65535) or an absolute socket path. False with why in *why.
bool cluster_redis_parse(const std::string &text, RedisAddress *out, std::string *why);

struct ClusterSettings : SectionSettings {
  bool enabled = false;
  RedisAddress redis;
  std::string password;  // never logged
  std::string name;      // the cluster's: every key starts with it and ":"
  std::string node;      // this node's
  // Where the other nodes reach this node's proxy (host empty: nowhere),
  // which makes it a member of the cache array.
  RedisAddress address;
};

class ClusterSection : public Section {
 public:
  ClusterSection();
  void update() override;
  void validate(const SectionLoad &staged) override;

  static const SettingsKey<ClusterSettings> key;
};

extern ClusterSection *cluster_section;

// The settings in force; a disabled default when the section is not built.
std::shared_ptr<const ClusterSettings> cluster_settings();
// The section is on: counters and sessions go through the cluster.
bool cluster_enabled();

// The link's thread: connects, reconnects with a bounded back-off, runs
// queued commands and flushes the counters every CLUSTER_FLUSH_MS.
void *cluster_thread(void *);
constexpr int CLUSTER_FLUSH_MS = 100;

// Connected to Redis now.
bool cluster_connected();
// One line for the statistics page, empty while the section is off:
// "cluster: connected to ADDRESS since TIME" or "cluster: ADDRESS
// unreachable since TIME".
std::string cluster_status_line();

// A reply of Redis, as far as the callers here need one.
struct RedisValue {
  enum class Kind { error, nil, integer, text, array };
  Kind kind = Kind::error;
  long long integer = 0;
  std::string text;  // text, or an error's message
  std::vector<RedisValue> elements;
};

// Runs one command on the link and waits (suspending only the calling
// fiber) at most timeout_ms for its reply. False at once when the link is
// not connected, and on a time-out or a broken connection: the caller then
// works with what it has locally. Keys in argv are the caller's: prefix
// them with cluster_key.
bool cluster_call(const std::vector<std::string> &argv, RedisValue *reply, int timeout_ms = 1000);
// name ":" rest, under the cluster name in force.
std::string cluster_key(const std::string &rest);

// Counters summed over the nodes. add counts locally at once; every
// CLUSTER_FLUSH_MS the link sends this node's amounts (absolute, so a batch
// sent again after a lost reply counts once) and reads back the sums.
// total is the last sum read plus what Redis has not confirmed of this
// node's, so a node cut off from Redis goes on counting locally and
// catches up when it is back. expire_at: when the key ends in Redis (epoch
// seconds), 0 for never.
void cluster_counter_add(const std::string &key, uint64_t delta, time_t expire_at);
uint64_t cluster_counter_total(const std::string &key);

// The key interface sessions' credential digests are made with, the same
// on every node: random, made by the first node that connects and kept in
// Redis. Empty until the link has read it (and while the section is off).
std::string cluster_session_key();

// This run of the node: its name and a tag drawn at start (and whenever the
// link moves to another server or cluster).
std::string cluster_run_id();

// The shared configuration. An interface save publishes the document
// without what is only this node's (cluster_config_strip) under a new
// generation; every other node, polling the generation on its link, loads
// it keeping its own parts, or logs why not and keeps what it runs.
//
// Removes what is only this node's from a configuration document's root:
// the network and cluster sections, and the host name, temporary
// directory, cache stores and ICP port.
void cluster_config_strip(tinyxml2::XMLElement *root);
// The same removed from incoming, then this node's parts copied in from own.
void cluster_config_keep_own(tinyxml2::XMLDocument *incoming, const tinyxml2::XMLElement *own);
// Publishes the configuration in force; its generation in *generation, or
// why not in *why.
bool cluster_config_publish(long long *generation, std::string *why);
// The generation this node runs: 0 until it published or loaded one.
long long cluster_config_generation();
// From the link's thread: a generation published by another node, handed
// to a thread of its own to load (the link goes on meanwhile). A later one
// replaces one not taken yet.
void cluster_config_received(long long generation, std::string document, std::string origin);
// From the link's thread: this node published generation (seen on a poll).
void cluster_config_own(long long generation);

// A node that serves as a member of the cache array: its name (the CARP
// member name) and where its proxy listens.
struct ClusterMember {
  std::string name, host;
  int port = 0;
  bool operator==(const ClusterMember &) const = default;
};
// The live members as the link last read them (heartbeats renewed within
// CLUSTER_MEMBER_SECONDS), this node included, by name; empty while the
// section is off or Redis unreachable. The same list (pointer) until it
// changes.
std::shared_ptr<const std::vector<ClusterMember>> cluster_members();
constexpr int CLUSTER_MEMBER_SECONDS = 3;

// Every node's last heartbeat, as read from Redis.
struct ClusterNode {
  std::string name, version;
  long long generation = 0;
  time_t contact = 0;  // Redis's clock
  // The node's totals since it started: requests, bytes in and out, hits.
  uint64_t requests = 0, bytes = 0, hits = 0;
  std::string address;  // HOST:PORT of its proxy, empty when none
};
// The nodes whose heartbeat has not expired, by name; *now is Redis's
// clock. False when Redis did not answer.
bool cluster_nodes(std::vector<ClusterNode> *out, time_t *now);
// A heartbeat lives this long unless renewed (every CLUSTER_HEARTBEAT_MS).
constexpr int CLUSTER_HEARTBEAT_MS = 1000;
constexpr int CLUSTER_HEARTBEAT_TTL = 30;
