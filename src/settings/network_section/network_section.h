// Network settings: extra listening addresses, and the local address that
// outgoing connections are bound to, chosen per profile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;

// A listening address opened at start-up.
struct Listen {
  int enabled = 0;
  std::string comment;
  int port = -1;  // -1: none
  std::string address;
};

// The local address for the outgoing connections of matching connections.
struct Interface {
  int enabled = 0;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  std::string ip;  // dotted IPv4
};

// The section as one request reads it: built by update(), never changed.
struct NetworkSettings : SectionSettings {
  std::vector<Listen> listens;
  std::vector<Interface> interfaces;
};

class NetworkSection : public Section {
 public:
  NetworkSection();
  void update() override;
  // A listener's port is 1 to 65535 (-1: none) and its address an IPv4
  // address or empty: refused at load rather than found out at start-up.
  void validate(const SectionLoad &staged) override;
  // Makes the open listeners those of the enabled rules: one already open
  // on its address stays, a new one opens, the others retire after. How
  // many are open for the rules; each that could not be opened adds
  // "address:port: reason" to problems when given.
  int check(std::vector<std::string> *problems = nullptr);
  // The address (host order) to bind outgoing connections of conn to; 0
  // when no rule matches.
  uint32_t interface_select(const CONNECTION_T *conn);

  static const SettingsKey<NetworkSettings> key;
};

extern NetworkSection *network_section;
