// Forwarding: for each request, whether it goes to the origin directly or
// through a parent (an HTTP proxy, a SOCKS 4 or 5 server, or a proxy reached
// through a CONNECT tunnel), and which one. Among several matching parents
// the proxy asks the ICP peers whether they hold the object and prefers the
// best answer, or spreads URLs over the parents by the CARP hash, counting
// itself as a member of the array.
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "core/connection/transaction.h"
#include "config/xml/xml.h"

struct CONNECTION_T;

// ICP relation of a rule's parent.
enum : int { ICP_RELATION_NONE = 0, ICP_RELATION_PARENT = 1, ICP_RELATION_SIBLING = 2 };
// Route kinds, as the connection holds them.
// Protocol bits of a rule.
enum : int { FORWARD_HTTP = 1, FORWARD_FTP = 2, FORWARD_CONNECT = 4 };

// Seconds a peer that missed a query (or refused a connection) is left out.
constexpr time_t PEER_DEAD_SECONDS = 30;
constexpr int PARENT_PORT_DEFAULT = 3128;
constexpr int TUNNEL_PORT_DEFAULT = 443;

class Forward {
 public:
  explicit Forward(const Item &item);
  Forward() = default;

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  std::string host;  // empty: go direct
  // The name the CARP hash takes for this member: a cluster node's name,
  // the host when empty.
  std::string member;
  std::string user, password, domain;
  int port = -1;  // -1: the route kind's default
  int icp_relation = ICP_RELATION_NONE;
  int icp_port = 0;
  Route route = Route::Parent;
  int protocols = FORWARD_HTTP | FORWARD_FTP | FORWARD_CONNECT;
  // The client's own Proxy-Authorization goes on to this parent.
  int pass_client_credentials = 0;

  int port_get() const;
  // Peer status: when the peer last failed to answer, 0 alive. Read and
  // written only under the section's status mutex; the only part of a rule
  // that changes after it is built, so it stays with the rule object that
  // every snapshot holding the rule shares.
  mutable time_t dead_since = 0;
};

// The section as one request reads it: built by update(), never changed.
struct ForwardSettings : SectionSettings {
  bool on = false;
  bool carp = false;
  uint32_t carp_modulus = 0;
  std::vector<std::shared_ptr<const Forward>> list;
};

// One matching rule during selection.
struct Candidate {
  const Forward *rule = nullptr;
  uint32_t priority = 0;
  uint32_t reqnum = 0;
  int reply = 255;  // ICP opcode, 255: none yet
  bool queried = false;
};

class ForwardSection : public Section {
 public:
  ForwardSection();
  ~ForwardSection() override;
  void update() override;

  static const SettingsKey<ForwardSettings> key;

  // Chooses the route and stores it on the connection: route kind, parent
  // host and port, and the parent credentials (set from the chosen rule,
  // cleared when it has none or no parent is chosen).
  void forward_do(CONNECTION_T *conn);
  // After a failed connection to the chosen parent: marks it dead; true
  // when another route may be tried.
  bool route_failed(CONNECTION_T *conn);

  // self: this proxy's name as a CARP member.
  const Forward *proxy_select(CONNECTION_T *conn, const ForwardSettings &rules, std::vector<Candidate> &candidates,
                              const std::string &self);
  void peer_select_icp(CONNECTION_T *conn, std::vector<Candidate> &candidates);
  void peer_select_carp(CONNECTION_T *conn, const ForwardSettings &rules, std::vector<Candidate> &candidates);
  static uint32_t carp_hash(const std::string &url, const std::string &member, uint32_t modulus);

  bool get_status(const Forward *rule);
  void set_status(const Forward *rule, bool dead);

 private:
  // The cluster's nodes as array members, rebuilt when the list read from
  // the heartbeats changes; empty, with self untouched, unless this request
  // takes part in the cluster's array.
  std::vector<std::shared_ptr<const Forward>> cluster_array(CONNECTION_T *conn, std::string *self);

  std::mutex status_mutex_;
  std::mutex members_mutex_;
  std::shared_ptr<const void> members_seen_;  // the list member_rules_ was built from
  std::string members_self_;
  std::vector<std::shared_ptr<const Forward>> member_rules_;
};

extern ForwardSection *forward_section;

// The URL as ICP queries carry it: without the port when it is the
// scheme's default.
std::string icp_query_url(const char *scheme, const char *host, int port, const char *path);
