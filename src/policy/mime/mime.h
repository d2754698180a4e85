// MIME filter: blocks responses by the Content-Type the server declares,
// together with the requested host and path, once the response head has
// arrived and before any of the body is sent.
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


// One rule; the default-constructed one is the section's global policy.
class Mime {
 public:
  Mime() = default;
  explicit Mime(const Item &item);
  ~Mime();
  Mime(const Mime &) = delete;
  Mime &operator=(const Mime &) = delete;

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  REGEX *host = nullptr;
  REGEX *file = nullptr;
  REGEX *mime = nullptr;
  std::string template_name;
  // A copy of the rule for the match page (null for the global policy): an
  // editor change replaces the section's items while older snapshots still
  // hold this rule.
  std::unique_ptr<const Item> item;
};

// The section as one request reads it: built by update(), never changed.
struct MimeSettings : SectionSettings, RuleLists<Mime> {
  int on = 1;
  std::string template_name;

  // The blocking rule (possibly the global policy), or null when the
  // response may pass.
  const Mime *check(const CONNECTION_T *conn) const;
};

class MimeSection : public Section {
 public:
  MimeSection();
  ~MimeSection() override;
  void update() override;

  // The blocking rule (possibly the global policy), or null when the
  // response may pass. It lives as long as the snapshot it came from: the
  // request's, or outside a request the current one.
  const Mime *check(CONNECTION_T *conn);
  // False when the response was blocked and the block page sent; true
  // when it may pass.
  bool check_and_block(CONNECTION_T *conn);
  // Answers the "mime" URL command with the verdict for the response.
  void check_show(CONNECTION_T *conn);

  // The same object in every snapshot.
  static const Mime &global_policy();

  static const SettingsKey<MimeSettings> key;
};

extern MimeSection *mime_section;
