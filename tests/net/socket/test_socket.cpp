/*
 * Tests Socket, its SocketBuffer and LimitGroup against real connected descriptors. SocketTest
 * wraps one end of a tcp_pair in a Socket and keeps the other end as peer, a raw descriptor. Tests
 * write to, read from, shut down or reset peer to drive the Socket's reads, line reads, queued and
 * frozen writes, callbacks and byte counters. A test that closes peer or deletes sock sets it to
 * -1 or null, so TearDown does not release it twice. Reads take a time-out and give 0 for silence
 * or an orderly close, and -1 after a reset, which also sets dead.
 */
#include "net/socket/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "base/filebuf/filebuf.h"
#include "net/network/net_fixture.h"
#include "net/network/netstat.h"

using namespace netfx;

namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_global();
    // BLOCKSIZE is a global, set before each Socket is built.
    BLOCKSIZE = 8192;
    auto p = tcp_pair();
    sock = new Socket(p.first);
    peer = p.second;
  }
  void TearDown() override {
    delete sock;
    if (peer >= 0) close(peer);
  }
  Socket *sock = nullptr;
  int peer = -1;
};

TEST(SocketBuffer, GrowsAndShrinksInWholeSteps) {
  struct Case {
    size_t first, then, capacity;
  } cases[] = {
      {1, 1, 65536},            // the smallest block is one step
      {65536, 65536, 65536},    // exactly one step: no growth
      {65537, 65537, 131072},   // one byte over: two steps
      {200000, 10, 65536},      // far below the capacity: shrinks
      {130000, 70000, 131072},  // less than a step below: kept
      {1000, 0, 0},             // empty frees the block
  };
  // In every case the capacity ends as the new length rounded up to whole 65536-byte steps: for
  // example, 65537 rounds to 131072, 70000 to 131072 and 10 to 65536. A length of 0 frees the
  // block and leaves data null.
  for (const auto &c : cases) {
    SocketBuffer b;
    b.Resize(c.first);
    b.Resize(c.then);
    EXPECT_EQ(b.capacity, c.capacity) << c.first << " then " << c.then;
    EXPECT_EQ(b.length, c.then);
    EXPECT_EQ(b.data == nullptr, c.then == 0);
  }
}

// Consuming only advances inside the block; growing, shrinking and putting
// data back must still see exactly the unconsumed bytes.
TEST(SocketBuffer, ConsumedBytesStayGoneAcrossResizes) {
  SocketBuffer b;
  b.Append("abcdef", 6);
  // Consume moves data forward inside the block.
  b.Consume(2);
  EXPECT_EQ(std::string(b.data, b.length), "cdef");
  b.Append("gh", 2);
  EXPECT_EQ(std::string(b.data, b.length), "cdefgh");
  b.Consume(1);
  // Resizing moves the unconsumed bytes back to the start of the block, as data == base shows.
  b.Resize(3);
  EXPECT_EQ(std::string(b.data, b.length), "def");
  EXPECT_EQ(b.data, b.base);
  std::string big(200000, 'x');
  b.Consume(1);
  b.Append(big.data(), big.size());
  EXPECT_EQ(b.length, 2 + big.size());
  EXPECT_EQ(std::string(b.data, 2), "ef");
  // 2 + 200000 bytes round up to four steps.
  EXPECT_EQ(b.capacity, 262144u);
  b.Consume(b.length);
  // Consuming every byte frees the block.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
}

TEST_F(SocketTest, PushFrontAfterPartialConsume) {
  ASSERT_EQ(write(peer, "one\ntwo\n", 8), 8);
  char line[16];
  // GetLine returns the line's length including its line feed. PushFront puts bytes in front of
  // the "two\n" still buffered.
  ASSERT_EQ(sock->GetLine(line, sizeof line, 2), 4);
  sock->PushFront("zero\n", 5);
  ASSERT_EQ(sock->GetLine(line, sizeof line, 2), 5);
  EXPECT_STREQ(line, "zero\n");
  ASSERT_EQ(sock->GetLine(line, sizeof line, 2), 4);
  EXPECT_STREQ(line, "two\n");
}

TEST_F(SocketTest, ReadTimesOutOnSilenceAndSeesOrderlyClose) {
  char buf[16];
  // Silence until the time-out gives 0 without marking the socket dead.
  EXPECT_EQ(sock->Read(buf, sizeof buf, 1), 0);
  EXPECT_FALSE(sock->dead);
  shutdown(peer, SHUT_WR);
  long long t0 = now_ms();
  // After the peer shuts down its writing side, the 0 must come at once rather than after the
  // time-out.
  EXPECT_EQ(sock->Read(buf, sizeof buf, 5), 0);
  EXPECT_LT(now_ms() - t0, 4000) << "a closed peer must not wait for the time-out";
}

TEST_F(SocketTest, ReadAfterResetFailsAndMarksDead) {
  close_reset(peer);
  peer = -1;
  char buf[16];
  // After a reset the read fails and dead is set.
  EXPECT_EQ(sock->Read(buf, sizeof buf, 2), -1);
  EXPECT_TRUE(sock->dead);
}

TEST_F(SocketTest, ReadKeepsReadAheadForTheNextCaller) {
  write_all(peer, "HEAD\nBODY1234NEXT");
  char line[64];
  // GetLine reads ahead past the line. Read then serves BODY1234 from that read-ahead, and
  // pushed-back bytes go in front of NEXT.
  ASSERT_EQ(sock->GetLine(line, sizeof line, 2), 5);
  EXPECT_STREQ(line, "HEAD\n");
  char body[8] = {};
  ASSERT_EQ(sock->Read(body, 8, 2), 8);
  EXPECT_EQ(std::string(body, 8), "BODY1234");
  sock->PushFront("PRE", 3);
  char rest[7] = {};
  ASSERT_EQ(sock->Read(rest, 7, 2), 7);
  EXPECT_EQ(std::string(rest, 7), "PRENEXT");
}

TEST_F(SocketTest, GetLineReportsOverflowAndDropsTheLine) {
  struct Case {
    std::string input;
    ssize_t capacity;
    ssize_t result;
    std::string copied;
  } cases[] = {
      {"abcdefghijklmnop\n", 10, GETLINE_OVERFLOW, "abcdefghi"},
      {"abc\n", 5, 4, "abc\n"},
      {"abc\n", 4, 4, "abc"},  // only the line feed gives way to the terminator
      {"abc\r\n", 3, GETLINE_OVERFLOW, "ab"},
  };
  for (const auto &c : cases) {
    write_all(peer, c.input + "after\n");
    char buf[64];
    memset(buf, 'X', sizeof buf);
    // capacity counts the terminator. On overflow, capacity - 1 bytes are copied, GETLINE_OVERFLOW
    // is returned and the rest of the line is dropped, so the next call sees "after". The X fill
    // shows where the terminator lands.
    EXPECT_EQ(sock->GetLine(buf, c.capacity, 2), c.result) << c.input;
    EXPECT_EQ(std::string(buf), c.copied) << c.input;
    ASSERT_EQ(sock->GetLine(buf, sizeof buf, 2), 6) << "the whole line was consumed";
    EXPECT_STREQ(buf, "after\n");
  }
}

TEST_F(SocketTest, GetLineHasAHardLimitWithoutLineFeed) {
  sock->max_line = 1000;
  write_all(peer, std::string(1500, 'a'));
  char buf[64];
  // With max_line at 1000, 1500 bytes and no line feed are reported as overflow, whatever the
  // buffer size.
  EXPECT_EQ(sock->GetLine(buf, sizeof buf, 2), GETLINE_OVERFLOW);
}

TEST_F(SocketTest, GetLineJoinsALineSplitAcrossSegments) {
  // The two halves arrive 100 ms apart. GetLine waits within its time-out and returns the joined
  // 16 bytes.
  std::thread writer([&] {
    write_all(peer, "GET / HT");
    usleep(100000);
    write_all(peer, "TP/1.1\r\n");
  });
  char buf[64];
  EXPECT_EQ(sock->GetLine(buf, sizeof buf, 3), 16);
  EXPECT_STREQ(buf, "GET / HTTP/1.1\r\n");
  writer.join();
}

TEST_F(SocketTest, FrozenWritesQueueUntilFlush) {
  // With nothing queued, a null write of -1 bytes sends nothing and returns 0.
  EXPECT_EQ(sock->Write(nullptr, -1), 0) << "nothing queued, nothing sent";
  sock->Freeze(true);
  // While frozen, Write only queues and returns 0; Flush sends the queue and unfreezes the socket.
  EXPECT_EQ(sock->Write("hello", 5), 0);
  EXPECT_EQ(sock->output_length(), 5u);
  EXPECT_EQ(read_some(peer, 200), "");
  sock->Flush();
  EXPECT_FALSE(sock->frozen);
  EXPECT_EQ(sock->output_length(), 0u);
  EXPECT_EQ(read_some(peer, 500), "hello");
}

TEST_F(SocketTest, QueuedDataGoesOutBeforeNewData) {
  sock->Freeze(true);
  sock->Write("one,", 4);
  sock->Freeze(false);
  sock->Write("two", 3);  // sends part of the queue; the rest queues behind it
  sock->Flush();
  EXPECT_EQ(read_some(peer, 500), "one,two");
}

TEST_F(SocketTest, QueuedHeadLeavesWithTheBodyInOrder) {
  // Small: both parts arrive together.
  sock->Queue("HEAD|", 5);
  // The return value counts only the body; the head queued by Queue leaves first.
  EXPECT_EQ(sock->Write("body", 4), 4);
  EXPECT_EQ(sock->output_length(), 0u);
  EXPECT_EQ(read_some(peer, 500), "HEAD|body");

  // Larger than the kernel takes at once from a non-blocking write: what
  // did not fit is queued and Flush delivers it, nothing lost or reordered.
  std::string body(8 << 20, '\0');
  // A pattern with a period of 23 lets the comparison catch reordered or lost bytes.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 23);
  sock->Queue("HEAD2|", 6);
  sock->Blocking(false);
  ssize_t sent = sock->Write(body.data(), static_cast<ssize_t>(body.size()));
  ASSERT_GE(sent, 0);
  EXPECT_LT(static_cast<size_t>(sent), body.size());
  // What remains queued equals the unsent body bytes, so the head has gone out and sent counts
  // body bytes only.
  EXPECT_EQ(sock->output_length(), body.size() - static_cast<size_t>(sent));
  std::string got;
  // A reader thread drains the peer, because Flush waits for the data to leave.
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < body.size() + 6) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  sock->Flush();
  reader.join();
  ASSERT_EQ(got.size(), body.size() + 6);
  EXPECT_EQ(got.substr(0, 6), "HEAD2|");
  EXPECT_TRUE(got.compare(6, std::string::npos, body) == 0);
}

TEST_F(SocketTest, WriteToClosedPeerFailsAndMarksDead) {
  close_reset(peer);
  peer = -1;
  // The pause lets the reset reach the socket. Writes go on until one fails, at most 50 of 64 KiB
  // each.
  usleep(50000);
  std::string block(65536, 'x');
  ssize_t r = 0;
  for (int i = 0; i < 50 && r >= 0; i++) r = sock->Write(block.data(), block.size());
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(sock->dead);
}

TEST_F(SocketTest, BlockingWritesToAPeerThatStoppedReadingGiveUpAfterTheTimeOut) {
  // The peer never reads: once both kernel buffers are full a blocking
  // write may wait only the socket's time-out, in Write and in Flush alike.
  sock->Set_timeout(1);
  sock->Blocking(true);
  std::string block(1 << 20, 'x');
  long long start = now_ms();
  ssize_t r = 0;
  // Up to 64 writes of 1 MiB each; the time-out of 1 bounds the wait of each blocked write.
  for (int i = 0; i < 64 && r >= 0; i++) r = sock->Write(block.data(), block.size());
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(sock->dead);
  EXPECT_LT(now_ms() - start, 4000);

  auto p = tcp_pair();
  Socket other(p.first);
  other.Set_timeout(1);
  other.Freeze(true);
  // Frozen writes only queue, so all the waiting falls in Flush.
  for (int i = 0; i < 16; i++) other.Write(block.data(), block.size());
  start = now_ms();
  other.Flush();
  EXPECT_TRUE(other.dead);
  EXPECT_LT(now_ms() - start, 4000);
  close(p.second);
}

TEST_F(SocketTest, CallbacksRunInOrderAndMayVeto) {
  struct Rec {
    std::string log;
    int veto_on = 0;
  } rec;
  auto cb = [](void *arg, ssize_t len, const void *) -> int {
    auto *r = static_cast<Rec *>(arg);
    r->log += std::to_string(len) + ";";
    // Logs each length and vetoes with -1 when the length equals veto_on.
    return r->veto_on && static_cast<int>(len) == r->veto_on ? -1 : 0;
  };
  int a = sock->CallBackAdd(cb, &rec, SOCK_EVENT_READ);
  int b = sock->CallBackAdd(cb, &rec, SOCK_EVENT_WRITE);
  EXPECT_NE(a, b);
  sock->Write("abc", 3);
  write_all(peer, "12345");
  char buf[5];
  EXPECT_EQ(sock->Read(buf, 5, 2), 5);
  // The write callback saw 3 and the read callback 5, in the order of the calls.
  EXPECT_EQ(rec.log, "3;5;");
  rec.veto_on = 2;
  write_all(peer, "xy");
  EXPECT_EQ(sock->Read(buf, 2, 2), -1) << "a callback returning -1 makes the read fail";
  // A zero mask silences b, and after a is removed no callback logs anything.
  sock->CallBackMaskSet(b, 0);
  EXPECT_EQ(sock->CallBackMaskGet(b), 0);
  sock->CallBackRemove(a);
  rec.log.clear();
  sock->Write("q", 1);
  write_all(peer, "z");
  sock->Read(buf, 1, 2);
  EXPECT_EQ(rec.log, "");
}

TEST_F(SocketTest, DestructionFeedsTheByteCounters) {
  uint64_t in0 = netstat_get(NS_STAT_BYTES_IN), out0 = netstat_get(NS_STAT_BYTES_OUT);
  write_all(peer, std::string(500, 'r'));
  char buf[500];
  size_t got = 0;
  while (got < 500) {
    // Read may return fewer bytes than asked, so it loops until all 500 have arrived.
    ssize_t r = sock->Read(buf, 500 - got, 2);
    ASSERT_GT(r, 0);
    got += static_cast<size_t>(r);
  }
  delete sock;
  sock = nullptr;
  // The counters are read after delete: 500 bytes in, nothing out.
  EXPECT_EQ(netstat_get(NS_STAT_BYTES_IN) - in0, 500u);
  EXPECT_EQ(netstat_get(NS_STAT_BYTES_OUT) - out0, 0u);
}

TEST_F(SocketTest, XfertoFilebufMovesTheBufferedBytes) {
  write_all(peer, "line\nrest");
  char buf[16];
  sock->GetLine(buf, sizeof buf, 2);
  Filebuf fb;
  // GetLine had read "rest" ahead. The transfer moves those 4 buffered bytes and empties the
  // input.
  EXPECT_EQ(sock->XfertoFilebuf(&fb, 0), 4u);
  EXPECT_EQ(std::string(fb.data(), fb.size()), "rest");
  EXPECT_EQ(sock->input_length(), 0u);
}

TEST(LimitGroup, SocketsSharingAGroupShareOneAllowance) {
  ensure_global();
  auto a = tcp_pair(), b = tcp_pair();
  Socket sa(a.first), sb(b.first);
  auto *group = new LimitGroup(10000);  // 1000 bytes per 100 ms window
  sa.SetRate(nullptr, group);
  sb.SetRate(nullptr, group);
  // Release drops the creating reference; the two sockets keep the group alive.
  group->Release();  // the sockets hold the remaining references
  // Throttle(1) gives the write allowance left in the current window: 1000, and 400 once the other
  // socket has used 600.
  EXPECT_EQ(sa.Throttle(1), 1000u);
  ASSERT_EQ(sa.Write(std::string(600, 'a').data(), 600), 600);
  EXPECT_EQ(sb.Throttle(1), 400u) << "the second socket sees what the first used";
  EXPECT_EQ(sb.Throttle(0), 0u) << "no read group: unlimited";

  // Together 5000 bytes at 10000 bytes/s cannot take much less than 0.4 s.
  long long t0 = now_ms();
  std::thread ta([&] { sa.Write(std::string(2500, 'a').data(), 2500); });
  std::thread tb([&] { sb.Write(std::string(2500, 'b').data(), 2500); });
  ta.join();
  tb.join();
  // The rate implies about 0.4 s; only 300 ms is required, for slack.
  EXPECT_GE(now_ms() - t0, 300);
  // The first peer holds the earlier 600 bytes plus 2500.
  EXPECT_EQ(read_some(a.second, 300).size(), 3100u);
  EXPECT_EQ(read_some(b.second, 300).size(), 2500u);
  close(a.second);
  close(b.second);
}

}  // namespace
