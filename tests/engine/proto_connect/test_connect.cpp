// The tunnel itself, and the parent's answers to a forwarded CONNECT, with
// the test playing client, server and parent on loopback pairs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connect_fixture.h"
#include "core/headio/header_io.h"
#include "peers.h"

using namespace connectfx;
using netfx::read_some;
using netfx::write_all;

namespace {

// The head and five early bytes arrive together. read_request leaves "EARLY" in the client
// socket's buffer, and the tunnel must relay it to the server. The logged size of 10 counts EARLY
// and REPLY but not the confirmation.
TEST_F(ConnectTest, ConfirmsExactlyAndRelaysWhatFollowedTheHead) {
  pair_server();
  // The client does not wait for the confirmation: its first bytes ride
  // with the head and must reach the server, not be lost or taken as a
  // second request.
  read_request(
      "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\nProxy-Connection: keep-alive\r\n\r\nEARLY");
  run_connect();
  EXPECT_EQ(read_n(server, 5), "EARLY");
  write_all(server, "REPLY");
  // Closing the server ends that direction. The tunnel passes the close on, so the client sees the
  // confirmation, the reply and then end-of-file.
  close(server);
  server = -1;
  bool eof = false;
  EXPECT_EQ(read_some(client, 2000, &eof), kEstablished + "REPLY");
  EXPECT_TRUE(eof);
  close(client);
  client = -1;
  // The worker must finish before result and the log are read.
  worker.join();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(conn->tx->log->status, 200);
  EXPECT_EQ(conn->tx->log->size, 10);
  // Never kept alive, although the client asked for it.
  EXPECT_EQ(conn->keepalive_client, 0);
  EXPECT_EQ(conn->keepalive_server, 0);
  EXPECT_EQ(conn->tx->response, nullptr);
}

TEST_F(ConnectTest, StaleClientOutputIsDroppedBeforeTheConfirmation) {
  pair_server();
  set_target("127.0.0.1", 443);
  // Output already in the client socket's buffer must not reach the client before the
  // confirmation.
  conn->client_socket->output.Append("stale", 5);
  run_connect();
  // With the server closed at once, the client gets exactly the confirmation and then end-of-file.
  close(server);
  server = -1;
  bool eof = false;
  EXPECT_EQ(read_some(client, 2000, &eof), kEstablished);
  EXPECT_TRUE(eof);
  close(client);
  client = -1;
}

struct CloseCase {
  const char *name;
  bool client_first;  // who stops sending first
  bool full_close;    // close() instead of shutdown(SHUT_WR)
};
// Lets gtest name the case by its name field in test names and failure messages.
void PrintTo(const CloseCase &k, std::ostream *os) { *os << k.name; }

class TunnelCloseTest : public ConnectTest, public ::testing::WithParamInterface<CloseCase> {};

// One side stops sending; the other still gets its answer through, and the
// tunnel ends once both are done.
TEST_P(TunnelCloseTest, EachDirectionEndsOnItsOwn) {
  // first sends five bytes and stops, by a half or a full close, and second must get them and then
  // end-of-file. second then answers seven bytes and half-closes. A first that only half-closed
  // still reads that answer, so the log counts 5 + 7 = 12.
  const CloseCase &k = GetParam();
  pair_server();
  set_target("127.0.0.1", 8443);
  run_connect();
  ASSERT_EQ(read_n(client, kEstablished.size()), kEstablished);
  int first = k.client_first ? client : server;
  int second = k.client_first ? server : client;
  write_all(first, "first");
  if (k.full_close) {
    // The descriptor is marked closed on the next line so TearDown does not close it again.
    close(first);
    (k.client_first ? client : server) = -1;
  } else {
    shutdown(first, SHUT_WR);
  }
  bool eof = false;
  EXPECT_EQ(read_some(second, 2000, &eof), "first");
  EXPECT_TRUE(eof) << "the close is passed on";
  write_all(second, "second!");
  shutdown(second, SHUT_WR);
  if (!k.full_close) {
    eof = false;
    EXPECT_EQ(read_some(first, 2000, &eof), "second!");
    EXPECT_TRUE(eof);
  }
  // The tunnel ends only once both directions have ended, so this join waits for second's
  // half-close too.
  worker.join();
  EXPECT_EQ(conn->tx->log->status, 200);
  // A peer that closed outright cannot take the answer: at most the first
  // part is certain to have moved.
  if (k.full_close) {
    EXPECT_GE(conn->tx->log->size, 5);
  } else {
    EXPECT_EQ(conn->tx->log->size, 12);
  }
  EXPECT_EQ(conn->keepalive_client, 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, TunnelCloseTest,
                         ::testing::Values(CloseCase{"client_half_close", true, false},
                                           CloseCase{"server_half_close", false, false},
                                           CloseCase{"client_closes", true, true},
                                           CloseCase{"server_closes", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Megabytes both ways arrive intact, through the kernel-only relay of plain
// sockets and through the copying relay that a rate-limited socket needs.
class TunnelVolumeTest : public ConnectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TunnelVolumeTest, BytesArriveIntactBothWays) {
  bool limited = GetParam();
  pair_server();
  if (limited) {
    // Giving the client socket a rate, here through a LimitGroup built with 1 << 32, is what
    // selects the copying relay. The local reference is released right after SetRate.
    auto *group = new LimitGroup(size_t(1) << 32);
    conn->client_socket->SetRate(group, group);
    group->Release();
  }
  set_target("127.0.0.1", 443);
  // 3 MiB up and 2 MiB down, filled with different multipliers and shifts so that dropped,
  // repeated or swapped blocks change the content and not only the length.
  std::string up(3 << 20, '\0'), down(2 << 20, '\0');
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<char>((i * 7919) >> 5);
  for (size_t i = 0; i < down.size(); i++) down[i] = static_cast<char>((i * 104729) >> 3);
  run_connect();
  ASSERT_EQ(read_n(client, kEstablished.size()), kEstablished);
  std::string got_up, got_down;
  // The server side reads and answers on its own thread. Writing 3 MiB from this thread with
  // nobody reading would fill the socket buffers and block.
  std::thread server_side([&] {
    got_up = netfx::read_some(server, 3000);
    write_all(server, down);
    close(server);
    server = -1;
  });
  write_all(client, up);
  shutdown(client, SHUT_WR);
  bool eof = false;
  got_down = netfx::read_some(client, 3000, &eof);
  server_side.join();
  worker.join();
  EXPECT_TRUE(got_up == up) << "received " << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << "received " << got_down.size() << " of " << down.size();
  // The logged size counts the payload of both directions: 3145728 + 2097152 = 5242880 bytes.
  EXPECT_EQ(conn->tx->log->size, static_cast<long long>(up.size() + down.size()));
}

INSTANTIATE_TEST_SUITE_P(Relays, TunnelVolumeTest, ::testing::Values(false, true),
                         [](const auto &info) { return std::string(info.param ? "copying" : "splicing"); });

TEST_F(ConnectTest, ServerResetEndsTheTunnel) {
  pair_server();
  set_target("127.0.0.1", 443);
  run_connect();
  ASSERT_EQ(read_n(client, kEstablished.size()), kEstablished);
  // close_reset ends the server side with a reset rather than an orderly close.
  netfx::close_reset(server);
  server = -1;
  long long start = netfx::now_ms();
  worker.join();
  // The fixture sets the idle time-out to 15 s, so ending within 10 s shows that the reset itself
  // stopped the tunnel.
  EXPECT_LT(netfx::now_ms() - start, 10000) << "ended by the reset, not by the idle time-out";
  EXPECT_EQ(conn->keepalive_client, 0);
}

TEST_F(ConnectTest, NoServerConnectionGetsTheFailurePage) {
  // No server socket is set up here, so there is no open connection to relay to. The client must
  // get the 503 failure page, never a confirmation.
  set_target("127.0.0.1", 443);
  conn->tx->route = Route::Direct;
  run_connect();
  worker.join();
  std::string page = read_some(client, 500);
  EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page;  // never a 2xx
  EXPECT_NE(page.find("X-Template: noconnect"), std::string::npos) << page;
  EXPECT_EQ(conn->tx->log->status, 503);
  EXPECT_EQ(conn->tx->log->cache_code, TCP_CONNECTION_FAILED);
}

// ---- a parent HTTP proxy, played by the test ----

struct ParentCase {
  const char *name;
  std::vector<std::string> answers;  // one per CONNECT head received; "" closes
  bool tunnel;                       // the client gets the confirmation
  int heads;                         // CONNECT heads the parent must see
};
void PrintTo(const ParentCase &k, std::ostream *os) { *os << k.name; }

class ParentPlayer : public ConnectTest {
 protected:
  // Plays the parent: answers each head in turn; returns the heads seen.
  std::vector<std::string> play_parent(const std::vector<std::string> &answers) {
    std::vector<std::string> heads;
    // pending keeps what follows a head, since the next head may come in the same read.
    std::string pending;
    for (const std::string &answer : answers) {
      long long deadline = netfx::now_ms() + 5000;
      while (pending.find("\r\n\r\n") == std::string::npos && netfx::now_ms() < deadline) {
        bool eof = false;
        pending += read_some(server, 50, &eof);
        if (eof) break;
      }
      // No complete head within five seconds, or the proxy closed. The heads seen so far are
      // returned, and the caller's size assertion reports the shortfall.
      if (pending.find("\r\n\r\n") == std::string::npos) return heads;
      size_t end = pending.find("\r\n\r\n") + 4;
      heads.push_back(pending.substr(0, end));
      pending.erase(0, end);
      // An empty answer closes the parent's side instead of replying, and ends the play.
      if (answer.empty()) {
        close(server);
        server = -1;
        return heads;
      }
      write_all(server, answer);
    }
    return heads;
  }
};

class ParentConnectTest : public ParentPlayer, public ::testing::WithParamInterface<ParentCase> {};

// A 407 with a Basic challenge; its Content-Length of 12 matches the body "auth needed!".
const char k407[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"parent\"\r\n"
    "Content-Length: 12\r\n\r\nauth needed!";

// With the parent route and credentials set, the parent's first answer decides. The exception is a
// Basic 407, which earns one retry with Proxy-Authorization. A second 407, a Digest challenge, a
// non-HTTP answer or a close all end in the 503 page. Any 2xx opens the tunnel, even a 204 over
// HTTP/1.0.
TEST_P(ParentConnectTest, OnlyA2xxOpensTheTunnel) {
  const ParentCase &k = GetParam();
  pair_server();
  conn->tx->route = Route::Parent;
  conn->proxy_user = strdup("alice");
  conn->proxy_password = strdup("secret");
  read_request("CONNECT 127.0.0.1:8443 HTTP/1.1\r\nHost: 127.0.0.1:8443\r\n\r\n");
  run_connect();
  // The parent is played on this thread while protocol_connect runs on the worker.
  std::vector<std::string> heads = play_parent(k.answers);
  ASSERT_EQ(heads.size(), static_cast<size_t>(k.heads));
  EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:8443 HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Host: 127.0.0.1:8443\r\n"), std::string::npos) << heads[0];
  // The parent must keep the connection after a 407 for the retry.
  EXPECT_NE(heads[0].find("\r\nConnection: keep-alive\r\n"), std::string::npos) << heads[0];
  if (k.heads == 2) {
    // One authenticated try with the parent credentials (alice:secret).
    EXPECT_NE(heads[1].find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos) << heads[1];
  }
  if (k.tunnel) {
    EXPECT_EQ(read_n(client, kEstablished.size()), kEstablished) << "the client sees only the final result";
    write_all(client, "ping");
    shutdown(client, SHUT_WR);
    EXPECT_EQ(read_n(server, 4), "ping");
    close(server);
    server = -1;
    worker.join();
    EXPECT_EQ(conn->tx->log->status, 200);
    // Only the four bytes of "ping" are counted, not the parent's answers or the confirmation.
    EXPECT_EQ(conn->tx->log->size, 4);
  } else {
    worker.join();
    std::string page = read_some(client, 500);
    EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page;  // never a 2xx
    EXPECT_NE(page.find("X-Template: noconnect"), std::string::npos) << page;
    EXPECT_EQ(page.find("Connection Established"), std::string::npos);
    EXPECT_EQ(conn->tx->log->status, 503);
    EXPECT_EQ(conn->tx->log->cache_code, TCP_CONNECTION_FAILED);
  }
  EXPECT_EQ(conn->keepalive_client, 0);
  EXPECT_EQ(conn->tx->response, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ParentConnectTest,
    ::testing::Values(
        ParentCase{"ok", {"HTTP/1.1 200 Connection established\r\n\r\n"}, true, 1},
        ParentCase{"other_2xx", {"HTTP/1.0 204 Fine\r\n\r\n"}, true, 1},
        ParentCase{"forbidden", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, false, 1},
        ParentCase{"redirect", {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}, false, 1},
        ParentCase{"auth_then_ok", {k407, "HTTP/1.1 200 OK\r\n\r\n"}, true, 2},
        ParentCase{"auth_refused", {k407, k407}, false, 2},
        ParentCase{"auth_not_basic",
                   {"HTTP/1.1 407 No\r\nProxy-Authenticate: Digest realm=\"x\"\r\nContent-Length: 0\r\n\r\n"},
                   false,
                   1},
        ParentCase{"garbage", {"SSH-2.0-OpenSSH\r\n\r\n"}, false, 1},
        ParentCase{"closed", {""}, false, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- opening a tunnel through a parent for an ordinary request ----

struct TunnelOpenCase {
  const char *name;
  std::vector<std::string> answers;
  // expected is proxy_connect's return value; heads is how many CONNECT heads the parent must see.
  int expected;
  int heads;
};
void PrintTo(const TunnelOpenCase &k, std::ostream *os) { *os << k.name; }

class ProxyConnectCases : public ParentPlayer, public ::testing::WithParamInterface<TunnelOpenCase> {};

// proxy_connect opens a tunnel through the parent for an ordinary GET, returning 1 when it is open
// and -2 otherwise. It runs on this thread, so the parent is played on another.
TEST_P(ProxyConnectCases, OnlyA2xxReturnsAnOpenTunnel) {
  const TunnelOpenCase &k = GetParam();
  pair_server();
  conn->tx->route = Route::ParentTunnel;
  conn->proxy_user = strdup("alice");
  conn->proxy_password = strdup("secret");
  read_request("GET http://127.0.0.1:8080/page HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nCookie: c=1\r\n\r\n");
  HEADER *request = conn->tx->request;
  std::vector<std::string> heads;
  std::thread parent([&] { heads = play_parent(k.answers); });
  int r = proxy_connect(conn);
  parent.join();
  EXPECT_EQ(r, k.expected);
  // proxy_connect sends a CONNECT head of its own, yet must leave the client's request head in
  // place and no parent response in the transaction.
  EXPECT_EQ(conn->tx->request, request) << "the request head is restored";
  EXPECT_EQ(conn->tx->response, nullptr);
  ASSERT_EQ(heads.size(), static_cast<size_t>(k.heads));
  // A head of its own: nothing of the client's request goes to the parent.
  EXPECT_EQ(heads[0].rfind("CONNECT 127.0.0.1:8080 HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_EQ(heads[0].find("Cookie"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nConnection: keep-alive\r\n"), std::string::npos) << heads[0];
  if (k.heads == 2) {
    EXPECT_NE(heads[1].find("Proxy-Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos) << heads[1];
  }
  if (r == 1) {
    // The tunnel carries the request next; nothing of the answer is left.
    write_all(server, "origin bytes\n");
    // Reading through the server socket's buffer shows that no byte of the parent's answer was
    // left there to be taken for the origin's.
    EXPECT_EQ(server_read_line(), "origin bytes\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyConnectCases,
    ::testing::Values(TunnelOpenCase{"ok", {"HTTP/1.1 200 Connection established\r\n\r\n"}, 1, 1},
                      TunnelOpenCase{"forbidden", {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}, -2, 1},
                      TunnelOpenCase{"auth_then_ok", {k407, "HTTP/1.1 200 OK\r\n\r\n"}, 1, 2},
                      TunnelOpenCase{"auth_refused", {k407, k407}, -2, 2},
                      TunnelOpenCase{"closed", {""}, -2, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- a TLS server reached by curl through the tunnel ----

TEST_F(ConnectTest, CurlFetchesFromATlsServerThroughTheTunnel) {
  // Both tools are needed at fixed paths; without them the test is skipped rather than failed.
  if (!peers::executable("/usr/bin/openssl") || !peers::executable("/usr/bin/curl"))
    GTEST_SKIP() << "openssl and curl are needed";
  std::string dir = peers::scratch_dir();
  ASSERT_FALSE(dir.empty());
  peers::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + dir +
             "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null");
  int tls_port = netfx::free_port();
  peers::Child tls;
  // s_server with -www answers a GET with a status page. Its output goes to a file in the scratch
  // directory.
  ASSERT_TRUE(tls.start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tls_port),
                         "-cert", dir + "/cert.pem", "-key", dir + "/key.pem", "-www", "-quiet"},
                        dir + "/s_server.out"));
  // Waits until the TLS server accepts before curl is started.
  ASSERT_TRUE(peers::wait_port(tls_port));

  // The test is the proxy for one connection: it reads the CONNECT head as
  // the pipeline would and hands the connection to the tunnel.
  int proxy_port = 0;
  int lfd = netfx::listener(&proxy_port);
  std::string output;
  std::thread curl([&] {
    // curl uses the test's listener as its proxy, so it sends CONNECT for the TLS port and runs
    // TLS through the tunnel. --noproxy '' leaves no host exempt from that proxy.
    output = peers::run("/usr/bin/curl -sS -k --max-time 20 --noproxy '' -x http://127.0.0.1:" +
                        std::to_string(proxy_port) + " https://127.0.0.1:" + std::to_string(tls_port) + "/ 2>&1");
  });
  struct pollfd p = {lfd, POLLIN, 0};
  // Fails after 10 s without a connection from curl, instead of blocking in accept.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  int accepted = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  // Replace the fixture's client pair by curl's connection.
  delete conn->client_socket;
  close(client);
  client = -1;
  conn->client_socket = new Socket(accepted);
  // Reads curl's CONNECT head with a 10 s limit; any bytes after it stay in the socket's buffer
  // for the tunnel.
  char *text = header_get(conn, 0, 10);
  ASSERT_NE(text, nullptr);
  conn->tx->request = http_header_parse_request(text);
  free(text);
  ASSERT_NE(conn->tx->request, nullptr);
  EXPECT_EQ(conn->tx->request->type, HEADER_CONNECT);
  ASSERT_TRUE(connect_server(tls_port));
  // The tunnel runs on this thread and returns 0 after curl closes.
  EXPECT_EQ(protocol_connect(conn), 0);
  // curl closes after the page; the tunnel then ends on its own.
  curl.join();
  // The test expects s_server's page to contain "s_server", which shows the page came through the
  // tunnel.
  EXPECT_NE(output.find("s_server"), std::string::npos) << output;
  EXPECT_EQ(conn->tx->log->status, 200);
  EXPECT_GT(conn->tx->log->size, 1000) << "a TLS handshake and a page went through";
  tls.stop();
  peers::remove_tree(dir);
}

// ---- wire forms ----

TEST(SocksWire, HostNameFitsItsLengthByteOrIsRefused) {
  std::string out;
  std::string name255(255, 'a'), name256(256, 'a');
  // A SOCKS5 connect request by domain name: version, command, a reserved byte and address type 3,
  // then the length byte, the name, and the port in network order. That is 5 + 255 + 2 = 262
  // bytes, and 443 is 0x01bb.
  ASSERT_TRUE(socks5_request(&out, name255.c_str(), 443));
  ASSERT_EQ(out.size(), 5u + 255 + 2);
  EXPECT_EQ(static_cast<unsigned char>(out[4]), 255);
  EXPECT_EQ(out.substr(0, 4), std::string("\x05\x01\x00\x03", 4));
  EXPECT_EQ(out.substr(out.size() - 2), std::string("\x01\xbb", 2));
  // 256 characters cannot fit the length byte; an empty or null name is refused as well.
  EXPECT_FALSE(socks5_request(&out, name256.c_str(), 443));
  EXPECT_FALSE(socks5_request(&out, "", 443));
  EXPECT_FALSE(socks5_request(&out, nullptr, 443));

  // The username/password sub-negotiation is version 1 followed by each field after its length
  // byte, so 255 is the most either field may hold.
  ASSERT_TRUE(socks5_userpass(&out, "u", "pw"));
  EXPECT_EQ(out, std::string("\x01\x01u\x02pw", 6));
  EXPECT_TRUE(socks5_userpass(&out, name255.c_str(), name255.c_str()));
  EXPECT_FALSE(socks5_userpass(&out, name256.c_str(), "pw"));
  EXPECT_FALSE(socks5_userpass(&out, "u", name256.c_str()));
}

TEST(SocksWire, Socks4RequestLayout) {
  std::string out;
  struct in_addr a;
  inet_pton(AF_INET, "127.0.0.2", &a);
  // SOCKS4: version 4, command 1, port 8080 as 0x1f90, the four address bytes, then the user id
  // and its terminating NUL, for 8 + 7 + 1 = 16 bytes. Port 0 is refused.
  ASSERT_TRUE(socks4_request(&out, a.s_addr, 8080, "korvane"));
  EXPECT_EQ(out, std::string("\x04\x01\x1f\x90\x7f\x00\x00\x02korvane\x00", 16));
  EXPECT_FALSE(socks4_request(&out, a.s_addr, 0, "x"));
}

}  // namespace
