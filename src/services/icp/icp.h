// ICP (RFC 2186) between caches: the packet codec, the CARP hash that
// spreads URLs over an array of proxies, and the server that answers other
// caches' queries from the local cache.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "config/xml/xml.h"

enum : int {
  ICP_OP_INVALID = 0,
  ICP_OP_QUERY = 1,
  ICP_OP_HIT = 2,
  ICP_OP_MISS = 3,
  ICP_OP_ERR = 4,
  ICP_OP_SECHO = 10,
  ICP_OP_DECHO = 11,
  ICP_OP_MISS_NOFETCH = 21,
  ICP_OP_DENIED = 22,
  ICP_OP_HIT_OBJ = 23,
  ICP_OP_NONE = 255,  // no reply received (never on the wire)
};

constexpr size_t ICP_HEAD_SIZE = 20;
constexpr size_t ICP_PACKET_MAX = 65546;
// Queries go out as RFC 2186's version 2: a common peer takes a version 3
// query down with it. Replies echo the query's version.
constexpr int ICP_QUERY_VERSION = 2;

struct ICP_PACKET {
  int opcode = ICP_OP_INVALID;
  int version = 0;
  size_t length = 0;
  uint32_t reqnum = 0;
  uint32_t options = 0;
  uint32_t option_data = 0;
  uint32_t sender = 0;     // network byte order
  uint32_t requester = 0;  // queries only; network byte order
  std::string url;         // the payload's URL, when it has a terminated one
  bool has_url = false;
};

const char *icp_opcode_name(int opcode);

// Wire forms. A query carries the requester's address before the URL; a
// reply the URL alone. Addresses in network byte order.
std::string icp_query_encode(uint32_t reqnum, uint32_t sender, uint32_t requester, std::string_view url);
std::string icp_reply_encode(int opcode, int version, uint32_t reqnum, std::string_view url);

// Parses a packet; false with *error set when it cannot be one ("ICP packet
// too short", or a length field that disagrees with the datagram). A query
// or reply without a NUL-terminated URL parses with has_url false.
bool icp_decode(const void *data, size_t size, ICP_PACKET *packet, const char **error);

// Whether an opcode answers a query (HIT, MISS, ERR, MISS_NOFETCH, DENIED,
// HIT_OBJ); a query, an echo or an invalid packet never does.
bool icp_is_reply(int opcode);

// One datagram to/from a UDP socket; bytes or -1.
ssize_t icp_packet_send(int fd, const struct sockaddr_in *to, const std::string &packet);
ssize_t icp_packet_receive(int fd, struct sockaddr_in *from, std::string *packet);

// The CARP hash of a URL for one array member (its host name); with a
// modulus other than 0 the result is taken modulo it.
uint32_t carp_hash(std::string_view url, std::string_view member, uint32_t modulus = 0);

// ---- the server ------------------------------------------------------------

// Whether a key is in the cache; replaceable for tests.
typedef bool (*icp_exists_fn)(const char *key);

// The answer to one datagram from sender (dotted text), or an empty string
// when nothing is to be sent. Only queries are answered. A sender outside
// the access list gets ICP_OP_DENIED for a well-formed query and nothing
// otherwise.
std::string icp_answer(const void *data, size_t size, const char *sender, icp_exists_fn exists);

// Senders the server answers. Empty: loopback only. Pushed down by
// forwarding with the hosts of its ICP rules and its own list.
void icp_access_set(const IpRangeList &allowed);
bool icp_access_check(const char *sender);

// The server loop (a background thread) on the ICP port of the cache
// section; it follows the port across reloads (0: not listening).
void *icp_thread(void *unused);
