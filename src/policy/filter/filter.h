// URL filter: blocks requests by host name, path and the address the host
// resolves to, with an allow list and a deny list whose precedence the mode
// sets. filter_reqcheck runs as a request check processor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/rule_lists.h"
#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;
class Filebuf;


// One rule; the default-constructed one is the section's global policy.
class Filter {
 public:
  Filter() = default;
  explicit Filter(const Item &item);
  ~Filter();
  Filter(const Filter &) = delete;
  Filter &operator=(const Filter &) = delete;

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  REGEX *host = nullptr;
  REGEX *file = nullptr;
  IpRangeList destinations;
  std::string template_name;
  // A copy of the rule for the match page (null for the global policy): an
  // editor change replaces the section's items while older snapshots still
  // hold this rule.
  std::unique_ptr<const Item> item;
};

// The section as one request reads it: built by update(), never changed.
struct FilterSettings : SectionSettings, RuleLists<Filter> {
  int on = 1;
  std::string template_name;

  // The blocking rule (possibly the global policy), or null when the
  // request may pass. May look the host up (a fiber switch): the caller
  // keeps this snapshot alive across it.
  const Filter *check(CONNECTION_T *conn) const;
};

class FilterSection : public Section {
 public:
  FilterSection();
  ~FilterSection() override;
  void update() override;

  // The blocking rule (possibly the global policy), or null when the
  // request may pass. It lives as long as the snapshot it came from: the
  // request's, or outside a request the current one.
  const Filter *check(CONNECTION_T *conn);
  // True when the request was blocked and answered.
  bool check_and_block(CONNECTION_T *conn);
  // Answers the "filter" URL command with the verdict for the request.
  void check_show(CONNECTION_T *conn);

  // The same object in every snapshot.
  static const Filter &global_policy();

  static const SettingsKey<FilterSettings> key;
};

extern FilterSection *filter_section;

// Request check processor: 1 when the request was blocked (answered).
int filter_reqcheck(CONNECTION_T *conn, Filebuf *buffer);
// The "filter" URL command page.
void filter_page(CONNECTION_T *conn);

// The path rules see: percent-encoded unreserved characters decoded and
// dot segments resolved in the part before the query, so that an encoded
// or dotted spelling reaches the same rules as the plain one.
std::string filter_path_normalise(const char *path);

// The match page of the "filter" and "mime" commands: the title, then the
// item of the deciding rule as a table, "Global Policy" or "None".
std::string filter_match_html(const std::string &title, const Item *item, bool global_policy);
// Answers the request with an HTML page of the proxy's own (status 200,
// not cached) and records it in the access-log record.
void filter_page_send(CONNECTION_T *conn, const std::string &html);
