// DNS answers parsed within their length (every truncation of a good
// answer, and pointer loops), negative TTLs from the SOA, and registrable
// domains by the public suffix list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/dnslookup/dnslookup.h"
#include "services/dnslookup/suffix.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Appends v in network byte order, high byte first, keeping only its low 16 bits: 0x1234 gives
// 0x12 then 0x34.
void put16(Bytes &b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void put32(Bytes &b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}
// Encodes a dotted name as labels, each preceded by its length, closed by a zero byte: "ab.c"
// becomes 2 'a' 'b' 1 'c' 0.
void put_name(Bytes &b, const std::string &name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<unsigned char>(dot - start));
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
}

struct Record {
  unsigned type;
  uint32_t ttl;
  Bytes rdata;
};

// A response for qname with the answer and authority records given.
Bytes response(const std::string &qname, unsigned qtype, unsigned rcode, const std::vector<Record> &answers,
               const std::vector<Record> &authority = {}) {
  // Writes a 12-byte header and then the question with class 1. The header holds the id, flags
  // that mark a response with the rcode in the low bits, and counts of one question, the answers,
  // the authority records and no additional records.
  Bytes b;
  put16(b, 0x1234);
  put16(b, 0x8180 | rcode);
  put16(b, 1);
  put16(b, answers.size());
  put16(b, authority.size());
  put16(b, 0);
  put_name(b, qname);
  put16(b, qtype);
  put16(b, 1);
  for (const auto *list : {&answers, &authority})
    for (const Record &r : *list) {
      // Offset 12 is the first byte after the header, where the question's name begins, so each
      // record's owner is that name reached through a compression pointer.
      b.push_back(0xc0);  // the question's name
      b.push_back(12);
      put16(b, r.type);
      put16(b, 1);
      put32(b, r.ttl);
      put16(b, r.rdata.size());
      b.insert(b.end(), r.rdata.begin(), r.rdata.end());
    }
  return b;
}

Record mx(unsigned preference, const std::string &exchange, uint32_t ttl = 600) {
  Bytes rdata;
  put16(rdata, preference);
  put_name(rdata, exchange);
  return {15, ttl, rdata};
}

// The four values before minimum fill the SOA fields that lie between the two names and minimum.
Record soa(uint32_t ttl, uint32_t minimum) {
  Bytes rdata;
  put_name(rdata, "ns.zone.test");
  put_name(rdata, "admin.zone.test");
  for (uint32_t v : {1u, 2u, 3u, 4u}) put32(rdata, v);
  put32(rdata, minimum);
  return {6, ttl, rdata};
}

// The answer's TTL is the smallest of its records' TTLs, so 300 and 60 give 60.
TEST(DnsAnswer, RecordsTtlsAndNegativeAnswers) {
  Bytes a = response("x.bl.test", 1, 0, {{1, 300, {127, 0, 0, 2}}, {1, 60, {127, 0, 0, 3}}});
  DnsAnswer r = dns_parse_answer(a.data(), a.size(), DNS_TYPE_A);
  EXPECT_EQ(r.status, DNS_ANSWER_FOUND);
  EXPECT_EQ(r.addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(r.ttl, 60u);

  Bytes m = response("site.cat.test", 15, 0, {mx(80, "news"), mx(5, "ads"), {1, 10, {1, 2, 3, 4}}});
  r = dns_parse_answer(m.data(), m.size(), DNS_TYPE_MX);
  ASSERT_EQ(r.status, DNS_ANSWER_FOUND);
  ASSERT_EQ(r.mx.size(), 2u);  // the A record is not an MX
  EXPECT_EQ(r.mx[0].preference, 80u);
  EXPECT_EQ(r.mx[0].exchange, "news");
  EXPECT_EQ(r.mx[1].exchange, "ads");

  Bytes nx = response("no.bl.test", 1, 3, {}, {soa(900, 120)});
  r = dns_parse_answer(nx.data(), nx.size(), DNS_TYPE_A);
  EXPECT_EQ(r.status, DNS_ANSWER_NO_NAME);
  EXPECT_EQ(r.ttl, 120u);  // the smaller of the SOA's TTL and minimum
  // No records with rcode 0 is reported like a missing name, here with min(30, 120) = 30 as its
  // TTL.
  Bytes nodata = response("x.bl.test", 1, 0, {}, {soa(30, 120)});
  r = dns_parse_answer(nodata.data(), nodata.size(), DNS_TYPE_A);
  EXPECT_EQ(r.status, DNS_ANSWER_NO_NAME);
  EXPECT_EQ(r.ttl, 30u);
  Bytes bare = response("no.bl.test", 1, 3, {});
  EXPECT_EQ(dns_parse_answer(bare.data(), bare.size(), DNS_TYPE_A).ttl, DNS_NEGATIVE_TTL_DEFAULT);

  Bytes servfail = response("x.bl.test", 1, 2, {});
  r = dns_parse_answer(servfail.data(), servfail.size(), DNS_TYPE_A);
  EXPECT_EQ(r.status, DNS_ANSWER_FAILED);
  EXPECT_EQ(r.ttl, DNS_FAILURE_TTL);
}

TEST(DnsAnswer, EveryTruncationStaysWithinTheAnswer) {
  Bytes full = response("site.cat.test", 15, 0, {mx(80, "news"), mx(5, "advertising.example")}, {soa(60, 60)});
  // Runs every prefix from empty to whole. An empty cut passes a null pointer with length zero,
  // and any status is accepted as long as every exchange found is one of the real ones.
  for (size_t n = 0; n <= full.size(); n++) {
    // A copy of exactly n bytes: the sanitizer build sees any read past it.
    Bytes cut(full.begin(), full.begin() + n);
    DnsAnswer r = dns_parse_answer(cut.empty() ? nullptr : cut.data(), cut.size(), DNS_TYPE_MX);
    if (r.status == DNS_ANSWER_FOUND) {
      for (const DnsMx &m : r.mx) EXPECT_TRUE(m.exchange == "news" || m.exchange == "advertising.example");
    }
  }
  EXPECT_EQ(dns_parse_answer(full.data(), full.size(), DNS_TYPE_MX).mx.size(), 2u);

  // An exchange name that points at itself.
  Bytes loop = response("site.cat.test", 15, 0, {});
  // Byte 7 is the low byte of the answer count. The appended record is a pointer to the question
  // name, then type 15, class 1, TTL 60, rdlength 4 and preference 10. The two bytes after it
  // point at their own offset, which is 45 here and fits in one byte.
  loop[7] = 1;  // one answer
  loop.insert(loop.end(), {0xc0, 12, 0, 15, 0, 1, 0, 0, 0, 60, 0, 4, 0, 10});
  size_t at = loop.size();
  loop.push_back(0xc0);
  loop.push_back(static_cast<unsigned char>(at));
  EXPECT_NE(dns_parse_answer(loop.data(), loop.size(), DNS_TYPE_MX).status, DNS_ANSWER_FOUND);
}

TEST(SuffixList, RegistrableDomains) {
  SuffixList list;
  // The list holds comment and blank lines, a wildcard, an exception and a rule followed by
  // trailing text, of which only the first word counts.
  list.parse("// comment\ncom\nuk\nco.uk\n*.ck\n!www.ck\nblogspot.com  trailing text\n\n");
  struct {
    const char *host, *want;
  } cases[] = {
      {"www.example.co.uk", "example.co.uk"},
      {"a.b.example.com", "example.com"},
      {"example.com", "example.com"},
      {"co.uk", "co.uk"},                  // a public suffix alone stays whole
      {"foo.bar.ck", "foo.bar.ck"},        // *.ck: bar.ck is public
      {"a.www.ck", "www.ck"},              // the exception
      {"x.me.blogspot.com", "me.blogspot.com"},
      {"a.b.unlisted", "b.unlisted"},      // the default rule
      {"localhost", "localhost"},
  };
  for (const auto &c : cases) EXPECT_EQ(list.registrable(c.host), c.want) << c.host;
}

TEST(SuffixList, DebianListWhenInstalled) {
  SuffixList list;
  // Reads the installed list from PUBLIC_SUFFIX_LIST and skips the test when it cannot be loaded.
  if (!list.load(PUBLIC_SUFFIX_LIST)) GTEST_SKIP() << "publicsuffix not installed";
  EXPECT_GT(list.size(), 5000u);
  EXPECT_EQ(list.registrable("news.bbc.co.uk"), "bbc.co.uk");
  EXPECT_EQ(list.registrable("a.b.example.com.au"), "example.com.au");
}

}  // namespace
