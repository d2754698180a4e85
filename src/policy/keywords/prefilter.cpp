#include "policy/keywords/prefilter.h"

#include <ctype.h>
#include <string.h>

#include <deque>

namespace {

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
  if (len && i + len < n && (p[i + len] == '?' || p[i + len] == '+')) len++;
  return len;
}

std::string keyword_required_literal(const std::string &pattern) {
  // Only patterns without alternation, option settings or verbs: then
  // every top-level character that carries no quantifier allowing zero is
  // required, and so is each run of them. Groups, classes, escapes other
  // than escaped punctuation, "." and anchors end a run.
  if (pattern.find('|') != std::string::npos || pattern.find("(*") != std::string::npos) return "";
  for (size_t at = pattern.find("(?"); at != std::string::npos; at = pattern.find("(?", at + 2))
    if (at + 2 >= pattern.size() || pattern[at + 2] != ':') return "";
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
    if (literal < 0 || zero) {
      end_run();
    } else {
      run.push_back(static_cast<char>(fold(static_cast<unsigned char>(literal))));
      if (q) end_run();
    }
    i = after + q;
  }
  end_run();
  return best.size() >= 2 ? best : "";
}

int LiteralSet::add(const std::string &literal) {
  literals_.push_back(literal);
  return static_cast<int>(literals_.size() - 1);
}

void LiteralSet::build() {
  memset(cls_, 0, sizeof cls_);
  classes_ = 1;
  for (const std::string &l : literals_)
    for (unsigned char c : l) {
      if (!cls_[c]) {
        cls_[c] = static_cast<uint8_t>(classes_ < 255 ? classes_++ : 255);
        if (c >= 'a' && c <= 'z') cls_[c - 32] = cls_[c];
      }
    }
  if (classes_ > 255) classes_ = 256;
  // Trie.
  std::vector<std::vector<int32_t>> go(1, std::vector<int32_t>(classes_, -1));
  out_.assign(1, {});
  for (size_t id = 0; id < literals_.size(); id++) {
    int s = 0;
    for (unsigned char c : literals_[id]) {
      int k = cls_[c];
      if (go[s][k] < 0) {
        go[s][k] = static_cast<int32_t>(go.size());
        go.emplace_back(classes_, -1);
        out_.emplace_back();
      }
      s = go[s][k];
    }
    out_[s].push_back(static_cast<int>(id));
  }
  // Failure links, breadth first, turned into a full transition table.
  std::vector<int32_t> fail(go.size(), 0);
  std::deque<int> queue;
  for (int k = 0; k < classes_; k++) {
    if (k == 0 || go[0][k] < 0) {
      go[0][k] = 0;
    } else {
      fail[go[0][k]] = 0;
      queue.push_back(go[0][k]);
    }
  }
  while (!queue.empty()) {
    int s = queue.front();
    queue.pop_front();
    for (int id : out_[fail[s]]) out_[s].push_back(id);
    for (int k = 0; k < classes_; k++) {
      int t = go[s][k];
      if (k != 0 && t >= 0) {
        fail[t] = go[fail[s]][k];
        queue.push_back(t);
      } else {
        go[s][k] = go[fail[s]][k];
      }
    }
  }
  next_.assign(go.size() * classes_, 0);
  has_out_.assign(go.size(), 0);
  for (size_t s = 0; s < go.size(); s++) {
    for (int k = 0; k < classes_; k++) next_[s * classes_ + k] = go[s][k];
    has_out_[s] = !out_[s].empty();
  }
}

void LiteralSet::scan(const char *text, size_t len, std::vector<char> *present) const {
  if (literals_.empty() || next_.empty()) return;
  const int32_t *table = next_.data();
  const int classes = classes_;
  int32_t s = 0;
  size_t left = literals_.size();
  for (size_t i = 0; i < len; i++) {
    s = table[static_cast<size_t>(s) * classes + cls_[static_cast<unsigned char>(text[i])]];
    if (has_out_[s]) {
      for (int id : out_[s]) {
        if (!(*present)[id]) {
          (*present)[id] = 1;
          if (--left == 0) return;
        }
      }
    }
  }
}
