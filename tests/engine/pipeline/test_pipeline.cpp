// The pure decisions of the pipeline and the upstream exchange, and body
// collection on socket pairs.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/filebuf/filebuf.h"
#include "core/connection/connection.h"
#include "core/request/request.h"
#include "engine/pipeline/pipeline.h"
#include "engine/proto_http/proto_http.h"
#include "http/protocol/protocol.h"
#include "net/network/net_fixture.h"
#include "net/socket/socket.h"

namespace {

// Records a test failure for a head that does not parse, but still returns the null.
HEADER *request(const char *text) {
  HEADER *h = http_header_parse_request(text);
  EXPECT_NE(h, nullptr) << text;
  return h;
}

// As the cases show, an HTTP/1.1 request persists unless it says close, while an HTTP/1.0 one
// persists only with a keep-alive header. Proxy-Connection: close overrides Connection:
// keep-alive. The response's Connection header leaves the client flag as it is, and CONNECT is
// never kept.
TEST(KeepAlive, ClientFlagFromRequestAndResponse) {
  struct Case {
    const char *request;
    const char *response;  // null: none yet
    int expected;
  } cases[] = {
      {"GET http://a/ HTTP/1.1\r\n\r\n", nullptr, 1},  // HTTP/1.1 persists by default
      {"GET http://a/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1},
      {"GET http://a/ HTTP/1.1\r\nConnection: close\r\n\r\n", nullptr, 0},
      {"GET http://a/ HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n", 0},
      {"GET http://a/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n", nullptr, 1},
      {"GET http://a/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", nullptr, 1},
      {"GET http://a/ HTTP/1.1\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n\r\n", nullptr, 0},
      {"CONNECT a:443 HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n", nullptr, 0},
  };
  // Each case is checked twice: first from its heads, then with CONN_TRANSFER_FAILED set, which
  // forces keepalive_client to 0 whatever the heads say.
  for (const Case &c : cases) {
    CONNECTION_T conn;
    conn.tx->request = request(c.request);
    conn.tx->response = c.response ? http_header_parse_response(c.response) : nullptr;
    keepalive_check_client(&conn);
    EXPECT_EQ(conn.keepalive_client, c.expected) << c.request << (c.response ? c.response : "");
    conn.tx->flags |= CONN_TRANSFER_FAILED;
    keepalive_check_client(&conn);
    EXPECT_EQ(conn.keepalive_client, 0);
    http_header_free(conn.tx->request);
    http_header_free(conn.tx->response);
  }
}

TEST(KeepAlive, ServerFlagFromResponse) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  struct Case {
    const char *response;
    int server, client;  // client -1: left as it was
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 1, -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", 0, -1},
      {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive\r\n\r\n", 1, -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n", 0, -1},
      {"HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\n", 0, -1},
      {"HTTP/1.1 404 No\r\nContent-Length: 1\r\n\r\n", 0, -1},
      {"HTTP/1.1 302 Found\r\nContent-Length: 1\r\n\r\n", 1, -1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, -1},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, 0},  // ends at close: neither side kept
      {"HTTP/1.1 304 Not Modified\r\n\r\n", 1, -1},
  };
  // A response is kept with HTTP/1.1 or an explicit keep-alive plus a known end: a length,
  // chunking, or a 304. 500 and 404 drop it. A 200 with neither length nor chunking ends at close,
  // so the client flag is cleared too.
  for (const Case &c : cases) {
    CONNECTION_T conn;
    // Each case wraps its own dup of one end, so each Socket has a descriptor of its own; the pair
    // itself is closed once after the loop.
    conn.server_socket = new Socket(dup(fds[0]));
    conn.tx->response = http_header_parse_response(c.response);
    keepalive_check_server(&conn);
    EXPECT_EQ(conn.keepalive_server, c.server) << c.response;
    EXPECT_EQ(conn.keepalive_client, c.client) << c.response;
    http_header_free(conn.tx->response);
    delete conn.server_socket;
  }
  close(fds[0]);
  close(fds[1]);
}

// nullptr sets every bit and "" leaves the mask as it is. Letters set bits; "-" switches to
// clearing until a "+" switches back. So 0x901 loses f (0x1) and a (0x800) and gains d (0x200),
// giving 0x300. Unknown characters are ignored.
TEST(Bypass, ArgumentSetsAndClearsBits) {
  EXPECT_EQ(bypass_apply(0, nullptr), 0xffffffffu);
  EXPECT_EQ(bypass_apply(0x4, ""), 0x4u);
  EXPECT_EQ(bypass_apply(0, "fk"), 0x101u);
  EXPECT_EQ(bypass_apply(0x1 | 0x100 | 0x800, "-fa+d"), 0x300u);
  EXPECT_EQ(bypass_apply(0, "zq!"), 0u);
}

// At load 0 the traced cases fit (limit - slot) * seconds * 1000 / (limit + slot) milliseconds.
// For example, 50 of 100 with 10 s gives 50 * 10000 / 150 = 3333, and 99 of 100 gives 10000 / 199
// = 50. Load 4 halves 3333 to 1666, and a full table gives 0.
TEST(QuickResponse, WaitShrinksWithSlotAndLoad) {
  EXPECT_EQ(quick_response_wait(0, 100, 10, 0), 10000);
  EXPECT_EQ(quick_response_wait(50, 100, 10, 0), 3333);  // 50*10s/150
  EXPECT_EQ(quick_response_wait(50, 100, 10, 4), 1666);  // 50*10s/300
  EXPECT_EQ(quick_response_wait(99, 100, 10, 0), 50);
  // The default one-second time-out still gives busy slots a real wait.
  EXPECT_EQ(quick_response_wait(3, 16384, 1, 1), 999);
  EXPECT_EQ(quick_response_wait(16384, 16384, 1, 1), 0);
}

// Collects bodies written by a peer through the connection's server side.
class Collect : public ::testing::Test {
 protected:
  // The peer end plays the origin server. The two-second time-outs make a read that waits for more
  // bytes fail quickly.
  void SetUp() override {
    netfx::ensure_global();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.server_socket = new Socket(fds[0]);
    peer = fds[1];
    conn.ctimeout = conn.timeout = 2;
    conn.tx->request = request("GET http://a/ HTTP/1.1\r\n\r\n");
  }
  void TearDown() override {
    delete conn.server_socket;
    conn.server_socket = nullptr;
    if (peer >= 0) close(peer);
    http_header_free(conn.tx->request);
    http_header_free(conn.tx->response);
    conn.tx->request = conn.tx->response = nullptr;
  }
  // head becomes the parsed response and body is everything the peer sends. Closing the peer gives
  // the end-of-file that a close-delimited body needs; close_after false leaves the body to end by
  // its own framing.
  void serve(const std::string &head, const std::string &body, bool close_after = true) {
    conn.tx->response = http_header_parse_response(head.c_str());
    ASSERT_EQ(write(peer, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    if (close_after) {
      close(peer);
      peer = -1;
    }
  }
  CONNECTION_T conn;
  int peer = -1;
};

TEST_F(Collect, ChunkedBodyWithTrailersIsDecoded) {
  serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "5;x=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n", false);
  bool overflow = true;
  // The extension ";x=1" and the trailer are skipped, and only chunk data is collected. The peer
  // stays open, so the zero chunk and blank line alone must end the read.
  Filebuf *b = http_transfer_filebuf(&conn, 1, 0, &overflow);
  EXPECT_EQ(std::string(b->data(), b->size()), "hello world");
  EXPECT_FALSE(overflow);
  EXPECT_FALSE(conn.tx->flags & CONN_TRANSFER_FAILED);
  delete b;
}

TEST_F(Collect, ChunkedBodyStopsAtTheLimitKeepingTheNextChunk) {
  serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "4\r\nabcd\r\n8\r\nefghijkl\r\n0\r\n\r\n", false);
  bool overflow = false;
  // With a limit of 6, the 4-byte chunk fits but the 8-byte one would make 12. Collection stops
  // with overflow after reading that chunk's size line and records the 8 in pending_chunk.
  Filebuf *b = http_transfer_filebuf(&conn, 1, 6, &overflow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(std::string(b->data(), b->size()), "abcd");
  EXPECT_EQ(conn.tx->pending_chunk.size, 8);
  delete b;
}

// After a collection stopped at its limit, the rest is read on from the
// chunk whose size line it took, whether it is dropped or collected: the
// bytes after the body are left for what follows it.
TEST_F(Collect, ReadersGoOnFromTheChunkLeftAtTheLimit) {
  enum Reader { DISCARD, COLLECT };
  for (Reader reader : {DISCARD, COLLECT}) {
    // TearDown followed by SetUp gives each reader a fresh socket pair and request.
    TearDown();
    SetUp();
    serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
          "4\r\nabcd\r\n8\r\nefghijkl\r\n0\r\n\r\nNEXT");
    conn.tx->flags = 0;
    bool overflow = false;
    delete http_transfer_filebuf(&conn, 1, 6, &overflow);
    ASSERT_TRUE(overflow);
    if (reader == DISCARD) {
      // The discard returns the 8 bytes of the pending chunk that it dropped. Either reader then
      // consumes the zero chunk, sets pending_chunk back to -1 and stops before "NEXT".
      EXPECT_EQ(http_transfer_discard(&conn, 1), 8);
    } else {
      Filebuf *rest = http_transfer_filebuf(&conn, 1);
      EXPECT_EQ(std::string(rest->data(), rest->size()), "efghijkl");
      delete rest;
    }
    EXPECT_FALSE(conn.tx->flags & CONN_TRANSFER_FAILED) << reader;
    EXPECT_EQ(conn.tx->pending_chunk.size, -1);
    char after[16] = {};
    EXPECT_EQ(conn.server_socket->Read(after, 4, -1), 4) << reader;
    EXPECT_STREQ(after, "NEXT");
  }
}

// A chunk left pending by the request body is not taken for the response's.
TEST_F(Collect, APendingChunkBelongsToItsSide) {
  serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n");
  // As the test's name says, this chunk was left by the request body, so the response collection
  // must ignore it and leave it untouched.
  conn.tx->pending_chunk = {5, 0};
  Filebuf *b = http_transfer_filebuf(&conn, 1);
  EXPECT_EQ(std::string(b->data(), b->size()), "abc");
  EXPECT_EQ(conn.tx->pending_chunk.size, 5);
  delete b;
}

TEST_F(Collect, MalformedOrCutBodiesFail) {
  // Each body must set CONN_TRANSFER_FAILED: a size line that is not hex, a chunk cut short by the
  // close, and a body that closes without its zero chunk.
  for (const char *body : {"zz\r\nabc\r\n0\r\n\r\n", "5\r\nab", "3\r\nabc\r\n"}) {
    TearDown();
    SetUp();
    serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", body);
    conn.tx->flags = 0;
    delete http_transfer_filebuf(&conn, 1);
    EXPECT_TRUE(conn.tx->flags & CONN_TRANSFER_FAILED) << body;
  }
}

TEST_F(Collect, CloseDelimitedBodyStopsAtTheLimit) {
  // With no length or chunking, the body runs to the peer's close; the reader stops at 60 of the
  // 100 bytes.
  serve("HTTP/1.1 200 OK\r\n\r\n", std::string(100, 'x'));
  bool overflow = false;
  Filebuf *b = http_transfer_filebuf(&conn, 1, 60, &overflow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(b->size(), 60u);
  delete b;
}

TEST_F(Collect, LengthBeyondTheLimitIsNotRead) {
  serve("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", std::string(100, 'x'), false);
  bool overflow = false;
  // A declared length of 100 beyond the limit of 60 is refused before anything is read. The bytes
  // stay in the socket, so a second call allowing 100 gets all of them.
  Filebuf *b = http_transfer_filebuf(&conn, 1, 60, &overflow);
  EXPECT_TRUE(overflow);
  EXPECT_EQ(b->size(), 0u);
  delete b;
  b = http_transfer_filebuf(&conn, 1, 100, &overflow);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(b->size(), 100u);
  delete b;
}

}  // namespace

namespace {


}  // namespace
