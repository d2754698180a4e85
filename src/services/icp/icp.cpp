#include "services/icp/icp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/log/log.h"
#include "http/protocol/protocol.h"
#include "services/cache/cache.h"

static constexpr const char *KV_MODULE = "src/services/icp";

// The CARP multiplier and rotation of the member and combined hashes.
static constexpr uint32_t CARP_MULTIPLIER = 0x62531966;
static constexpr int CARP_ROTATION = 21;
static constexpr int CARP_STEP_ROTATION = 19;
// Bytes of the requester address in front of a query's URL.
static constexpr size_t ICP_REQUESTER_SIZE = 4;

const char *icp_opcode_name(int opcode) {
  switch (opcode) {
    case ICP_OP_INVALID: return "ICP_OP_INVALID";
    case ICP_OP_QUERY: return "ICP_OP_QUERY";
    case ICP_OP_HIT: return "ICP_OP_HIT";
    case ICP_OP_MISS: return "ICP_OP_MISS";
    case ICP_OP_ERR: return "ICP_OP_ERR";
    case ICP_OP_SECHO: return "ICP_OP_SECHO";
    case ICP_OP_DECHO: return "ICP_OP_DECHO";
    case ICP_OP_MISS_NOFETCH: return "ICP_OP_MISS_NOFETCH";
    case ICP_OP_DENIED: return "ICP_OP_DENIED";
    case ICP_OP_HIT_OBJ: return "ICP_OP_HIT_OBJ";
    default: return "ICP_OP_UNKNOWN";
  }
}

bool icp_is_reply(int opcode) {
  switch (opcode) {
    case ICP_OP_HIT:
    case ICP_OP_MISS:
    case ICP_OP_ERR:
    case ICP_OP_MISS_NOFETCH:
    case ICP_OP_DENIED:
    case ICP_OP_HIT_OBJ: return true;
    default: return false;
  }
}

static void put16(std::string &out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

static void put32(std::string &out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Raw 4 bytes as held (an address already in network order).
static void put_raw32(std::string &out, uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); }

static uint32_t get32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

static std::string head(int opcode, int version, size_t length, uint32_t reqnum, uint32_t sender) {
  std::string out;
  out.reserve(length);
  out += static_cast<char>(opcode);
  out += static_cast<char>(version);
  put16(out, static_cast<uint16_t>(length));
  put32(out, reqnum);
  put32(out, 0);  // options
  put32(out, 0);  // option data
  put_raw32(out, sender);
  return out;
}

std::string icp_query_encode(uint32_t reqnum, uint32_t sender, uint32_t requester, std::string_view url) {
  size_t length = ICP_HEAD_SIZE + ICP_REQUESTER_SIZE + url.size() + 1;
  if (length > ICP_PACKET_MAX || length > 0xffff) return "";
  std::string out = head(ICP_OP_QUERY, ICP_QUERY_VERSION, length, reqnum, sender);
  put_raw32(out, requester);
  out.append(url);
  out += '\0';
  return out;
}

std::string icp_reply_encode(int opcode, int version, uint32_t reqnum, std::string_view url) {
  size_t length = ICP_HEAD_SIZE + (url.empty() ? 0 : url.size() + 1);
  if (length > 0xffff) return "";
  std::string out = head(opcode, version, length, reqnum, 0);
  if (!url.empty()) {
    out.append(url);
    out += '\0';
  }
  return out;
}

bool icp_decode(const void *data, size_t size, ICP_PACKET *packet, const char **error) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  *packet = ICP_PACKET();
  if (size < ICP_HEAD_SIZE) {
    *error = "ICP packet too short";
    return false;
  }
  if (size > ICP_PACKET_MAX) {
    *error = "ICP packet too long";
    return false;
  }
  packet->opcode = p[0];
  packet->version = p[1];
  packet->length = (size_t{p[2]} << 8) | p[3];
  // The length field counts the whole packet; a datagram shorter than it
  // says is truncated, and trailing bytes beyond it are ignored.
  if (packet->length < ICP_HEAD_SIZE) {
    *error = "ICP packet too short";
    return false;
  }
  if (packet->length > size) {
    *error = "ICP packet truncated";
    return false;
  }
  packet->reqnum = get32(p + 4);
  packet->options = get32(p + 8);
  packet->option_data = get32(p + 12);
  memcpy(&packet->sender, p + 16, 4);
  size_t at = ICP_HEAD_SIZE;
  if (packet->opcode == ICP_OP_QUERY) {
    if (packet->length < at + ICP_REQUESTER_SIZE) return true;
    memcpy(&packet->requester, p + at, 4);
    at += ICP_REQUESTER_SIZE;
  }
  const void *nul = memchr(p + at, '\0', packet->length - at);
  if (nul && nul != p + at) {
    packet->url.assign(reinterpret_cast<const char *>(p + at), static_cast<const unsigned char *>(nul) - (p + at));
    packet->has_url = true;
  }
  return true;
}

ssize_t icp_packet_send(int fd, const struct sockaddr_in *to, const std::string &packet) {
  ssize_t n;
  do {
    n = sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t icp_packet_receive(int fd, struct sockaddr_in *from, std::string *packet) {
  packet->resize(ICP_PACKET_MAX + 1);
  socklen_t len = sizeof *from;
  ssize_t n;
  do {
    n = recvfrom(fd, packet->data(), packet->size(), 0, reinterpret_cast<struct sockaddr *>(from), &len);
  } while (n < 0 && errno == EINTR);
  packet->resize(n > 0 ? static_cast<size_t>(n) : 0);
  return n;
}

static uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Bytes are summed as signed chars, so that hashes agree with peers that
// compute them that way for URLs with bytes above 0x7f.
static uint32_t carp_string(std::string_view text) {
  uint32_t h = 0;
  for (char c : text) h += rotl(h, CARP_STEP_ROTATION) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

uint32_t carp_hash(std::string_view url, std::string_view member, uint32_t modulus) {
  uint32_t h = carp_string(url);
  uint32_t m = 0;
  if (!member.empty()) m = rotl(carp_string(member) * CARP_MULTIPLIER, CARP_ROTATION);
  uint32_t x = rotl((h ^ m) * CARP_MULTIPLIER, CARP_ROTATION);
  return modulus ? x % modulus : x;
}

// ---- the server ------------------------------------------------------------

static std::mutex access_mutex;
static std::shared_ptr<const IpRangeList> access_list;

void icp_access_set(const IpRangeList &allowed) {
  auto next = std::make_shared<const IpRangeList>(allowed);
  std::lock_guard<std::mutex> guard(access_mutex);
  access_list = std::move(next);
}

bool icp_access_check(const char *sender) {
  std::shared_ptr<const IpRangeList> list;
  {
    std::lock_guard<std::mutex> guard(access_mutex);
    list = access_list;
  }
  try {
    // An empty list, or none yet, must not mean everyone: loopback only.
    if (!list || list->empty()) {
      static const IpRangeList loopback("127.0.0.0/8,::1");
      return loopback.has(sender);
    }
    return list->has(sender);
  } catch (const ConfigError &) {
    return false;
  }
}

std::string icp_answer(const void *data, size_t size, const char *sender, icp_exists_fn exists) {
  ICP_PACKET q;
  const char *error = "";
  if (!icp_decode(data, size, &q, &error)) {
    putlog(L_ERROR | L_ICP, "%s", error);
    return "";
  }
  // Only a query is answered. Anything else (a reply, an invalid or echo
  // packet) may itself be an answer to something this server sent, and a
  // peer that answers it in turn starts an endless exchange of packets.
  if (q.opcode != ICP_OP_QUERY) {
    putlog(L_ERROR | L_ICP, "unhandled ICP opcode: %s", icp_opcode_name(q.opcode));
    return "";
  }
  bool allowed = icp_access_check(sender);
  if (q.length <= ICP_HEAD_SIZE + ICP_REQUESTER_SIZE || !q.has_url) {
    putlog(L_ERROR | L_ICP, "received ICP QUERY with no payload");
    return allowed ? icp_reply_encode(ICP_OP_INVALID, q.version, q.reqnum, "") : "";
  }
  if (!allowed) {
    putlog(L_SECURITY, "ICP query from %s refused", sender);
    return icp_reply_encode(ICP_OP_DENIED, q.version, q.reqnum, q.url);
  }
  URL *url = url_parse(q.url.c_str());
  if (!url) {
    putlog(L_ERROR | L_ICP, "received invalid URL in query");
    return icp_reply_encode(ICP_OP_INVALID, q.version, q.reqnum, "");
  }
  // The cache's key: the form the request pipeline builds, port always
  // written, never cut short.
  std::string key = url->scheme ? url->scheme : "";
  key += "://";
  key += url->host ? url->host : "";
  key += ':' + std::to_string(url->port);
  key += url->path ? url->path : "";
  url_free(url);
  bool hit = exists && exists(key.c_str());
  putlog(L_ICP, hit ? "hit: %s" : "miss: %s", key.c_str());
  return icp_reply_encode(hit ? ICP_OP_HIT : ICP_OP_MISS, q.version, q.reqnum, q.url);
}

// How often (milliseconds) the configured ICP port is looked at, so that a
// reload that changes it moves the server without a restart.
constexpr int ICP_PORT_CHECK_MS = 1000;

// -1 when the port cannot be bound; *in_use tells that another socket
// has it (the process this one replaces, until it lets it go), and
// quiet that this was said already.
static int icp_bind(unsigned int port, bool *in_use, bool quiet) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in any;
  memset(&any, 0, sizeof any);
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(port));
  *in_use = false;
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&any), sizeof any) != 0) {
    int err = errno;
    *in_use = fd >= 0 && err == EADDRINUSE;
    // A port in use is no failure yet (the process this one replaces lets
    // it go once this one serves).
    if (*in_use && !quiet)
      putlog(L_WARN | L_ICP, "network: port *:%u in use: taken once it is free", port);
    else if (!quiet)
      putlog(L_ERROR | L_ICP, "[system: bind:%d:%s], failed to start ICP thread", err, strerror(err));
    if (fd >= 0) close(fd);
    return -1;
  }
  putlog(L_ICP, "network: listening on port *:%d", static_cast<int>(port));
  return fd;
}

void *icp_thread(void *) {
  int fd = -1;
  unsigned int bound = 0;
  bool in_use = false;
  std::string packet;
  for (;;) {
    unsigned int port = cache_section ? cache_section->icpport_get(nullptr) : 0;
    if (port > 65535) port = 0;
    if (port != bound) {
      if (fd >= 0) {
        close(fd);
        fd = -1;
        putlog(L_ICP, "network: stopped listening on port *:%u", bound);
      }
      // Remembered even when the bind fails: one error per change, not one
      // a second.
      bound = port;
      if (port) fd = icp_bind(port, &in_use, false);
    } else if (fd < 0 && port && in_use) {
      // Taken by another socket, as in an upgrade until the replaced
      // process lets it go: tried again, said once.
      fd = icp_bind(port, &in_use, true);
    }
    if (fd < 0) {
      usleep(ICP_PORT_CHECK_MS * 1000);
      continue;
    }
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ICP_PORT_CHECK_MS) <= 0) continue;
    struct sockaddr_in from;
    ssize_t n = icp_packet_receive(fd, &from, &packet);
    if (n < 0) {
      putlog(L_ERROR | L_ICP, "[system: recvfrom:%d:%s], ICP server", errno, strerror(errno));
      sleep(1);
      continue;
    }
    char sender[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    std::string answer = icp_answer(packet.data(), packet.size(), sender, cache_exists);
    if (!answer.empty()) icp_packet_send(fd, &from, answer);
  }
  return nullptr;
}
