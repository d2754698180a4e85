// Header filtering: removes request or response header lines by name and
// value patterns, with an allow list and a deny list, and adds configured
// lines. The pipeline runs it on the request head before admission and the
// upstream exchange on the response head before the MIME filter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/rule_lists.h"
#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct HEADER;
struct REGEX;

// Direction bits of a rule, and the direction argument of filter.
enum : int { HEADER_DIR_REQUEST = 1, HEADER_DIR_RESPONSE = 2 };


// One rule of any of the three lists. For allow and deny rules name and
// value are patterns on the line; for add rules the literal line.
class Header {
 public:
  Header(const Item &item, bool add);
  ~Header();
  Header(const Header &) = delete;
  Header &operator=(const Header &) = delete;

  int enabled = 0;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  std::string name;
  std::string value;
  REGEX *name_pattern = nullptr;   // allow and deny rules; null: no condition
  REGEX *value_pattern = nullptr;
  int direction = 0;
};

// The section as one request reads it: built by update(), never changed.
struct HeaderSettings : SectionSettings, RuleLists<Header> {
  int enabled = 0;
  std::vector<std::shared_ptr<const Header>> add;

  // Filters a head for the connection's user groups and profiles
  // (whether the filter is on is the caller's test).
  void filter_head(HEADER *head, const StringList &groups, const StringList &profiles, int direction) const;
};

class HeaderSection : public Section {
 public:
  HeaderSection();
  ~HeaderSection() override;
  void update() override;

  // Filters the request head (direction 1) or the response head (2) of the
  // connection; nothing happens when the filter is off, the connection's
  // bypass bits hold the header bit, or the head is missing.
  void filter(CONNECTION_T *conn, int direction);

  static const SettingsKey<HeaderSettings> key;
};

extern HeaderSection *header_section;

// Runs the header filter when the section exists; for the pipeline.
void header_filter(CONNECTION_T *conn, int direction);
