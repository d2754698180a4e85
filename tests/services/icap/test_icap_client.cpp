// The ICAP client against a scripted server on loopback: the preview
// splits on the wire, 100 Continue, 204, a modified response fed one byte
// at a time, a pooled connection the server closed, chunk sizes that are
// malformed or beyond the bound, and a server that never answers (one
// resend, then failure).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/icap/icap.h"

namespace {

// Each row pairs a body size and the preview size from OPTIONS with the expected plan: whether a
// Preview header is written, how many body bytes go in the preview, and whether the preview ends
// with ieof. For example, 1024 bytes against a preview of 1024 fit whole, so ieof is set, while
// 1025 leaves one byte for after 100 Continue.
TEST(IcapPreview, SplitTable) {
  struct Case {
    size_t size;
    long preview;
    bool header;
    size_t bytes;
    bool ieof;
  } cases[] = {
      {3000, 1024, true, 1024, false},  // preview, then the rest after 100
      {500, 1024, true, 500, true},     // whole body in the preview
      {1024, 1024, true, 1024, true},   // exactly the preview size
      {1025, 1024, true, 1024, false},
      {10, 0, true, 0, false},          // a zero preview: decide on the head
      {500, -1, false, 500, false},     // no size announced: no Preview, all at once
      {0, 1024, false, 0, false},       // no body
  };
  for (const Case &c : cases) {
    // Each failure message carries size/preview so a failing row can be told apart.
    IcapPreviewPlan p = icap_preview_plan(c.size, c.preview);
    EXPECT_EQ(p.preview_header, c.header) << c.size << "/" << c.preview;
    EXPECT_EQ(p.preview_bytes, c.bytes) << c.size << "/" << c.preview;
    EXPECT_EQ(p.ieof, c.ieof) << c.size << "/" << c.preview;
  }
}

TEST(IcapEncapsulated, ParsesEntriesIgnoringCaseAndBlanks) {
  // Entries are split on commas with the blanks around them dropped, and names match in any case.
  // Every entry not present reads -1, so a real offset of 0 stays distinct from an absent one.
  IcapOffsets o = icap_encapsulation_parse("req-hdr=0, RES-HDR=137,  res-body=296");
  EXPECT_EQ(o.req_hdr, 0);
  EXPECT_EQ(o.res_hdr, 137);
  EXPECT_EQ(o.res_body, 296);
  EXPECT_EQ(o.req_body, -1);
  EXPECT_EQ(o.null_body, -1);
  o = icap_encapsulation_parse("null-body=0");
  EXPECT_EQ(o.null_body, 0);
  EXPECT_EQ(o.req_hdr, -1);
  o = icap_encapsulation_parse("");
  EXPECT_EQ(o.res_hdr, -1);
}

// ---- scripted server ----------------------------------------------------------------

// Reads from fd until text ends with terminator (or the peer closes).
std::string read_until(int fd, const std::string &terminator) {
  std::string got;
  char c;
  // compare returns nonzero while the tail differs from terminator. Reading one byte at a time
  // never consumes bytes past the terminator, which the next read_until call in a script still
  // needs.
  while (got.size() < terminator.size() || got.compare(got.size() - terminator.size(), terminator.size(), terminator)) {
    struct pollfd p = {fd, POLLIN, 0};
    // On a 5 second silence or a closed peer, it returns what it has so far, so a broken exchange
    // fails on content rather than hanging the test.
    if (poll(&p, 1, 5000) <= 0 || recv(fd, &c, 1, 0) != 1) break;
    got += c;
  }
  return got;
}

// Sends text one byte per write, so the reader meets every split.
void drip(int fd, const std::string &text) {
  int one = 1;
  // Without Nagle, each one-byte send leaves as its own segment, and the 200 µs pause keeps the
  // client's reads from merging them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char c : text) {
    send(fd, &c, 1, MSG_NOSIGNAL);
    usleep(200);
  }
}

// One connection's script: gets the descriptor, returns whether to keep
// serving it.
using Script = std::function<bool(int fd, int connection, int message)>;

// Port 0 lets the kernel choose a free loopback port, and getsockname reads it back into port. One
// accept thread starts a worker per connection, and each worker calls the script with message
// numbers 0, 1, 2… until the script returns false.
class Server {
 public:
  explicit Server(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    // The order matters: shutting the listening socket makes accept fail so run returns, and only
    // after that join is workers_ no longer growing, so it can be walked.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    {
      // Connections the client keeps pooled would hold the workers.
      std::lock_guard<std::mutex> g(mutex);
      // A worker blocked in read_until on a pooled connection wakes once its socket is shut down,
      // and only then can the joins below finish.
      for (int c : open_) shutdown(c, SHUT_RDWR);
    }
    for (auto &t : workers_) t.join();
  }
  int port = 0;
  std::atomic<int> connections{0};
  // Filled through record under mutex, in the order the scripts call it.
  std::vector<std::string> received;  // every message head+body, in order
  std::mutex mutex;

  void record(const std::string &s) {
    std::lock_guard<std::mutex> g(mutex);
    received.push_back(s);
  }

 private:
  void run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Post-increment, so the first connection is numbered 0 and connections ends as the total
      // accepted.
      int n = connections++;
      {
        std::lock_guard<std::mutex> g(mutex);
        open_.push_back(c);
      }
      workers_.emplace_back([this, c, n] {
        for (int m = 0; !stop_ && script_(c, n, m); m++) {
        }
        close(c);
      });
    }
  }
  Script script_;
  int fd_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::vector<int> open_;
};

// The first reply announces a preview of 1024 bytes. The second has no Preview header, which makes
// the client send the whole body without one.
const char OPTIONS_1024[] = "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nPreview: 1024\r\nISTag: \"t1\"\r\n"
                            "Encapsulated: null-body=0\r\n\r\n";
const char OPTIONS_NONE[] = "ICAP/1.0 200 OK\r\nMethods: RESPMOD\r\nEncapsulated: null-body=0\r\n\r\n";

IcapRequest respmod(const std::string &body) {
  // IcapRequest keeps only a pointer to the body, so the bytes live in this static string. Each
  // call overwrites it, so only the latest request's body stays valid.
  static std::string keep;
  keep = body;
  IcapRequest r;
  r.mode = ICAP_RESPMOD;
  r.request_head = "GET http://o.test/f HTTP/1.1\r\nHost: o.test\r\n\r\n";
  r.response_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.body = keep.data();
  r.body_size = keep.size();
  r.headers.emplace_back("X-Client-IP", "127.0.0.1");
  return r;
}

TEST(IcapExchange, PreviewThenContinueThenRest) {
  std::string body(3000, 'b');
  Server srv([&](int fd, int, int m) {
    if (m == 0) {
      srv.record(read_until(fd, "\r\n\r\n"));
      send(fd, OPTIONS_1024, strlen(OPTIONS_1024), MSG_NOSIGNAL);
      return true;
    }
    // The ICAP head, the encapsulated HTTP request head and the response head each end in a blank
    // line, so three reads take them in turn.
    std::string head = read_until(fd, "\r\n\r\n");                // ICAP head
    head += read_until(fd, "\r\n\r\n");                           // request head
    head += read_until(fd, "\r\n\r\n");                           // response head
    // A 3000-byte body exceeds the preview, so the preview ends with a plain zero chunk, not ieof.
    std::string preview = read_until(fd, "\r\n0\r\n\r\n");
    srv.record(head);
    srv.record(preview);
    // 25 is the length of the 100 Continue line plus its blank line.
    send(fd, "ICAP/1.0 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    srv.record(read_until(fd, "\r\n0\r\n\r\n"));
    const char *done = "ICAP/1.0 204 No Content\r\nISTag: \"t1\"\r\n\r\n";
    send(fd, done, strlen(done), MSG_NOSIGNAL);
    return true;
  });
  IcapService svc("127.0.0.1", srv.port, "/echo", ICAP_RESPMOD);
  IcapRequest req = respmod(body);
  IcapAnswer a = icap_exchange(svc, req);
  EXPECT_EQ(a.outcome, ICAP_UNMODIFIED);
  // The server records the OPTIONS request, the RESPMOD heads, the preview and the rest.
  ASSERT_EQ(srv.received.size(), 4u);
  EXPECT_EQ(srv.received[0].rfind("OPTIONS icap://127.0.0.1:", 0), 0u);
  const std::string &head = srv.received[1];
  EXPECT_NE(head.find("RESPMOD icap://127.0.0.1:" + std::to_string(srv.port) + "/echo ICAP/1.0\r\n"), std::string::npos);
  EXPECT_NE(head.find("Preview: 1024\r\n"), std::string::npos);
  EXPECT_NE(head.find("Allow: 204\r\n"), std::string::npos);
  // The offsets come from the head sizes: req-hdr at 0, res-hdr after the request head, and
  // res-body after both heads.
  size_t reqlen = req.request_head.size();
  EXPECT_NE(head.find("Encapsulated: req-hdr=0, res-hdr=" + std::to_string(reqlen) + ", res-body=" +
                      std::to_string(reqlen + req.response_head.size()) + "\r\n"),
            std::string::npos);
  // 0x400 is 1024, the preview, and 0x7b8 is 1976, the other 3000 − 1024 bytes sent after 100
  // Continue.
  EXPECT_EQ(srv.received[2], "400\r\n" + std::string(1024, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(srv.received[3], "7b8\r\n" + std::string(1976, 'b') + "\r\n0\r\n\r\n");
  // The one connection served OPTIONS and the exchange, and went back to
  // the pool.
  EXPECT_EQ(srv.connections.load(), 1);
}

TEST(IcapExchange, SmallBodyEndsWithIeofAndNoSizeMeansNoPreviewHeader) {
  // With Preview 1024, a 500-byte body fits the preview and ends in "0; ieof". With no Preview
  // announced, the same body goes out whole with a plain terminator and no Preview header.
  for (bool announced : {true, false}) {
    std::vector<std::string> got;
    Server srv([&](int fd, int, int m) {
      if (m == 0) {
        read_until(fd, "\r\n\r\n");
        const char *o = announced ? OPTIONS_1024 : OPTIONS_NONE;
        send(fd, o, strlen(o), MSG_NOSIGNAL);
        return true;
      }
      std::string all = read_until(fd, "\r\n\r\n") + read_until(fd, "\r\n\r\n") + read_until(fd, "\r\n\r\n");
      all += read_until(fd, announced ? "0; ieof\r\n\r\n" : "\r\n0\r\n\r\n");
      srv.record(all);
      const char *done = "ICAP/1.0 204 No Content\r\n\r\n";
      send(fd, done, strlen(done), MSG_NOSIGNAL);
      // Closing after one exchange is enough, since each iteration builds its own Server.
      return false;
    });
    IcapService svc("127.0.0.1", srv.port, "/echo", ICAP_RESPMOD);
    IcapAnswer a = icap_exchange(svc, respmod(std::string(500, 's')));
    EXPECT_EQ(a.outcome, ICAP_UNMODIFIED);
    ASSERT_EQ(srv.received.size(), 1u);
    const std::string &all = srv.received[0];
    EXPECT_EQ(all.find("Preview:") != std::string::npos, announced);
    // 0x1f4 is 500, the whole body in one chunk either way.
    std::string tail = "1f4\r\n" + std::string(500, 's') + (announced ? "\r\n0; ieof\r\n\r\n" : "\r\n0\r\n\r\n");
    ASSERT_GE(all.size(), tail.size());
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
  }
}

TEST(IcapExchange, ModifiedResponseFedOneByteAtATime) {
  // res-body=45 is the length of the HTTP head "HTTP/1.1 403 Forbidden\r\nContent-Length:
  // 7\r\n\r\n", so the body starts at "5; ext=1". The client has to skip that chunk extension and
  // join the 5- and 6-byte chunks into "hello world".
  std::string answer =
      "ICAP/1.0 200 OK\r\nISTag: \"abc\"\r\nX-Virus-ID: Eicar Test\r\nEncapsulated: res-hdr=0, res-body=45\r\n\r\n"
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\n"
      "5; ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  Server srv([&](int fd, int, int m) {
    if (m == 0) {
      read_until(fd, "\r\n\r\n");
      send(fd, OPTIONS_1024, strlen(OPTIONS_1024), MSG_NOSIGNAL);
      return true;
    }
    read_until(fd, "\r\n\r\n");
    read_until(fd, "\r\n\r\n");
    read_until(fd, "\r\n\r\n");
    // The 5-byte body fits the 1024-byte preview, so it ends with ieof.
    read_until(fd, "0; ieof\r\n\r\n");
    // Sent one byte at a time, so every parse step of the client meets a split read.
    drip(fd, answer);
    return true;
  });
  IcapService svc("127.0.0.1", srv.port, "/avscan", ICAP_RESPMOD);
  IcapAnswer a = icap_exchange(svc, respmod("EICAR"));
  ASSERT_EQ(a.outcome, ICAP_MODIFIED) << a.error;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.http_head, "HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\n");
  EXPECT_FALSE(a.head_is_request);
  EXPECT_EQ(a.body, "hello world");
  EXPECT_EQ(a.istag, "\"abc\"");
  EXPECT_EQ(a.virus_id, "Eicar Test");
}

TEST(IcapExchange, PooledConnectionClosedByTheServerIsReplaced) {
  Server srv([&](int fd, int, int m) {
    // The script reads and branches on the method, not on m, because the replacement connection
    // starts straight with RESPMOD.
    std::string head = read_until(fd, "\r\n\r\n");
    if (head.rfind("OPTIONS", 0) == 0) {
      send(fd, OPTIONS_1024, strlen(OPTIONS_1024), MSG_NOSIGNAL);
      return true;
    }
    read_until(fd, "\r\n\r\n");
    read_until(fd, "\r\n\r\n");
    read_until(fd, "0; ieof\r\n\r\n");
    const char *done = "ICAP/1.0 204 No Content\r\n\r\n";
    send(fd, done, strlen(done), MSG_NOSIGNAL);
    // Returning false makes the worker close the socket right after the 204.
    return false;  // closes a connection the client has just pooled
  });
  IcapService svc("127.0.0.1", srv.port, "/echo", ICAP_RESPMOD);
  EXPECT_EQ(icap_exchange(svc, respmod("one")).outcome, ICAP_UNMODIFIED);
  // The pause lets the close reach the client before the second exchange picks the pooled
  // connection.
  usleep(100000);
  EXPECT_EQ(icap_exchange(svc, respmod("two")).outcome, ICAP_UNMODIFIED);
  // The second exchange is expected to open exactly one new connection.
  EXPECT_EQ(srv.connections.load(), 2);
}

TEST(IcapExchange, ErrorStatusesAndMalformedAnswersAreNoModification) {
  struct Case {
    const char *answer;
    IcapOutcome outcome;
  } cases[] = {
      {"ICAP/1.0 500 Server Error\r\n\r\n", ICAP_ERROR_STATUS},
      {"ICAP/1.0 404 Not Found\r\n\r\n", ICAP_ERROR_STATUS},
      {"ICAP/1.0 200 OK\r\n\r\n", ICAP_FAILED},  // no Encapsulated
      {"ICAP/1.0 200 OK\r\nEncapsulated: req-body=0, res-body=0\r\n\r\n", ICAP_FAILED},
      {"ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\nHTTP/1.1 200 OK\r\n\r\nzz\r\n", ICAP_FAILED},
  };
  for (const Case &c : cases) {
    Server srv([&](int fd, int, int m) {
      std::string head = read_until(fd, "\r\n\r\n");
      if (head.rfind("OPTIONS", 0) == 0) {
        send(fd, OPTIONS_1024, strlen(OPTIONS_1024), MSG_NOSIGNAL);
        return true;
      }
      read_until(fd, "\r\n\r\n");
      read_until(fd, "\r\n\r\n");
      read_until(fd, "0; ieof\r\n\r\n");
      send(fd, c.answer, strlen(c.answer), MSG_NOSIGNAL);
      return false;
    });
    IcapService svc("127.0.0.1", srv.port, "/x", ICAP_RESPMOD);
    EXPECT_EQ(icap_exchange(svc, respmod("body")).outcome, c.outcome) << c.answer;
  }
}

TEST(IcapExchange, ChunkSizesAreBoundedBeforeAnyArithmetic) {
  // The server keeps the connection open and goes on sending after the
  // bad chunk line: the client must give up at the line, not read on
  // until the server closes (a wrapped bound once buffered 48 MiB).
  struct Case {
    const char *chunks;
    const char *error;
  } cases[] = {
      {"1\r\na\r\nffffffffffffffff\r\n", "encapsulated body with a malformed chunk size"},
      {"1\r\na\r\nfffffffffffffff\r\n", "encapsulated body too large"},
      {"10000001\r\n", "encapsulated body too large"},  // 256 MiB and one
      {"-1\r\n", "encapsulated body with a malformed chunk size"},
      {"0x10\r\n", "encapsulated body with a malformed chunk size"},
      {" 5\r\n", "encapsulated body with a malformed chunk size"},
      {"\r\n", "encapsulated body with a malformed chunk size"},
      {"5\r\nhelloXX\r\n", "encapsulated body with a malformed chunk end"},
  };
  for (const Case &c : cases) {
    std::atomic<bool> client_left{false};
    Server srv([&](int fd, int, int m) {
      std::string head = read_until(fd, "\r\n\r\n");
      if (head.rfind("OPTIONS", 0) == 0) {
        send(fd, OPTIONS_1024, strlen(OPTIONS_1024), MSG_NOSIGNAL);
        return true;
      }
      read_until(fd, "\r\n\r\n");
      read_until(fd, "\r\n\r\n");
      read_until(fd, "0; ieof\r\n\r\n");
      // res-body=38 is the length of "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n".
      std::string answer = "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=38\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
      answer += c.chunks;
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      // At most 5 seconds of filler, until the client closes.
      std::string filler(4096, 'x');
      // Each round polls for 10 ms and sends 4096 bytes, so the filler stops after about 5 seconds
      // or about 2 MB. A recv of 0 or less, or a failed send, means the client has closed.
      for (int i = 0; i < 500; i++) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
          char b;
          if (recv(fd, &b, 1, 0) <= 0) {
            client_left = true;
            break;
          }
        }
        if (send(fd, filler.data(), filler.size(), MSG_NOSIGNAL) < 0) {
          client_left = true;
          break;
        }
      }
      return false;
    });
    IcapService svc("127.0.0.1", srv.port, "/x", ICAP_RESPMOD);
    auto start = std::chrono::steady_clock::now();
    IcapAnswer a = icap_exchange(svc, respmod("body"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a.outcome, ICAP_FAILED) << c.chunks;
    EXPECT_EQ(a.error, c.error) << c.chunks;
    // The 3 second limit is below the filler's 5 seconds, so a client that read on until the
    // server closed would fail here.
    EXPECT_LT(took, std::chrono::seconds(3)) << c.chunks;
    EXPECT_TRUE(a.body.empty()) << c.chunks;
  }
}

TEST(IcapExchange, SilentServerGetsOneResendOnly) {
  // A server that reads and never answers: the client's answer time-out is
  // long, so the server closes after reading instead, which the client
  // sees as no answer.
  Server srv([&](int fd, int, int m) {
    std::string head = read_until(fd, "\r\n\r\n");
    if (head.rfind("OPTIONS", 0) == 0) {
      // Without a Preview, the body goes out whole and ends with a plain zero chunk, which is what
      // the read below waits for.
      send(fd, OPTIONS_NONE, strlen(OPTIONS_NONE), MSG_NOSIGNAL);
      return true;
    }
    read_until(fd, "\r\n0\r\n\r\n");
    return false;
  });
  IcapService svc("127.0.0.1", srv.port, "/x", ICAP_RESPMOD);
  IcapAnswer a = icap_exchange(svc, respmod("body"));
  EXPECT_EQ(a.outcome, ICAP_FAILED);
  // OPTIONS with the first try, then one fresh connection for the resend.
  EXPECT_EQ(srv.connections.load(), 2);
}

}  // namespace
