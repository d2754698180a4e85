// SOCKS 4 and 5 client sides against a scripted server (for the replies and
// address types a real server will not send) and against dante.
#include <gtest/gtest.h>
#include <pwd.h>

#include <memory>
#include <string>

#include "base/runtime/globals.h"
#include "config/section/config_fixture.h"
#include "connect_fixture.h"
#include "peers.h"

using namespace connectfx;

namespace {

// One scripted server per SOCKS 5 method it chooses, shared by the suite.
class ScriptedSocks : public ConnectTest {
 protected:
  // Checks the SOCKS 4 and SOCKS 5 client handshakes, proxy_socks4 and proxy_socks5, against three
  // Python scripted servers, each forced to choose one SOCKS 5 method, and against two dante
  // daemons, one without and one with user name authentication. Each suite starts its servers once
  // and shares them; SetUp waits for their ports, and a test connects with connect_server and
  // names the target with set_target. Tests that loop over cases delete server_socket and free the
  // request after each pass so the next connection starts clean. Results seen here: 1 success, -2
  // refusal, -3 unresolvable SOCKS 4 target, -4 and -1 for some SOCKS 4 reply bytes.
  static void SetUpTestSuite() {
    ConnectTest::SetUpTestSuite();
    dir_ = peers::scratch_dir();
    std::string script = config_fixture::source_path("tests/engine/proto_connect/socks_script.py");
    for (int i = 0; i < 3; i++) {
      // Index order matches use_server: 0 for method 0, 1 for method 2, 2 for 255; the method is
      // the script's second argument, after its port.
      static const int methods[3] = {0, 2, 255};
      ports_[i] = netfx::free_port();
      servers_[i] = std::make_unique<peers::Child>();
      // All three servers write to the same script.out in dir_.
      servers_[i]->start({"/usr/bin/python3", script, std::to_string(ports_[i]), std::to_string(methods[i])},
                         dir_ + "/script.out");
    }
  }
  static void TearDownTestSuite() {
    for (auto &s : servers_) s.reset();
    peers::remove_tree(dir_);
  }
  void SetUp() override {
    ConnectTest::SetUp();
    // Waiting here rather than in SetUpTestSuite lets a server that failed to start fail each test
    // with its port named.
    for (int port : ports_) ASSERT_TRUE(peers::wait_port(port)) << "scripted SOCKS server on " << port;
  }
  // method: 0 no authentication, 2 user name and password, 255 none fits.
  void use_server(int method, const char *host, int port) {
    // Any method other than 0 or 2 falls to the server that picks 255.
    int index = method == 0 ? 0 : method == 2 ? 1 : 2;
    ASSERT_TRUE(connect_server(ports_[index]));
    set_target(host, port);
  }

  static std::string dir_;
  static int ports_[3];
  static std::unique_ptr<peers::Child> servers_[3];
};
std::string ScriptedSocks::dir_;
int ScriptedSocks::ports_[3];
std::unique_ptr<peers::Child> ScriptedSocks::servers_[3];

TEST_F(ScriptedSocks, Socks5ConsumesEveryBoundAddressType) {
  struct {
    int port;
    const char *kind;
  } cases[] = {{1001, "IPv4"}, {1003, "domain name"}, {1004, "IPv6"}, {1009, "unknown type"}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.kind);
    use_server(0, "origin.test", k.port);
    EXPECT_EQ(proxy_socks5(conn), 1);
    // Nothing of the reply is left in front of what the server sends next.
    EXPECT_EQ(server_read_line(), "AFTER 11\n");
    // Each pass tears down the socket and request so the next use_server starts with a fresh
    // connection.
    delete conn->server_socket;
    conn->server_socket = nullptr;
    http_header_free(conn->tx->request);
    conn->tx->request = nullptr;
  }
}

TEST_F(ScriptedSocks, Socks5Failures) {
  struct {
    int method;
    int port;
    const char *user, *password;
    const char *why;
  } cases[] = {
      {0, 1005, nullptr, nullptr, "reply code 5"},
      {255, 443, nullptr, nullptr, "no acceptable method"},
      {2, 443, nullptr, nullptr, "password asked, none configured"},
      {2, 443, "scriptuser", nullptr, "password asked, only a user name"},
      {2, 443, "scriptuser", "wrong", "password refused"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.why);
    use_server(k.method, "origin.test", k.port);
    // Freed first because an earlier pass may have set them; the new strdup copies belong to conn.
    free(conn->proxy_user);
    free(conn->proxy_password);
    conn->proxy_user = k.user ? strdup(k.user) : nullptr;
    conn->proxy_password = k.password ? strdup(k.password) : nullptr;
    // Every failure listed, from a bad reply code to a refused password, must give -2.
    EXPECT_EQ(proxy_socks5(conn), -2);
    delete conn->server_socket;
    conn->server_socket = nullptr;
    http_header_free(conn->tx->request);
    conn->tx->request = nullptr;
  }
}

TEST_F(ScriptedSocks, Socks5WithPassword) {
  use_server(2, "origin.test", 443);
  conn->proxy_user = strdup("scriptuser");
  conn->proxy_password = strdup("scriptpw");
  EXPECT_EQ(proxy_socks5(conn), 1);
  EXPECT_EQ(server_read_line(), "AFTER 11\n");
}

TEST_F(ScriptedSocks, Socks5HostNameLimit) {
  // 255 is the largest length SOCKS 5's one-byte name length can carry.
  std::string longest(255, 'h');
  use_server(0, longest.c_str(), 443);
  EXPECT_EQ(proxy_socks5(conn), 1);
  EXPECT_EQ(server_read_line(), "AFTER 255\n") << "the server got the whole name";
  delete conn->server_socket;
  conn->server_socket = nullptr;
  http_header_free(conn->tx->request);
  conn->tx->request = nullptr;

  std::string too_long(256, 'h');
  use_server(0, too_long.c_str(), 443);
  // 256 cannot fit, so proxy_socks5 returns -2 but leaves server_socket open, which the poll below
  // needs.
  EXPECT_EQ(proxy_socks5(conn), -2);
  // Refused before anything was written: the server is still waiting for a
  // greeting.
  struct pollfd p = {conn->server_socket->fd, POLLIN, 0};
  // A zero result means nothing became readable within 300 ms.
  EXPECT_EQ(poll(&p, 1, 300), 0);
}

TEST_F(ScriptedSocks, Socks4ResultCodes) {
  struct {
    int port;  // the script answers with this result byte
    int expected;
  } cases[] = {{90, 1}, {91, -2}, {92, -4}, {93, -4}, {85, -1}, {1008, -2}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.port);
    use_server(0, "peer.test", k.port);
    EXPECT_EQ(proxy_socks4(conn), k.expected);
    if (k.expected == 1) {
      // AFTER 0 fits SOCKS 4 carrying an address and no host name.
      EXPECT_EQ(server_read_line(), "AFTER 0\n");
    }
    delete conn->server_socket;
    conn->server_socket = nullptr;
    http_header_free(conn->tx->request);
    conn->tx->request = nullptr;
  }
}

TEST_F(ScriptedSocks, Socks4UnresolvableTarget) {
  use_server(0, "nowhere.test", 90);
  // SOCKS 4 needs an address the client resolves itself, so a name that does not resolve must give
  // -3 even though port 90 would otherwise be granted.
  EXPECT_EQ(proxy_socks4(conn), -3);
}

// ---- dante ----

class DanteSocks : public ConnectTest {
 protected:
  static void SetUpTestSuite() {
    ConnectTest::SetUpTestSuite();
    // Without danted, dante_ stays empty and SetUp skips every test.
    if (!peers::executable("/usr/sbin/danted")) return;
    dir_ = peers::scratch_dir();
    // The user name method checks the system's password database.
    if (geteuid() == 0)
      peers::run(
          "id socksuser >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin socksuser; "
          "echo 'socksuser:sockspw' | chpasswd");
    // Two free ports, one per daemon; the loop below writes one config and starts one daemon for
    // each.
    noauth_port_ = netfx::free_port();
    auth_port_ = netfx::free_port();
    for (int auth = 0; auth < 2; auth++) {
      std::string name = auth ? "auth" : "noauth";
      std::string conf = dir_ + "/danted-" + name + ".conf";
      peers::write_file(conf, "logoutput: " + dir_ + "/danted-" + name +
                                  ".log\n"
                                  "internal: 127.0.0.1 port = " +
                                  std::to_string(auth ? auth_port_ : noauth_port_) +
                                  "\n"
                                  "external: 127.0.0.1\n"
                                  "clientmethod: none\n"
                                  "socksmethod: " +
                                  (auth ? "username" : "none") +
                                  "\n"
                                  "user.privileged: root\n"
                                  "user.unprivileged: nobody\n"
                                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                                  "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n"
                                  "  command: connect\n  log: connect error\n}\n"
                                  "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n");
      dante_[auth] = std::make_unique<peers::Child>();
      dante_[auth]->start({"/usr/sbin/danted", "-f", conf, "-p", dir_ + "/danted-" + name + ".pid", "-N", "1"},
                          dir_ + "/danted-" + name + ".out");
    }
  }
  static void TearDownTestSuite() {
    for (auto &d : dante_) d.reset();
    if (!dir_.empty()) peers::remove_tree(dir_);
  }
  void SetUp() override {
    ConnectTest::SetUp();
    // Only dante_[0] is checked because both daemons are started together.
    if (!dante_[0]) GTEST_SKIP() << "dante-server is not installed";
    ASSERT_TRUE(peers::wait_port(noauth_port_)) << peers::read_file(dir_ + "/danted-noauth.out");
    ASSERT_TRUE(peers::wait_port(auth_port_)) << peers::read_file(dir_ + "/danted-auth.out");
  }

  // Sends a line through the opened connection and reads the sink's answer.
  std::string exchange(const std::string &line) {
    // An empty result on a failed write makes the comparison fail instead of waiting for a line.
    if (conn->server_socket->Write(line.data(), static_cast<ssize_t>(line.size())) < 0) return "";
    conn->server_socket->Flush();
    return server_read_line();
  }

  static std::string dir_;
  static int noauth_port_, auth_port_;
  static std::unique_ptr<peers::Child> dante_[2];
};
std::string DanteSocks::dir_;
int DanteSocks::noauth_port_, DanteSocks::auth_port_;
std::unique_ptr<peers::Child> DanteSocks::dante_[2];

TEST_F(DanteSocks, Socks4And5ReachTheTarget) {
  peers::LineSink sink("sink");
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(connect_server(noauth_port_));
    // SOCKS 4 sends the address the proxy resolved; SOCKS 5 the name.
    set_target(version == 4 ? "peer.test" : "127.0.0.1", sink.port());
    // Both versions go through the daemon without authentication and must reach the sink.
    EXPECT_EQ(version == 4 ? proxy_socks4(conn) : proxy_socks5(conn), 1);
    EXPECT_EQ(exchange("hello\n"), "sink: hello\n");
    delete conn->server_socket;
    conn->server_socket = nullptr;
    http_header_free(conn->tx->request);
    conn->tx->request = nullptr;
  }
}

TEST_F(DanteSocks, RefusedTargets) {
  // A closed loopback port: the server cannot connect and says so.
  int closed = netfx::free_port();
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(connect_server(noauth_port_));
    set_target("127.0.0.1", closed);
    // free_port gives a port nothing listens on, so dante cannot connect and both versions must
    // return -2.
    EXPECT_EQ(version == 4 ? proxy_socks4(conn) : proxy_socks5(conn), -2);
    delete conn->server_socket;
    conn->server_socket = nullptr;
    http_header_free(conn->tx->request);
    conn->tx->request = nullptr;
  }
}

TEST_F(DanteSocks, Socks5UserAndPassword) {
  // Without root the user cannot be created here, so the test runs only if socksuser already
  // exists.
  if (geteuid() != 0 && !getpwnam("socksuser")) GTEST_SKIP() << "the test user socksuser cannot be created";
  peers::LineSink sink("sink");
  struct {
    const char *user, *password;
    int expected;
  } cases[] = {{"socksuser", "sockspw", 1}, {"socksuser", "wrong", -2}, {nullptr, nullptr, -2}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.password ? k.password : "no credentials");
    ASSERT_TRUE(connect_server(auth_port_));
    set_target("127.0.0.1", sink.port());
    free(conn->proxy_user);
    free(conn->proxy_password);
    conn->proxy_user = k.user ? strdup(k.user) : nullptr;
    conn->proxy_password = k.password ? strdup(k.password) : nullptr;
    // The auth daemon offers only the user name method, so a wrong password and missing
    // credentials both give -2.
    EXPECT_EQ(proxy_socks5(conn), k.expected);
    if (k.expected == 1) {
      // The sink answers only if the tunnel really carries data after authentication.
      EXPECT_EQ(exchange("secret\n"), "sink: secret\n");
    }
    delete conn->server_socket;
    conn->server_socket = nullptr;
    http_header_free(conn->tx->request);
    conn->tx->request = nullptr;
  }
}

}  // namespace
