// RFC 5424 lines to a local datagram socket or a UDP receiver.
#include "base/log/syslog.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <shared_mutex>

namespace {

// Longest message sent; longer ones are cut (a UDP receiver may drop larger
// datagrams anyway).
constexpr size_t SYSLOG_MAX = 8192;

// The process-wide destination: syslog_configure replaces the socket and address under the
// exclusive lock, while senders read them under the shared lock and may run concurrently.
struct Sender {
  std::shared_mutex lock;  // shared: sending; exclusive: replacing the socket
  int fd = -1;
  sockaddr_storage address{};
  socklen_t address_len = 0;
  SyslogTarget target;
  // Used whenever the configured facility is outside 0 to 23.
  int facility = 3;
  // Stays "-" until the first syslog_configure fills it from host_field.
  std::string hostname = "-";
};

// Allocated on first use and never freed.
Sender &sender() {
  static Sender *s = new Sender;  // never destroyed: threads may log at exit
  return *s;
}

// Bit mask of SyslogStream values, read without the lock so unwanted lines are skipped before any
// formatting.
std::atomic<unsigned> wanted_streams{0};
std::atomic<uint64_t> sent_count{0}, dropped_count{0};

// A difference in any of the four fields makes syslog_configure open a new socket.
bool same_target(const SyslogTarget &a, const SyslogTarget &b) {
  return a.local == b.local && a.path == b.path && a.host == b.host && a.port == b.port;
}

// The HOSTNAME field: printable ASCII without blanks, at most 255.
std::string host_field() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "-";
  std::string out;
  // Bytes of 0x80 and above are dropped as well when char is signed, because they compare below
  // 0x20.
  for (const char *p = name; *p && out.size() < 255; p++)
    if (*p > 0x20 && *p < 0x7f) out += *p;
  return out.empty() ? "-" : out;
}

// RFC 3339 in UTC with microseconds; the seconds part is formatted once a
// second per thread.
void timestamp(char *out, size_t size) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  static thread_local time_t formatted = -1;
  static thread_local char seconds[24];
  if (now.tv_sec != formatted) {
    struct tm tm;
    gmtime_r(&now.tv_sec, &tm);
    strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &tm);
    formatted = now.tv_sec;
  }
  // Example: 5,250,000 nanoseconds become ".005250Z" after the seconds.
  snprintf(out, size, "%s.%06ldZ", seconds, static_cast<long>(now.tv_nsec / 1000));
}

}  // namespace

// Accepts "/path" for a local socket, "ADDRESS:PORT" for IPv4, or "[ADDRESS]:PORT" for IPv6; on
// failure *why gets the reason and *out is untouched.
bool syslog_target_parse(const std::string &text, SyslogTarget *out, std::string *why) {
  SyslogTarget t;
  if (!text.empty() && text[0] == '/') {
    // The path and its terminator must fit in sun_path.
    if (text.size() >= sizeof(sockaddr_un{}.sun_path)) {
      *why = "is too long for a socket path";
      return false;
    }
    t.local = true;
    t.path = text;
    *out = t;
    return true;
  }
  std::string host, port;
  // Example: "[::1]:514" gives host "::1" and port "514"; "[::1]" or "[::1]514" is rejected.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *why = "must be a socket path starting with / or ADDRESS:PORT";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    // Exactly one colon is required, so an unbracketed IPv6 address is rejected here.
    if (colon == std::string::npos || text.find(':') != colon) {
      *why = "must be a socket path starting with / or ADDRESS:PORT ([ADDRESS]:PORT for IPv6)";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned char buf[sizeof(in6_addr)];
  // Only numeric addresses pass; no name lookup is made.
  if (inet_pton(AF_INET, host.c_str(), buf) != 1 && inet_pton(AF_INET6, host.c_str(), buf) != 1) {
    *why = "must name a numeric IPv4 or IPv6 address";
    return false;
  }
  int n = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), n);
  // Rejects an empty port, trailing text such as "514x", a sign, 0, and anything above 65535.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || n < 1 || n > 65535) {
    *why = "must end with a port from 1 to 65535";
    return false;
  }
  t.host = host;
  t.port = n;
  *out = t;
  return true;
}

void syslog_configure(unsigned streams, const SyslogTarget &target, int facility) {
  Sender &s = sender();
  {
    std::unique_lock hold(s.lock);
    s.facility = facility >= 0 && facility <= 23 ? facility : 3;
    if (s.hostname == "-") s.hostname = host_field();
    // The socket is kept when streams are wanted and the target is unchanged, so a facility-only
    // change does not reopen it; zero streams close it.
    bool change = streams && (s.fd < 0 || !same_target(s.target, target));
    if (!streams || change) {
      if (s.fd >= 0) close(s.fd);
      s.fd = -1;
      s.address_len = 0;
    }
    if (change) {
      s.target = target;
      memset(&s.address, 0, sizeof s.address);
      // Stays AF_UNIX for a local target; the network branches overwrite it.
      int family = AF_UNIX;
      if (target.local) {
        auto *un = reinterpret_cast<sockaddr_un *>(&s.address);
        un->sun_family = AF_UNIX;
        memcpy(un->sun_path, target.path.c_str(), target.path.size() + 1);
        s.address_len = sizeof(sockaddr_un);
      } else if (inet_pton(AF_INET, target.host.c_str(), &reinterpret_cast<sockaddr_in *>(&s.address)->sin_addr) == 1) {
        auto *in = reinterpret_cast<sockaddr_in *>(&s.address);
        in->sin_family = family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(target.port));
        s.address_len = sizeof(sockaddr_in);
      } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s.address);
        inet_pton(AF_INET6, target.host.c_str(), &in6->sin6_addr);
        in6->sin6_family = family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(target.port));
        s.address_len = sizeof(sockaddr_in6);
      }
      // Not connected: each line is sent to the address, so a receiver that
      // restarts (a new /dev/log) is found again without a reconnect.
      s.fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    }
  }
  // Published after the lock is released, even when socket() failed; sends then find fd below zero
  // and count a drop.
  wanted_streams.store(streams, std::memory_order_release);
}

bool syslog_wanted(SyslogStream stream) {
  return wanted_streams.load(std::memory_order_relaxed) & static_cast<unsigned>(stream);
}

// The PRI value is facility * 8 + severity; for example, facility 3 with a severity whose value is
// 4 gives "<28>".
std::string syslog_format(int facility, SyslogSeverity severity, const char *stamp, std::string_view hostname,
                          long procid, std::string_view msgid, std::string_view message) {
  std::string out;
  out.reserve(64 + hostname.size() + message.size());
  out += '<';
  out += std::to_string(facility * 8 + static_cast<int>(severity));
  out += ">1 ";
  out += stamp;
  out += ' ';
  out += hostname;
  out += " korvane ";
  out += std::to_string(procid);
  out += ' ';
  out += msgid;
  out += " - ";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  // The cut counts message bytes only; the header comes on top.
  out += message.substr(0, SYSLOG_MAX);
  return out;
}

void syslog_send(SyslogStream stream, SyslogSeverity severity, std::string_view msgid, std::string_view message) {
  if (!syslog_wanted(stream)) return;
  Sender &s = sender();
  char stamp[40];
  timestamp(stamp, sizeof stamp);
  // Shared, so threads send in parallel; syslog_configure waits for them before closing the
  // socket.
  std::shared_lock hold(s.lock);
  if (s.fd < 0) {
    dropped_count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string line = syslog_format(s.facility, severity, stamp, s.hostname, static_cast<long>(getpid()), msgid, message);
  // Non-blocking: when the receiver's buffer is full, the line is dropped rather than stalling the
  // logging thread.
  ssize_t n = sendto(s.fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr *>(&s.address), s.address_len);
  // Only a datagram sent whole counts as sent; an error or a short send counts as dropped.
  if (n == static_cast<ssize_t>(line.size()))
    sent_count.fetch_add(1, std::memory_order_relaxed);
  else
    dropped_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t syslog_sent() { return sent_count.load(std::memory_order_relaxed); }
uint64_t syslog_dropped() { return dropped_count.load(std::memory_order_relaxed); }
