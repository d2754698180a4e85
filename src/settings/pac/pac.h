// Proxy auto-configuration: the section "pac" and the script generated from
// it, served as http://korvane.admin/proxy.pac and /wpad.dat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"

// One entry of "direct", as the script tests it.
struct PacDirect {
  enum class Kind { domain, pattern, network };
  Kind kind = Kind::domain;
  std::string host;      // domain: the name and every name below it; pattern: shell expression
  uint32_t address = 0;  // network, host order
  uint32_t mask = 0;
};

// Parses the "direct" text: entries separated by commas or blanks. A host
// name (letters, digits, "-", "_", "." and the wildcards "*" and "?") or an
// IPv4 address or network (a.b.c.d, a.b.c.d/len, a.b.c.d/mask). Names are
// lowered. False with the flawed entry in *bad and why in *why.
bool pac_direct_parse(const std::string &text, std::vector<PacDirect> *out, std::string *bad, std::string *why);
// "host:port" (a name, an IPv4 address or a bracketed IPv6 one) or empty.
bool pac_proxy_valid(const std::string &text);

struct PacSettings : SectionSettings {
  bool enabled = false;
  std::string proxy;  // empty: the address the client reached the proxy on
  std::vector<PacDirect> direct;
};

// The script: DIRECT for the direct entries, else the proxy.
std::string pac_script(const PacSettings &settings, const std::string &proxy);

class PacSection : public Section {
 public:
  PacSection();
  void update() override;
  // Refuses a direct entry or a proxy that the script could not use.
  void validate(const SectionLoad &staged) override;

  static const SettingsKey<PacSettings> key;
};

extern PacSection *pac_section;
