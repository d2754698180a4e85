// A listener asked about without opening it: the listening sockets of the
// host read from /proc, which of them stand in the way of a bind, and a
// port held only by the daemon's own sockets counted as no problem.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "net/network/listen_probe.h"

namespace {

// Lines as the kernel writes them: a header, a listener on 127.0.0.1:8080,
// an established connection on the same port, one on 0.0.0.0:3128.
const char *const kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n"
    "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 112 1 0 20 4 30 10 -1\n"
    "   2: 00000000:0C38 00000000:0000 0A 00000000:00000000 00:00000000 00000000   104        0 113 1 0 100 0 0 10 0\n"
    "   garbage\n";
// ::, ::ffff:127.0.0.2 and ::1, all listening.
const char *const kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
    "00000000     0        0 121 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000200007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 122 1 0 100 0 0 10 0\n"
    "   2: 00000000000000000000000001000000:1F91 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 123 1 0 100 0 0 10 0\n";

uint32_t ip(const char *dotted) {
  struct in_addr a;
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

}  // namespace

TEST(ListenProbe, ListenersFromProcAndWhichStandInTheWay) {
  std::vector<TcpListener> v4 = tcp_listeners_parse(kTcp, false);
  ASSERT_EQ(v4.size(), 2u);  // the connection and the garbage are not listeners
  EXPECT_EQ(v4[0].address, ip("127.0.0.1"));
  EXPECT_EQ(v4[0].port, 8080);
  EXPECT_EQ(v4[0].inode, 111u);
  EXPECT_TRUE(v4[1].any);
  std::vector<TcpListener> v6 = tcp_listeners_parse(kTcp6, true);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_TRUE(v6[0].any && v6[0].v4);
  EXPECT_EQ(v6[1].address, ip("127.0.0.2"));
  EXPECT_FALSE(v6[2].v4);

  struct Case {
    const TcpListener &listener;
    const char *address;  // of the bind; "" for any
    int port;
    bool conflicts;
  } cases[] = {
      {v4[0], "127.0.0.1", 8080, true},   {v4[0], "", 8080, true},  // any covers every address
      {v4[0], "127.0.0.2", 8080, false},  {v4[0], "127.0.0.1", 8081, false},
      {v4[1], "10.1.2.3", 3128, true},                               // a wildcard listener covers it
      {v6[0], "127.0.0.1", 80, true},     {v6[1], "127.0.0.2", 8080, true},
      {v6[1], "127.0.0.1", 8080, false},  {v6[2], "", 8081, false},  // ::1 is no IPv4 address
  };
  for (const Case &c : cases)
    EXPECT_EQ(tcp_listener_conflicts(c.listener, *c.address ? ip(c.address) : 0, c.port), c.conflicts)
        << c.address << ":" << c.port << " against inode " << c.listener.inode;
}

TEST(ListenProbe, PortHeldOnlyByTheDaemonIsNoProblem) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(listener, reinterpret_cast<struct sockaddr *>(&sa), &len);
  int port = ntohs(sa.sin_port);

  // This process plays the daemon: its own listener is no problem.
  EXPECT_EQ(net_listen_probe(port, "127.0.0.1", {getpid()}).state, ListenProbe::HeldByDaemon);
  EXPECT_EQ(net_listen_probe(port, "", {getpid()}).state, ListenProbe::HeldByDaemon);
  // Without a daemon, or with one that does not hold it, it is taken.
  for (const std::vector<pid_t> &daemons : {std::vector<pid_t>{}, std::vector<pid_t>{getppid()}}) {
    ListenProbeResult r = net_listen_probe(port, "127.0.0.1", daemons);
    EXPECT_EQ(r.state, ListenProbe::Unavailable);
    EXPECT_EQ(r.error, EADDRINUSE);
  }
  // A daemon that is gone holds nothing; that is not a daemon whose
  // descriptors may not be read.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  ListenProbeResult after = net_listen_probe(port, "127.0.0.1", {gone});
  EXPECT_EQ(after.state, ListenProbe::Unavailable);
  EXPECT_FALSE(after.daemon_unreadable);
  std::set<unsigned long> inodes;
  EXPECT_TRUE(process_socket_inodes(getpid(), &inodes));
  EXPECT_FALSE(inodes.empty());
  // The probe itself never listened: nothing else took the port meanwhile.
  close(listener);
  EXPECT_EQ(net_listen_probe(port, "127.0.0.1", {}).state, ListenProbe::Free);
  ListenProbeResult bad = net_listen_probe(port, "not an address", {});
  EXPECT_EQ(bad.state, ListenProbe::Unavailable);
  EXPECT_EQ(bad.error, EINVAL);
}
