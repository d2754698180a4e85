/*
 * Tests how bodies and tunnels move between a connection's two sockets. net_transfer copies a body
 * from the server side to the client by count, until close, or until silence. The net_filebuf
 * helpers read into and send from a Filebuf, and net_proxy relays both ways. Each test gets a
 * connection whose client and server sockets are loopback pairs. The hooks set by
 * net_transfer_install are cleared before and after each test, so none carries over. Failures show
 * in the CONN_TRANSFER_FAILED flag on conn->tx, which failed() reads.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/filebuf/filebuf.h"
#include "core/connection/connection.h"
#include "core/connection/transfer.h"
#include "net/network/net_fixture.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

using namespace netfx;

namespace {

// A connection whose two sockets are loopback pairs: the test plays the
// client at `client` and the server at `server`.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_global();
    // 8192 bytes, hex 2000, is the chunk size that the chunked tests expect.
    BLOCKSIZE = 8192;
    net_transfer_install(NetTransferHttp{nullptr, nullptr});
    net_transfer_install(NetTransferCache{nullptr, nullptr});
    auto c = tcp_pair(), s = tcp_pair();
    conn = connection_new();
    conn->client_ip = strdup("127.0.0.1");
    conn->client_socket = new Socket(c.first);
    conn->server_socket = new Socket(s.first);
    client = c.second;
    server = s.second;
    // Five seconds of silence ends a transfer unless a test shortens it.
    conn->ctimeout = 5;
  }
  void TearDown() override {
    if (writer.joinable()) writer.join();
    net_transfer_install(NetTransferHttp{nullptr, nullptr});
    net_transfer_install(NetTransferCache{nullptr, nullptr});
    delete conn->server_socket;
    conn->server_socket = nullptr;
    net_close(conn);
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
  bool failed() const { return conn->tx->flags & CONN_TRANSFER_FAILED; }

  CONNECTION_T *conn = nullptr;
  int client = -1, server = -1;
  std::thread writer;
};

TEST_F(TransferTest, KnownLengthStopsAtTheCountAndKeepsWhatFollows) {
  std::string body(20000, 'b');
  write_all(server, body + "NEXT");
  // Side 1 reads from the server socket; with a count of 20000 it stops exactly there, so NEXT is
  // not passed on.
  EXPECT_EQ(net_transfer(conn, 1, 20000), 20000);
  EXPECT_FALSE(failed());
  EXPECT_EQ(read_some(client, 300), body);
  char next[4];
  EXPECT_EQ(conn->server_socket->Read(next, 4, 1), 4) << "bytes after the body stay with the server socket";
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

// Large counted bodies move by splice: the bytes already buffered go first,
// read observers see every byte counted, and what follows the body stays
// with the server socket.
TEST_F(TransferTest, LargeKnownLengthArrivesWholeAndCounted) {
  std::string body;
  // Comma-separated numbers make any lost or reordered span show up in the comparison.
  for (int i = 0; body.size() < 1000000; i++) body += std::to_string(i) + ",";
  body.resize(1000000);
  write_all(server, body.substr(0, 3000));
  // Pulls the first 3000 bytes into the socket's own buffer, as after reading a response head;
  // these must go out before any spliced data.
  ASSERT_GT(conn->server_socket->Read(nullptr, -1, 1), 0);  // read ahead, as after a head
  size_t counted = 0;
  // The observer adds each positive read length. The 3000 buffered bytes were read before it was
  // added, so counted may fall short of the body by that much.
  conn->server_socket->CallBackAdd(
      [](void *arg, ssize_t n, const void *) {
        if (n > 0) *static_cast<size_t *>(arg) += static_cast<size_t>(n);
        return 0;
      },
      &counted, SOCK_EVENT_READ);
  // Writer and reader threads keep both kernel buffers moving; a megabyte would otherwise fill
  // them and stall the transfer.
  writer = std::thread([&] { write_all(server, body.substr(3000) + "NEXT"); });
  std::string got;
  std::thread reader([&] {
    while (got.size() < body.size()) {
      std::string part = read_some(client, 3000);
      if (part.empty()) break;
      got += part;
    }
  });
  EXPECT_EQ(net_transfer(conn, 1, static_cast<ssize_t>(body.size())), static_cast<ssize_t>(body.size()));
  reader.join();
  EXPECT_FALSE(failed());
  EXPECT_TRUE(got == body) << got.size() << " bytes arrived";
  EXPECT_GE(counted, body.size() - 3000);
  char next[4];
  EXPECT_EQ(conn->server_socket->Read(next, 4, 1), 4);
  EXPECT_EQ(std::string(next, 4), "NEXT");
}

TEST_F(TransferTest, LargeBodyCutShortOrRefusedByAnObserverFails) {
  struct Case {
    bool refuse;
  } cases[] = {{false}, {true}};
  for (const auto &c : cases) {
    // Each case gets a fresh pair, since the previous case leaves its sockets at end of file.
    TearDown();
    SetUp();
    if (c.refuse)
      conn->server_socket->CallBackAdd([](void *, ssize_t, const void *) { return -1; }, nullptr, SOCK_EVENT_READ);
    writer = std::thread([this] {
      write_all(server, std::string(100000, 'a'));
      shutdown(server, SHUT_WR);
    });
    std::thread reader([this] { while (!read_some(client, 1500).empty()) {} });
    // Only 100000 of the promised 300000 bytes ever arrive.
    ssize_t moved = net_transfer(conn, 1, 300000);
    writer.join();
    reader.join();
    EXPECT_LT(moved, 300000) << (c.refuse ? "refused" : "cut");
    EXPECT_TRUE(failed()) << (c.refuse ? "refused" : "cut");
  }
}

TEST_F(TransferTest, ShortKnownLengthIsAFailedTransfer) {
  conn->keepalive_client = conn->keepalive_server = 1;
  write_all(server, std::string(100, 'b'));
  shutdown(server, SHUT_WR);
  // The server closed after 100 of 1000 bytes. The count actually moved is returned, and both
  // keep-alive flags are cleared because the body ended short.
  EXPECT_EQ(net_transfer(conn, 1, 1000), 100);
  EXPECT_TRUE(failed());
  EXPECT_EQ(conn->keepalive_client, 0);
  EXPECT_EQ(conn->keepalive_server, 0);
}

TEST_F(TransferTest, CloseDelimitedBodyOutlastsAPauseAndEndsAtClose) {
  writer = std::thread([this] {
    write_all(server, std::string(100, 'a'));
    // A 1.5 s pause is below the 5 s ctimeout, so the transfer keeps waiting.
    usleep(1500000);
    write_all(server, std::string(100, 'b'));
    close(server);
    server = -1;
  });
  // A length of -1 means the body ends when the server closes, giving 100 + 100 = 200 bytes.
  EXPECT_EQ(net_transfer(conn, 1, -1), 200);
  EXPECT_FALSE(failed()) << "ended by the server's close: complete";
  EXPECT_EQ(read_some(client, 300).size(), 200u);
}

TEST_F(TransferTest, SilenceBeyondTheTimeOutIsNotAWholeBody) {
  conn->ctimeout = 1;
  conn->keepalive_client = 1;
  write_all(server, std::string(100, 'a'));
  // With no close, 1 s of silence ends the read; that counts as a failure, and the client loses
  // keep-alive.
  EXPECT_EQ(net_transfer(conn, 1, -1), 100);
  EXPECT_TRUE(failed());
  EXPECT_EQ(conn->keepalive_client, 0);
  EXPECT_EQ(read_some(client, 300).size(), 100u) << "what arrived is still passed on";
}

// Whatever the type or framing: a body sent in pieces over time (events,
// long polling) must not wait for the rest of a block.
TEST_F(TransferTest, BodiesArePassedOnAsTheyArrive) {
  struct Case {
    const char *type;
    bool chunked;
  } cases[] = {
      {"video/mp4", false},
      {"Audio/MPEG", false},
      {"text/html", true},
      {"text/html", false},
      {"text/event-stream", false},
  };
  // A lambda without captures cannot reach the loop variable, so the case is shared through a
  // static pointer.
  static const Case *current;
  net_transfer_install(NetTransferHttp{[](CONNECTION_T *, const char **type, bool *chunked) {
                                          *type = current->type;
                                          *chunked = current->chunked;
                                        },
                                        nullptr});
  for (const auto &c : cases) {
    current = &c;
    // Flags are reset so that a failure in one case does not carry into the next.
    conn->tx->flags = 0;
    std::atomic<bool> done{false};
    std::thread t([&] {
      net_transfer(conn, 1, 1100);
      done = true;
    });
    write_all(server, std::string(100, 'x'));
    // While the server pauses, the first piece has been passed on.
    std::string early = read_some(client, 600);
    EXPECT_EQ(early.size(), 100u) << c.type << (c.chunked ? " chunked" : "");
    write_all(server, std::string(1000, 'y'));
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(early.size() + read_some(client, 300).size(), 1100u);
  }
}

TEST_F(TransferTest, ClientLeavingEndsTheTransferUnlessACacheReaderNeedsIt) {
  conn->ctimeout = 2;
  close(client);
  client = -1;
  write_all(server, std::string(100, 'a'));
  usleep(100000);
  // The close is given 100 ms to take effect. With no cache hook asking for the body, the lost
  // client fails the transfer, and the client socket is left in place.
  net_transfer(conn, 1, 100000);
  EXPECT_TRUE(failed());
  EXPECT_NE(conn->client_socket, nullptr);
}

TEST_F(TransferTest, DetachedClientLetsTheCachedTransferFinish) {
  // A cache hook returning true keeps the transfer going: the client socket is dropped,
  // CONN_CLIENT_DETACHED is set, and the body completes without failing.
  net_transfer_install(NetTransferCache{[](CONNECTION_T *) { return true; }, nullptr});
  close(client);
  client = -1;
  writer = std::thread([this] {
    usleep(300000);
    write_all(server, std::string(5000, 'a'));
  });
  EXPECT_EQ(net_transfer(conn, 1, 5000), 5000);
  EXPECT_TRUE(conn->tx->flags & CONN_CLIENT_DETACHED);
  EXPECT_EQ(conn->client_socket, nullptr);
  EXPECT_FALSE(failed());
}

TEST_F(TransferTest, FilebufReadByCountUntilCloseAndOnSilence) {
  Filebuf fb;
  write_all(server, "0123456789rest");
  // Reads exactly 10 bytes and leaves rest on the socket for the next read.
  EXPECT_EQ(net_filebuf_read(&fb, conn, 1, 10), 10);
  EXPECT_EQ(std::string(fb.data(), fb.size()), "0123456789");

  Filebuf all;
  shutdown(server, SHUT_WR);
  // A length of -1 reads until the server's close, which gives the 4 bytes of rest and is not a
  // failure.
  EXPECT_EQ(net_filebuf_read(&all, conn, 1, -1), 4);
  EXPECT_EQ(std::string(all.data(), all.size()), "rest");
  EXPECT_FALSE(failed());
}

TEST_F(TransferTest, FilebufReadTimesOutAsAFailure) {
  conn->ctimeout = 1;
  write_all(server, "partial");
  // A null Filebuf discards the data but still counts it; 7 bytes followed by silence past
  // ctimeout is a failure.
  EXPECT_EQ(net_filebuf_read(nullptr, conn, 1, -1), 7);
  EXPECT_TRUE(failed());
}

TEST_F(TransferTest, FilebufReadKeepsPipelinedClientData) {
  writer = std::thread([this] {
    write_all(client, "GET /next HTTP/1.1\r\n");
    usleep(200000);
    write_all(server, "body!");
  });
  Filebuf fb;
  EXPECT_EQ(net_filebuf_read(&fb, conn, 1, 5), 5);
  char line[64];
  // The client's pipelined line of 20 bytes is still readable after the body was read from the
  // server.
  EXPECT_EQ(conn->client_socket->GetLine(line, sizeof line, 1), 20);
}

TEST_F(TransferTest, ChunkedSendingSplitsAtTheBlockSize) {
  Filebuf fb;
  std::string body(20000, 'c');
  fb.Add(body.data(), body.size());
  EXPECT_EQ(net_filebuf_send_chunked(&fb, conn, 0), 20000);
  // 20000 = 2 × 8192 + 3616. Chunk sizes are hex, 2000 for 8192 and e20 for 3616, and 0 CRLF CRLF
  // closes the body.
  std::string expect = "2000\r\n" + std::string(8192, 'c') + "\r\n2000\r\n" + std::string(8192, 'c') + "\r\ne20\r\n" +
                       std::string(3616, 'c') + "\r\n0\r\n\r\n";
  EXPECT_EQ(read_some(client, 300), expect);

  EXPECT_EQ(net_filebuf_send_chunked_p(&fb, conn, 0), 20000);
  std::string part = read_some(client, 300);
  // The _p variant leaves off the 5-byte last chunk, 0\r\n\r\n.
  EXPECT_EQ(part.size(), expect.size() - 5) << "no last chunk for a partial send";
}

TEST_F(TransferTest, ChunkedSendingThatStopsEarlySendsNoLastChunk) {
  Filebuf fb;
  std::string body(20000, 'c');
  fb.Add(body.data(), body.size());
  static int writes;
  writes = 0;
  // Fails the fourth write: the first chunk went out whole.
  conn->client_socket->CallBackAdd([](void *, ssize_t, const void *) { return ++writes == 4 ? -1 : 0; }, nullptr,
                                   SOCK_EVENT_WRITE);
  // Each chunk takes three writes: size line, data and CRLF. So the refused fourth write makes the
  // call return -1 without sending the last chunk.
  EXPECT_EQ(net_filebuf_send_chunked(&fb, conn, 0), -1);
  std::string got = read_some(client, 300);
  EXPECT_EQ(got.rfind("2000\r\n", 0), 0u);
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos);
}

TEST_F(TransferTest, DetachedClientIsNotSentAnything) {
  Filebuf fb;
  fb.Add("data", 4);
  conn->tx->flags |= CONN_CLIENT_DETACHED;
  // With the client detached, sends to side 0 report the full length but write nothing.
  EXPECT_EQ(net_filebuf_send(&fb, conn, 0), 4);
  EXPECT_EQ(net_filebuf_send_chunked(&fb, conn, 0), 4);
  EXPECT_EQ(read_some(client, 200), "");
  conn->tx->flags = 0;
  // Side 1 is the server socket, which still receives the data.
  EXPECT_EQ(net_filebuf_send(&fb, conn, 1), 4);
  EXPECT_EQ(read_some(server, 300), "data");
}

TEST_F(TransferTest, TunnelRelaysBothWaysThroughHalfCloses) {
  writer = std::thread([this] {
    write_all(client, "hello");
    shutdown(client, SHUT_WR);
    bool eof = false;
    std::string got = read_some(server, 2000, &eof);
    EXPECT_EQ(got, "hello");
    EXPECT_TRUE(eof) << "the client's close reaches the server";
    write_all(server, "world!");
    shutdown(server, SHUT_WR);
  });
  // Each direction's half close is passed on, and net_proxy returns the bytes relayed both ways, 5
  // + 6 = 11.
  EXPECT_EQ(net_proxy(conn, -1), 11);
  writer.join();
  bool eof = false;
  EXPECT_EQ(read_some(client, 1000, &eof), "world!");
  EXPECT_TRUE(eof);
}

TEST_F(TransferTest, TunnelEndsAfterTheIdleTimeOutEvenWithAStuckPeer) {
  int saved = net_proxy_idle_timeout;
  net_proxy_idle_timeout = 1;
  // The server never reads: once the kernel buffers are full the relay must
  // not block on it.
  fcntl(client, F_SETFL, O_NONBLOCK);
  std::string block(65536, 'z');
  size_t sent = 0;
  // Fills the kernel buffers, up to 400 × 64 KiB, until a non-blocking send accepts no more.
  for (int i = 0; i < 400; i++) {
    ssize_t w = send(client, block.data(), block.size(), MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  long long t0 = now_ms();
  ssize_t relayed = net_proxy(conn, -1);
  EXPECT_GT(relayed, 0);
  // The relay cannot move more than the client sent, and with a 1 s idle time-out it must return
  // well within 10 s.
  EXPECT_LT(relayed, static_cast<ssize_t>(sent) + 1);
  EXPECT_LT(now_ms() - t0, 10000);
  net_proxy_idle_timeout = saved;
}

// Both relays (the kernel's, and the copying one that a rate limit needs)
// count each way and end once the server sent the download allowance.
TEST_F(TransferTest, TunnelCountsEachWayAndEndsAtTheAllowance) {
  for (bool rated : {false, true}) {
    conn->tx->flags = 0;
    conn->tx->transferred = conn->tx->uploaded = 0;
    // An allowance of 6 lets 012345 of the server's 10 bytes through, while the client's 3 bytes
    // are counted separately in uploaded.
    conn->tx->transfer_allowance = 6;
    LimitGroup *group = new LimitGroup(1 << 20);
    conn->client_socket->SetRate(nullptr, rated ? group : nullptr);
    group->Release();
    write_all(client, "up!");
    write_all(server, "0123456789");
    net_proxy(conn, -1);
    EXPECT_EQ(read_some(client, 300), "012345") << rated;
    EXPECT_EQ(read_some(server, 300), "up!") << rated;
    EXPECT_EQ(conn->tx->transferred, 6u) << rated;
    EXPECT_EQ(conn->tx->uploaded, 3u) << rated;
    // The allowance is used up, and CONN_LIMIT_CUT records that it cut the tunnel.
    EXPECT_EQ(conn->tx->transfer_allowance, 0u) << rated;
    EXPECT_TRUE(conn->tx->flags & CONN_LIMIT_CUT) << rated;
    // What the server sent past the allowance stays unread: a fresh pair.
    TearDown();
    SetUp();
  }
}

TEST_F(TransferTest, TunnelStopsAtTheCount) {
  write_all(client, "0123456789");
  // A count of 4 ends the tunnel after four bytes from the client.
  EXPECT_EQ(net_proxy(conn, 4), 4);
  EXPECT_EQ(read_some(server, 300), "0123");
}

}  // namespace
