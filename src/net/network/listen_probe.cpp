#include "net/network/listen_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// TCP state of a listening socket in /proc/net/tcp.
static constexpr unsigned TCP_STATE_LISTEN = 0x0A;

// A hex address of /proc/net/tcp: the raw bytes of the address as 32-bit
// words printed in the host's order.
static bool hex_words(const std::string &hex, size_t words, uint32_t *out) {
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; i++) {
    char *end = nullptr;
    std::string part = hex.substr(i * 8, 8);
    unsigned long w = strtoul(part.c_str(), &end, 16);
    if (*end) return false;
    out[i] = static_cast<uint32_t>(w);
  }
  return true;
}

std::vector<TcpListener> tcp_listeners_parse(const std::string &text, bool v6) {
  std::vector<TcpListener> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (strtoul(state.c_str(), nullptr, 16) != TCP_STATE_LISTEN) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    TcpListener l;
    l.v6 = v6;
    l.inode = inode;
    l.port = static_cast<int>(strtoul(local.c_str() + colon + 1, nullptr, 16));
    uint32_t words[4] = {0, 0, 0, 0};
    if (!hex_words(local.substr(0, colon), v6 ? 4 : 1, words)) continue;
    if (!v6) {
      l.address = ntohl(words[0]);
      l.any = l.address == 0;
    } else {
      // Each word holds four bytes of the address in network order.
      unsigned char bytes[16];
      memcpy(bytes, words, sizeof bytes);
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      static const unsigned char zero[16] = {};
      if (!memcmp(bytes, zero, 16)) {
        l.any = true;  // reaches IPv4 too unless it is IPv6-only, which /proc does not say
      } else if (!memcmp(bytes, mapped, 12)) {
        l.address = ntohl(words[3]);
        l.any = l.address == 0;
      } else {
        l.v4 = false;
      }
    }
    out.push_back(l);
  }
  return out;
}

bool tcp_listener_conflicts(const TcpListener &l, uint32_t address, int port) {
  if (l.port != port || !l.v4) return false;
  return l.any || address == 0 || l.address == address;
}

bool process_socket_inodes(pid_t pid, std::set<unsigned long> *inodes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d) return errno != EACCES && errno != EPERM;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes->insert(inode);
  }
  closedir(d);
  return true;
}

static std::string read_file(const char *path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the port is in use only by listening sockets of the daemons;
// unreadable tells when a daemon's descriptors could not be read.
static bool held_by_daemons(uint32_t address, int port, const std::vector<pid_t> &daemons, bool *unreadable) {
  if (daemons.empty()) return false;
  std::vector<TcpListener> listeners = tcp_listeners_parse(read_file("/proc/net/tcp"), false);
  for (const TcpListener &l : tcp_listeners_parse(read_file("/proc/net/tcp6"), true)) listeners.push_back(l);
  std::set<unsigned long> owned;
  for (pid_t pid : daemons)
    if (!process_socket_inodes(pid, &owned)) *unreadable = true;
  bool any = false;
  for (const TcpListener &l : listeners) {
    if (!tcp_listener_conflicts(l, address, port)) continue;
    if (!owned.count(l.inode)) return false;
    any = true;
  }
  return any;
}

ListenProbeResult net_listen_probe(int port, const char *address, const std::vector<pid_t> &daemons) {
  ListenProbeResult result;
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool any = !address || !*address;
  if (port <= 0 || port > 65535 || (!any && inet_pton(AF_INET, address, &sa.sin_addr) != 1)) {
    result.state = ListenProbe::Unavailable;
    result.error = EINVAL;
    return result;
  }
  if (any) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.state = ListenProbe::Unavailable;
    result.error = errno;
    return result;
  }
  // As a listener binds: a port left in TIME_WAIT is free to it. Bound but
  // never listening, the socket takes no connection of anybody's.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int error = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 ? 0 : errno;
  close(fd);
  if (error == 0) return result;
  if (error == EADDRINUSE && held_by_daemons(ntohl(sa.sin_addr.s_addr), port, daemons, &result.daemon_unreadable)) {
    result.state = ListenProbe::HeldByDaemon;
    return result;
  }
  result.state = ListenProbe::Unavailable;
  result.error = error;
  return result;
}
