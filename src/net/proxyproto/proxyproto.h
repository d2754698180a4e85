// PROXY protocol headers (version 1, text, and version 2, binary) that a
// load balancer sends ahead of a connection's own bytes to name the client
// it accepted the connection from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class ProxyParse : uint8_t { More, Done, Invalid };

// What a complete header says.
struct ProxyHeader {
  int version = 0;  // 1 or 2
  // False for a version 2 LOCAL command (the balancer's own health check),
  // a version 1 UNKNOWN line and a version 2 address family the sender
  // leaves unspecified: the connection's own addresses stand then.
  bool has_addresses = false;
  int family = 0;  // AF_INET or AF_INET6 when has_addresses
  std::string source, destination;  // numeric text
  uint16_t source_port = 0, destination_port = 0;
};

// Takes the first bytes of a connection in pieces of any size and never a
// byte past the header's end, so what follows (a request head, a TLS
// hello) stays where it is.
class ProxyHeaderParser {
 public:
  // Takes up to n bytes; returns how many it took (fewer than n only once
  // it is Done or Invalid).
  size_t feed(const void *data, size_t n);
  ProxyParse state() const { return state_; }
  // How many bytes the header surely still has: a reader may ask the stream
  // for this many without reading past it. 0 once Done or Invalid.
  size_t needed() const;
  const ProxyHeader &header() const { return header_; }
  // Why the header is Invalid.
  const std::string &error() const { return error_; }

  // Longest version 1 line, CRLF included.
  static constexpr size_t V1_MAX = 107;

 private:
  size_t feed_v1(const unsigned char *p, size_t n);
  size_t feed_v2(const unsigned char *p, size_t n);
  void finish_v1();
  void finish_v2();
  void fail(const char *why);

  ProxyParse state_ = ProxyParse::More;
  int version_ = 0;      // 0 until the first byte tells
  size_t seen_ = 0;      // bytes taken so far
  std::string kept_;     // the line (v1), or the fixed part and addresses (v2)
  size_t v2_length_ = 0;  // address and TLV bytes after the fixed 16 (v2)
  ProxyHeader header_;
  std::string error_;
};

// Reads a connection's PROXY header from fd (a connected socket), never a
// byte past it, waiting at most timeout_ms in all: a sender that stays
// silent or sends it in a trickle cannot hold the connection's fiber.
// Done with *out filled, or Invalid with *why (a malformed header, the
// time-out, an early close).
ProxyParse proxy_header_read(int fd, int timeout_ms, ProxyHeader *out, std::string *why);
