// Keyword filter (section "keywords-filtering"): scores the body
// of a buffered response against weighted regular expressions and blocks
// the response when the sum reaches the threshold. It asks for buffering
// (stage 4), checks the buffered body (stage 2), answers the "score" URL
// command before the response stages (hook 1) and shows the "htmltree"
// page of the HTML stream after them (hook 2).
//
// Scanning is length-aware: a NUL byte does not end the text a pattern
// sees, and a UTF-16 body is scanned as text too (decoded to UTF-8 beside
// the bytes as received). Each rule counts once however often it matches.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/section/section.h"
#include "config/section/settings.h"
#include "config/xml/xml.h"
#include "policy/keywords/prefilter.h"

struct CONNECTION_T;
struct REGEX;
class Filebuf;

class Keyword {
 public:
  explicit Keyword(const Item &item);
  ~Keyword();
  Keyword(const Keyword &) = delete;
  Keyword &operator=(const Keyword &) = delete;

  int enabled = 1;
  std::string comment;
  StringList user_groups;
  StringList profiles;
  int mime = -1;             // index of its Content-Type pattern in the section; -1: any
  REGEX *keyword = nullptr;  // on the body; null: no condition
  int score = 0;
  int literal = -1;  // its required literal in the section's set; -1: none
  int position = 0;  // among the section's rules, from 1
};

// The outcome of scoring a body: the sum of the rules that matched, and
// the rules whose pattern could not be tested to the end (a matcher limit),
// with the most they could have added.
struct KeywordScore {
  struct Unchecked {
    std::string rule;  // "#N (comment)"
    std::string why;   // the limit the matcher reached
  };
  int score = 0;
  int unchecked = 0;  // sum of the positive scores of the rules not checked
  std::vector<Unchecked> failed;
};

// The section as one request reads it: built by update(), never changed.
struct KeywordSettings : SectionSettings {
  KeywordSettings() = default;
  ~KeywordSettings() override;
  KeywordSettings(const KeywordSettings &) = delete;
  KeywordSettings &operator=(const KeywordSettings &) = delete;

  bool on = false;
  int threshold = 0;
  std::string template_name;
  std::vector<std::shared_ptr<const Keyword>> rules;
  // The distinct Content-Type patterns of the rules, each tested at most
  // once per response (rules usually share one); owned here.
  std::vector<REGEX *> mimes;
  LiteralSet literals;

  bool applicable(const Keyword &rule, const CONNECTION_T *conn, std::vector<signed char> *mime_cache) const;
  KeywordScore score(CONNECTION_T *conn, const char *text, size_t len, bool with_body) const;
};

class KeywordSection : public Section {
 public:
  KeywordSection();
  ~KeywordSection() override;
  void update() override;

  // The score of the body (null: the patterns are not tested): the sum of
  // the scores of the applicable rules. 0 when the filter is off, bypassed
  // or the request is for the web interface.
  int check(CONNECTION_T *conn, const Filebuf *body);
  // The same, with the rules that could not be checked.
  KeywordScore score(CONNECTION_T *conn, const Filebuf *body);
  // Whether the response must be buffered for this filter.
  bool check_match(CONNECTION_T *conn);
  // True when it blocked the response and sent the block page. A rule that
  // could not be checked is a failed check, never a miss: the response is
  // blocked unless it stays under the threshold even had the rule matched.
  bool check_and_block(CONNECTION_T *conn, const Filebuf *body);
  // The "score" page.
  void score_show(CONNECTION_T *conn, const Filebuf *body);

  static const SettingsKey<KeywordSettings> key;
};

extern KeywordSection *keyword_section;

// The text a UTF-16 body holds, as UTF-8; empty when the bytes do not look
// like UTF-16 (a byte-order mark, the charset of content_type, or NUL
// bytes in every other place).
std::string keyword_utf16_text(const char *data, size_t len, const char *content_type);

// The "htmltree" page: the response's HTML tree, built from the
// body when the connection has no HTML stream.
void htmltree_show(CONNECTION_T *conn, const Filebuf *body);
