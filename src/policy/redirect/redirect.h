// Redirect (section "redirect"): rewrites the requested URL by
// rule. A rule answers the client with a 302 (phase 0, the request), or
// changes the request in place before it is forwarded (an internal
// redirect), or rewrites the Location of a server's 301 or 302 (phase 1).
// The first rule that matches decides.
//
// The engine reaches it through two head-check points of core/extensions:
// HEAD_REQUEST_REDIRECT (the pipeline, after the limits page) and
// HEAD_RESPONSE_REDIRECT (the upstream exchange, before the response
// header filter). A 302 sent before the request body was read reads and
// drops the body (or ends keep-alive), so the next request on the
// connection never starts inside the old body. The new URL is sent on as
// a valid request target (blanks, controls and 8-bit bytes %XX-encoded); a
// rule whose target would hold CR, LF or NUL refuses the request (400 when
// the client's URL brought them, 500 when the rule did) and leaves a
// server's Location as it was, with a warning naming the rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/varmap/varmap.h"
#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;

class Redirect {
 public:
  explicit Redirect(const Item &item);
  ~Redirect();
  Redirect(const Redirect &) = delete;
  Redirect &operator=(const Redirect &) = delete;

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  REGEX *pattern = nullptr;
  std::string replacement;
  int port = -1;
  int send302 = 1;
  int coding = 0;   // 2 decode the subject, 1 encode the result's path, 4 decode it
  int applies = 1;  // 0 Location only, 1 requests only, 2 both
};

// The section as one request reads it: built by update(), never changed.
struct RedirectSettings : SectionSettings {
  int on = 0;
  std::vector<std::shared_ptr<const Redirect>> rules;
};

class RedirectSection : public Section {
 public:
  RedirectSection();
  ~RedirectSection() override;
  void update() override;

  // phase 0: the request; phase 1: the Location of a 301 or 302. True when
  // it answered the client with a 302 itself.
  bool redirect_do(CONNECTION_T *conn, int phase);

  static const SettingsKey<RedirectSettings> key;
};

extern RedirectSection *redirect_section;

// The new URL for a match of the rule on subject: the template expanded,
// the coding flags applied to its path, and what may not stand raw in a
// request target %XX-encoded. False (no target) when the expansion holds
// CR, LF or NUL.
bool redirect_target(const Redirect &rule, const char *subject, void *match, const VariableMap *variables,
                     std::string *target);
