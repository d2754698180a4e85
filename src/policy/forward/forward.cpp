/*
 * Chooses, for each request, between going direct and going through a parent proxy, a SOCKS
 * server, a parent tunnel or another cluster node. forward_do runs at the request-route head
 * check. It builds candidates from the cluster's CARP array and from the enabled rules that fit
 * the request, then proxy_select ranks them by CARP hash or by ICP replies gathered in
 * peer_select_icp. The chosen rule is kept in the request's ForwardContext. There, route_failed
 * can mark the rule dead after a refused connection, and ParentAuthorizationFilter can pass the
 * client's credentials on. Dead marks are shared by all requests and guarded by status_mutex_.
 */
#include "base/fiber/fiber.h"
#include "policy/forward/forward.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/bypass.h"
#include "core/connection/connection.h"
#include "core/extensions/extensions.h"
#include "core/extensions/filter.h"
#include "http/protocol/protocol.h"
#include "services/cache/cache.h"
#include "services/cluster/cluster.h"
#include "services/icp/icp.h"
#include "settings/general/general.h"
#include "settings/profiles/profiles.h"

static constexpr const char *KV_MODULE = "src/policy/forward";

ForwardSection *forward_section = nullptr;

// Section option positions.
enum { G_ENABLED, G_CARP, G_CARP_MODULUS, G_ICP_ACCESS };
// Rule field positions.
enum {
  R_ENABLED,
  R_COMMENT,
  R_GROUPS,
  R_PROFILES,
  R_HOST,
  R_USER,
  R_PASSWORD,
  R_DOMAIN,
  R_PORT,
  R_ICP_RELATION,
  R_ICP_PORT,
  R_ROUTE,
  R_PROTOCOLS,
  R_PASS_CREDENTIALS,
};

// ICP priorities: a sibling that has the object, a parent that has it, a
// parent that does not, a parent without ICP.
static constexpr uint32_t PRIORITY_SIBLING_HIT = 1000;
// Outside CARP these priorities order the candidates: the highest wins, and ties are broken at
// random.
static constexpr uint32_t PRIORITY_PARENT_HIT = 100;
static constexpr uint32_t PRIORITY_PARENT_MISS = 10;
static constexpr uint32_t PRIORITY_NO_ICP = 1;
// Routes tried for one request when parents refuse connections.
static constexpr int ROUTE_ATTEMPTS_MAX = 4;

// What forwarding chose for the request; it ends with the request, so the
// next request on the connection starts with a full count of attempts.
struct ForwardContext : ModuleContext {
  std::shared_ptr<const Forward> rule;  // kept alive until route_failed
  bool carp = false;                    // chosen from a CARP array
  bool pass_client_credentials = false;
  // Counts refused routes for this request; route_failed stops allowing retries at
  // ROUTE_ATTEMPTS_MAX.
  int attempts = 0;
};

static const ContextKey<ForwardContext> context_key;

static const char *ip_of(const CONNECTION_T *conn) { return conn->client_ip ? conn->client_ip : "-"; }

// The rule's route number: 0 a parent HTTP proxy, 1 SOCKS 4, 2 SOCKS 5, 3 a
// parent tunnel; any other number goes direct.
static Route route_of_field(int value) {
  switch (value) {
    case 0: return Route::Parent;
    case 1: return Route::Socks4;
    case 2: return Route::Socks5;
    case 3: return Route::ParentTunnel;
    default: return Route::Direct;
  }
}

// Reads a number field whether it was declared signed or unsigned.
static int field_int(const Field &f) { return f.type == FIELD_UINT ? static_cast<int>(f.uint_value) : f.int_value; }

Forward::Forward(const Item &item) {
  const FieldVector &f = item.fields;
  // Bounds-checked access for the one field the section does not require, so an item without it
  // keeps the default.
  auto at = [&](int i) -> const Field * { return i < static_cast<int>(f.size()) ? &f[i] : nullptr; };
  enabled = f[R_ENABLED].int_value;
  comment = f[R_COMMENT].string_value;
  user_groups = f[R_GROUPS].string_list;
  profiles = f[R_PROFILES].string_list;
  host = f[R_HOST].string_value;
  user = f[R_USER].string_value;
  password = f[R_PASSWORD].string_value;
  domain = f[R_DOMAIN].string_value;
  port = field_int(f[R_PORT]);
  icp_relation = field_int(f[R_ICP_RELATION]);
  icp_port = field_int(f[R_ICP_PORT]);
  route = route_of_field(field_int(f[R_ROUTE]));
  protocols = field_int(f[R_PROTOCOLS]);
  if (const Field *p = at(R_PASS_CREDENTIALS)) pass_client_credentials = p->int_value;
}

int Forward::port_get() const {
  // -1 means no port was configured: a tunnel then gets TUNNEL_PORT_DEFAULT, and every other route
  // gets PARENT_PORT_DEFAULT.
  if (port != -1) return port;
  return route == Route::ParentTunnel ? TUNNEL_PORT_DEFAULT : PARENT_PORT_DEFAULT;
}

// ---- registry callbacks -------------------------------------------------------

static int forward_route(CONNECTION_T *conn) {
  // Returns 0 whatever forward_do decided.
  if (forward_section) forward_section->forward_do(conn);
  return 0;
}

static int forward_route_failed(CONNECTION_T *conn) {
  // Returns 1 exactly when route_failed returns true.
  return forward_section && forward_section->route_failed(conn) ? 1 : 0;
}

// The Proxy-Authorization sent with a request to a parent: the client's
// own only when the chosen rule passes it on. The parent's own credentials
// go out only in answer to its 407.
namespace {
class ParentAuthorizationFilter : public ExchangeFilter {
 public:
  ParentAuthorizationFilter() : ExchangeFilter("forward") {}
  const char *parent_authorization(Transaction &tx) override {
    ForwardContext *s = tx.find(context_key);
    // Null sends no client credentials: no rule was chosen, the rule does not pass them on, or
    // there is no request.
    if (!s || !s->pass_client_credentials || !tx.request) return nullptr;
    return tx.request->proxy_authorization;
  }
};
ParentAuthorizationFilter parent_authorization_filter;
}  // namespace

const SettingsKey<ForwardSettings> ForwardSection::key;

ForwardSection::ForwardSection() : Section("forward") {
  require_field(-1, G_ENABLED, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_CARP, {FIELD_BOOL, FIELD_INT});
  require_field(-1, G_CARP_MODULUS, {FIELD_UINT});
  require_field(-1, G_ICP_ACCESS, {FIELD_IP_RANGE_LIST});
  require_field(0, R_ENABLED, {FIELD_BOOL});
  require_field(0, R_COMMENT, {FIELD_STRING});
  require_field(0, R_GROUPS, {FIELD_STRING_LIST});
  require_field(0, R_PROFILES, {FIELD_STRING_LIST});
  for (int p : {R_HOST, R_USER, R_PASSWORD, R_DOMAIN}) require_field(0, p, {FIELD_STRING});
  for (int p : {R_PORT, R_ICP_RELATION, R_ICP_PORT, R_ROUTE, R_PROTOCOLS}) require_field(0, p, {FIELD_INT});
  write_lock();
  update();
  unlock();
  // Both head checks and the filter are registered after the first snapshot is staged; the
  // destructor removes all three.
  head_checks.Add(forward_route, HEAD_REQUEST_ROUTE);
  head_checks.Add(forward_route_failed, HEAD_ROUTE_FAILED);
  filters.add(&parent_authorization_filter);
}

ForwardSection::~ForwardSection() {
  head_checks.Remove(forward_route);
  head_checks.Remove(forward_route_failed);
  filters.remove(&parent_authorization_filter);
}

void ForwardSection::update() {
  auto next = std::make_shared<ForwardSettings>();
  next->on = fields[G_ENABLED].int_value != 0;
  next->carp = fields[G_CARP].int_value != 0;
  next->carp_modulus = fields[G_CARP_MODULUS].uint_value;
  // Rules keep configuration order, which is the order forward_do walks them in.
  for (const auto &item : subsections[0].items) next->list.push_back(std::make_shared<const Forward>(item));

  // The ICP server answers the configured senders; without a list, this
  // host and the peers of the ICP rules.
  IpRangeList allowed = fields[G_ICP_ACCESS].ip_range_list;
  if (allowed.empty()) {
    std::string text = "127.0.0.0/8,::1";
    for (const auto &rule : next->list) {
      struct in_addr a;
      if (rule->icp_relation != ICP_RELATION_NONE && inet_pton(AF_INET, rule->host.c_str(), &a) == 1)
        text += "," + rule->host;
    }
    try {
      allowed.parse(text);
    } catch (const ConfigError &) {
      // If the built text fails to parse, the ICP access list is left empty.
      allowed.clear();
    }
  }
  icp_access_set(allowed);
  settings_stage(key, std::shared_ptr<const ForwardSettings>(std::move(next)));
}

bool ForwardSection::get_status(const Forward *rule) {
  std::lock_guard<std::mutex> guard(status_mutex_);
  // dead_since is 0 for a live rule and holds the time the rule was marked dead otherwise. Both
  // methods here read and write it under status_mutex_.
  if (!rule->dead_since) return false;
  // Left out for a while, then tried again.
  if (time(nullptr) - rule->dead_since >= PEER_DEAD_SECONDS) {
    // Once PEER_DEAD_SECONDS have passed, the mark is cleared and this same call already reports
    // the rule live.
    rule->dead_since = 0;
    return false;
  }
  return true;
}

void ForwardSection::set_status(const Forward *rule, bool dead) {
  std::lock_guard<std::mutex> guard(status_mutex_);
  rule->dead_since = dead ? time(nullptr) : 0;
}

uint32_t ForwardSection::carp_hash(const std::string &url, const std::string &member, uint32_t modulus) {
  return ::carp_hash(url, member, modulus);
}

std::string icp_query_url(const char *scheme, const char *host, int port, const char *path) {
  std::string url = scheme && *scheme ? scheme : "http";
  url += "://";
  url += host ? host : "";
  if (port != protocol_port(scheme && *scheme ? scheme : "http")) url += ":" + std::to_string(port);
  url += path && *path ? path : "/";
  return url;
}

static bool protocol_allowed(const Forward &rule, const HEADER *req) {
  // CONNECT is judged by the FORWARD_CONNECT bit, and http and ftp by their own bits. Every rule
  // allows any other scheme.
  if (req->type == HEADER_CONNECT) return (rule.protocols & FORWARD_CONNECT) != 0;
  const char *scheme = req->scheme ? req->scheme : "http";
  if (!strcasecmp(scheme, "http")) return (rule.protocols & FORWARD_HTTP) != 0;
  if (!strcasecmp(scheme, "ftp")) return (rule.protocols & FORWARD_FTP) != 0;
  return true;
}

static void set_text(char **field, const std::string &value) {
  // Frees the old text. An empty value leaves the field null rather than holding an empty string.
  free(*field);
  *field = value.empty() ? nullptr : xstrdup(value.c_str());
}

void ForwardSection::forward_do(CONNECTION_T *conn) {
  HEADER *req = conn->tx->request;
  ForwardContext &state = conn->tx->context(context_key);
  // The context is cleared first, so nothing from an earlier choice on this transaction survives
  // into a request that ends up direct.
  state.rule.reset();
  state.carp = false;
  state.pass_client_credentials = false;
  // Credentials belong to one parent: never left over for another.
  set_text(&conn->proxy_user, "");
  set_text(&conn->proxy_password, "");
  set_text(&conn->proxy_domain, "");
  // Only proxy_select sets the CARP peer flag again, when the choice comes from an array.
  conn->tx->flags &= ~CONN_CARP_PEER;
  if (!req || (conn->tx->bypass & BYPASS_FORWARD)) return;

  SettingsView view(conn->tx.get());
  const ForwardSettings *rules = view.get(key);
  if (!rules || !rules->on) return;
  const std::string host = proxy_hostname();
  // This proxy's name in a CARP array: its node name in a cluster's.
  std::string self = host;
  std::vector<Candidate> candidates;
  std::vector<std::shared_ptr<const Forward>> nodes;
  // CARP arrays are not used for TLS requests. Array members enter the candidate list before the
  // configured rules.
  if (rules->carp && !(conn->tx->flags & CONN_USE_TLS)) nodes = cluster_array(conn, &self);
  for (const auto &node : nodes) {
    if (!protocol_allowed(*node, req)) continue;
    Candidate c;
    c.rule = node.get();
    candidates.push_back(c);
  }
  for (const auto &rule : rules->list) {
    if (!rule->enabled) continue;
    // A rule naming this proxy's own host is skipped, so a request is not sent back to itself.
    if (!rule->host.empty() && !strcasecmp(rule->host.c_str(), host.c_str())) continue;
    if (!protocol_allowed(*rule, req)) continue;
    if (!profile_find(conn->tx->user_groups, rule->user_groups) || !profile_find(conn->tx->profiles, rule->profiles)) continue;
    // A matching enabled rule without a host ends the search, and later rules are not considered.
    // If no candidate was gathered before it, the request keeps its direct route.
    if (rule->host.empty()) break;
    // The FTP gateway opens its data connections itself, to the control
    // connection's peer: only a parent HTTP proxy can carry ftp URLs.
    if (rule->route != Route::Parent && req->type != HEADER_CONNECT && req->scheme &&
        !strcasecmp(req->scheme, "ftp"))
      continue;
    // A parent HTTP proxy is skipped for TLS requests, and a parent with an ICP relation is
    // skipped for validation requests.
    if (rule->route == Route::Parent &&
        (((conn->tx->flags & CONN_VALIDATE) && rule->icp_relation != ICP_RELATION_NONE) || (conn->tx->flags & CONN_USE_TLS)))
      continue;
    Candidate c;
    c.rule = rule.get();
    candidates.push_back(c);
  }
  if (candidates.empty()) return;

  // A null choice leaves the transaction's route and parent untouched, just as an empty candidate
  // list does.
  const Forward *chosen = proxy_select(conn, *rules, candidates, self);
  if (!chosen) return;
  conn->tx->route = chosen->route;
  set_text(&conn->tx->parent_host, chosen->host);
  conn->tx->parent_port = chosen->port_get();
  set_text(&conn->proxy_user, chosen->user);
  set_text(&conn->proxy_password, chosen->password);
  set_text(&conn->proxy_domain, chosen->domain);
  // The owning shared_ptr is found by address in either list, so the context keeps the chosen rule
  // alive after the snapshot or the array is replaced.
  for (const auto &rule : rules->list)
    if (rule.get() == chosen) state.rule = rule;
  for (const auto &node : nodes)
    if (node.get() == chosen) state.rule = node;
  state.carp = rules->carp;
  state.pass_client_credentials = chosen->pass_client_credentials != 0;
  putlog(L_FORWARD, "[IP:%s] proxy %s:%d", ip_of(conn), conn->tx->parent_host, conn->tx->parent_port);
}

bool ForwardSection::route_failed(CONNECTION_T *conn) {
  ForwardContext *state = conn->tx->find(context_key);
  // Without a chosen rule there is nothing to mark and no retry.
  if (!state || !state->rule) return false;
  // The rule is marked dead for every request. A retry is then allowed only inside an array:
  // attempts becomes 1, 2 and 3 on the first three refusals, each allowing another route, and 4 on
  // the fourth, which ends the retries.
  set_status(state->rule.get(), true);
  putlog(L_WARN | L_FORWARD, "[IP:%s] parent %s:%d refused the connection; left out for %d seconds", ip_of(conn),
         state->rule->host.c_str(), state->rule->port_get(), static_cast<int>(PEER_DEAD_SECONDS));
  // Only an array spreads a URL over members that may stand in for each
  // other; a parent chosen by rule is not silently bypassed.
  return state->carp && ++state->attempts < ROUTE_ATTEMPTS_MAX;
}

const Forward *ForwardSection::proxy_select(CONNECTION_T *conn, const ForwardSettings &rules, std::vector<Candidate> &candidates,
                                            const std::string &self) {
  HEADER *req = conn->tx->request;
  bool connect = req->type == HEADER_CONNECT;
  // CONNECT requests get no CARP hash and no ICP query, so their candidates keep the priorities
  // they already carry.
  if (!connect) {
    if (rules.carp)
      peer_select_carp(conn, rules, candidates);
    else
      peer_select_icp(conn, candidates);
  }
  uint32_t top = 0;
  bool any = false;
  for (Candidate &c : candidates) {
    // Only live array members count toward the top priority. Outside CARP, a rule without ICP is
    // raised to PRIORITY_NO_ICP, which is below any ICP hit or miss.
    if (rules.carp && get_status(c.rule)) continue;  // a dead member owns nothing
    if (!rules.carp && c.rule->icp_relation == ICP_RELATION_NONE) c.priority = PRIORITY_NO_ICP;
    if (!any || c.priority > top) top = c.priority;
    any = true;
  }
  if (!any) return nullptr;
  if (rules.carp) {
    uint32_t own = carp_hash(req->url ? req->url : "", self, rules.carp_modulus);
    // This proxy takes part under its own name: when its hash is at least the best member's, the
    // request is served here and no parent is used.
    if (own >= top) return nullptr;  // this proxy owns the URL
    conn->tx->flags |= CONN_CARP_PEER;
  } else if (top == 0) {
    return nullptr;
  }
  putlog(L_DEBUG | L_FORWARD, "[IP:%s] highest peer priority: %u", ip_of(conn), top);
  std::vector<const Candidate *> best;
  for (const Candidate &c : candidates)
    if (c.priority == top && !(rules.carp && get_status(c.rule))) best.push_back(&c);
  if (best.empty()) return nullptr;
  uint32_t pick = 0;
  // Ties are broken at random: with three best candidates and pick 7, index 7 % 3 = 1 is chosen.
  // If RAND_bytes fails, rand() is used instead.
  if (best.size() > 1 && RAND_bytes(reinterpret_cast<unsigned char *>(&pick), sizeof pick) != 1) pick = rand();
  const Candidate &c = *best[pick % best.size()];

  if (LogEntry *log = conn->tx->log) {
    // The peer code in the access log: CARP choices log PEER_NONE, an ICP parent its hit or
    // first-miss code, a sibling SIBLING_HIT, and any other choice DEFAULT_PARENT.
    int code = DEFAULT_PARENT;
    if (rules.carp)
      code = PEER_NONE;
    else if (c.rule->icp_relation == ICP_RELATION_PARENT)
      code = c.reply == ICP_OP_HIT ? PARENT_HIT : FIRST_PARENT_MISS;
    else if (c.rule->icp_relation == ICP_RELATION_SIBLING)
      code = SIBLING_HIT;
    log->set_peercode(code);
  }
  return c.rule;
}

void ForwardSection::peer_select_carp(CONNECTION_T *conn, const ForwardSettings &rules, std::vector<Candidate> &candidates) {
  const char *url = conn->tx->request->url ? conn->tx->request->url : "";
  for (Candidate &c : candidates)
    c.priority = carp_hash(url, c.rule->member.empty() ? c.rule->host : c.rule->member, rules.carp_modulus);
}

std::vector<std::shared_ptr<const Forward>> ForwardSection::cluster_array(CONNECTION_T *conn, std::string *self) {
  // No members are returned when clustering is off, when the request came from another node, or
  // when the member list is empty. In those cases self keeps the proxy's host name.
  if (!cluster_enabled()) return {};
  // A request another proxy of ours passed on is served here: the sender
  // found this node the URL's owner, and a second hop could only go round
  // while the nodes' lists of members differ.
  const char *via = conn->tx->request->via;
  if (via && strstr(via, "(Korvane/")) return {};
  std::shared_ptr<const std::vector<ClusterMember>> members = cluster_members();
  if (members->empty()) return {};
  std::shared_ptr<const ClusterSettings> cluster = cluster_settings();
  std::lock_guard<std::mutex> g(members_mutex_);
  // The member rules are rebuilt only when the member list object or this node's name changes;
  // other calls reuse them under members_mutex_.
  if (members_seen_ != members || members_self_ != cluster->node) {
    member_rules_.clear();
    for (const ClusterMember &m : *members) {
      // This node is left out of its own array; it competes through self instead.
      if (m.name == cluster->node) continue;
      auto rule = std::make_shared<Forward>();
      rule->comment = "cluster node " + m.name;
      rule->host = m.host;
      rule->member = m.name;
      rule->port = m.port;
      rule->route = Route::Parent;
      rule->protocols = FORWARD_HTTP | FORWARD_FTP;
      member_rules_.push_back(std::move(rule));
    }
    members_seen_ = members;
    members_self_ = cluster->node;
  }
  *self = cluster->node;
  // The caller receives copies of the shared pointers, which keep these rules alive even after a
  // later rebuild clears member_rules_.
  return member_rules_;
}

static uint32_t address_of(const char *text) {
  struct in_addr a;
  // 0 stands for an address that is missing or not IPv4. The result stays in network order.
  if (!text || inet_pton(AF_INET, text, &a) != 1) return 0;
  return a.s_addr;
}

void ForwardSection::peer_select_icp(CONNECTION_T *conn, std::vector<Candidate> &candidates) {
  HEADER *req = conn->tx->request;
  std::string url = icp_query_url(req->scheme, req->host, req->port, req->path);
  int fd = -1;
  int asked = 0;
  // peers[i] keeps the address queried for candidates[i], so each reply can be checked against
  // where it came from.
  std::vector<struct sockaddr_in> peers(candidates.size());
  for (size_t i = 0; i < candidates.size(); i++) {
    Candidate &c = candidates[i];
    const Forward *rule = c.rule;
    if (rule->icp_relation == ICP_RELATION_NONE) continue;
    // Rules without ICP and rules marked dead get no query, and their reply value is not reset.
    if (get_status(rule)) continue;
    c.reply = ICP_OP_NONE;
    struct sockaddr_in &to = peers[i];
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(rule->icp_port));
    if (inet_pton(AF_INET, rule->host.c_str(), &to.sin_addr) != 1 || rule->icp_port <= 0 || rule->icp_port > 65535) {
      putlog(L_ERROR | L_ICP, "[IP:%s] ICP peer %s is not an IPv4 address and port", ip_of(conn), rule->host.c_str());
      continue;
    }
    // One socket is opened on first need and serves all queries. If opening fails, the next
    // candidate tries again.
    if (fd < 0) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        putlog(L_ERROR | L_ICP, "[system: socket:%d:%s], ICP query", errno, strerror(errno));
        continue;
      }
    }
    // A number no one can guess: with the peer's address and port and the
    // echoed URL, a forged reply cannot pass for the peer's.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&c.reqnum), sizeof c.reqnum) != 1) c.reqnum = rand();
    std::string query = icp_query_encode(c.reqnum, address_of(conn->interface_ip), address_of(conn->client_ip), url);
    if (query.empty() || icp_packet_send(fd, &to, query) < 0) {
      putlog(L_ERROR | L_ICP, "[IP:%s] failed to send ICP query to %s", ip_of(conn), rule->host.c_str());
      continue;
    }
    c.queried = true;
    asked++;
  }
  // Without a socket no query went out, so there is nothing to wait for and no priority changes.
  if (fd < 0) return;

  // One wait covers all replies together. Without a cache section the wait is 0, so the loop below
  // ends before reading anything and every queried peer counts as silent.
  unsigned int wait_ms = cache_section ? cache_section->icptimeout_get(conn) : 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int answered = 0;
  std::string packet;
  while (answered < asked) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds since start; the nanosecond part may be negative. From 5.900 s to 6.100 s this
    // gives 1000 - 800 = 200.
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= static_cast<long>(wait_ms)) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = fiber_poll(&p, 1, static_cast<int>(wait_ms - elapsed));
    // An interrupted poll is retried with the time left; a timeout or any other error ends the
    // wait.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    struct sockaddr_in from;
    if (icp_packet_receive(fd, &from, &packet) < 0) {
      putlog(L_ERROR | L_ICP, "[IP:%s] failed to receive ICP packet", ip_of(conn));
      continue;
    }
    ICP_PACKET reply;
    const char *error = "";
    if (!icp_decode(packet.data(), packet.size(), &reply, &error)) continue;
    // A query or echo sent to this socket is no answer; it is not answered
    // either, or two caches could keep each other busy.
    if (!icp_is_reply(reply.opcode)) {
      putlog(L_ERROR | L_ICP, "[IP:%s] ignored ICP packet with opcode %s", ip_of(conn), icp_opcode_name(reply.opcode));
      continue;
    }
    char from_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
    Candidate *match = nullptr;
    for (size_t i = 0; i < candidates.size(); i++) {
      Candidate &c = candidates[i];
      // The first unanswered candidate with this number decides. A reply from another address or
      // port, or about another URL, is then dropped rather than tried against other candidates.
      if (c.queried && c.reply == ICP_OP_NONE && c.reqnum == reply.reqnum) {
        // Only from the address and port queried, about the URL asked.
        if (from.sin_addr.s_addr == peers[i].sin_addr.s_addr && from.sin_port == peers[i].sin_port &&
            reply.has_url && reply.url == url)
          match = &c;
        break;
      }
    }
    if (!match) {
      putlog(L_ERROR | L_ICP, "[IP:%s] received unknown ICP response number", ip_of(conn));
      continue;
    }
    putlog(L_ICP, "[IP:%s] response opcode from %s:%d: %s", ip_of(conn), from_text, ntohs(from.sin_port),
           icp_opcode_name(reply.opcode));
    match->reply = reply.opcode;
    // Each candidate is counted at most once, since only candidates still at ICP_OP_NONE can
    // match.
    answered++;
  }
  close(fd);

  for (Candidate &c : candidates) {
    if (!c.queried) continue;
    // A queried peer that did not reply in time is marked dead, so requests skip it until
    // PEER_DEAD_SECONDS have passed.
    if (c.reply == ICP_OP_NONE) {
      putlog(L_ERROR | L_FORWARD, "[IP:%s] no ICP response received from %s", ip_of(conn), c.rule->host.c_str());
      set_status(c.rule, true);
      continue;
    }
    if (c.rule->icp_relation == ICP_RELATION_PARENT) {
      // A sibling hit ranks above a parent hit, which ranks above a parent miss. A sibling miss or
      // any other opcode leaves the priority unchanged.
      if (c.reply == ICP_OP_HIT) c.priority = PRIORITY_PARENT_HIT;
      if (c.reply == ICP_OP_MISS) c.priority = PRIORITY_PARENT_MISS;
    } else if (c.rule->icp_relation == ICP_RELATION_SIBLING && c.reply == ICP_OP_HIT) {
      c.priority = PRIORITY_SIBLING_HIT;
    }
  }
}
