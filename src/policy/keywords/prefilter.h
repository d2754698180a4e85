// A literal prefilter for many keyword patterns: from each pattern the
// longest run of characters that every match must contain is taken (when
// one can be told safely from the pattern text), and one pass over a body
// with an Aho-Corasick automaton over those runs, without case, tells
// which runs occur. A pattern whose run does not occur cannot match, so
// only the others are given to the matcher: with hundreds of rules a page
// is read about once instead of once per rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The literal every match of a case-insensitive pattern must contain,
// lower-cased; empty when none of at least two bytes can be told.
std::string keyword_required_literal(const std::string &pattern);

class LiteralSet {
 public:
  // Adds a literal (lower-case, non-empty); its index.
  int add(const std::string &literal);
  // Builds the automaton; call after the last add.
  void build();
  bool empty() const { return literals_.empty(); }
  size_t count() const { return literals_.size(); }
  // Marks present[i] for every literal i found in text (ignoring ASCII
  // case); present must hold count() entries.
  void scan(const char *text, size_t len, std::vector<char> *present) const;

 private:
  std::vector<std::string> literals_;
  uint8_t cls_[256] = {};  // byte -> class (0: no literal has it)
  int classes_ = 1;
  std::vector<int32_t> next_;           // state * classes_ + class -> state
  std::vector<std::vector<int>> out_;   // literals ending at a state (with its suffixes)
  std::vector<char> has_out_;
};
