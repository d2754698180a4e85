// FTP gateway settings: how the gateway talks to FTP servers.
#pragma once

#include <string>

#include "config/section/section.h"
#include "config/section/settings.h"

// The section as one request reads it: built by update(), never changed.
struct FtpSettings : SectionSettings {
  int passive = 0;
  int timeout = 0;
  std::string user;
  std::string password;
  int sortorder = 0;
  int sortfield = 0;
};

class FtpSection : public Section {
 public:
  FtpSection();
  void update() override;

  // Options in force now.
  int passive_get();
  int timeout_get();
  std::string user_get();
  std::string password_get();
  int sortorder_get();
  int sortfield_get();

  static const SettingsKey<FtpSettings> key;
};

extern FtpSection *ftp_section;
