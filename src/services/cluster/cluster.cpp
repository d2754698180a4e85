/*
 * Turns the "cluster" configuration section into ClusterSettings. The six fields are declared at
 * construction. validate refuses an enabled staged load whose Redis address, cluster name, node
 * name or proxy address is malformed. update is lenient instead: a Redis address that does not
 * parse leaves the settings disabled, and a bad proxy address becomes none. cluster_settings and
 * cluster_enabled read whatever snapshot is current.
 */
#include "services/cluster/cluster.h"

#include <arpa/inet.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>

#include "settings/general/general.h"

ClusterSection *cluster_section = nullptr;

// Field indexes: the require_field calls and every fields[] lookup use these, so their order must
// match.
enum { C_ENABLED, C_REDIS, C_PASSWORD, C_NAME, C_NODE, C_ADDRESS };

const SettingsKey<ClusterSettings> ClusterSection::key;

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Letters, digits, "-", "_" and "."; a key prefix or a node name that
// shows as typed in the log and on the pages.
bool plain_name(const std::string &text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

std::string RedisAddress::text() const {
  if (!socket_path.empty()) return socket_path;
  // IPv6 hosts get brackets so the text parses back through cluster_redis_parse: host "::1", port
  // 6379 gives "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool cluster_redis_parse(const std::string &text, RedisAddress *out, std::string *why) {
  *out = RedisAddress{};
  if (text.empty()) {
    *why = "is empty";
    return false;
  }
  if (text[0] == '/') {
    // sun_path must also hold the terminating NUL, so with a 108-byte array a path may have at
    // most 107 characters.
    if (text.size() >= sizeof(sockaddr_un{}.sun_path)) {
      *why = "is a socket path longer than " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
      return false;
    }
    out->socket_path = text;
    return true;
  }
  // The last colon splits host from port, so "[::1]:6379" splits before "6379"; a colon at 0 would
  // leave an empty host.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *why = "has no port";
    return false;
  }
  std::string_view port = std::string_view(text).substr(colon + 1);
  unsigned value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end-pointer check rejects trailing text such as "6379x"; "0" and "65536" fail the range
  // test.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535) {
    *why = "has a port that is not 1-65535";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    in6_addr a;
    // The size test refuses "[]", whose empty inside would otherwise reach inet_pton.
    if (host.size() < 3 || host.back() != ']' || inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a) != 1) {
      *why = "has a bracketed host that is not an IPv6 address";
      return false;
    }
    host = host.substr(1, host.size() - 2);
  } else {
    if (host.find(':') != std::string::npos) {
      *why = "has an IPv6 address without brackets ([ADDRESS]:PORT)";
      return false;
    }
    // plain_name accepts a leading "." or "-", but a host may not start with either.
    if (!plain_name(host) || host.front() == '.' || host.front() == '-') {
      *why = "has a host that is not a name or an address";
      return false;
    }
  }
  out->host = host;
  out->port = static_cast<int>(value);
  return true;
}

ClusterSection::ClusterSection() : Section("cluster") {
  require_field(-1, C_ENABLED, {FIELD_BOOL});
  require_field(-1, C_REDIS, {FIELD_STRING});
  require_field(-1, C_PASSWORD, {FIELD_STRING});
  require_field(-1, C_NAME, {FIELD_STRING});
  require_field(-1, C_NODE, {FIELD_STRING});
  require_field(-1, C_ADDRESS, {FIELD_STRING});
  // The section's write lock is held while update stages settings from the initial fields.
  write_lock();
  update();
  unlock();
}

void ClusterSection::validate(const SectionLoad &staged) {
  // A section that is off may keep an unfinished address.
  if (!staged.fields[C_ENABLED].int_value) return;
  RedisAddress address;
  std::string why;
  const Field &redis = staged.fields[C_REDIS];
  if (!cluster_redis_parse(redis.string_value, &address, &why)) {
    // The Redis field gets a FieldError with the section named; the other fields go through
    // refuse_option.
    FieldError flaw = FieldError::of(redis, why + " (HOST:PORT or the absolute path of a Unix socket)");
    flaw.section = name;
    throw flaw;
  }
  const Field &cluster = staged.fields[C_NAME];
  if (!plain_name(cluster.string_value)) refuse_option(cluster, "a name of letters, digits, '-', '_' and '.'");
  const Field &node = staged.fields[C_NODE];
  if (!node.string_value.empty() && !plain_name(node.string_value))
    refuse_option(node, "a name of letters, digits, '-', '_' and '.', or empty for the host name");
  const Field &proxy = staged.fields[C_ADDRESS];
  // The proxy address must be HOST:PORT; a value starting with '/' would parse as a socket, so it
  // is refused first.
  if (!proxy.string_value.empty() &&
      (proxy.string_value[0] == '/' || !cluster_redis_parse(proxy.string_value, &address, &why)))
    refuse_option(proxy, "HOST:PORT ([ADDRESS]:PORT for IPv6), or empty");
}

void ClusterSection::update() {
  auto s = std::make_shared<ClusterSettings>();
  std::string why;
  // Enabled needs both the switch and a parsable Redis address, so an off section that kept an
  // unfinished address stays off.
  s->enabled = fields[C_ENABLED].int_value != 0 && cluster_redis_parse(fields[C_REDIS].string_value, &s->redis, &why);
  s->password = fields[C_PASSWORD].string_value;
  s->name = fields[C_NAME].string_value;
  s->node = fields[C_NODE].string_value;
  const std::string &proxy = fields[C_ADDRESS].string_value;
  // An empty host in address means this node is not a cache array member.
  if (proxy.empty() || proxy[0] == '/' || !cluster_redis_parse(proxy, &s->address, &why)) s->address = RedisAddress{};
  // Without a configured node name, proxy_hostname is tried, then the system host name.
  if (s->node.empty()) s->node = proxy_hostname();
  if (s->node.empty()) {
    char host[256] = "";
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even if the name is
    // truncated.
    if (gethostname(host, sizeof host - 1) == 0) s->node = host;
  }
  settings_stage(key, std::shared_ptr<const ClusterSettings>(std::move(s)));
}

std::shared_ptr<const ClusterSettings> cluster_settings() {
  // A single disabled default is shared by every caller when no settings are staged under key.
  static const auto off = std::make_shared<const ClusterSettings>();
  SettingsRef now = settings_current();
  const ClusterSettings *s = now->get(ClusterSection::key);
  if (!s) return off;
  // Shares the snapshot's ownership: the settings live as long as it does.
  return std::shared_ptr<const ClusterSettings>(now, s);
}

bool cluster_enabled() {
  SettingsRef now = settings_current();
  const ClusterSettings *s = now->get(ClusterSection::key);
  return s && s->enabled;
}
