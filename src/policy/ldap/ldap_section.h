// The ldap section: the directory servers that users and their groups are
// read from, and that check Basic passwords for users with directory
// groups. It pushes its rules down to the directory client as a snapshot
// and plugs the directory into the access section.
#pragma once

#include <memory>

#include "config/section/section.h"
#include "services/ldap/directory.h"

class LdapSection : public Section {
 public:
  LdapSection();
  ~LdapSection() override;
  void update() override;
  bool is_ldap_enabled();

  // The server rule an item describes; usable as the directory client
  // judges it (proxy_host: this proxy's host name).
  static LdapServer server_from(const Item &item, const std::string &proxy_host);

 private:
  int enabled_ = 0;
};

extern LdapSection *ldap_section;

// Hook of key 0, run once the configuration is loaded at start-up.
int ldap_configure(void *, void *);
