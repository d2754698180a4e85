// A real PAM service for tests: a service file of a unique name in
// /etc/pam.d that checks users against a pam_userdb database made with
// db5.3_load in a scratch directory. An informational module runs first,
// so the conversation also sees a message that is not a prompt. Both files
// are removed again by stop().
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/misc/misc.h"
#include "base/runtime/globals.h"

namespace pam_fixture {

class PamService {
 public:
  // Users and passwords the service accepts.
  static std::vector<std::pair<std::string, std::string>> users() {
    return {{"webuser", "webpw"}, {"other", "otherpw"}};
  }

  // Empty when the service is ready, else why it cannot be made here.
  std::string start() {
    if (geteuid() != 0) return "needs root to write /etc/pam.d";
    if (system("command -v db5.3_load >/dev/null 2>&1") != 0) return "db5.3_load missing (db5.3-util)";
    char tmpl[] = "/tmp/korvane-pam-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp failed";
    dir_ = tmpl;
    std::string input;
    for (const auto &[user, password] : users()) input += user + "\n" + password + "\n";
    std::string cmd = "db5.3_load -T -t hash '" + dir_ + "/users.db'";
    FILE *p = popen(cmd.c_str(), "w");
    if (!p) return "popen failed";
    fputs(input.c_str(), p);
    if (pclose(p) != 0) return "db5.3_load failed";

    std::random_device rd;
    char name[64];
    snprintf(name, sizeof(name), "korvane-test-%08x%08x", rd(), rd());
    name_ = name;
    path_ = "/etc/pam.d/" + name_;
    FILE *f = fopen(path_.c_str(), "w");
    if (!f) return "cannot write " + path_;
    fprintf(f,
            "auth optional pam_echo.so korvane test service\n"
            "auth required pam_userdb.so db=%s/users crypt=none\n"
            "account required pam_permit.so\n",
            dir_.c_str());
    fclose(f);
    s_strncpy(pamfile, name_.c_str(), sizeof(pamfile));
    return "";
  }

  void stop() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) {
      std::string cmd = "rm -rf '" + dir_ + "'";
      if (system(cmd.c_str()) != 0) perror("rm");
    }
    path_.clear();
    dir_.clear();
  }

  const std::string &name() const { return name_; }

 private:
  std::string dir_, path_, name_;
};

}  // namespace pam_fixture
