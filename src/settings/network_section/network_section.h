// Network settings: extra listening addresses (each may expect a PROXY
// header or speak TLS), and the local address that outgoing connections are
// bound to, chosen per profile.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
typedef struct ssl_ctx_st SSL_CTX;

// A listening address opened at start-up.
struct Listen {
  int enabled = 0;
  std::string comment;
  int port = -1;  // -1: none
  std::string address;
  // Every connection starts with a PROXY header naming its client.
  bool proxy_protocol = false;
  std::string tls_certificate, tls_key;
  // Built with the settings from the two files, so a reload that changes
  // them applies to new connections only; null: plain.
  std::shared_ptr<SSL_CTX> tls;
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
  // Who may send PROXY headers.
  IpRangeList proxy_sources;
  // The enabled rule a connection accepted on address:port came in by: the
  // rule of that address, else the one of every address; null for none.
  const Listen *listener_for(const char *address, int port) const;
};

class NetworkSection : public Section {
 public:
  NetworkSection();
  void update() override;
  // A listener's port is 1 to 65535 (-1: none) and its address an IPv4
  // address or empty, its TLS certificate and key readable and matching,
  // and a PROXY listener has senders to trust: refused at load rather than
  // found out at start-up.
  void validate(const SectionLoad &staged) override;
  // Makes the open listeners those of the enabled rules: one already open
  // on its address stays, a new one opens, the others retire after. How
  // many are open for the rules; each that could not be opened adds
  // "address:port: reason" to problems when given.
  int check(std::vector<std::string> *problems = nullptr);
  // For a check beside a running daemon: binds each enabled listener's
  // address for a moment without listening, and adds a problem for each
  // that could not be opened, unless only listeners of the processes
  // daemons hold it.
  void check_bindable(const std::vector<pid_t> &daemons, std::vector<std::string> *problems);
  // The address (host order) to bind outgoing connections of conn to; 0
  // when no rule matches.
  uint32_t interface_select(const CONNECTION_T *conn);

  static const SettingsKey<NetworkSettings> key;
};

extern NetworkSection *network_section;
