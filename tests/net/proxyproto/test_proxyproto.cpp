// PROXY protocol headers, fed in every split a network can make of them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/proxyproto/proxyproto.h"

namespace {

// The bytes a client sends after the header: never taken by the parser.
const std::string after = "GET http://a/ HTTP/1.1\r\n";

// Builds a version 2 header from these parts: the 12-byte signature (its length is given because
// it holds a NUL), version 2 in the high nibble with the command in the low one, the family byte,
// the body length as two big-endian bytes, then the body. For inet4 the length bytes are 0x00 0x0C
// and the header is 28 bytes in all.
std::string v2(unsigned char command, unsigned char family, const std::string &body) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(0x20 | command);
  h += static_cast<char>(family);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

// Builds a byte string from values, so zero bytes and values above 127 fit.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Source address, destination address, source port and destination port, in network order: 12
// bytes, the least an inet body may have, as the too-short case shows.
const std::string inet4 = bytes({192, 0, 2, 7, 127, 0, 0, 2, 0xB2, 0x6E, 0x1F, 0x90});  // :45678 -> :8080
// The same layout for IPv6 in 36 bytes; a body one byte shorter is rejected.
const std::string inet6 = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB, 0x00, 0x50});

// One accepted header and what it must parse to. The address fields are compared only when
// has_addresses is true.
struct Valid {
  const char *name;
  std::string header;
  bool has_addresses;
  std::string source;
  int source_port;
  std::string destination;
  int destination_port;
};

// UNKNOWN, LOCAL, unspecified and unix headers parse but carry no addresses. The TLV case has a
// 318-byte body, so its high length byte is 1.
std::vector<Valid> valid() {
  return {
      {"v1 tcp4", "PROXY TCP4 192.0.2.7 127.0.0.2 45678 8080\r\n", true, "192.0.2.7", 45678, "127.0.0.2", 8080},
      {"v1 tcp4 shortest", "PROXY TCP4 1.2.3.4 5.6.7.8 0 9\r\n", true, "1.2.3.4", 0, "5.6.7.8", 9},
      {"v1 tcp4 longest ports", "PROXY TCP4 255.255.255.255 255.255.255.255 65535 65535\r\n", true,
       "255.255.255.255", 65535, "255.255.255.255", 65535},
      {"v1 tcp6", "PROXY TCP6 2001:db8::1 ::1 443 80\r\n", true, "2001:db8::1", 443, "::1", 80},
      {"v1 tcp6 shortest", "PROXY TCP6 :: :: 1 2\r\n", true, "::", 1, "::", 2},
      {"v1 tcp6 longest line",
       "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v1 unknown", "PROXY UNKNOWN\r\n", false, "", 0, "", 0},
      {"v1 unknown with addresses", "PROXY UNKNOWN ffff::1 ::1 1 2\r\n", false, "", 0, "", 0},
      {"v2 proxy inet", v2(1, 0x11, inet4), true, "192.0.2.7", 45678, "127.0.0.2", 8080},
      {"v2 proxy inet with tlvs", v2(1, 0x11, inet4 + bytes({0x04, 0, 3, 'a', 'b', 'c'}) + std::string(300, 'x')),
       true, "192.0.2.7", 45678, "127.0.0.2", 8080},
      {"v2 proxy inet6", v2(1, 0x21, inet6), true, "2001:db8::1", 443, "::1", 80},
      {"v2 local empty", v2(0, 0x00, ""), false, "", 0, "", 0},
      {"v2 local with addresses", v2(0, 0x11, inet4), false, "", 0, "", 0},
      {"v2 proxy unspec", v2(1, 0x00, ""), false, "", 0, "", 0},
      {"v2 proxy unix", v2(1, 0x31, std::string(216, '\0')), false, "", 0, "", 0},
  };
}

struct Invalid {
  const char *name;
  std::string header;
};

// Each header must be rejected however it is split. Most v2 entries differ from a valid header in
// a single field.
std::vector<Invalid> invalid() {
  return {
      {"plain request", "GET http://a/ HTTP/1.1\r\n\r\n"},
      {"tls hello", bytes({0x16, 0x03, 0x01, 0x00, 0x20, 0x01})},
      {"lower case", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 bare line feed", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
      {"v1 cr inside", "PROXY TCP4 1.2.3.4\r5.6.7.8 1 2\r\n"},
      {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
      {"v1 extra field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
      {"v1 double space", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
      {"v1 v6 address in tcp4", "PROXY TCP4 ::1 5.6.7.8 1 2\r\n"},
      {"v1 v4 address in tcp6", "PROXY TCP6 1.2.3.4 ::1 1 2\r\n"},
      {"v1 bad octet", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"},
      {"v1 port too big", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
      {"v1 port leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n"},
      {"v1 port sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +1 2\r\n"},
      {"v1 nul byte", std::string("PROXY TCP4 1.2.3.4\0 5.6.7.8 1 2\r\n", 33)},
      {"v1 too long", "PROXY UNKNOWN " + std::string(100, 'a') + "\r\n"},
      {"v1 endless", "PROXY " + std::string(200, 'a')},
      {"v2 bad signature", std::string("\r\n\r\n\0\r\nQUIX\n\x21\x11\x00\x0c", 16) + inet4},
      {"v2 version 1", std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x0c", 16) + inet4},
      {"v2 command 2", v2(2, 0x11, inet4)},
      {"v2 family 4", v2(1, 0x41, inet4)},
      {"v2 transport 3", v2(1, 0x13, inet4)},
      {"v2 datagram", v2(1, 0x12, inet4)},
      {"v2 inet too short", v2(1, 0x11, inet4.substr(0, 11))},
      {"v2 inet6 too short", v2(1, 0x21, inet6.substr(0, 35))},
      {"v2 unix too short", v2(1, 0x31, std::string(215, '\0'))},
  };
}

// Feeds text in pieces cut at the given offsets, then the bytes that follow
// the header; checks that the parser never takes one of those.
ProxyHeaderParser feed_cut(const std::string &text, std::vector<size_t> cuts) {
  ProxyHeaderParser p;
  std::string stream = text + after;
  // The end of the stream is always the last cut, so a parser still wanting more is given
  // everything left.
  cuts.push_back(stream.size());
  size_t at = 0;
  for (size_t cut : cuts) {
    // Cuts at or behind the current position are skipped.
    if (cut <= at) continue;
    size_t taken = p.feed(stream.data() + at, cut - at);
    at += taken;
    // Once the parser is Done or Invalid, nothing more is fed.
    if (p.state() != ProxyParse::More) break;
    // at - taken is where this piece began; for example, at 0 with a cut at 5 the parser must take
    // all 5 bytes.
    EXPECT_EQ(taken, cut - (at - taken)) << "took less while wanting more";
  }
  if (p.state() == ProxyParse::Done) {
    // Done must stop exactly at the header's end, with no byte of after taken.
    EXPECT_EQ(at, text.size()) << "stopped elsewhere than the header's end";
  }
  return p;
}

void expect_header(const Valid &v, const ProxyHeaderParser &p, const std::string &how) {
  ASSERT_EQ(p.state(), ProxyParse::Done) << v.name << " " << how << ": " << p.error();
  const ProxyHeader &h = p.header();
  // A header starting with 'P' is version 1; any other is version 2.
  EXPECT_EQ(h.version, v.header[0] == 'P' ? 1 : 2) << v.name;
  EXPECT_EQ(h.has_addresses, v.has_addresses) << v.name << " " << how;
  if (!v.has_addresses) return;
  EXPECT_EQ(h.source, v.source) << v.name << " " << how;
  EXPECT_EQ(h.source_port, v.source_port) << v.name << " " << how;
  EXPECT_EQ(h.destination, v.destination) << v.name << " " << how;
  EXPECT_EQ(h.destination_port, v.destination_port) << v.name << " " << how;
}

TEST(ProxyHeader, ValidHeadersSplitAtEveryOffset) {
  for (const Valid &v : valid()) {
    expect_header(v, feed_cut(v.header, {}), "whole");
    // Each header is parsed whole, in two pieces at every split point, and then one byte per feed
    // call.
    for (size_t cut = 1; cut < v.header.size(); cut++)
      expect_header(v, feed_cut(v.header, {cut}), "cut at " + std::to_string(cut));
    std::vector<size_t> every;
    for (size_t i = 1; i <= v.header.size() + after.size(); i++) every.push_back(i);
    expect_header(v, feed_cut(v.header, every), "byte by byte");
  }
}

TEST(ProxyHeader, InvalidHeadersSplitAtEveryOffset) {
  for (const Invalid &v : invalid()) {
    ProxyHeaderParser whole = feed_cut(v.header, {});
    ASSERT_EQ(whole.state(), ProxyParse::Invalid) << v.name;
    EXPECT_FALSE(whole.error().empty()) << v.name;
    for (size_t cut = 1; cut < v.header.size(); cut++) {
      ProxyHeaderParser p = feed_cut(v.header, {cut});
      EXPECT_EQ(p.state(), ProxyParse::Invalid) << v.name << " cut at " << cut;
      // The error text must not depend on where the input was split.
      EXPECT_EQ(p.error(), whole.error()) << v.name << " cut at " << cut;
    }
  }
}

// A reader that takes what needed() says each time reaches the header's end
// exactly, so the bytes after it stay on the socket.
TEST(ProxyHeader, NeededNeverPassesTheEnd) {
  for (const Valid &v : valid()) {
    ProxyHeaderParser p;
    std::string stream = v.header + after;
    size_t at = 0;
    int steps = 0;
    while (p.state() == ProxyParse::More) {
      size_t want = p.needed();
      ASSERT_GT(want, 0u) << v.name;
      // needed() must never ask for a byte of after, and each request that is answered is taken
      // whole.
      ASSERT_LE(at + want, v.header.size()) << v.name << " asks past the end at " << at;
      EXPECT_EQ(p.feed(stream.data() + at, want), want) << v.name;
      at += want;
      steps++;
    }
    EXPECT_EQ(p.state(), ProxyParse::Done) << v.name << ": " << p.error();
    EXPECT_EQ(at, v.header.size()) << v.name;
    // Once Done, nothing more is wanted.
    EXPECT_EQ(p.needed(), 0u);
    // A version 2 header comes in three reads: the bytes either version
    // has, the last of the fixed part, the rest it announces.
    if (v.header[0] != 'P') {
      EXPECT_LE(steps, 3) << v.name;
    }
  }
}

class ProxyHeaderRead : public ::testing::Test {
 protected:
  // fds[1] is the sender's end and fds[0] the end the reader works on.
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  void TearDown() override {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void send_text(const std::string &s) { ASSERT_EQ(write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  int fds[2] = {-1, -1};
};

TEST_F(ProxyHeaderRead, LeavesTheFollowingBytesUnread) {
  send_text(v2(1, 0x11, inet4) + after);
  ProxyHeader h;
  std::string why;
  // 2000 is the time-out handed to the reader; why receives the error text when the read fails.
  ASSERT_EQ(proxy_header_read(fds[0], 2000, &h, &why), ProxyParse::Done) << why;
  EXPECT_EQ(h.source, "192.0.2.7");
  char rest[64] = {};
  // Only the header was read, so all 24 bytes of after remain. The zeroed buffer keeps them
  // terminated.
  ASSERT_EQ(read(fds[0], rest, sizeof rest), static_cast<ssize_t>(after.size()));
  EXPECT_EQ(std::string(rest), after);
}

TEST_F(ProxyHeaderRead, SilentOrClosingSenderEnds) {
  ProxyHeader h;
  std::string why;
  send_text("PROXY TCP4 1.2.3.4 ");  // and then nothing
  // A partial header followed by silence fails with a message that mentions the time limit.
  EXPECT_EQ(proxy_header_read(fds[0], 300, &h, &why), ProxyParse::Invalid);
  EXPECT_NE(why.find("within"), std::string::npos) << why;
  close(fds[1]);
  fds[1] = -1;
  // An end of stream before the header is complete fails with a message of its own.
  EXPECT_EQ(proxy_header_read(fds[0], 300, &h, &why), ProxyParse::Invalid);
  EXPECT_NE(why.find("closed"), std::string::npos) << why;
}

}  // namespace
