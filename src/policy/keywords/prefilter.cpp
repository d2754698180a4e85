/*
 * Finds, from the text of a case-insensitive pattern, the longest run of characters every match
 * must contain, and tells in one pass over a body which of many such runs occur.
 * keyword_required_literal reads the pattern token by token, using quantifier to tell whether a
 * token may repeat zero times. LiteralSet::add files each run, build turns the runs into two
 * 65536-bit tables keyed by their first four or two case-folded bytes plus sorted (key, index)
 * lists, and scan probes those tables at each text position, calling verify for a byte comparison
 * only on a set bit. build must run after the last add and before scan.
 */
#include "policy/keywords/prefilter.h"

#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

namespace {

// Lower-cases ASCII letters only; bytes from 0x80 up are kept as they are, so runs are compared
// byte for byte outside ASCII.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool plain(unsigned char c) {
  // Characters that stand for themselves outside a class.
  return c >= 0x80 || isalnum(c) || c == ' ' || c == '_' || c == '-' || c == ',' || c == ':' || c == ';' ||
         c == '\'' || c == '"' || c == '<' || c == '>' || c == '=' || c == '!' || c == '@' || c == '%' ||
         c == '&' || c == '/' || c == '~' || c == '`';
}

}  // namespace

// Length of the quantifier at p (with a lazy or possessive suffix), 0 when
// there is none; *zero: it allows no repetition at all.
static size_t quantifier(const std::string &p, size_t i, bool *zero) {
  *zero = false;
  size_t n = p.size();
  if (i >= n) return 0;
  size_t len = 0;
  char q = p[i];
  if (q == '?' || q == '*') {
    *zero = true;
    len = 1;
  } else if (q == '+') {
    len = 1;
  } else if (q == '{') {
    // For "{2,5}" at i the scan stops on "}" with digits seen, so len is 5; "{a}", "{,}" or an
    // unclosed "{" return 0.
    size_t j = i + 1;
    bool digits = false;
    while (j < n && (isdigit(static_cast<unsigned char>(p[j])) || p[j] == ',' || p[j] == ' ')) {
      if (isdigit(static_cast<unsigned char>(p[j]))) digits = true;
      j++;
    }
    if (j >= n || p[j] != '}' || !digits) return 0;  // not a quantifier: a literal "{"
    size_t k = i + 1;
    while (k < j && p[k] == ' ') k++;
    // "{0...}" and "{,n}" allow zero.
    *zero = k < j && (p[k] == ',' || (p[k] == '0' && (k + 1 >= j || !isdigit(static_cast<unsigned char>(p[k + 1])))));
    len = j - i + 1;
  }
  // A trailing "?" or "+" (lazy or possessive) is part of the quantifier: "a+?" gives len 2, so
  // the caller steps past both.
  if (len && i + len < n && (p[i + len] == '?' || p[i + len] == '+')) len++;
  return len;
}

std::string keyword_required_literal(const std::string &pattern) {
  // Only patterns without alternation, option settings or verbs: then
  // every top-level character that carries no quantifier allowing zero is
  // required, and so is each run of them. Groups, classes, escapes other
  // than escaped punctuation, "." and anchors end a run.
  if (pattern.find('|') != std::string::npos || pattern.find("(*") != std::string::npos) return "";
  // Any "(?" other than a non-capturing "(?:" (inline flags, lookarounds, named groups) rejects
  // the whole pattern.
  for (size_t at = pattern.find("(?"); at != std::string::npos; at = pattern.find("(?", at + 2))
    if (at + 2 >= pattern.size() || pattern[at + 2] != ':') return "";
  // Letter escapes that take no argument: each ends a run without stopping the reading, while any
  // other letter or digit escape returns empty.
  static const char single_escapes[] = "bBwWdDsSAzZGhHvVRXntrfea";
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  size_t i = 0, n = pattern.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(pattern[i]);
    int literal = -1;
    size_t after = i + 1;
    if (c == '\\') {
      if (i + 1 >= n) return "";
      unsigned char d = static_cast<unsigned char>(pattern[i + 1]);
      after = i + 2;
      if (d >= 0x80 || !isalnum(d))
        literal = d;  // escaped punctuation
      else if (!strchr(single_escapes, d))
        return "";  // \x41, \1, \p{..}, \Q...: not read here
    } else if (c == '(') {
      // A group is skipped whole up to its matching parenthesis, stepping over escapes and over
      // brackets inside classes; an unbalanced group yields no literal.
      int depth = 0;
      bool in_class = false;
      size_t j = i;
      for (; j < n; j++) {
        char g = pattern[j];
        if (g == '\\') {
          j++;
          continue;
        }
        if (in_class) {
          if (g == ']') in_class = false;
          continue;
        }
        if (g == '[') in_class = true;
        else if (g == '(') depth++;
        else if (g == ')' && --depth == 0) break;
      }
      if (j >= n) return "";
      after = j + 1;
    } else if (c == '[') {
      size_t j = i + 1;
      // A "]" right after "[" or "[^" is a member of the class, not its end.
      if (j < n && pattern[j] == '^') j++;
      if (j < n && pattern[j] == ']') j++;
      for (; j < n && pattern[j] != ']'; j++)
        if (pattern[j] == '\\') j++;
      if (j >= n) return "";
      after = j + 1;
    } else if (plain(c)) {
      literal = c;
    }
    bool zero = false;
    size_t q = quantifier(pattern, after, &zero);
    // A literal with a quantifier allowing zero ends the run without joining it; one with "+" or
    // "{2}" joins and then ends it, since what follows is not next to it. Example: "ab+cd" gives
    // runs "ab" and "cd", result "ab"; "abc?d" gives "ab" and "d", result "ab".
    if (literal < 0 || zero) {
      end_run();
    } else {
      run.push_back(static_cast<char>(fold(static_cast<unsigned char>(literal))));
      if (q) end_run();
    }
    i = after + q;
  }
  end_run();
  // LiteralSet files only literals of two bytes or more, so a one-byte best gives empty.
  return best.size() >= 2 ? best : "";
}

// The index is the literal's position, dense from 0, matching the entries of present; an equal
// literal added twice gets two indices.
int LiteralSet::add(const std::string &literal) {
  literals_.push_back(literal);
  return static_cast<int>(literals_.size() - 1);
}

namespace {

// memcpy reads an unaligned word without breaking aliasing rules; build and scan load the same
// way, so their keys agree.
inline uint32_t load32(const char *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline uint32_t load16(const char *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// Setting bit 0x20 of every byte folds ASCII case (and merges a few other
// pairs of bytes, which only lets a position through to the comparison).
inline uint32_t hash4(uint32_t v) { return ((v | 0x20202020u) * 2654435761u) >> 16; }
// The two-byte key is the folded bytes themselves, not a hash, so a set bit already means the two
// bytes agree up to bit 0x20.
inline uint32_t key2(uint32_t v) { return v | 0x2020u; }

inline bool test_bit(const std::vector<uint64_t> &bits, uint32_t h) { return (bits[h >> 6] >> (h & 63)) & 1; }

// The caller ensures literal.size() bytes remain at text; the literal is already lower-case, so
// only text is folded.
bool equal_folded(const char *text, const std::string &literal) {
  for (size_t i = 0; i < literal.size(); i++)
    if (static_cast<char>(fold(static_cast<unsigned char>(text[i]))) != literal[i]) return false;
  return true;
}

}  // namespace

// Resets every table, so it may run again after more adds. Literals of four bytes or more are
// keyed by their first four, two- and three-byte ones by their first two; sorting lets verify find
// a key's entries with lower_bound.
void LiteralSet::build() {
  bits4_.assign(1024, 0);
  bits2_.assign(1024, 0);
  files4_.clear();
  files2_.clear();
  for (size_t id = 0; id < literals_.size(); id++) {
    const std::string &l = literals_[id];
    if (l.size() >= 4) {
      uint32_t h = hash4(load32(l.data()));
      bits4_[h >> 6] |= 1ull << (h & 63);
      files4_.emplace_back(h, static_cast<int>(id));
    } else if (l.size() >= 2) {
      uint32_t k = key2(load16(l.data()));
      bits2_[k >> 6] |= 1ull << (k & 63);
      files2_.emplace_back(k, static_cast<int>(id));
    }
  }
  std::sort(files4_.begin(), files4_.end());
  std::sort(files2_.begin(), files2_.end());
}

bool LiteralSet::verify(const std::vector<std::pair<uint32_t, int>> &files, uint32_t hash, const char *at,
                        size_t left, std::vector<char> *present, size_t *found) const {
  // (hash, -1) sorts before every entry with that hash, since indices start at 0; the comparison
  // then settles hash collisions.
  auto it = std::lower_bound(files.begin(), files.end(), std::make_pair(hash, -1));
  for (; it != files.end() && it->first == hash; ++it) {
    if ((*present)[it->second]) continue;
    const std::string &l = literals_[it->second];
    if (l.size() <= left && equal_folded(at, l)) {
      (*present)[it->second] = 1;
      // Returns true once every literal is present, so scan stops at once.
      if (++*found == literals_.size()) return true;
    }
  }
  return false;
}

void LiteralSet::scan(const char *text, size_t len, std::vector<char> *present) const {
  // Empty bits4_ means build never ran. Marks already in present count as found, so nothing is
  // done when all are.
  if (literals_.empty() || bits4_.empty() || len < 2) return;
  size_t found = 0;
  for (char p : *present) found += p != 0;
  if (found == literals_.size()) return;
  const uint64_t *b4 = bits4_.data(), *b2 = bits2_.data();
  // One pass, one load per position, in a loop made for the tables in use.
  auto run = [&](auto four, auto two) -> bool {
    size_t i = 0;
    for (; i + 4 <= len; i++) {
      uint32_t v = load32(text + i);
      if constexpr (decltype(four)::value) {
        uint32_t h = hash4(v);
        if (__builtin_expect((b4[h >> 6] >> (h & 63)) & 1, 0) && verify(files4_, h, text + i, len - i, present, &found))
          return true;
      }
      if constexpr (decltype(two)::value) {
        uint32_t k = key2(v & 0xffffu);
        if (__builtin_expect((b2[k >> 6] >> (k & 63)) & 1, 0) && verify(files2_, k, text + i, len - i, present, &found))
          return true;
      }
    }
    if constexpr (decltype(two)::value) {
      for (; i + 2 <= len; i++) {
        uint32_t k = key2(load16(text + i));
        if ((b2[k >> 6] >> (k & 63)) & 1 && verify(files2_, k, text + i, len - i, present, &found)) return true;
      }
    }
    return false;
  };
  // The result of run is dropped: its marks are already in present.
  bool has4 = !files4_.empty(), has2 = !files2_.empty();
  if (has4 && has2)
    run(std::true_type(), std::true_type());
  else if (has4)
    run(std::true_type(), std::false_type());
  else if (has2)
    run(std::false_type(), std::true_type());
}
