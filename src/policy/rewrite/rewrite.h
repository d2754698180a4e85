// Rewrite (section "rewrite"): substitutes text by regular
// expression in request heads (stage 5), response heads (stage 6),
// response bodies (stage 3, with the buffering they need asked at stage
// 4) and request bodies (stage 1). The "diff" URL command shows what a
// response body rewrite changed (after the response stages, hook 2).
//
// Replacement templates are expanded in one pass (base/regexp
// reg_sub_parse): variable values and captured text are inserted as they
// are, never expanded again, and in heads their CR, LF and NUL bytes are
// dropped, so a client cannot split a head through a capture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"

struct CONNECTION_T;
struct REGEX;
class Filebuf;

// Where codes (a rule's bit set).
enum : int {
  REWRITE_REQUEST_HEAD = 1,
  REWRITE_RESPONSE_HEAD = 2,
  REWRITE_RESPONSE_BODY = 4,
  REWRITE_REQUEST_BODY = 8,
};

class Rewrite {
 public:
  explicit Rewrite(const Item &item);
  ~Rewrite();
  Rewrite(const Rewrite &) = delete;
  Rewrite &operator=(const Rewrite &) = delete;

  int enabled = 1;
  std::string comment;
  StringList profiles;
  REGEX *mime = nullptr;
  REGEX *pattern = nullptr;
  std::string pattern_text;
  std::string replacement;
  int where = 0;
};

// The section as one request reads it: built by update(), never changed.
struct RewriteSettings : SectionSettings {
  int on = 0;
  std::vector<std::shared_ptr<const Rewrite>> rules;
};

class RewriteSection : public Section {
 public:
  RewriteSection();
  ~RewriteSection() override;
  void update() override;

  // Rewrites the buffer with every applicable rule in order; whether any
  // applicable rule with a search pattern was tried.
  bool rewrite_do(CONNECTION_T *conn, Filebuf *buffer, int where);
  // Whether some applicable rule has a search pattern.
  bool check_match(CONNECTION_T *conn, int where);

  static const SettingsKey<RewriteSettings> key;
};

extern RewriteSection *rewrite_section;

// The "diff" page body: the lines the rewrite removed and added.
std::string rewrite_diff_html(const char *old_text, size_t old_len, const char *new_text, size_t new_len);
