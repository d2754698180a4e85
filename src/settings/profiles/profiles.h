// Profiles: the tags through which every rule is selected (profile_find,
// with the section model, matches a rule's list against a connection's).
// The profile rules add and remove tags as a request and its response
// become known.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;


// One rule of the "profiles" section.
class Profile {
 public:
  int enabled = 0;
  std::string comment;
  int log_changes = 0;
  StringList user_groups;
  StringList profiles;
  REGEX *protocol = nullptr;
  REGEX *host = nullptr;
  REGEX *file = nullptr;
  REGEX *mime = nullptr;
  PortRangeList ports;
  StringList url_commands;
  REGEX *proxy_host = nullptr;
  REGEX *request_header = nullptr;
  REGEX *response_header = nullptr;
  tm_partial time_lower;
  tm_partial time_upper;
  int time_mode = 0;  // non-zero: repeating ranges
  StringList add;
  StringList remove;

  explicit Profile(const Item &item);
  ~Profile();
  Profile(const Profile &) = delete;
  Profile &operator=(const Profile &) = delete;
  // The time test of this rule in its mode.
  bool time_check(const struct tm &now) const;
};

// The section as one request reads it: built by update(), never changed.
struct ProfileSettings : SectionSettings {
  std::vector<std::shared_ptr<const Profile>> rules;
};

class ProfileSection : public Section {
 public:
  ProfileSection();
  void update() override;
  // Runs the profile rules on the connection, then the filters of
  // ProfilesUpdated (the categorisation pass), rebuilds the log record's profiles field and applies the general
  // connection settings.
  void profiles_update(CONNECTION_T *conn);

  static const SettingsKey<ProfileSettings> key;
};

extern ProfileSection *profile_section;

// Longest profiles text kept in the access-log record.
constexpr size_t PROFILES_LOG_MAX = 2045;
