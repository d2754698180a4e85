// Whether a listener could be opened, asked without opening it: a check of
// a configuration beside a running daemon must not compete with it for its
// ports, and a port that daemon holds is no problem.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A listening TCP socket of the host, from /proc/net/tcp or tcp6.
struct TcpListener {
  bool v6 = false;
  uint32_t address = 0;  // IPv4 in host order (a v4-mapped IPv6 one too)
  bool any = false;      // bound to the wildcard address (0.0.0.0 or ::)
  bool v4 = true;        // an IPv4 client could reach it (IPv4, v4-mapped or ::)
  int port = 0;
  unsigned long inode = 0;
};

// The listening entries of the text of /proc/net/tcp (v6 false) or
// /proc/net/tcp6 (v6 true); lines that do not parse are skipped.
std::vector<TcpListener> tcp_listeners_parse(const std::string &text, bool v6);
// Whether a listener stands in the way of an IPv4 bind to address (host
// order; 0 is any) and port.
bool tcp_listener_conflicts(const TcpListener &listener, uint32_t address, int port);
// The socket inodes among the open descriptors of process pid; false when
// they may not be read (another user's process). A process that is gone
// has none.
bool process_socket_inodes(pid_t pid, std::set<unsigned long> *inodes);

enum class ListenProbe {
  Free,          // it could be bound now
  HeldByDaemon,  // taken, but only by listening sockets of the daemon
  Unavailable,   // anything else: error says why
};
struct ListenProbeResult {
  ListenProbe state = ListenProbe::Free;
  int error = 0;  // errno of the bind (or of the address) when Unavailable
  // A daemon's descriptors could not be read (another user's process), so
  // a port in use could not be told to be its.
  bool daemon_unreadable = false;
};
// Binds an IPv4 socket to address (null or empty: any) and port as a
// listener would, and closes it at once without listening. A port in use
// counts as held by the daemon when every listening socket in its way is
// an open descriptor of one of the processes daemons.
ListenProbeResult net_listen_probe(int port, const char *address, const std::vector<pid_t> &daemons);
