#include "services/icp/icp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

namespace {

// Values computed independently from the published algorithm (bytes as
// signed chars; the empty member hashing to 0).
TEST(Carp, KnownValues) {
  struct Case {
    std::string url, member;
    uint32_t modulus, expected;
  } cases[] = {
      {"http://www.example.com/", "proxy1.example.com", 0, 0x99c36b7f},
      {"http://www.example.com/", "proxy2.example.com", 0, 0xa85fa59e},
      {"http://www.example.com/", "", 0, 0x73974a74},
      {"", "", 0, 0x0},
      {"", "127.0.0.1", 0, 0xd9c04909},
      {"http://127.0.0.1:18080/a", "127.0.0.2", 0, 0x8a0cc124},
      {"http://127.0.0.1:18080/a", "127.0.0.3", 0, 0xf1db9f20},
      {"http://h\xc3\xa9.test/\xff", "peer", 0, 0x779c6f77},
      {"http://www.example.com/", "proxy1.example.com", 1000, 0x57},
      {"http://www.example.com/", "proxy1.example.com", 7, 0x6},
  };
  for (const Case &c : cases)
    EXPECT_EQ(carp_hash(c.url, c.member, c.modulus), c.expected) << c.url << " / " << c.member << " % " << c.modulus;
}

TEST(Icp, OpcodeNames) {
  EXPECT_STREQ(icp_opcode_name(ICP_OP_HIT), "ICP_OP_HIT");
  EXPECT_STREQ(icp_opcode_name(ICP_OP_MISS_NOFETCH), "ICP_OP_MISS_NOFETCH");
  EXPECT_STREQ(icp_opcode_name(ICP_OP_HIT_OBJ), "ICP_OP_HIT_OBJ");
  EXPECT_STREQ(icp_opcode_name(5), "ICP_OP_UNKNOWN");
  EXPECT_STREQ(icp_opcode_name(255), "ICP_OP_UNKNOWN");
}

TEST(Icp, QueryWireFormAndRoundTrip) {
  uint32_t sender = inet_addr("10.1.2.3"), requester = inet_addr("192.168.0.9");
  std::string q = icp_query_encode(0xdeadbeef, sender, requester, "http://h/x");
  ASSERT_EQ(q.size(), 20u + 4 + 10 + 1);
  EXPECT_EQ(std::string(q.data(), 4), std::string("\x01\x02\x00\x23", 4));  // query, version 2, length 35
  EXPECT_EQ(std::string(q.data() + 4, 4), "\xde\xad\xbe\xef");
  EXPECT_EQ(std::string(q.data() + 16, 4), "\x0a\x01\x02\x03");
  EXPECT_EQ(std::string(q.data() + 20, 4), std::string("\xc0\xa8\x00\x09", 4));
  ICP_PACKET p;
  const char *error = nullptr;
  ASSERT_TRUE(icp_decode(q.data(), q.size(), &p, &error));
  EXPECT_EQ(p.opcode, ICP_OP_QUERY);
  EXPECT_EQ(p.version, ICP_QUERY_VERSION);
  EXPECT_EQ(p.reqnum, 0xdeadbeefu);
  EXPECT_EQ(p.requester, requester);
  EXPECT_TRUE(p.has_url);
  EXPECT_EQ(p.url, "http://h/x");

  std::string r = icp_reply_encode(ICP_OP_HIT, 2, 7, "http://h/x");
  ASSERT_TRUE(icp_decode(r.data(), r.size(), &p, &error));
  EXPECT_EQ(p.opcode, ICP_OP_HIT);
  EXPECT_EQ(p.version, 2);
  EXPECT_EQ(p.url, "http://h/x");
  EXPECT_EQ(p.length, r.size());
}

TEST(Icp, MalformedPackets) {
  ICP_PACKET p;
  const char *error = nullptr;
  std::string q = icp_query_encode(1, 0, 0, "http://h/");
  EXPECT_FALSE(icp_decode(q.data(), 19, &p, &error));
  EXPECT_STREQ(error, "ICP packet too short");
  // A length field beyond the datagram: truncated.
  EXPECT_FALSE(icp_decode(q.data(), q.size() - 1, &p, &error));
  // A length field below the head.
  std::string bad = q;
  bad[2] = 0;
  bad[3] = 10;
  EXPECT_FALSE(icp_decode(bad.data(), bad.size(), &p, &error));
  // No NUL within the URL part: parsed, without a URL.
  std::string open = q;
  open[open.size() - 1] = 'x';
  ASSERT_TRUE(icp_decode(open.data(), open.size(), &p, &error));
  EXPECT_FALSE(p.has_url);
}

// Keyed as the request pipeline keys the cache: the port always written.
std::set<std::string> cached = {"http://cached.test:80/page"};
bool in_cache(const char *key) { return cached.count(key) != 0; }

int opcode_of(const std::string &answer) { return answer.empty() ? -1 : static_cast<unsigned char>(answer[0]); }

TEST(IcpServer, AnswersFromTheCacheWithinTheAccessList) {
  icp_access_set(IpRangeList("127.0.0.0/8,10.0.0.5"));
  std::string hit = icp_query_encode(42, 0, 0, "http://cached.test/page");
  std::string a = icp_answer(hit.data(), hit.size(), "127.0.0.1", in_cache);
  ASSERT_EQ(opcode_of(a), ICP_OP_HIT);
  ICP_PACKET p;
  const char *error = nullptr;
  ASSERT_TRUE(icp_decode(a.data(), a.size(), &p, &error));
  EXPECT_EQ(p.reqnum, 42u);
  EXPECT_EQ(p.version, ICP_QUERY_VERSION);  // echoed
  EXPECT_EQ(p.url, "http://cached.test/page");  // the URL alone, no requester
  EXPECT_EQ(a.size(), 20u + strlen("http://cached.test/page") + 1);

  std::string miss = icp_query_encode(43, 0, 0, "http://cached.test/other");
  EXPECT_EQ(opcode_of(icp_answer(miss.data(), miss.size(), "10.0.0.5", in_cache)), ICP_OP_MISS);

  // Outside the list: refused, never told what the cache holds.
  EXPECT_EQ(opcode_of(icp_answer(hit.data(), hit.size(), "10.0.0.6", in_cache)), ICP_OP_DENIED);
  // An empty list means this host only.
  icp_access_set(IpRangeList());
  EXPECT_EQ(opcode_of(icp_answer(hit.data(), hit.size(), "10.0.0.5", in_cache)), ICP_OP_DENIED);
  EXPECT_EQ(opcode_of(icp_answer(hit.data(), hit.size(), "127.0.0.9", in_cache)), ICP_OP_HIT);
}

TEST(IcpServer, InvalidQueriesAndOtherOpcodes) {
  icp_access_set(IpRangeList("127.0.0.0/8"));
  // A query without a URL, one whose URL does not parse: opcode 0, length 20.
  std::string empty = icp_query_encode(1, 0, 0, "");
  empty.resize(24);
  empty[3] = 24;
  std::string a = icp_answer(empty.data(), empty.size(), "127.0.0.1", in_cache);
  EXPECT_EQ(opcode_of(a), ICP_OP_INVALID);
  EXPECT_EQ(a.size(), 20u);
  std::string junk = icp_query_encode(2, 0, 0, "not a url");
  a = icp_answer(junk.data(), junk.size(), "127.0.0.1", in_cache);
  EXPECT_EQ(opcode_of(a), ICP_OP_INVALID);
  EXPECT_EQ(a.size(), 20u);
  // Only queries are answered, even from an allowed sender: an answer to
  // an invalid, echo or reply packet would be answered back by a peer that
  // does the same, and two caches would bounce packets forever. Short
  // packets get nothing either.
  const int opcodes[] = {ICP_OP_INVALID, ICP_OP_HIT,          ICP_OP_MISS,   ICP_OP_ERR,     ICP_OP_SECHO,
                         ICP_OP_DECHO,   ICP_OP_MISS_NOFETCH, ICP_OP_DENIED, ICP_OP_HIT_OBJ, 99};
  for (int opcode : opcodes) {
    std::string packet = icp_reply_encode(opcode, 2, 3, "http://cached.test/page");
    EXPECT_EQ(icp_answer(packet.data(), packet.size(), "127.0.0.1", in_cache), "") << icp_opcode_name(opcode);
    EXPECT_EQ(icp_is_reply(opcode), opcode != ICP_OP_INVALID && opcode != ICP_OP_SECHO && opcode != ICP_OP_DECHO &&
                                        opcode != 99)
        << opcode;
  }
  // A bare 20-byte packet of opcode 0, the form of this server's own
  // answer to a malformed query.
  std::string bare = icp_reply_encode(ICP_OP_INVALID, 2, 4, "");
  EXPECT_EQ(icp_answer(bare.data(), bare.size(), "127.0.0.1", in_cache), "");
  EXPECT_FALSE(icp_is_reply(ICP_OP_QUERY));
  std::string reply = icp_reply_encode(ICP_OP_HIT, 2, 3, "http://cached.test/page");
  EXPECT_EQ(icp_answer(reply.data(), 10, "127.0.0.1", in_cache), "");
  // Outside the list, a malformed query gets nothing at all.
  EXPECT_EQ(icp_answer(empty.data(), empty.size(), "10.9.9.9", in_cache), "");
}

}  // namespace
