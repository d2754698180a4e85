#include "settings/network_section/network_section.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "base/log/log.h"
#include "core/connection/connection.h"
#include "core/connection/transaction.h"
#include "net/network/network.h"

NetworkSection *network_section = nullptr;

enum { LISTEN_ENABLED, LISTEN_COMMENT, LISTEN_PORT, LISTEN_ADDRESS };
enum { IFACE_ENABLED, IFACE_COMMENT, IFACE_GROUPS, IFACE_PROFILES, IFACE_ADDRESS };

NetworkSection::NetworkSection() : Section("network") {
  require_field(0, LISTEN_ENABLED, {FIELD_BOOL});
  require_field(0, LISTEN_COMMENT, {FIELD_STRING});
  require_field(0, LISTEN_PORT, {FIELD_INT});
  require_field(0, LISTEN_ADDRESS, {FIELD_STRING});
  require_field(1, IFACE_ENABLED, {FIELD_BOOL});
  require_field(1, IFACE_COMMENT, {FIELD_STRING});
  require_field(1, IFACE_GROUPS, {FIELD_STRING_LIST});
  require_field(1, IFACE_PROFILES, {FIELD_STRING_LIST});
  require_field(1, IFACE_ADDRESS, {FIELD_STRING});
  update();
}

void NetworkSection::validate(const SectionLoad &staged) {
  if (staged.items.empty()) return;
  int position = 0;
  for (const Item &item : staged.items[0]) {
    position++;
    const FieldVector &f = item.fields;
    const Field *bad = nullptr;
    const char *problem = nullptr;
    int port = f[LISTEN_PORT].int_value;
    struct in_addr address;
    if (port != -1 && (port < 1 || port > 65535)) {
      bad = &f[LISTEN_PORT];
      problem = "must be a port from 1 to 65535 (or -1 for none)";
    } else if (!f[LISTEN_ADDRESS].string_value.empty() &&
               inet_pton(AF_INET, f[LISTEN_ADDRESS].string_value.c_str(), &address) != 1) {
      bad = &f[LISTEN_ADDRESS];
      problem = "must be an IPv4 address, or empty for every address";
    }
    if (!bad) continue;
    FieldError flaw;
    flaw.section = name;
    flaw.element = item.subsection;
    flaw.rule = position;
    flaw.rule_comment = f[LISTEN_COMMENT].string_value;
    flaw.field = bad->name;
    flaw.value = bad->string_value;
    flaw.problem = problem;
    flaw.line = item.line;
    throw flaw;
  }
}

const SettingsKey<NetworkSettings> NetworkSection::key;

void NetworkSection::update() {
  auto s = std::make_shared<NetworkSettings>();
  for (const auto &item : subsections[0].items) {
    const FieldVector &f = item.fields;
    s->listens.push_back(Listen{f[LISTEN_ENABLED].int_value, f[LISTEN_COMMENT].string_value,
                             f[LISTEN_PORT].int_value, f[LISTEN_ADDRESS].string_value});
  }
  for (const auto &item : subsections[1].items) {
    const FieldVector &f = item.fields;
    s->interfaces.push_back(Interface{f[IFACE_ENABLED].int_value, f[IFACE_COMMENT].string_value,
                                   f[IFACE_GROUPS].string_list, f[IFACE_PROFILES].string_list,
                                   f[IFACE_ADDRESS].string_value});
  }
  settings_stage(key, std::shared_ptr<const NetworkSettings>(std::move(s)));
}

int NetworkSection::check(std::vector<std::string> *problems) {
  SettingsView view(nullptr);
  const NetworkSettings *s = view.get(key);
  if (!s) return 0;
  // A listener already open on a wanted address stays as it is (the same
  // socket, so nothing queued on it is lost); a new one opens before any
  // other closes; those no longer wanted retire last.
  std::vector<int> keep;
  std::vector<const Listen *> to_open;
  for (const auto &l : s->listens) {
    if (l.enabled != 1 || l.port == -1) continue;
    int slot = net_listen_find(l.port, l.address.c_str());
    if (slot >= 0) {
      if (std::find(keep.begin(), keep.end(), slot) == keep.end()) keep.push_back(slot);
    } else {
      to_open.push_back(&l);
    }
  }
  for (const Listen *l : to_open) {
    const char *address = l->address.empty() ? nullptr : l->address.c_str();
    if (net_listen_find(l->port, address) >= 0) continue;  // the same address twice
    int error = 0;
    int slot = net_listen(l->port, address, &error);
    if (slot < 0 && error == EADDRINUSE) {
      // A listener of ours on the same port with an address that overlaps
      // (any and one address) that is going away: it must let the port go
      // first.
      if (net_listen_release_port(l->port, keep)) slot = net_listen(l->port, address, &error);
    }
    if (slot >= 0) {
      keep.push_back(slot);
    } else if (problems) {
      problems->push_back("cannot listen on " + (l->address.empty() ? std::string("0.0.0.0") : l->address) + ":" +
                          std::to_string(l->port) + ": " + strerror(error));
    }
  }
  net_listen_retire_others(keep);
  return static_cast<int>(keep.size());
}

uint32_t NetworkSection::interface_select(const CONNECTION_T *conn) {
  uint32_t address = 0;
  SettingsView view(conn->tx.get());
  const NetworkSettings *s = view.get(key);
  if (!s) return 0;
  for (const auto &i : s->interfaces) {
    if (!i.enabled || !profile_find(conn->tx->user_groups, i.user_groups) ||
        !profile_find(conn->tx->profiles, i.profiles))
      continue;
    putlog(L_NETWORK, "binding outgoing connection to %s", i.ip.c_str());
    try {
      address = address_to_int(i.ip);
    } catch (ConfigError &) {
      address = 0;
    }
    break;
  }
  return address;
}
