// DNS blacklist: blocks requests to domains a DNS blocklist lists. The
// registrable domain of the host (an IPv4 host: its reversed octets) is
// looked up as an address below the zone; an answer within the listed
// ranges blocks.
#pragma once

#include <memory>
#include <string>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;

// The section as one request reads it: built by update(), never changed.
struct DnsblSettings : SectionSettings {
  bool on = false;
  std::string template_name;
  std::string zone;  // without trailing dots
  IpRangeList listed;
};

class DnsblSection : public Section {
 public:
  DnsblSection();
  ~DnsblSection() override;
  void update() override;

  // 1 when the request was blocked (page sent), else 0.
  int check_and_block(CONNECTION_T *conn);

  static const SettingsKey<DnsblSettings> key;
};

// The name asked of the blocklist for a host: its registrable domain, or
// for an IPv4 address its octets reversed, then the zone.
std::string dnsbl_query_name(const std::string &host, const std::string &zone);

extern DnsblSection *dnsbl_section;
