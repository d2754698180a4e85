/*
 * Recognises the PROXY protocol header that a load balancer puts before a client's data, in its
 * text form (version 1) or binary form (version 2), and turns it into the client's and server's
 * addresses and ports. ProxyHeaderParser accepts the bytes split in any way: feed picks the
 * version from the first byte, and feed_v1 or feed_v2 checks each byte as it arrives, then calls
 * finish_v1 or finish_v2 at the header's end to fill header_. proxy_header_read drives the parser
 * on a socket, asking needed() how many bytes the header must still hold, so that recv never takes
 * the client's data that follows.
 */
#include "net/proxyproto/proxyproto.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/fiber/fiber.h"

namespace {

constexpr char V1_PREFIX[] = "PROXY ";
constexpr size_t V1_PREFIX_LEN = 6;
// The shortest line of either version: "PROXY UNKNOWN\r\n" (15 bytes); a
// version 2 header is at least 16.
constexpr size_t SHORTEST = 15;
// feed_v2 compares bytes 0 to 11 against this one by one; feed uses only its first byte to choose
// version 2.
constexpr unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr size_t V2_FIXED = 16;
// Address block sizes of the version 2 families (INET, INET6, UNIX).
constexpr size_t V2_INET = 12, V2_INET6 = 36, V2_UNIX = 216;

enum : unsigned { V2_LOCAL = 0x0, V2_PROXY = 0x1 };
enum : unsigned { FAM_UNSPEC = 0x0, FAM_INET = 0x1, FAM_INET6 = 0x2, FAM_UNIX = 0x3 };
enum : unsigned { TRANS_UNSPEC = 0x0, TRANS_STREAM = 0x1, TRANS_DGRAM = 0x2 };

// Smallest length of each field of a TCP4 or TCP6 line after "PROXY ":
// protocol, source, destination, source port, destination port.
constexpr size_t TCP4_MIN[5] = {4, 7, 7, 1, 1};
constexpr size_t TCP6_MIN[5] = {4, 2, 2, 1, 1};

// Accepts 1 to 5 decimal digits with no leading zero except "0" itself. For example, "080" and
// "65536" are rejected, while "0" and "65535" give 0 and 65535. Five digits cannot overflow
// unsigned, so the range check runs once, after the loop.
bool port_parse(std::string_view text, uint16_t *out) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

// Prints the address in its family's canonical text, so a version 1 address read with inet_pton
// comes back in one normal form whatever the sender's spelling; for example, "::0:1" becomes
// "::1".
bool address_text(int family, const void *raw, std::string *out) {
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, raw, text, sizeof text)) return false;
  *out = text;
  return true;
}

}  // namespace

void ProxyHeaderParser::fail(const char *why) {
  state_ = ProxyParse::Invalid;
  error_ = why;
}

// Returns how many bytes belong to the header and stops at its last byte, leaving anything after
// it in data to the caller. Once the state is Done or Invalid, calls take nothing. A first byte
// that matches neither version fails with 0 taken.
size_t ProxyHeaderParser::feed(const void *data, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  size_t taken = 0;
  while (taken < n && state_ == ProxyParse::More) {
    if (version_ == 0) {
      if (p[taken] == static_cast<unsigned char>(V1_PREFIX[0])) {
        version_ = 1;
      } else if (p[taken] == V2_SIGNATURE[0]) {
        version_ = 2;
      } else {
        fail("not a PROXY protocol header");
        break;
      }
    }
    taken += version_ == 1 ? feed_v1(p + taken, n - taken) : feed_v2(p + taken, n - taken);
  }
  return taken;
}

size_t ProxyHeaderParser::feed_v1(const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n && state_ == ProxyParse::More) {
    unsigned char c = p[i++];
    seen_++;
    if (seen_ <= V1_PREFIX_LEN) {
      if (c != static_cast<unsigned char>(V1_PREFIX[seen_ - 1])) fail("not a PROXY protocol header");
      kept_.push_back(static_cast<char>(c));
      continue;
    }
    // kept_ is never empty here, because the prefix is already in it. A carriage return is kept as
    // ordinary text so that the next byte can be checked to be the line feed.
    bool after_cr = kept_.back() == '\r';
    if (after_cr && c != '\n') {
      fail("version 1 line: carriage return without line feed");
    } else if (c == '\n') {
      if (!after_cr) {
        fail("version 1 line: line feed without carriage return");
      } else {
        kept_.push_back(static_cast<char>(c));
        finish_v1();
      }
    } else if (c != '\r' && (c < 0x20 || c > 0x7e)) {
      fail("version 1 line: a byte that is not printable text");
    } else if (seen_ >= V1_MAX) {
      // The 107th byte may only be the line feed.
      fail("version 1 line longer than 107 bytes");
    } else {
      kept_.push_back(static_cast<char>(c));
    }
  }
  return i;
}

void ProxyHeaderParser::finish_v1() {
  std::string_view line(kept_);
  line.remove_suffix(2);  // CRLF
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  header_ = ProxyHeader();
  header_.version = 1;
  // fields[0] is "PROXY".
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") {
    // Whatever follows is to be ignored: the sender does not know the
    // client (a health check, or a protocol it cannot describe).
    state_ = ProxyParse::Done;
    return;
  }
  int family = fields.size() >= 2 && fields[1] == "TCP4" ? AF_INET : fields.size() >= 2 && fields[1] == "TCP6" ? AF_INET6 : 0;
  if (!family) return fail("version 1 line: protocol is not TCP4, TCP6 or UNKNOWN");
  if (fields.size() != 6) return fail("version 1 line: not protocol, two addresses and two ports");
  unsigned char raw[16];
  // Copied into strings because inet_pton needs NUL-terminated text, which a slice of the line is
  // not.
  std::string source(fields[2]), destination(fields[3]);
  if (inet_pton(family, source.c_str(), raw) != 1 || !address_text(family, raw, &header_.source))
    return fail("version 1 line: source is not an address of the protocol");
  if (inet_pton(family, destination.c_str(), raw) != 1 || !address_text(family, raw, &header_.destination))
    return fail("version 1 line: destination is not an address of the protocol");
  if (!port_parse(fields[4], &header_.source_port) || !port_parse(fields[5], &header_.destination_port))
    return fail("version 1 line: a port is not a number from 0 to 65535");
  header_.family = family;
  header_.has_addresses = true;
  state_ = ProxyParse::Done;
}

size_t ProxyHeaderParser::feed_v2(const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n && state_ == ProxyParse::More) {
    if (seen_ < V2_FIXED) {
      unsigned char c = p[i++];
      size_t at = seen_++;
      kept_.push_back(static_cast<char>(c));
      if (at < sizeof V2_SIGNATURE) {
        if (c != V2_SIGNATURE[at]) fail("not a PROXY protocol header");
      } else if (at == 12) {
        if ((c >> 4) != 0x2) fail("version 2 header: unknown version");
        else if ((c & 0xF) != V2_LOCAL && (c & 0xF) != V2_PROXY) fail("version 2 header: unknown command");
      } else if (at == 13) {
        if ((c >> 4) > FAM_UNIX || (c & 0xF) > TRANS_DGRAM) fail("version 2 header: unknown address family or transport");
      } else if (at == 15) {
        // This is the big-endian length of everything after the 16 fixed bytes; bytes 0x00 0x0C
        // give 12, exactly an INET block. A PROXY command must cover its family's addresses, which
        // lets finish_v2 read them without further checks. A header of length 0 would get no body
        // byte to end it, so it is finished here.
        v2_length_ = static_cast<size_t>(static_cast<unsigned char>(kept_[14])) << 8 | c;
        unsigned command = static_cast<unsigned char>(kept_[12]) & 0xF;
        unsigned family = static_cast<unsigned char>(kept_[13]) >> 4;
        size_t block = family == FAM_INET ? V2_INET : family == FAM_INET6 ? V2_INET6 : family == FAM_UNIX ? V2_UNIX : 0;
        if (command == V2_PROXY && v2_length_ < block) fail("version 2 header: shorter than its addresses");
        else if (v2_length_ == 0) finish_v2();
      }
      continue;
    }
    // Addresses are kept; the TLVs after them are only counted.
    size_t left = V2_FIXED + v2_length_ - seen_;
    size_t take = std::min(left, n - i);
    // Only the first 216 body bytes are kept, enough for the largest address block. For example, a
    // UNIX header of length 300 keeps 216 bytes and only counts the other 84.
    size_t keep = kept_.size() < V2_FIXED + V2_UNIX ? std::min(take, V2_FIXED + V2_UNIX - kept_.size()) : 0;
    kept_.append(reinterpret_cast<const char *>(p + i), keep);
    i += take;
    seen_ += take;
    if (seen_ == V2_FIXED + v2_length_) finish_v2();
  }
  return i;
}

void ProxyHeaderParser::finish_v2() {
  header_ = ProxyHeader();
  header_.version = 2;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(kept_.data());
  unsigned command = b[12] & 0xF, family = b[13] >> 4, transport = b[13] & 0xF;
  // Set before the early return, so LOCAL, UNSPEC and UNIX end successfully with has_addresses
  // false. A later fail turns the state back to Invalid.
  state_ = ProxyParse::Done;
  // LOCAL: the balancer speaks for itself. UNSPEC and UNIX: nothing this
  // side could use; the connection's own addresses stand.
  if (command == V2_LOCAL || family == FAM_UNSPEC || family == FAM_UNIX) return;
  if (transport != TRANS_STREAM) return fail("version 2 header: not a stream connection");
  const unsigned char *a = b + V2_FIXED;
  size_t width = family == FAM_INET ? 4 : 16;
  int af = family == FAM_INET ? AF_INET : AF_INET6;
  if (!address_text(af, a, &header_.source) || !address_text(af, a + width, &header_.destination))
    return fail("version 2 header: unreadable address");
  // The ports follow both addresses in big-endian order: bytes 8 to 11 of the block for INET, 32
  // to 35 for INET6.
  header_.source_port = static_cast<uint16_t>(a[2 * width] << 8 | a[2 * width + 1]);
  header_.destination_port = static_cast<uint16_t>(a[2 * width + 2] << 8 | a[2 * width + 3]);
  header_.family = af;
  header_.has_addresses = true;
}

// Gives the fewest bytes the header must still contain, so a read of that size never passes its
// end. It never returns 0 while the state is More, because a zero-length recv would return 0 and
// be taken as a close. Before the version is known, only the 15 bytes of the shortest header are
// sure.
size_t ProxyHeaderParser::needed() const {
  if (state_ != ProxyParse::More) return 0;
  if (version_ == 0) return SHORTEST;
  if (version_ == 2) return seen_ < V2_FIXED ? V2_FIXED - seen_ : V2_FIXED + v2_length_ - seen_;
  if (seen_ < V1_PREFIX_LEN) return SHORTEST - seen_;
  if (kept_.back() == '\r') return 1;
  std::string_view rest = std::string_view(kept_).substr(V1_PREFIX_LEN);
  std::string_view protocol = rest.substr(0, rest.find(' '));
  const size_t *mins = protocol == "TCP4" ? TCP4_MIN : protocol == "TCP6" ? TCP6_MIN : nullptr;
  if (!mins) {
    // The line may end right after UNKNOWN, so only the CRLF is certain.
    if (protocol == "UNKNOWN") return 2;
    return seen_ < SHORTEST ? SHORTEST - seen_ : 1;
  }
  // The field being read and how much of it is there; every later field
  // needs its separator and its shortest form, and the line its CRLF.
  size_t field = 0, length = rest.size();
  for (size_t i = 0; i < rest.size(); i++)
    if (rest[i] == ' ') {
      field++;
      length = rest.size() - i - 1;
    }
  if (field > 4) return 1;
  size_t total = length < mins[field] ? mins[field] - length : 0;
  for (size_t j = field + 1; j < 5; j++) total += 1 + mins[j];
  return total + 2;
}

// ---- reading from a connection ----

static long long monotonic_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

ProxyParse proxy_header_read(int fd, int timeout_ms, ProxyHeader *out, std::string *why) {
  ProxyHeaderParser parser;
  // One deadline covers the whole header, not each read; monotonic time keeps changes to the wall
  // clock from moving it.
  long long deadline = monotonic_ms() + timeout_ms;
  unsigned char block[512];
  while (parser.state() == ProxyParse::More) {
    // The read is capped to the buffer and to what the header still needs, so the client's data
    // stays in the socket for whoever reads next.
    size_t want = std::min(parser.needed(), sizeof block);
    ssize_t r = recv(fd, block, want, MSG_DONTWAIT);
    if (r > 0) {
      parser.feed(block, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) {
      *why = "closed before the end of the PROXY header";
      return ProxyParse::Invalid;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *why = std::string("reading the PROXY header: ") + strerror(errno);
      return ProxyParse::Invalid;
    }
    long long left = deadline - monotonic_ms();
    struct pollfd p = {fd, POLLIN, 0};
    // If the deadline has already passed, no wait is made and the 0 reports the time-out. An
    // interrupted wait loops back and reads again.
    int n = left > 0 ? fiber_poll(&p, 1, static_cast<int>(left)) : 0;
    if (n == 0) {
      *why = "no complete PROXY header within " + std::to_string(timeout_ms / 1000) + " seconds";
      return ProxyParse::Invalid;
    }
    if (n < 0 && errno != EINTR) {
      *why = std::string("waiting for the PROXY header: ") + strerror(errno);
      return ProxyParse::Invalid;
    }
  }
  if (parser.state() == ProxyParse::Invalid) {
    *why = parser.error();
    return ProxyParse::Invalid;
  }
  *out = parser.header();
  return ProxyParse::Done;
}
