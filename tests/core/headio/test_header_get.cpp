// Reading heads from a real loopback connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>
#include <time.h>

#include "core/connection/connection.h"
#include "core/headio/header_io.h"
#include "http/protocol/protocol.h"
#include "net/socket/socket.h"

namespace {

// A connected loopback pair: `peer` plays the client, the record holds the
// proxy's end.
class HeadFromSocket : public ::testing::Test {
 protected:
  // addr is zero-initialised, so the port is 0 and bind picks a free one; getsockname reads that
  // port back before connect. connect returns before accept because listen allows a backlog of 1.
  // The accepted fd goes to a Socket that TearDown deletes.
  void SetUp() override {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    peer = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    close(listener);
    conn.client_socket = new Socket(fd);
    conn.keepalive_client = 1;
  }
  void TearDown() override {
    // Resetting the pointer lets TearDown run more than once, as the time-out test does.
    delete conn.client_socket;
    conn.client_socket = nullptr;
    // hang_up sets peer to -1, so a peer that was already closed is not closed again.
    if (peer >= 0) close(peer);
  }
  void send_text(const std::string &text) {
    ASSERT_EQ(write(peer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void hang_up() {
    close(peer);
    peer = -1;
  }
  std::string get(int timeout, int *refuse) {
    // Any head returned is released with free, and "<null>" stands for a null result so that cases
    // compare plain strings.
    char *head = header_get(&conn, 0, timeout, refuse);
    std::string out = head ? head : "<null>";
    free(head);
    return out;
  }

  CONNECTION_T conn;
  int peer = -1;
};

TEST_F(HeadFromSocket, CompleteHeadAfterStrayBlankLines) {
  // The two leading CRLFs are skipped and the head ends at the first empty line, leaving the four
  // bytes of NEXT unread.
  send_text("\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\nNEXT");
  int refuse = -1;
  EXPECT_EQ(get(5, &refuse), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(refuse, 0);
  EXPECT_EQ(conn.client_socket->input_length(), 4u);  // the body stays buffered
}

TEST_F(HeadFromSocket, UnfinishedHeadsAreRefused) {
  send_text("GET / HTTP/1.1\r\nHost: h\r\n");
  int refuse = -1;
  EXPECT_EQ(get(1, &refuse), "<null>");  // time-out
  // A head that never ended is refused with 400, first after the 1-second time-out and then when
  // the peer closes.
  EXPECT_EQ(refuse, 400);

  send_text("X-More: 1\r\n");
  hang_up();
  refuse = -1;
  EXPECT_EQ(get(5, &refuse), "<null>");  // peer closed
  EXPECT_EQ(refuse, 400);
}

TEST_F(HeadFromSocket, NothingReadIsNotARefusal) {
  hang_up();
  int refuse = -1;
  // When the peer closes before sending any byte, the result is null but refuse stays 0.
  EXPECT_EQ(get(5, &refuse), "<null>");
  EXPECT_EQ(refuse, 0);
}

TEST_F(HeadFromSocket, OversizedHeadIs431) {
  std::string head = "GET / HTTP/1.1\r\n";
  // Lines of over 4000 bytes are added until the head is more than 8000 bytes past HEADER_MAX.
  std::string line = "X-Fill: " + std::string(4000, 'f') + "\r\n";
  while (head.size() < HEADER_MAX + 8000) head += line;
  head += "\r\n";
  // The socket buffer holds it all; the writer does not have to wait.
  int size = 1 << 20;
  setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  send_text(head);
  int refuse = -1;
  EXPECT_EQ(get(5, &refuse), "<null>");
  EXPECT_EQ(refuse, 431);
}

// Monotonic milliseconds, so changes to the wall clock do not skew the measured time.
static long long ms_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

TEST_F(HeadFromSocket, TheTimeOutBoundsTheWholeHeadNotEachLine) {
  // One line, then a byte, every 400 ms for 6 s against a 2-second time-out:
  // neither whole lines nor a trickling line may extend it.
  TearDown();  // each case gets a fresh pair
  for (bool bytewise : {false, true}) {
    SetUp();
    int fd = peer;
    // fd is captured by value because SetUp and TearDown change peer. MSG_NOSIGNAL turns a send to
    // a closed end into an error that ends the thread, rather than a SIGPIPE.
    std::thread drip([fd, bytewise] {
      std::string text = bytewise ? "GET / HTTP/1.1\r\nX-Slow: " : "GET / HTTP/1.1\r\n";
      if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) return;
      for (int i = 0; i < 15; i++) {
        usleep(400000);
        const char *more = bytewise ? "a" : "X-Line: 1\r\n";
        if (send(fd, more, strlen(more), MSG_NOSIGNAL) < 0) return;
      }
    });
    long long start = ms_now();
    int refuse = -1;
    EXPECT_EQ(get(2, &refuse), "<null>");
    long long took = ms_now() - start;
    // The slow sender would run for 15 × 400 ms = 6 s, so a result between 1.9 and 3.5 s shows the
    // 2-second time-out counted from the start of the head.
    EXPECT_GE(took, 1900) << bytewise;
    EXPECT_LT(took, 3500) << bytewise;
    EXPECT_EQ(refuse, 400);
    // Makes the thread's remaining sends fail so that join does not wait out the full drip.
    shutdown(peer, SHUT_RDWR);
    drip.join();
    TearDown();
  }
  SetUp();  // for the fixture's own tear-down
}

TEST_F(HeadFromSocket, AClientIsReadOnlyBoundedlyWhileAServersHeadIsAwaited) {
  // The server end stays silent; the client keeps sending 8 MiB.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  conn.server_socket = new Socket(sv[0]);
  int fd = peer;
  // 128 blocks of 64 KiB make 8 MiB, sent without blocking; a full buffer costs a 10 ms pause, not
  // a stall.
  std::thread push([fd] {
    std::string block(65536, 'b');
    for (int i = 0; i < 128; i++)
      if (send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) usleep(10000);
  });
  // The server end never writes, so after 2 seconds no head is returned.
  char *head = header_get(&conn, 1, 2);
  EXPECT_EQ(head, nullptr);
  free(head);
  // No more than 512 KiB of the client's stream may be taken in while waiting.
  EXPECT_LE(conn.client_socket->input_length(), 512u * 1024);
  push.join();
  delete conn.server_socket;
  conn.server_socket = nullptr;
  close(sv[1]);
}

TEST(HeadForLog, CredentialsAndCookiesAreMasked) {
  // A password in the URL, the credentials after the Basic scheme word and cookie values all
  // become *. Header names match whatever their case, and an @ in another header's value is left
  // alone.
  EXPECT_EQ(head_for_log("GET http://bob:s3cret@h/p HTTP/1.1\r\nProxy-Authorization: Basic Ym9iOnMzY3JldA==\r\n"
                         "authorization: Basic eDp5\r\nUser-Agent: a@b:c\r\nCookie: sid=abc\r\n\r\n"),
            "GET http://bob:*@h/p HTTP/1.1\r\nProxy-Authorization: Basic *\r\nauthorization: Basic *\r\n"
            "User-Agent: a@b:c\r\nCookie: *\r\n\r\n");
  // Here the @ lies in the path, so nothing is masked.
  EXPECT_EQ(head_for_log("GET http://h:80/a@b HTTP/1.1\r\n\r\n"), "GET http://h:80/a@b HTTP/1.1\r\n\r\n");
  // Set-Cookie is masked, while WWW-Authenticate carries no secret and is kept.
  EXPECT_EQ(head_for_log("HTTP/1.1 200 OK\r\nSet-Cookie: sid=abc; HttpOnly\r\nWWW-Authenticate: Basic\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nSet-Cookie: *\r\nWWW-Authenticate: Basic\r\n\r\n");
}


TEST(HeaderVariables, NamesAreLowerCasedUnderThePrefixAndTheLastLineWins) {
  CONNECTION_T *conn = connection_new();
  std::vector<HTTP_HEADER> list = {
      {1, "Content-Type", "text/html"},
      {1, "X-Dup", "first"},
      {1, "x-DUP", "second"},
      {1, std::string(2000, 'N'), "long"},
  };
  // Each header becomes SERVER[name] with the name lower-cased, so X-Dup and x-DUP share one
  // variable.
  header_variables(conn, "SERVER", list);
  EXPECT_EQ(*conn->tx->variables.get("SERVER[content-type]"), "text/html");
  EXPECT_EQ(*conn->tx->variables.get("SERVER[x-dup]"), "second");
  // An over-long name is cut to 1023 bytes, bracket and all.
  const std::string cut = "SERVER[" + std::string(1023 - 7, 'n');
  ASSERT_NE(conn->tx->variables.get(cut), nullptr);
  EXPECT_EQ(*conn->tx->variables.get(cut), "long");
  // Three variables: content-type, x-dup and the cut name.
  EXPECT_EQ(conn->tx->variables.size(), 3u);
  connection_free(conn);
}

}  // namespace
