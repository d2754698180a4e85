// CONNECT through a real parent proxy (squid) that grants, forbids, or asks
// for Basic credentials checked by its own password helper.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connect_fixture.h"
#include "peers.h"

using namespace connectfx;

namespace {

constexpr const char *kSquid = "/usr/sbin/squid";
constexpr const char *kHelper = "/usr/lib/squid/basic_ncsa_auth";

// One squid for the whole suite. Its rules pick the answer by target port:
// the open sink is granted, the blocked one forbidden (403), the guarded one
// needs credentials (407).
class SquidParent : public ConnectTest {
 protected:
  // Indexes sinks_; the ints in kSquidCases follow this order, so OPEN is 0, GUARDED 1 and BLOCKED
  // 2.
  enum Target { OPEN, GUARDED, BLOCKED };

  static void SetUpTestSuite() {
    ConnectTest::SetUpTestSuite();
    // Returning here leaves squid_ null, which SetUp turns into a skip, and dir_ empty, which
    // TearDownTestSuite checks before removing anything.
    if (!peers::executable(kSquid) || !peers::executable(kHelper)) return;
    dir_ = peers::scratch_dir();
    for (auto &s : sinks_) s = std::make_unique<peers::LineSink>("sink");
    // An apr1 hash is a format the basic_ncsa_auth helper reads from htpasswd; the trailing
    // newline from openssl is stripped so the entry stays on one line.
    std::string hash = peers::run("openssl passwd -apr1 parentpw");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    peers::write_file(dir_ + "/htpasswd", "parentuser:" + hash + "\n");
    port_ = netfx::free_port();
    // Rule order matters: squid takes the first matching http_access line, so the blocked port is
    // denied (403) before any credential check, the guarded port is denied without valid
    // credentials (407), and only then is loopback allowed.
    peers::write_file(
        dir_ + "/squid.conf",
        "http_port 127.0.0.1:" + std::to_string(port_) +
            "\n"
            "icp_port 0\n"
            "pid_filename " +
            dir_ + "/squid.pid\naccess_log stdio:" + dir_ + "/access.log\ncache_log " + dir_ +
            "/cache.log\n"
            "cache_store_log none\ncoredump_dir " +
            dir_ +
            "\n"
            "dns_nameservers 127.0.0.1\npinger_enable off\nshutdown_lifetime 0 seconds\n"
            "visible_hostname squid-parent.test\ncache_mem 8 MB\n"
            "auth_param basic program " +
            kHelper + " " + dir_ +
            "/htpasswd\n"
            "auth_param basic realm parent\n"
            "acl localnet src 127.0.0.0/8\n"
            "acl authed proxy_auth REQUIRED\n"
            "acl guarded port " +
            std::to_string(sinks_[GUARDED]->port()) + "\nacl blocked port " +
            std::to_string(sinks_[BLOCKED]->port()) +
            "\n"
            "http_access deny blocked\n"
            "http_access deny guarded !authed\n"
            "http_access allow localnet\n"
            "http_access deny all\n");
    // squid drops to its own user and must still write its logs there.
    peers::run("chown -R proxy: '" + dir_ + "' 2>/dev/null");
    squid_ = std::make_unique<peers::Child>();
    squid_->start({kSquid, "-N", "-f", dir_ + "/squid.conf"}, dir_ + "/squid.out");
    // The result of this 15000 ms wait is checked in SetUp rather than here, so a failed start is
    // reported with squid's output and cache.log.
    ready_ = peers::wait_port(port_, 15000);
  }
  static void TearDownTestSuite() {
    squid_.reset();
    for (auto &s : sinks_) s.reset();
    if (!dir_.empty()) peers::remove_tree(dir_);
  }
  void SetUp() override {
    ConnectTest::SetUp();
    if (!squid_) GTEST_SKIP() << "squid is not installed";
    ASSERT_TRUE(ready_) << peers::read_file(dir_ + "/squid.out") << peers::read_file(dir_ + "/cache.log");
    ASSERT_TRUE(connect_server(port_));
  }
  void credentials(const char *user, const char *password) {
    // strdup gives the connection its own copies; a null argument stays null, meaning no
    // credentials are offered to the parent.
    conn->proxy_user = user ? strdup(user) : nullptr;
    conn->proxy_password = password ? strdup(password) : nullptr;
  }
  static int sink_port(Target t) { return sinks_[t]->port(); }

  static std::string dir_;
  static int port_;
  static bool ready_;
  static std::unique_ptr<peers::Child> squid_;
  static std::unique_ptr<peers::LineSink> sinks_[3];
};
std::string SquidParent::dir_;
int SquidParent::port_;
bool SquidParent::ready_;
std::unique_ptr<peers::Child> SquidParent::squid_;
std::unique_ptr<peers::LineSink> SquidParent::sinks_[3];

struct SquidCase {
  const char *name;
  int target;  // SquidParent::Target
  const char *user, *password;
  bool open;
};
// gtest prints a parameter through this overload, so failures show the case name rather than raw
// bytes.
void PrintTo(const SquidCase &k, std::ostream *os) { *os << k.name; }

const SquidCase kSquidCases[] = {
    {"granted", 0, nullptr, nullptr, true},
    {"forbidden", 2, nullptr, nullptr, false},
    {"authenticated", 1, "parentuser", "parentpw", true},
    {"wrong_password", 1, "parentuser", "nope", false},
    {"no_credentials", 1, nullptr, nullptr, false},
};

class SquidConnect : public SquidParent, public ::testing::WithParamInterface<SquidCase> {};

TEST_P(SquidConnect, ClientTunnelThroughTheParent) {
  const SquidCase &k = GetParam();
  conn->tx->route = Route::Parent;
  credentials(k.user, k.password);
  int port = sink_port(static_cast<Target>(k.target));
  std::string target = "127.0.0.1:" + std::to_string(port);
  read_request("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  // Counted before the attempt so a refused case can prove squid never opened a connection to the
  // sink.
  int accepted_before = sinks_[k.target]->accepted();
  run_connect();
  if (k.open) {
    // The client sees the confirmation only, never the parent's 407.
    EXPECT_EQ(read_n(client, kEstablished.size()), kEstablished);
    netfx::write_all(client, "through squid\n");
    bool eof = false;
    // The sink prefixes "sink: " to each line it echoes, and end of stream must also be seen
    // within the 3000 ms.
    EXPECT_EQ(netfx::read_some(client, 3000, &eof), "sink: through squid\n");
    EXPECT_TRUE(eof);
    close(client);
    // Marked closed right after close so the same descriptor is not closed a second time.
    client = -1;
    worker.join();
    EXPECT_EQ(conn->tx->log->status, 200);
    // 14 bytes sent ("through squid\n") plus 20 received ("sink: through squid\n") give the 34 the
    // log must record.
    EXPECT_EQ(conn->tx->log->size, 14 + 20);
  } else {
    // Joined first so the connect attempt has finished and its error page has been written before
    // the read.
    worker.join();
    std::string page = netfx::read_some(client, 500);
    // Each refusal from the parent, whether 403 or 407, must reach the client as a 503 built from
    // the noconnect template.
    EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page;  // never a 2xx
    EXPECT_NE(page.find("X-Template: noconnect"), std::string::npos) << page;
    EXPECT_EQ(conn->tx->log->status, 503);
    EXPECT_EQ(conn->tx->log->cache_code, TCP_CONNECTION_FAILED);
    EXPECT_EQ(sinks_[k.target]->accepted(), accepted_before) << "the parent never reached the target";
  }
  // Every case, open or refused, must leave the client connection without keep-alive.
  EXPECT_EQ(conn->keepalive_client, 0);
}

INSTANTIATE_TEST_SUITE_P(Squid, SquidConnect, ::testing::ValuesIn(kSquidCases),
                         [](const auto &info) { return std::string(info.param.name); });

class SquidTunnelRoute : public SquidParent, public ::testing::WithParamInterface<SquidCase> {};

TEST_P(SquidTunnelRoute, OrdinaryRequestThroughAParentTunnel) {
  const SquidCase &k = GetParam();
  conn->tx->route = Route::ParentTunnel;
  credentials(k.user, k.password);
  int port = sink_port(static_cast<Target>(k.target));
  read_request("GET http://127.0.0.1:" + std::to_string(port) + "/ HTTP/1.1\r\nHost: 127.0.0.1:" +
               std::to_string(port) + "\r\n\r\n");
  // proxy_connect must return 1 when the parent opens the tunnel and -2 for each refusal in the
  // table.
  EXPECT_EQ(proxy_connect(conn), k.open ? 1 : -2);
  if (k.open) {
    // 15 is the byte length of "GET / HTTP/1.1\n"; Flush sends it before the sink's echo is
    // awaited.
    conn->server_socket->Write("GET / HTTP/1.1\n", 15);
    conn->server_socket->Flush();
    EXPECT_EQ(server_read_line(), "sink: GET / HTTP/1.1\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Squid, SquidTunnelRoute, ::testing::ValuesIn(kSquidCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
