// Header filtering: removes request or response header lines by name and
// value patterns, with an allow list and a deny list, and adds configured
// lines. The pipeline runs it on the request head before admission and the
// upstream exchange on the response head before the MIME filter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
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

class HeaderSection : public Section {
 public:
  HeaderSection();
  ~HeaderSection() override;
  void update() override;

  // Filters the request head (direction 1) or the response head (2) of the
  // connection; nothing happens when the filter is off, the connection's
  // bypass bits hold the header bit, or the head is missing.
  void filter(CONNECTION_T *conn, int direction);
  // The same on a given head, for the connection's user groups and
  // profiles. The caller holds the read lock.
  void filter_head(HEADER *head, const StringList &groups, const StringList &profiles, int direction);

 private:
  bool applies(const Header &rule, const StringList &groups, const StringList &profiles, int direction) const;
  // deny: the list is the deny list (a pattern the matcher gives up on
  // then counts as a match, else as none).
  bool line_matches(const std::vector<std::unique_ptr<Header>> &list, const std::string &name,
                    const std::string &value, const StringList &groups, const StringList &profiles,
                    int direction, bool deny) const;

  int enabled_ = 0;
  int mode_ = 0;  // 0: lines pass unless denied; else removed unless allowed
  std::vector<std::unique_ptr<Header>> allow_;
  std::vector<std::unique_ptr<Header>> deny_;
  std::vector<std::unique_ptr<Header>> add_;
};

extern HeaderSection *header_section;

// Runs the header filter when the section exists; for the pipeline.
void header_filter(CONNECTION_T *conn, int direction);
