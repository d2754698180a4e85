// A literal prefilter for many keyword patterns: from each pattern the
// longest run of characters that every match must contain is taken (when
// one can be told safely from the pattern text), and one pass over a body,
// without case, tells which runs occur. A pattern whose run does not occur cannot match, so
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
  // Adds a literal (lower-case, at least two bytes); its index.
  int add(const std::string &literal);
  // Builds the tables; call after the last add.
  void build();
  bool empty() const { return literals_.empty(); }
  size_t count() const { return literals_.size(); }
  // Marks present[i] for every literal i found in text (ignoring ASCII
  // case); present must hold count() entries.
  void scan(const char *text, size_t len, std::vector<char> *present) const;

 private:
  // Every position of the text is looked up by the first four bytes (or
  // two, for literals shorter than four) with ASCII case folded: a hash of
  // them picks a bit in a table that fits the first-level cache, and only
  // a set bit leads to comparing the literals filed under that hash. The
  // lookups of neighbouring positions do not depend on each other, so the
  // processor runs them side by side.
  std::vector<std::string> literals_;
  std::vector<uint64_t> bits4_, bits2_;               // 65536 bits each
  std::vector<std::pair<uint32_t, int>> files4_, files2_;  // (hash, literal), sorted
  bool verify(const std::vector<std::pair<uint32_t, int>> &files, uint32_t hash, const char *at, size_t left,
              std::vector<char> *present, size_t *found) const;
};
