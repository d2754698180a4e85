// Network settings: which listen rules open listeners, and the choice of the
// local address for outgoing connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "config/section/config_fixture.h"
#include "core/connection/connection.h"
#include "net/network/network.h"
#include "settings/network_section/network_section.h"

using namespace config_fixture;

namespace {

// Each test gets a new NetworkSection, built after the shipped schema is loaded.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    schema_use_shipped();
    network = std::make_unique<NetworkSection>();
  }
  void load(const std::string &rules) {
    std::unique_ptr<tinyxml2::XMLDocument> doc(doc_parse("<korvane><network>" + rules + "</network></korvane>"));
    network->load(doc.get(), true);
  }
  std::unique_ptr<NetworkSection> network;
};

// Builds one listen rule element from its three text fields.
std::string listen(const char *enabled, const char *port, const char *address) {
  return std::string("<listen><enabled>") + enabled + "</enabled><port>" + port + "</port><address>" + address +
         "</address></listen>";
}

// Builds one interface rule element; profiles restrict which connections it applies to.
std::string iface(const char *enabled, const char *profiles, const char *address) {
  return std::string("<interface><enabled>") + enabled + "</enabled><profiles>" + profiles +
         "</profiles><address>" + address + "</address></interface>";
}

// A loopback port that was free a moment ago.
std::string free_port() {
  // Binding to port 0 lets the kernel choose the port; getsockname reads that choice back before
  // the socket is closed.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return std::to_string(ntohs(a.sin_port));
}

}  // namespace

TEST_F(NetworkTest, OnlyEnabledRulesWithAPortListen) {
  // net_init prepares socklist, which check() fills with the listeners it opens.
  net_init();
  std::string open = free_port(), disabled = free_port();
  load(listen("true", open.c_str(), "127.0.0.1") + listen("false", disabled.c_str(), "127.0.0.1") +
       listen("true", "-1", "127.0.0.1"));
  EXPECT_EQ(network->check(), 1);
  int used = 0;
  for (const auto &slot : socklist)
    if (slot.used) {
      used++;
      EXPECT_EQ(std::to_string(slot.port), open);
    }
  EXPECT_EQ(used, 1);
  // Closes the listener so later tests find the port free again.
  net_listen_closeall();
}

TEST_F(NetworkTest, InterfaceSelection) {
  load(iface("true", "lab", "10.1.1.1") + iface("false", "", "10.2.2.2") + iface("true", "staff", "10.0.0.300") +
       iface("true", "staff,lab", "10.3.3.3"));
  struct Case {
    const char *profiles;
    uint32_t address;
  } cases[] = {
      {"lab", 0x0a010101},
      {"staff", 0},  // the matching rule's address does not parse
      {"guest", 0},  // nothing matches: no local address
      {"", 0},
  };
  for (const auto &c : cases) {
    CONNECTION_T conn;
    conn.tx->profiles = StringList(c.profiles, ',');
    EXPECT_EQ(network->interface_select(&conn), c.address) << c.profiles;
  }
}

TEST_F(NetworkTest, SkipsRulesWhoseProfilesDoNotMatch) {
  load(iface("true", "!guest", "10.1.1.1") + iface("true", "", "10.3.3.3"));
  CONNECTION_T conn;
  conn.tx->profiles = StringList("guest", ',');
  EXPECT_EQ(network->interface_select(&conn), 0x0a030303u);
}
