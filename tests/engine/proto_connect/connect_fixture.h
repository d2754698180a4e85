// A connection record whose client socket is one end of a loopback pair
// (the test plays the client at the other end), as the pipeline hands it
// to the tunnel code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "config/section/config_fixture.h"
#include "core/accesslog/accesslog.h"
#include "core/connection/connection.h"
#include "core/connection/transfer.h"
#include "core/headio/header_io.h"
#include "engine/proto_connect/proto_connect.h"
#include "http/protocol/protocol.h"
#include "net/network/net_fixture.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "settings/templates/templates.h"

namespace connectfx {

// The exact confirmation a client must see, written out independently.
inline const std::string kEstablished =
    "HTTP/1.1 200 Connection Established\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n\r\n";

// Names the tests may resolve; anything else fails, so no lookup ever
// reaches the machine's resolver.
inline int test_resolver(const char *host, struct in_addr *out) {
  if (strcmp(host, "peer.test") == 0) return inet_pton(AF_INET, "127.0.0.1", out) == 1 ? 0 : -1;
  return -1;
}

// Reads until n bytes arrived, the peer closed or ms passed.
inline std::string read_n(int fd, size_t n, int ms = 3000) {
  std::string out;
  long long end = netfx::now_ms() + ms;
  while (out.size() < n && netfx::now_ms() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

class ConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    netfx::ensure_global();
    protocol_init();
    if (!global->dnscache) dnscache_init();
    net_resolver_install(test_resolver);
    if (!template_section) {
      config_fixture::schema_use_shipped();
      template_section = new TemplateSection();
    }
  }

  void SetUp() override {
    saved_idle_ = net_proxy_idle_timeout;
    net_proxy_idle_timeout = 15;  // a stuck tunnel fails the test instead of hanging it
    auto c = netfx::tcp_pair();
    conn = connection_new();
    conn->client_ip = strdup("127.0.0.1");
    conn->client_socket = new Socket(c.first);
    client = c.second;
    conn->tx->log = new LogEntry;
    conn->timeout = 5;
    conn->ctimeout = 5;
  }

  void TearDown() override {
    if (worker.joinable()) worker.join();
    net_proxy_idle_timeout = saved_idle_;
    delete conn->server_socket;
    conn->server_socket = nullptr;
    delete conn->tx->log;
    conn->tx->log = nullptr;
    net_close(conn);
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  // The server side is a loopback pair too; the test plays the server.
  void pair_server() {
    auto s = netfx::tcp_pair();
    conn->server_socket = new Socket(s.first);
    server = s.second;
  }

  bool connect_server(int port) {
    int fd = net_connect("127.0.0.1", port, 5);
    if (fd < 0) return false;
    conn->server_socket = new Socket(fd);
    return true;
  }

  // Reads the request head the client wrote, as the pipeline does: what
  // follows the head stays in the client socket's input buffer.
  void read_request(const std::string &sent) {
    netfx::write_all(client, sent);
    char *text = header_get(conn, 0, 5);
    ASSERT_NE(text, nullptr);
    conn->tx->request = http_header_parse_request(text);
    free(text);
    ASSERT_NE(conn->tx->request, nullptr);
  }

  void set_target(const char *host, int port) {
    HEADER *h = header_new();
    h->type = HEADER_CONNECT;
    header_set(&h->method, "CONNECT");
    header_set(&h->host, host);
    h->port = port;
    conn->tx->request = h;
  }

  void run_connect() {
    worker = std::thread([this] { result = protocol_connect(conn); });
  }

  // Reads from the server socket through its buffer, as the request that
  // follows a SOCKS or parent exchange would.
  std::string server_read_line() {
    char line[512];
    ssize_t n = conn->server_socket->GetLine(line, sizeof line, 5);
    return n > 0 ? std::string(line, static_cast<size_t>(n)) : std::string();
  }

  CONNECTION_T *conn = nullptr;
  int client = -1;
  int server = -1;
  int result = -100;
  std::thread worker;

 private:
  int saved_idle_ = 0;
};

}  // namespace connectfx
