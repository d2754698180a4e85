// FTP gateway settings: how the gateway talks to FTP servers.
#pragma once

#include <string>

#include "config/section/section.h"

class FtpSection : public Section {
 public:
  FtpSection();
  // No rules: the options are read where they are used.
  void update() override {}

  int passive_get();
  int timeout_get();
  std::string user_get();
  std::string password_get();
  int sortorder_get();
  int sortfield_get();
};

extern FtpSection *ftp_section;
