/*
 * Tests name resolution, outgoing connects and listening sockets against the netfx globals.
 * DnsTest installs fake_resolver, which answers from fake_zone and counts its calls, so a test can
 * tell a cache hit from a miss by fake_calls and by the netstat hit, miss and failure counters.
 * TearDown puts net_resolve_getaddrinfo back for the tests that run without the fixture. The cache
 * is reached directly through global->dnscache, and age_entry backdates an entry so expiry can be
 * tested without waiting. The Connect and Listen tests use loopback sockets and check return
 * codes, blocking mode, counters and log lines.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/hash/hash.h"
#include "core/connection/connection.h"
#include "net/network/net_fixture.h"
#include "net/network/netstat.h"
#include "net/network/network.h"
#include "net/socket/socket.h"

using namespace netfx;

namespace {

// Answers from a table instead of the machine's resolver, counting calls.
std::map<std::string, std::string> fake_zone;
// Counts every call, failed ones included; SetUp sets it back to zero.
int fake_calls = 0;
// Returns 0 and fills out when host is in fake_zone with a parsable IPv4 text, else -1; the lookup
// is case-sensitive.
int fake_resolver(const char *host, struct in_addr *out) {
  fake_calls++;
  auto it = fake_zone.find(host);
  if (it == fake_zone.end()) return -1;
  return inet_pton(AF_INET, it->second.c_str(), out) == 1 ? 0 : -1;
}

// Renders the first address of h as dotted text; h must not be null.
std::string dotted(HOSTENT *h) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, h->addr, buf, sizeof buf);
  return buf;
}

class DnsTest : public ::testing::Test {
 protected:
  // Both test names are purged after the resolver is installed, so each test starts with a miss
  // whatever earlier tests left in the shared cache.
  void SetUp() override {
    ensure_global();
    if (!global->dnscache) dnscache_init();
    net_resolver_install(fake_resolver);
    fake_zone = {{"Example.COM", "127.0.0.10"}, {"example.com", "127.0.0.10"}, {"other.test", "127.0.0.11"}};
    fake_calls = 0;
    net_dns_purge("example.com");
    net_dns_purge("other.test");
  }
  void TearDown() override { net_resolver_install(net_resolve_getaddrinfo); }

  // Moves the entry's stamp the given number of seconds into the past; if the key is absent, the
  // ASSERT ends only this helper, not the test.
  void age_entry(const char *key, int seconds) {
    HASH_ENTRY *e = hash_search(global->dnscache, key);
    ASSERT_NE(e, nullptr) << key;
    e->timestamp = time(nullptr) - seconds;
  }
};

TEST(ErrorTexts, NamesAndDescriptions) {
  struct Case {
    int error;
    const char *text;
  } cases[] = {
      {32, "EPIPE: Broken pipe"},
      {104, "ECONNRESET: Connection reset"},
      {110, "ETIMEDOUT: Connection timed out"},
      {11, "EAGAIN: Resource temporarily unavailable"},
      {4, "EINTR: Interrupted function call ."},
      {0, ""},
      {130, "OK"},
      {-1, "OK"},
  };
  // Codes outside the table, such as 130 and -1, are expected to give "OK", and 0 gives the empty
  // string.
  for (const auto &c : cases) EXPECT_STREQ(wsa_strerror(c.error), c.text) << c.error;
  // For 35 only the "EDEADLOCK: " prefix is fixed.
  EXPECT_EQ(std::string(wsa_strerror(35)).rfind("EDEADLOCK: ", 0), 0u);
}

TEST_F(DnsTest, LiteralsBypassTheCache) {
  HOSTENT *h = net_dns("10.1.2.3");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(dotted(h), "10.1.2.3");
  EXPECT_EQ(h->length, 4);
  hostent_free(h);
  // A dotted literal is converted directly: no resolver call and no cache entry under its text. A
  // length of 4 is one IPv4 address in bytes.
  EXPECT_EQ(fake_calls, 0);
  EXPECT_EQ(hash_search(global->dnscache, "10.1.2.3"), nullptr);
}

TEST_F(DnsTest, NamesDifferingInCaseShareOneEntry) {
  uint64_t hits = netstat_get(NS_STAT_DNSCACHE_HIT), misses = netstat_get(NS_STAT_DNSCACHE_MISS);
  HOSTENT *a = net_dns("Example.COM");
  HOSTENT *b = net_dns("example.com");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dotted(a), "127.0.0.10");
  EXPECT_EQ(dotted(b), "127.0.0.10");
  hostent_free(a);
  hostent_free(b);
  // The second spelling is served from the first spelling's entry, stored under the lower-case
  // key: one resolver call, one miss and one hit.
  EXPECT_EQ(fake_calls, 1);
  EXPECT_EQ(netstat_get(NS_STAT_DNSCACHE_MISS) - misses, 1u);
  EXPECT_EQ(netstat_get(NS_STAT_DNSCACHE_HIT) - hits, 1u);
  ASSERT_NE(hash_search(global->dnscache, "example.com"), nullptr);
}

TEST_F(DnsTest, EntriesLiveThreeHundredSixtySeconds) {
  hostent_free(net_dns("example.com"));
  // Expiry falls between 359 and 361 seconds of age. A refetch restamps the entry with the current
  // time, checked with one second of slack.
  age_entry("example.com", 359);
  hostent_free(net_dns("example.com"));
  EXPECT_EQ(fake_calls, 1) << "359 seconds old is still a hit";
  age_entry("example.com", 361);
  hostent_free(net_dns("example.com"));
  EXPECT_EQ(fake_calls, 2) << "361 seconds old is resolved again";
  HASH_ENTRY *e = hash_search(global->dnscache, "example.com");
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->timestamp, time(nullptr) - 1) << "and stamped anew";
}

TEST_F(DnsTest, CleaningAndPurgeDropEntries) {
  hostent_free(net_dns("example.com"));
  hostent_free(net_dns("other.test"));
  // An entry aged 360 seconds is dropped by dnscache_clean, while the fresh one stays.
  age_entry("example.com", 360);
  dnscache_clean();
  EXPECT_EQ(hash_search(global->dnscache, "example.com"), nullptr);
  EXPECT_NE(hash_search(global->dnscache, "other.test"), nullptr);
  // Purge matches names case-insensitively. The null, empty and literal names that follow are only
  // expected to be accepted.
  net_dns_purge("OTHER.test");
  EXPECT_EQ(hash_search(global->dnscache, "other.test"), nullptr);
  net_dns_purge(nullptr);
  net_dns_purge("");
  net_dns_purge("127.0.0.1");
}

TEST_F(DnsTest, UnresolvedNameFailsConnectWithItsOwnCode) {
  uint64_t dnsf = netstat_get(NS_STAT_DNS_FAILURES), failed = netstat_get(NS_STAT_FAILED_CONNECTIONS);
  EXPECT_EQ(net_dns("nowhere.test"), nullptr);
  // net_connect codes used here: -3 for a name that does not resolve, -2 for a refused or
  // timed-out connect, and -1 for a null host or port 0. Across net_dns and net_connect the DNS
  // failure counter rises by exactly one.
  EXPECT_EQ(net_connect("nowhere.test", 80, nullptr, 2), -3);
  EXPECT_EQ(netstat_get(NS_STAT_DNS_FAILURES) - dnsf, 1u);
  EXPECT_EQ(netstat_get(NS_STAT_FAILED_CONNECTIONS) - failed, 1u);
  EXPECT_EQ(net_connect(nullptr, 80, nullptr, 2), -1);
  EXPECT_EQ(net_connect("127.0.0.1", 0, nullptr, 2), -1);
}

TEST(Dns, LocalhostResolvesFromTheHostsFile) {
  ensure_global();
  if (!global->dnscache) dnscache_init();
  HOSTENT *h = net_dns("localhost");
  ASSERT_NE(h, nullptr);
  // Any address whose first octet is 127 passes.
  EXPECT_EQ(ntohl(h->addr->s_addr) >> 24, 127u);
  hostent_free(h);
}

TEST(Connect, SucceedsRefusesAndBindsTheLocalAddress) {
  ensure_global();
  int port = 0;
  // listener fills port with the port it bound.
  int l = listener(&port);
  uint64_t ok0 = netstat_get(NS_STAT_SUCCESSFUL_CONNECTIONS);
  int fd = net_connect("127.0.0.1", port, "127.0.0.2", 2);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed back blocking";
  EXPECT_EQ(netstat_get(NS_STAT_SUCCESSFUL_CONNECTIONS) - ok0, 1u);
  struct sockaddr_in peer;
  socklen_t len = sizeof peer;
  int a = accept(l, reinterpret_cast<sockaddr *>(&peer), &len);
  char buf[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf), "127.0.0.2");
  close(a);
  close(fd);
  close(l);

  uint64_t failed = netstat_get(NS_STAT_FAILED_CONNECTIONS);
  // With the listener closed the connect is refused: it returns -2 and is counted as a failed
  // connection.
  EXPECT_EQ(net_connect("127.0.0.1", port, nullptr, 2), -2) << "nothing listens there now";
  EXPECT_EQ(netstat_get(NS_STAT_FAILED_CONNECTIONS) - failed, 1u);
}

TEST(Connect, TimeOutAppliesWhenTheServerNeverAnswers) {
  ensure_global();
  // A full accept queue drops further handshakes, so connect hangs.
  int port = 0;
  // A backlog of 0 plus four pending connects fills the queue. The pause lets their handshakes
  // settle before the timed connect.
  int l = listener(&port, 0);
  int held[4];
  for (int &h : held) {
    h = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(h, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  usleep(100000);
  long long t0 = now_ms();
  // A time-out of 1 must yield -2 well under five seconds.
  int fd = net_connect("127.0.0.1", port, nullptr, 1);
  long long spent = now_ms() - t0;
  EXPECT_EQ(fd, -2);
  EXPECT_LT(spent, 5000) << "bounded by the time-out, not the system's";
  for (int h : held) close(h);
  close(l);
}

TEST(Listen, OpensNonBlockingListenersAndAccepts) {
  ensure_global();
  net_init();
  int port = free_port();
  // net_listen returns a socklist slot index, or -1.
  int slot = net_listen(port, "127.0.0.1");
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(socklist[slot].used);
  EXPECT_NE(fcntl(socklist[slot].fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(log_has("listening on 127.0.0.1:" + std::to_string(port)));

  int c = connect_to(port, "127.0.0.1");
  // The fields checked are the defaults of a fresh record. requests is set so that net_close's log
  // line can be matched.
  CONNECTION_T *conn = net_accept(3);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->listen_port, port);
  EXPECT_STREQ(conn->client_ip, "127.0.0.1");
  EXPECT_STREQ(conn->interface_ip, "127.0.0.1");
  ASSERT_NE(conn->client_socket, nullptr);
  EXPECT_EQ(conn->keepalive_client, -1);
  EXPECT_EQ(conn->timeout, 60);
  EXPECT_EQ(conn->owner_tag, -1);
  EXPECT_EQ(conn->tx->category_scores[31], -1);
  conn->requests = 3;
  net_close(conn);
  EXPECT_TRUE(log_has("127.0.0.1 disconnected after making 3 requests"));
  close(c);

  // With nothing pending, net_accept gives null after its time-out.
  EXPECT_EQ(net_accept(1), nullptr) << "a time-out returns no record";
  net_listen_closeall();
  EXPECT_FALSE(socklist[slot].used);
}

TEST(Listen, TwentySlotsAtMost) {
  ensure_global();
  net_init();
  int opened = 0;
  for (int i = 0; i < SOCKLIST_SLOTS; i++)
    if (net_listen(free_port(), "127.0.0.1") >= 0) opened++;
  ASSERT_EQ(opened, SOCKLIST_SLOTS);
  int port = free_port();
  EXPECT_EQ(net_listen(port, "127.0.0.1"), -1);
  EXPECT_TRUE(log_has("failed to bind to 127.0.0.1:" + std::to_string(port)));
  net_listen_closeall();
  // An address that does not parse is refused with -1.
  EXPECT_EQ(net_listen(port, "not-an-address"), -1);
  net_listen_closeall();
}

}  // namespace
