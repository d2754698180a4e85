// The server pool on real socket pairs: matching, eviction, cleaning and
// the sockets it must refuse.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/fiber/fiber.h"
#include "core/serverpool/serverpool.h"
#include "net/network/net_fixture.h"
#include "net/socket/socket.h"

namespace {

class TestPool : public ServerPool {
 public:
  int limit = 100;
  int timeout = 30;
  time_t clock = 1000;

 protected:
  int pool_size() override { return limit; }
  int pool_timeout() override { return timeout; }
  time_t now() override { return clock; }
};

// A pooled socket and the peer end that shows whether it was closed.
struct Pair {
  Socket *socket;
  int peer;
};

Pair make_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {new Socket(fds[0]), fds[1]};
}

bool peer_closed(int peer) {
  struct pollfd p = {peer, POLLIN, 0};
  if (poll(&p, 1, 0) != 1) return false;
  char c;
  return read(peer, &c, 1) == 0;
}

class ServerPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    netfx::ensure_global();
    loglevel = 0x7fffffff;
    logbuffer_clear(global->logbuffer);
  }
  void TearDown() override {
    for (int fd : peers) close(fd);
  }
  Pair add(const char *user, const char *password, int owner = -1, const char *host = "example.com",
           int port = 80) {
    Pair p = make_pair();
    peers.push_back(p.peer);
    pool.Add(p.socket, "http", host, port, user, password, owner);
    return p;
  }
  TestPool pool;
  std::vector<int> peers;
};

TEST_F(ServerPoolTest, FoundSocketLeavesThePool) {
  Pair p = add(nullptr, nullptr);
  EXPECT_EQ(pool.Find("HTTP", "Example.COM", 80, nullptr, nullptr, -1), p.socket);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.Find("http", "example.com", 80, nullptr, nullptr, -1), nullptr);
  delete p.socket;
}

// The most recently used connection goes out first (least likely closed by
// the server meanwhile); the oldest are left to age out.
TEST_F(ServerPoolTest, NewestMatchingSocketIsTakenFirst) {
  Pair older = add(nullptr, nullptr);
  add(nullptr, nullptr, -1, "other.com");
  Pair newer = add(nullptr, nullptr);
  Socket *first = pool.Find("http", "example.com", 80, nullptr, nullptr, -1);
  Socket *second = pool.Find("http", "example.com", 80, nullptr, nullptr, -1);
  EXPECT_EQ(first, newer.socket);
  EXPECT_EQ(second, older.socket);
  EXPECT_EQ(pool.size(), 1u);
  delete first;
  delete second;
}

TEST_F(ServerPoolTest, CredentialsMustMatch) {
  struct Case {
    const char *stored_user, *stored_password, *user, *password;
    bool found;
  } cases[] = {
      {"alice", "pw", nullptr, nullptr, false},  // no credentials never get a user's socket
      {"alice", "pw", "Alice", "other", false},
      {"alice", "pw", "ALICE", "pw", true},      // user names ignore case
      {"alice", "pw", "alice", "PW", false},     // passwords do not
      {"alice", "pw", "alice", nullptr, false},
      {nullptr, nullptr, "alice", "pw", false},
      {nullptr, nullptr, nullptr, nullptr, true},
  };
  for (const Case &c : cases) {
    TestPool fresh;
    Pair p = make_pair();
    fresh.Add(p.socket, "http", "h", 80, c.stored_user, c.stored_password, -1);
    Socket *got = fresh.Find("http", "h", 80, c.user, c.password, -1);
    EXPECT_EQ(got != nullptr, c.found) << (c.user ? c.user : "-") << "/" << (c.password ? c.password : "-");
    delete got;
    close(p.peer);
  }
}

TEST_F(ServerPoolTest, HostPortAndOwnerMustMatch) {
  Pair p = add(nullptr, nullptr, 7);
  EXPECT_EQ(pool.Find("http", "example.com", 8080, nullptr, nullptr, 7), nullptr);
  EXPECT_EQ(pool.Find("http", "other.com", 80, nullptr, nullptr, 7), nullptr);
  EXPECT_EQ(pool.Find("https", "example.com", 80, nullptr, nullptr, 7), nullptr);
  EXPECT_EQ(pool.Find("http", "example.com", 80, nullptr, nullptr, -1), nullptr);
  EXPECT_EQ(pool.Find("http", "example.com", 80, nullptr, nullptr, 7), p.socket);
  delete p.socket;
}

TEST_F(ServerPoolTest, TlsAndPlainSocketsNeverServeEachOther) {
  // The "https" command makes a request to host:443 TLS with the scheme
  // still http: the pooled plain socket to that port must not serve it.
  Pair plain = add(nullptr, nullptr, -1, "example.com", 443);
  EXPECT_EQ(pool.Find("http", "example.com", 443, nullptr, nullptr, -1, true), nullptr);
  EXPECT_EQ(pool.Find("http", "example.com", 443, nullptr, nullptr, -1, false), plain.socket);
  delete plain.socket;

  Pair secure = make_pair();
  peers.push_back(secure.peer);
  secure.socket->encrypted = true;
  pool.Add(secure.socket, "http", "example.com", 443, nullptr, nullptr, -1);
  EXPECT_EQ(pool.Find("http", "example.com", 443, nullptr, nullptr, -1, false), nullptr);
  Socket *got = pool.Find("http", "example.com", 443, nullptr, nullptr, -1, true);
  EXPECT_EQ(got, secure.socket);
  got->encrypted = false;  // no TLS session behind this pair to shut down
  delete got;
}

TEST_F(ServerPoolTest, FullPoolEvictsTheOldestAndWarnsOnceWithoutThePassword) {
  pool.limit = 2;
  Pair first = add("bob", "hunter2");
  add("bob", "hunter2");
  add("bob", "hunter2");
  add("bob", "hunter2");
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(peer_closed(first.peer));
  int warnings = 0;
  pthread_mutex_lock(&global->logbuffer->lock);
  for (LOGLINE *l = global->logbuffer->head; l; l = l->next) {
    if (strstr(l->text, "is inadequate")) warnings++;
    EXPECT_EQ(strstr(l->text, "hunter2"), nullptr) << l->text;
  }
  pthread_mutex_unlock(&global->logbuffer->lock);
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(netfx::log_has("http://bob:*@example.com:80"));
}

// Bytes the server sends to an idle connection are seen by whoever takes it
// (its readiness check before reuse), not when it is added.
TEST_F(ServerPoolTest, RefusesSocketsThatCannotBeReused) {
  Pair buffered = make_pair();
  peers.push_back(buffered.peer);
  buffered.socket->PushFront("HTTP/1.1 200", 12);
  pool.Add(buffered.socket, "http", "h", 80, nullptr, nullptr, -1);
  Pair dead = make_pair();
  peers.push_back(dead.peer);
  dead.socket->dead = true;
  pool.Add(dead.socket, "http", "h", 80, nullptr, nullptr, -1);
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(peer_closed(dead.peer));
}

TEST_F(ServerPoolTest, PoolSizeOfZeroOrLessKeepsNothing) {
  for (int size : {0, -1}) {
    pool.limit = size;
    Pair p = add(nullptr, nullptr);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_TRUE(peer_closed(p.peer));
    pool.Clean(false);
  }
}

TEST_F(ServerPoolTest, CleaningDropsExpiredCommonEntriesOnly) {
  Pair common = add(nullptr, nullptr);
  Pair mine = add(nullptr, nullptr, 42);
  pool.CleanAt(false, pool.clock + 29);
  EXPECT_EQ(pool.size(), 2u);
  pool.CleanAt(false, pool.clock + 30);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(peer_closed(common.peer));
  pool.Clean(true);  // force drops every common entry, never a private one
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_FALSE(peer_closed(mine.peer));
}

TEST_F(ServerPoolTest, AnOwnerKeepsOnePrivateEntry) {
  Pair old = add(nullptr, nullptr, 5);
  Pair other = add(nullptr, nullptr, 6);
  Pair now = add(nullptr, nullptr, 5);
  EXPECT_TRUE(peer_closed(old.peer));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.CloseMyTunnel(-1), 0);
  EXPECT_EQ(pool.CloseMyTunnel(5), 1);
  EXPECT_TRUE(peer_closed(now.peer));
  EXPECT_FALSE(peer_closed(other.peer));
}

// Runs body on a fiber of carrier `want` (fibers go to the carriers in
// turn, so a few tries find it) and waits for it.
void on_carrier(int want, const std::function<void()> &body) {
  for (int tries = 0; tries < 16; tries++) {
    std::mutex m;
    std::condition_variable c;
    bool done = false, ran = false;
    std::function<void()> run = [&] {
      if (fiber_carrier_index() == want) {
        body();
        ran = true;
      }
      std::lock_guard<std::mutex> g(m);
      done = true;
      c.notify_all();
    };
    ASSERT_TRUE(fiber_spawn([](void *p) { (*static_cast<std::function<void()> *>(p))(); }, &run));
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(c.wait_for(g, std::chrono::seconds(20), [&] { return done; }));
    if (ran) return;
  }
  FAIL() << "no fiber ran on carrier " << want;
}

// A carrier's fibers give their connections back in runs: a fiber takes one
// its own carrier already watches even from behind a run of the other
// carrier's newer ones, and the newest match when its carrier has none.
// Entries live apart per carrier, yet the pool keeps one order: the
// oldest of all is evicted, and the snapshot lists them oldest first.
TEST_F(ServerPoolTest, OnFibersAConnectionWatchedByTheCallersCarrierIsPreferred) {
  ASSERT_TRUE(fibers_start(2, 256 * 1024, 1, 2));
  auto keep = [&](int count) {
    std::vector<Pair> kept;
    for (int i = 0; i < count; i++) {
      Pair p = make_pair();
      peers.push_back(p.peer);
      // A wait gives the socket its watch on this carrier, as a response
      // read through it would.
      struct pollfd w = {p.socket->fd, POLLOUT, 0};
      EXPECT_EQ(fiber_poll(&w, 1, 1000), 1);
      pool.Add(p.socket, "http", "example.com", 80, nullptr, nullptr, -1);
      kept.push_back(p);
    }
    return kept;
  };
  std::vector<Pair> first, run, last;
  on_carrier(0, [&] { first = keep(2); });
  on_carrier(1, [&] { run = keep(20); });
  std::vector<serverpool_t> listed = pool.Snapshot();
  ASSERT_EQ(listed.size(), 22u);
  EXPECT_EQ(listed.front().socket, first[0].socket);
  EXPECT_EQ(listed[2].socket, run[0].socket);
  EXPECT_EQ(listed.back().socket, run.back().socket);

  pool.limit = 22;
  on_carrier(1, [&] { last = keep(1); });
  EXPECT_EQ(pool.size(), 22u);
  EXPECT_TRUE(peer_closed(first[0].peer));

  Socket *taken = nullptr;
  on_carrier(0, [&] {
    taken = pool.Find("http", "example.com", 80, nullptr, nullptr, -1);
    EXPECT_TRUE(taken && fiber_fd_local(taken->fd));
  });
  EXPECT_EQ(taken, first[1].socket);
  delete taken;
  on_carrier(0, [&] { taken = pool.Find("http", "example.com", 80, nullptr, nullptr, -1); });
  EXPECT_EQ(taken, last[0].socket);
  delete taken;
  // Off fibers the newest match, as always.
  taken = pool.Find("http", "example.com", 80, nullptr, nullptr, -1);
  EXPECT_EQ(taken, run.back().socket);
  delete taken;
  EXPECT_EQ(pool.size(), 19u);
  // A lowered limit drops the common entries past it, wherever they live.
  pool.limit = 4;
  pool.Clean(false);
  EXPECT_EQ(pool.size(), 5u);
  EXPECT_TRUE(peer_closed(run[18].peer));
  EXPECT_FALSE(peer_closed(run[4].peer));
}

}  // namespace
