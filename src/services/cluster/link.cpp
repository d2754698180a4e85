// The link to Redis: one thread owns the connection. Request threads queue
// commands (interface lookups) or add to local counters; the thread sends
// the counters' increments in batches and reads the totals back, renews
// this node's heartbeat and looks for a newly published configuration.
#include <hiredis/hiredis.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/fiber/fiber.h"
#include "base/log/log.h"
#include "base/misc/misc.h"
#include "core/perflog/perflog.h"
#include "services/cluster/cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reconnection back-off: doubled after each failure, up to the last.
constexpr int BACKOFF_FIRST_MS = 100;
constexpr int BACKOFF_MAX_MS = 5000;
// A connect, and any one command, gives up after this long.
constexpr int REDIS_TIMEOUT_MS = 1000;
// Commands queued at most; beyond, a caller is told no at once.
constexpr size_t CALLS_MAX = 256;
// A counter only read, not added to, for this long is forgotten locally.
constexpr time_t COUNTER_IDLE_SECONDS = 60;

// Each counter is a hash in Redis with one field per running node (its
// name and a tag of this run), holding all that node has added. A batch
// sets this node's fields to its absolute amounts, never lower, so a batch
// sent twice (its reply lost) counts once, and after Redis lost its data
// every node puts its whole share back. ARGV[1] is the field; then, per key
// of KEYS, the amount (0: only read) and the expiry (0: none). Returns each
// counter's sum over the nodes.
constexpr const char *FLUSH_SCRIPT =
    "local out = {}\n"
    "for i = 1, #KEYS do\n"
    "  local amount = ARGV[2 * i]\n"
    "  local expire = tonumber(ARGV[2 * i + 1])\n"
    "  if amount ~= '0' then\n"
    "    local cur = tonumber(redis.call('HGET', KEYS[i], ARGV[1]) or '0')\n"
    "    if cur < tonumber(amount) then redis.call('HSET', KEYS[i], ARGV[1], amount) end\n"
    "    if expire > 0 then redis.call('EXPIREAT', KEYS[i], expire) end\n"
    "  end\n"
    "  local sum = 0\n"
    "  for _, v in ipairs(redis.call('HVALS', KEYS[i])) do sum = sum + tonumber(v) end\n"
    "  out[i] = sum\n"
    "end\n"
    "return out\n";

struct Call {
  std::vector<std::string> argv;
  RedisValue reply;
  bool ok = false;
  std::atomic<bool> done{false};
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Call() {
    if (fd >= 0) close(fd);
  }
  void finish(bool success) {
    ok = success;
    done.store(true, std::memory_order_release);
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    }
  }
};

std::mutex link_lock;
std::condition_variable link_wake;
std::deque<std::shared_ptr<Call>> calls;
std::atomic<bool> link_up{false};

enum class LinkState { off, connected, unreachable };
struct Status {
  LinkState state = LinkState::off;
  time_t since = 0;
  std::string address;
};
std::mutex status_lock;
Status status;
std::string session_key;  // under status_lock

struct Counter {
  uint64_t total = 0;      // the sum over the nodes, as last read
  uint64_t mine = 0;       // all this run of the node added
  uint64_t confirmed = 0;  // of mine, what Redis holds
  time_t expire_at = 0;
  time_t used = 0;
};
std::mutex counter_lock;
std::unordered_map<std::string, Counter> counters;
// This run's field in every counter: a restarted node (or a node pointed at
// another server and back) starts a field of its own, so what an earlier
// run counted stays counted.
std::string counter_field;  // under counter_lock

// The cache array as last read; replaced, never changed in place.
std::mutex members_lock;
std::shared_ptr<const std::vector<ClusterMember>> members = std::make_shared<const std::vector<ClusterMember>>();

bool nodes_of(const RedisValue &v, std::vector<ClusterNode> *out, time_t *now);
void read_members(redisContext *ctx, const ClusterSettings &s);
void set_members(std::vector<ClusterMember> now);

struct BatchItem {
  std::string key;
  uint64_t amount;
  time_t expire_at;
};

RedisValue convert(const redisReply *r) {
  RedisValue v;
  switch (r->type) {
    case REDIS_REPLY_INTEGER:
      v.kind = RedisValue::Kind::integer;
      v.integer = r->integer;
      break;
    case REDIS_REPLY_NIL:
      v.kind = RedisValue::Kind::nil;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      v.kind = RedisValue::Kind::text;
      v.text.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = RedisValue::Kind::array;
      for (size_t i = 0; i < r->elements; i++) v.elements.push_back(convert(r->element[i]));
      break;
    default:
      v.kind = RedisValue::Kind::error;
      v.text.assign(r->str ? r->str : "", r->str ? r->len : 0);
  }
  return v;
}

// One command; false when the connection failed (ctx->err is set then). An
// error reply is a reply.
bool command(redisContext *ctx, const std::vector<std::string> &argv, RedisValue *out) {
  std::vector<const char *> args;
  std::vector<size_t> lengths;
  for (const auto &a : argv) {
    args.push_back(a.data());
    lengths.push_back(a.size());
  }
  auto *r = static_cast<redisReply *>(redisCommandArgv(ctx, static_cast<int>(args.size()), args.data(), lengths.data()));
  if (!r) return false;
  if (out) *out = convert(r);
  freeReplyObject(r);
  return true;
}

void set_state(LinkState state, const std::string &address, const std::string &why) {
  std::lock_guard<std::mutex> g(status_lock);
  if (status.state == state && status.address == address) return;
  // Once per change, not once per attempt.
  if (state == LinkState::connected)
    putlog(L_NETWORK, "cluster: connected to Redis at %s", address.c_str());
  else if (state == LinkState::unreachable)
    putlog(L_ERROR | L_NETWORK, "cluster: Redis at %s unreachable (%s): counting locally until it is back",
           address.c_str(), why.c_str());
  else if (status.state != LinkState::off)
    putlog(L_NETWORK, "cluster: off");
  status.state = state;
  status.since = time(nullptr);
  status.address = address;
  link_up.store(state == LinkState::connected, std::memory_order_release);
}

void fail_calls() {
  std::deque<std::shared_ptr<Call>> failed;
  {
    std::lock_guard<std::mutex> g(link_lock);
    failed.swap(calls);
  }
  for (auto &c : failed) c->finish(false);
}

redisContext *connect_redis(const ClusterSettings &s, std::string *why) {
  timeval tv = {REDIS_TIMEOUT_MS / 1000, (REDIS_TIMEOUT_MS % 1000) * 1000};
  redisContext *ctx = s.redis.socket_path.empty() ? redisConnectWithTimeout(s.redis.host.c_str(), s.redis.port, tv)
                                                  : redisConnectUnixWithTimeout(s.redis.socket_path.c_str(), tv);
  if (!ctx) {
    *why = "out of memory";
    return nullptr;
  }
  if (ctx->err) {
    *why = ctx->errstr;
    redisFree(ctx);
    return nullptr;
  }
  redisSetTimeout(ctx, tv);
  RedisValue v;
  if (!s.password.empty()) {
    if (!command(ctx, {"AUTH", s.password}, &v) || v.kind == RedisValue::Kind::error) {
      *why = ctx->err ? std::string(ctx->errstr) : "the password was refused: " + v.text;
      redisFree(ctx);
      return nullptr;
    }
  }
  // A first PING: a server that accepts and then refuses (a replica being
  // loaded, a password needed) is not connected.
  if (!command(ctx, {"PING"}, &v) || v.kind == RedisValue::Kind::error) {
    *why = ctx->err ? std::string(ctx->errstr) : v.text;
    redisFree(ctx);
    return nullptr;
  }
  // The sessions' digest key: the first node makes it, every other reads
  // it; a node that knows it puts it back into a Redis that lost it, so
  // the sessions open go on.
  std::string key_name = s.name + ":session-key";
  std::string fresh;
  {
    std::lock_guard<std::mutex> g(status_lock);
    fresh = session_key;
  }
  if (fresh.empty()) fresh = random_hex(32);
  if (!fresh.empty() && command(ctx, {"SET", key_name, fresh, "NX"}, nullptr) &&
      command(ctx, {"GET", key_name}, &v) && v.kind == RedisValue::Kind::text && !v.text.empty()) {
    std::lock_guard<std::mutex> g(status_lock);
    session_key = v.text;
  }
  if (ctx->err) {
    *why = ctx->errstr;
    redisFree(ctx);
    return nullptr;
  }
  return ctx;
}

// Sends this node's amounts of the counters in use and reads their sums
// back (or, with none in use, pings); false when the connection failed (the next flush sends the amounts
// as they are then: nothing is lost, nothing counted twice).
bool flush(redisContext *ctx, time_t now) {
  std::vector<BatchItem> batch;
  std::string field;
  {
    std::lock_guard<std::mutex> g(counter_lock);
    field = counter_field;
    for (auto it = counters.begin(); it != counters.end();) {
      Counter &c = it->second;
      bool settled = c.mine == c.confirmed, idle = c.used + COUNTER_IDLE_SECONDS < now;
      // Forgotten once settled, when its key has expired in Redis (a time
      // window that ended) or it was only read. One this node added to is
      // kept while its key lives: counting again from 0 in the same field
      // would not count until it passed the amount Redis holds.
      if (settled && ((c.expire_at && c.expire_at < now) || (c.mine == 0 && idle))) {
        it = counters.erase(it);
        continue;
      }
      if (!settled || !idle) batch.push_back(BatchItem{it->first, c.mine, c.expire_at});
      ++it;
    }
  }
  if (batch.empty()) return command(ctx, {"PING"}, nullptr);
  std::vector<std::string> argv = {"EVAL", FLUSH_SCRIPT, std::to_string(batch.size())};
  for (const auto &b : batch) argv.push_back(b.key);
  argv.push_back(field);
  for (const auto &b : batch) {
    argv.push_back(std::to_string(b.amount));
    argv.push_back(std::to_string(static_cast<long long>(b.expire_at)));
  }
  RedisValue v;
  if (!command(ctx, argv, &v)) return false;
  bool good = v.kind == RedisValue::Kind::array && v.elements.size() == batch.size();
  if (!good) {
    putlog(L_ERROR | L_NETWORK, "cluster: Redis refused the counters: %s", log_escaped(v.text.c_str()).c_str());
    return true;
  }
  std::lock_guard<std::mutex> g(counter_lock);
  if (field != counter_field) return true;  // cleared meanwhile
  for (size_t i = 0; i < batch.size(); i++) {
    auto it = counters.find(batch[i].key);
    if (it == counters.end()) continue;
    Counter &c = it->second;
    c.confirmed = std::max(c.confirmed, batch[i].amount);
    if (v.elements[i].kind == RedisValue::Kind::integer && v.elements[i].integer >= 0)
      c.total = static_cast<uint64_t>(v.elements[i].integer);
  }
  return true;
}

void run_calls(redisContext *ctx) {
  for (;;) {
    std::shared_ptr<Call> c;
    {
      std::lock_guard<std::mutex> g(link_lock);
      if (calls.empty()) return;
      c = calls.front();
      calls.pop_front();
    }
    RedisValue v;
    bool ok = command(ctx, c->argv, &v);
    c->reply = std::move(v);
    c->finish(ok);
    if (!ok) return;
  }
}

// Another server or cluster: what was counted for the old one is not
// carried to the new one.
void new_run() {
  std::string tag = random_hex(8);
  if (tag.empty()) tag = std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
  std::shared_ptr<const ClusterSettings> s = cluster_settings();
  {
    std::lock_guard<std::mutex> g(status_lock);
    session_key.clear();
  }
  std::lock_guard<std::mutex> g(counter_lock);
  counters.clear();
  counter_field = s->node + ":" + tag;
}

// Renews this node's heartbeat: a hash under NAME:node:NODE, expiring
// unless renewed, and the node's name in the set NAME:nodes. KEYS: both;
// ARGV: the expiry, the node's name, then field and value pairs. The time
// of contact is Redis's, so nodes whose clocks differ still compare.
constexpr const char *HEARTBEAT_SCRIPT =
    "redis.call('HSET', KEYS[1], 'contact', redis.call('TIME')[1])\n"
    "for i = 3, #ARGV, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end\n"
    "redis.call('EXPIRE', KEYS[1], ARGV[1])\n"
    "redis.call('SADD', KEYS[2], ARGV[2])\n"
    "return 1\n";

// Every node whose heartbeat lives: Redis's time, then name and fields of
// each. A name whose heartbeat expired leaves the set. ARGV[1]: the prefix
// of the heartbeat keys.
constexpr const char *NODES_SCRIPT =
    "local out = {}\n"
    "for _, n in ipairs(redis.call('SMEMBERS', KEYS[1])) do\n"
    "  local h = redis.call('HGETALL', ARGV[1] .. n)\n"
    "  if #h == 0 then redis.call('SREM', KEYS[1], n) else out[#out + 1] = n; out[#out + 1] = h end\n"
    "end\n"
    "return {redis.call('TIME')[1], out}\n";

void heartbeat(redisContext *ctx, const ClusterSettings &s) {
  std::vector<std::string> argv = {"EVAL",
                                   HEARTBEAT_SCRIPT,
                                   "2",
                                   s.name + ":node:" + s.node,
                                   s.name + ":nodes",
                                   std::to_string(CLUSTER_HEARTBEAT_TTL),
                                   s.node,
                                   "version",
                                   KORVANE_VERSION,
                                   "generation",
                                   std::to_string(cluster_config_generation())};
  if (!s.address.host.empty()) {
    argv.push_back("address");
    argv.push_back(s.address.text());
  }
  if (performance_log) {
    PerformanceSample totals = performance_log->Totals();
    for (const auto &[name, value] : {std::pair{"requests", totals.requests}, std::pair{"bytes", totals.bytes},
                                      std::pair{"hits", totals.hits}}) {
      argv.push_back(name);
      argv.push_back(std::to_string(value));
    }
  }
  RedisValue v;
  if (command(ctx, argv, &v) && v.kind == RedisValue::Kind::error)
    putlog(L_ERROR | L_NETWORK, "cluster: Redis refused the heartbeat: %s", log_escaped(v.text.c_str()).c_str());
}

// Looks at the shared configuration's generation; one not seen yet is
// read whole and handed over to be loaded, unless this run published it.
// *seen: the last generation looked at (-1 before the first look).
void poll_configuration(redisContext *ctx, const ClusterSettings &s, long long *seen) {
  std::string key = s.name + ":config";
  RedisValue v;
  if (!command(ctx, {"HGET", key, "generation"}, &v) || v.kind != RedisValue::Kind::text) return;
  long long generation = atoll(v.text.c_str());
  if (generation == *seen) return;
  if (!command(ctx, {"HMGET", key, "generation", "document", "origin", "run"}, &v) ||
      v.kind != RedisValue::Kind::array || v.elements.size() != 4 || v.elements[0].kind != RedisValue::Kind::text)
    return;
  generation = atoll(v.elements[0].text.c_str());
  *seen = generation;
  if (v.elements[3].text == cluster_run_id()) {
    cluster_config_own(generation);
    return;
  }
  cluster_config_received(generation, v.elements[1].text,
                          v.elements[2].text.empty() ? std::string("an unnamed node") : v.elements[2].text);
}

bool same_link(const ClusterSettings &a, const ClusterSettings &b) {
  return a.redis == b.redis && a.password == b.password && a.name == b.name && a.node == b.node;
}

}  // namespace

void *cluster_thread(void *) {
  new_run();
  redisContext *ctx = nullptr;
  std::shared_ptr<const ClusterSettings> used;
  int backoff_ms = 0;
  long long seen_generation = -1;
  Clock::time_point next_try{}, next_flush{}, next_heartbeat{};
  for (;;) {
    std::shared_ptr<const ClusterSettings> s = cluster_settings();
    Clock::time_point now = Clock::now();
    if (used && (!s->enabled || !same_link(*s, *used))) {
      if (ctx) redisFree(ctx);
      ctx = nullptr;
      used = nullptr;
      new_run();
      seen_generation = -1;
    }
    if (!s->enabled) {
      set_members({});
      set_state(LinkState::off, "", "");
      fail_calls();
      std::unique_lock<std::mutex> g(link_lock);
      link_wake.wait_for(g, std::chrono::seconds(1));
      continue;
    }
    if (!ctx) {
      fail_calls();
      if (now < next_try) {
        std::unique_lock<std::mutex> g(link_lock);
        link_wake.wait_until(g, next_try);
        continue;
      }
      if (!used) used = s;
      std::string why;
      ctx = connect_redis(*s, &why);
      if (!ctx) {
        set_state(LinkState::unreachable, s->redis.text(), why);
        backoff_ms = std::min(BACKOFF_MAX_MS, std::max(BACKOFF_FIRST_MS, backoff_ms * 2));
        next_try = Clock::now() + std::chrono::milliseconds(backoff_ms);
        continue;
      }
      backoff_ms = 0;
      set_state(LinkState::connected, s->redis.text(), "");
      next_heartbeat = Clock::now();
    }
    run_calls(ctx);
    // With nothing to count, the flush is a PING: a lost server is noticed
    // (and said) even while no request needs it.
    if (!ctx->err && Clock::now() >= next_flush) {
      next_flush = Clock::now() + std::chrono::milliseconds(CLUSTER_FLUSH_MS);
      flush(ctx, time(nullptr));
    }
    if (!ctx->err && Clock::now() >= next_heartbeat) {
      next_heartbeat = Clock::now() + std::chrono::milliseconds(CLUSTER_HEARTBEAT_MS);
      heartbeat(ctx, *s);
      read_members(ctx, *s);
      poll_configuration(ctx, *s, &seen_generation);
    }
    if (ctx->err) {
      set_members({});
      set_state(LinkState::unreachable, s->redis.text(), ctx->errstr);
      redisFree(ctx);
      ctx = nullptr;
      backoff_ms = BACKOFF_FIRST_MS;
      next_try = Clock::now() + std::chrono::milliseconds(backoff_ms);
      continue;
    }
    std::unique_lock<std::mutex> g(link_lock);
    if (calls.empty()) link_wake.wait_until(g, std::min(next_flush, next_heartbeat));
  }
  return nullptr;
}

bool cluster_connected() { return link_up.load(std::memory_order_acquire); }

std::string cluster_status_line() {
  if (!cluster_enabled()) return "";
  Status now;
  {
    std::lock_guard<std::mutex> g(status_lock);
    now = status;
  }
  if (now.state == LinkState::off) return "cluster: not connected yet";
  char when[64] = "";
  struct tm t;
  localtime_r(&now.since, &t);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
  if (now.state == LinkState::connected) return "cluster: connected to " + now.address + " since " + when;
  return "cluster: " + now.address + " unreachable since " + when;
}

bool cluster_call(const std::vector<std::string> &argv, RedisValue *reply, int timeout_ms) {
  if (!cluster_connected()) return false;
  auto c = std::make_shared<Call>();
  if (c->fd < 0) return false;
  c->argv = argv;
  {
    std::lock_guard<std::mutex> g(link_lock);
    if (calls.size() >= CALLS_MAX) return false;
    calls.push_back(c);
  }
  link_wake.notify_one();
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!c->done.load(std::memory_order_acquire)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p = {c->fd, POLLIN, 0};
    fiber_poll(&p, 1, static_cast<int>(left));
  }
  if (!c->ok) return false;
  *reply = c->reply;
  return true;
}

std::string cluster_key(const std::string &rest) { return cluster_settings()->name + ":" + rest; }

void cluster_counter_add(const std::string &key, uint64_t delta, time_t expire_at) {
  std::lock_guard<std::mutex> g(counter_lock);
  Counter &c = counters[key];
  c.mine += delta;
  c.expire_at = expire_at;
  c.used = time(nullptr);
}

uint64_t cluster_counter_total(const std::string &key) {
  std::lock_guard<std::mutex> g(counter_lock);
  Counter &c = counters[key];
  c.used = time(nullptr);
  return c.total + (c.mine - c.confirmed);
}

std::string cluster_run_id() {
  std::lock_guard<std::mutex> g(counter_lock);
  return counter_field;
}

bool cluster_nodes(std::vector<ClusterNode> *out, time_t *now) {
  out->clear();
  RedisValue v;
  return cluster_call({"EVAL", NODES_SCRIPT, "1", cluster_key("nodes"), cluster_key("node:")}, &v) &&
         nodes_of(v, out, now);
}

std::shared_ptr<const std::vector<ClusterMember>> cluster_members() {
  std::lock_guard<std::mutex> g(members_lock);
  return members;
}

namespace {

bool nodes_of(const RedisValue &v, std::vector<ClusterNode> *out, time_t *now) {
  if (v.kind != RedisValue::Kind::array || v.elements.size() != 2) return false;
  *now = static_cast<time_t>(atoll(v.elements[0].text.c_str()));
  const std::vector<RedisValue> &list = v.elements[1].elements;
  for (size_t i = 0; i + 1 < list.size(); i += 2) {
    ClusterNode n;
    n.name = list[i].text;
    const std::vector<RedisValue> &fields = list[i + 1].elements;
    for (size_t f = 0; f + 1 < fields.size(); f += 2) {
      const std::string &name = fields[f].text, &value = fields[f + 1].text;
      if (name == "version") n.version = value;
      else if (name == "generation") n.generation = atoll(value.c_str());
      else if (name == "contact") n.contact = static_cast<time_t>(atoll(value.c_str()));
      else if (name == "requests") n.requests = strtoull(value.c_str(), nullptr, 10);
      else if (name == "bytes") n.bytes = strtoull(value.c_str(), nullptr, 10);
      else if (name == "hits") n.hits = strtoull(value.c_str(), nullptr, 10);
      else if (name == "address") n.address = value;
    }
    out->push_back(std::move(n));
  }
  std::sort(out->begin(), out->end(), [](const ClusterNode &a, const ClusterNode &b) { return a.name < b.name; });
  return true;
}

void set_members(std::vector<ClusterMember> now) {
  std::lock_guard<std::mutex> g(members_lock);
  if (*members == now) return;
  std::string names;
  for (const ClusterMember &m : now) names += (names.empty() ? "" : ", ") + m.name;
  // Names come from Redis, written by whoever reaches it.
  putlog(L_NETWORK | L_FORWARD, "cluster: cache array members: %s",
         names.empty() ? "none" : log_escaped(names.c_str()).c_str());
  members = std::make_shared<const std::vector<ClusterMember>>(std::move(now));
}

// Reads the nodes back after this node's heartbeat: those renewed lately
// with a proxy address are the cache array.
void read_members(redisContext *ctx, const ClusterSettings &s) {
  RedisValue v;
  std::vector<ClusterNode> nodes;
  time_t now = 0;
  if (!command(ctx, {"EVAL", NODES_SCRIPT, "1", s.name + ":nodes", s.name + ":node:"}, &v) ||
      !nodes_of(v, &nodes, &now))
    return;
  std::vector<ClusterMember> live;
  for (const ClusterNode &n : nodes) {
    RedisAddress a;
    std::string why;
    if (n.contact + CLUSTER_MEMBER_SECONDS < now || n.address.empty() || n.address[0] == '/' ||
        !cluster_redis_parse(n.address, &a, &why))
      continue;
    live.push_back(ClusterMember{n.name, a.host, a.port});
  }
  set_members(std::move(live));
}

}  // namespace

std::string cluster_session_key() {
  if (!cluster_enabled()) return "";
  std::lock_guard<std::mutex> g(status_lock);
  return session_key;
}
