// General settings: the proxy's host name, the temporary directory, server
// pool sizing, and per-profile connection settings (time-outs, buffer
// limits, CONNECT ports, compression, forwarding headers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;

// One rule of the general section.
class General {
 public:
  int enabled = 0;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  int ctimeout = 60;
  int timeout = 60;
  int keeptimeout = 60;
  unsigned int maxdbuffer = 0;
  unsigned int maxubuffer = 0;
  int bufferwait = 0;
  PortRangeList cportrange;
  REGEX *encodemime = nullptr;
  int compressout = 0;
  int compressin = 0;
  int xforwardedfor = 0;
  int via = 0;

  explicit General(const Item &item);
  ~General();
  General(const General &) = delete;
  General &operator=(const General &) = delete;
};

// The section as one request reads it: built by update(), never changed.
struct GeneralSettings : SectionSettings {
  std::vector<std::shared_ptr<const General>> rules;
  std::string hostname;
  std::string tmpdir;
  int linelength = 0;
  int poolsize = 0;
  int pooltimeout = 0;
  IpRangeList metrics_clients;

  // The first enabled rule whose user groups and profiles match the
  // connection's; null when none.
  const General *find(const CONNECTION_T *conn) const;
};

class GeneralSection : public Section {
 public:
  GeneralSection();
  void update() override;

  // Global options.
  std::string hostname_get();
  std::string tmpdir_get();
  int linelength_get();
  int poolsize_get();
  int pooltimeout_get();
  // Whether the address may read /metrics without the interface right;
  // false for every address while the list is empty.
  bool metrics_client(const std::string &address);

  // Rule getters; the three time-outs are also stored in the connection.
  int ctimeout_get(CONNECTION_T *conn);
  int timeout_get(CONNECTION_T *conn);
  int keeptimeout_get(CONNECTION_T *conn);
  unsigned int maxdbuffer_get(CONNECTION_T *conn);
  unsigned int maxubuffer_get(CONNECTION_T *conn);
  int bufferwait_get(CONNECTION_T *conn);
  int compressout_get(CONNECTION_T *conn);
  int compressin_get(CONNECTION_T *conn);
  int xforwardedfor_get(CONNECTION_T *conn);
  int via_get(CONNECTION_T *conn);
  // True when the matching rule's port list has port; without a matching
  // rule only port 443.
  bool cportrange_check(CONNECTION_T *conn, int port);
  // True only when the matching rule has a pattern and mime matches it.
  bool encodemime_check(CONNECTION_T *conn, const char *mime);
  // Stores the three time-outs of the matching rule (60 each without one)
  // in the connection; returns the connect time-out.
  int set_general_properties(CONNECTION_T *conn);

  // Refuses a line length that is not positive: HTML wrapping would loop.
  void validate(const SectionLoad &staged) override;

  static const SettingsKey<GeneralSettings> key;
};

extern GeneralSection *general_section;

// The proxy's own host name: the command line's, else the general section's.
std::string proxy_hostname();
