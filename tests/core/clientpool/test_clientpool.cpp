/*
 * Tests ClientPool, which holds parked connections between requests. It hands one back to the
 * connection handler when its client sends data, closes or stays idle too long. Env installs
 * record_and_close as that handler once for the program, so each hand-back is recorded as a client
 * id and dead flag under returned_lock before the connection is closed. Tests park connections
 * with Add, drive the pool themselves with PollOnce, and read the records through wait_returned.
 */
#include "core/clientpool/clientpool.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/filebuf/filebuf.h"
#include "core/connection/connection.h"
#include "net/network/net_fixture.h"
#include "net/socket/socket.h"

using namespace netfx;

namespace {

struct Returned {
  unsigned int client_id;
  bool dead;
};
// Guards returned, which the handler fills and wait_returned reads.
std::mutex returned_lock;
std::vector<Returned> returned;

// Stands in for the request pipeline: records what came back and closes it.
void record_and_close(CONNECTION_T *conn) {
  {
    std::lock_guard<std::mutex> g(returned_lock);
    returned.push_back({conn->client_id, conn->client_socket->dead});
  }
  net_close(conn);
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ensure_global();
    threads_init();
    connection_handler_install(record_and_close);
  }
};
[[maybe_unused]] auto *env = ::testing::AddGlobalTestEnvironment(new Env);

class ClientPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> g(returned_lock);
    returned.clear();
  }
  void TearDown() override {
    for (int fd : peers) close(fd);
  }

  // Parks a new connection; returns the test's end of it.
  int park(unsigned int id, int requests = 1, int keeptimeout = 60, int timeout = 60) {
    auto p = tcp_pair();
    CONNECTION_T *conn = connection_new();
    conn->client_id = id;
    conn->client_ip = strdup("127.0.0.1");
    conn->client_socket = new Socket(p.first);
    conn->requests = requests;
    conn->keeptimeout = keeptimeout;
    conn->timeout = timeout;
    pool.Add(conn);
    peers.push_back(p.second);
    return p.second;
  }

  // Runs poll rounds until n connections came back (bounded).
  std::vector<Returned> wait_returned(size_t n, int max_ms = 5000) {
    long long end = now_ms() + max_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(returned_lock);
        if (returned.size() >= n || now_ms() > end) return returned;
      }
      pool.PollOnce(200);
    }
  }

  ClientPool pool;
  std::vector<int> peers;
};

TEST_F(ClientPoolTest, OneWakeUpPerBatchOfAdditions) {
  for (unsigned int i = 1; i <= 10; i++) park(i);
  int pending = 0;
  // Ten Adds before any poll leave a single wake byte pending, because only the first addition of
  // a batch wakes the poller.
  ioctl(pool.wake_fd(), FIONREAD, &pending);
  EXPECT_EQ(pending, 1);
  // PollOnce takes in the whole batch and drains the wake byte.
  pool.PollOnce(0);
  EXPECT_EQ(pool.size(), 10u);
  ioctl(pool.wake_fd(), FIONREAD, &pending);
  EXPECT_EQ(pending, 0);
  park(11);
  ioctl(pool.wake_fd(), FIONREAD, &pending);
  EXPECT_EQ(pending, 1) << "the next batch wakes the poller again";
}

TEST_F(ClientPoolTest, NewDataHandsOnlyThatConnectionBack) {
  for (unsigned int i = 1; i <= 50; i++) park(i);
  pool.PollOnce(0);
  // peers[20] belongs to the 21st park, client id 21; only that connection is handed back, and the
  // other 49 stay parked.
  write_all(peers[20], "GET / HTTP/1.1\r\n\r\n");
  auto back = wait_returned(1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].client_id, 21u);
  EXPECT_FALSE(back[0].dead);
  EXPECT_EQ(pool.size(), 49u);
}

TEST_F(ClientPoolTest, ClientCloseAndResetComeBackDead) {
  park(1);
  park(2);
  pool.PollOnce(0);
  shutdown(peers[0], SHUT_WR);
  // close_reset closes the descriptor itself, so its entry, the last one in peers, is removed
  // before TearDown closes the rest.
  close_reset(peers[1]);
  peers.pop_back();
  auto back = wait_returned(2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].dead);
  EXPECT_TRUE(back[1].dead);
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(ClientPoolTest, IdleConnectionsExpireByTheirLimit) {
  park(1, 1, 1, 100);    // has made requests: keeptimeout applies
  park(2, 0, 100, 1);    // has made none: timeout applies
  park(3, 1, 100, 100);  // stays
  long long t0 = now_ms();
  auto back = wait_returned(2, 6000);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].dead && back[1].dead);
  // Both expiring limits are 1 s, so neither connection can come back before about a second has
  // passed.
  EXPECT_GE(now_ms() - t0, 900);
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(ClientPoolTest, BufferedRequestIsHandedBackAtOnce) {
  auto p = tcp_pair();
  peers.push_back(p.second);
  CONNECTION_T *conn = connection_new();
  conn->client_id = 7;
  conn->client_socket = new Socket(p.first);
  // The 18 bytes of the request sit in the socket's own buffer, not in the kernel's, so the
  // descriptor never shows readable and Add must hand the connection back without waiting for
  // data.
  conn->client_socket->PushFront("GET / HTTP/1.1\r\n\r\n", 18);
  pool.Add(conn);
  auto back = wait_returned(1, 2000);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].client_id, 7u);
  EXPECT_FALSE(back[0].dead);
}

TEST_F(ClientPoolTest, CleanClosesEveryParkedConnection) {
  for (unsigned int i = 1; i <= 5; i++) park(i);
  pool.PollOnce(0);
  // Clean empties the pool at once and hands every connection back dead, and each test end then
  // reads end of file.
  pool.Clean();
  EXPECT_EQ(pool.size(), 0u);
  auto back = wait_returned(5);
  ASSERT_EQ(back.size(), 5u);
  for (const auto &r : back) EXPECT_TRUE(r.dead);
  for (int fd : peers) {
    bool eof = false;
    read_some(fd, 2000, &eof);
    EXPECT_TRUE(eof);
  }
}

TEST_F(ClientPoolTest, ShowConnectionsListsParkedConnections) {
  park(4, 2);
  park(5, 3);
  pool.PollOnce(0);
  Filebuf fb;
  pool.show_connections(&fb);
  std::string page(fb.data(), fb.size());
  // Rows alternate between listeven and listodd, Requests is the count given to park, and Idle is
  // 0 right after parking.
  EXPECT_EQ(page,
            "<table class=\"list\">\n"
            "<tr class=\"listhead\"><td colspan=\"4\" align=\"center\"><b>Client pool</b></td></tr>\n"
            "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n"
            "<tr class=\"listeven\"><td>4</td><td>127.0.0.1</td><td>2</td><td>0</td></tr>\n"
            "<tr class=\"listodd\"><td>5</td><td>127.0.0.1</td><td>3</td><td>0</td></tr>\n"
            "</table>\n");
}

}  // namespace
