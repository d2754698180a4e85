// The keyword prefilter (required literals and the one-pass literal scan)
// and the UTF-16 reading of a body.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/regexp/regexp.h"
#include "policy/keywords/keywords.h"
#include "policy/keywords/prefilter.h"

// Each case expects the literal every match must contain, folded to lower case: the longest run
// that no optional or repeated part breaks. In "colou?r" the optional "u" splits the run into
// "colo" and "r", so "colo" is kept. Alternation, inline flags and hex escapes give "", as do
// single-byte runs such as "a.b".
TEST(KeywordPrefilter, RequiredLiteral) {
  struct {
    const char *pattern;
    const char *want;
  } cases[] = {
      {"casino", "casino"},
      {"Poker Online", "poker online"},
      {"bad\\s+word", "word"},
      {"free(dom)? money", " money"},
      {"colou?r", "colo"},
      {"ab*cdef", "cdef"},
      {"x{2}yyy", "yyy"},
      {"a{0,3}bcd", "bcd"},
      {"[abc]def", "def"},
      {"v.agra", "agra"},
      {"a.b", ""},  // runs of one byte are not worth it
      {"viagra|cialis", ""},
      {"(?i)abc", ""},
      {"(?x) a b c", ""},
      {"\\x41bcd", ""},
      {"a\\.b\\.c", "a.b.c"},
      {"^start", "start"},
      {"end$", "end"},
      {"\\bword\\b", "word"},
      {"(?:ab)+cde", "cde"},
  };
  for (const auto &c : cases) EXPECT_EQ(keyword_required_literal(c.pattern), c.want) << c.pattern;
}

TEST(KeywordPrefilter, ScanFindsEveryLiteral) {
  LiteralSet set;
  std::vector<std::string> words = {"he", "she", "his", "hers", "casino", "sino", "poker"};
  for (const auto &w : words) set.add(w);
  set.build();
  std::vector<char> present(set.count(), 0);
  std::string text = "uSHErs play at the CaSiNo";
  set.scan(text.data(), text.size(), &present);
  // Traced on "uSHErs play at the CaSiNo" with case ignored: "he", "she" and "hers" occur in
  // "ushers", "casino" and "sino" in "casino", while "his" and "poker" do not occur.
  std::vector<char> want = {1, 1, 0, 1, 1, 1, 0};
  EXPECT_EQ(present, want);
}

// The prefilter may let a text through that does not match, never turn
// away one that does.
TEST(KeywordPrefilter, NeverRejectsAMatch) {
  // The fixed seed makes every run build the same 3000 patterns, so a failure can be reproduced.
  std::mt19937 rng(7);
  const char *atoms[] = {"a", "b", "c", "ab", "\\.", ".", "[ab]", "(c)", "(?:ab)", "\\s", " ", "x"};
  // Three of the eight entries are empty, so most atoms stay plain and the patterns keep literal
  // runs.
  const char *quant[] = {"", "", "", "?", "*", "+", "{2}", "{0,2}"};
  for (int round = 0; round < 3000; round++) {
    std::string pattern;
    int n = 1 + rng() % 5;
    for (int i = 0; i < n; i++) pattern += std::string(atoms[rng() % 12]) + quant[rng() % 8];
    std::string literal = keyword_required_literal(pattern);
    // An empty literal means the prefilter cannot narrow this pattern, so there is nothing to
    // check.
    if (literal.empty()) continue;
    // The regex ignores case because the literal is lower case and the scan is expected to ignore
    // case.
    REGEX *re = reg_compile(pattern.c_str(), REG_ICASE_FLAG);
    if (!re) continue;
    LiteralSet set;
    set.add(literal);
    set.build();
    for (int t = 0; t < 20; t++) {
      std::string text;
      int len = rng() % 12;
      // Texts are 0 to 11 bytes from a nine-byte alphabet of mixed-case letters, dot, space and
      // "x", so the patterns can match them.
      for (int i = 0; i < len; i++) text += "abcABC. x"[rng() % 9];
      std::vector<char> present(1, 0);
      set.scan(text.data(), text.size(), &present);
      // The test counts a zero return as a match. Only that direction is checked: the literal may
      // be found in a text the regex rejects.
      if (reg_exec_len(re, text.data(), text.size()) == 0) {
        EXPECT_TRUE(present[0]) << pattern << " literal " << literal << " text " << text;
      }
    }
    reg_free(re);
  }
}

TEST(KeywordUtf16, Detects) {
  // The literal is split so that "\xfe" cannot take the "b" into its hex escape. The length
  // argument keeps the embedded NUL bytes.
  std::string le("\xff\xfe" "b\0a\0d\0", 8);
  EXPECT_EQ(keyword_utf16_text(le.data(), le.size(), nullptr), "bad");
  // No byte-order mark here, so the text is expected to be read as big-endian from its zero bytes
  // alone.
  std::string be("\0b\0a\0d\0 \0w\0o\0r\0d", 16);
  EXPECT_EQ(keyword_utf16_text(be.data(), be.size(), nullptr), "bad word");
  std::string plain = "plain text";
  EXPECT_EQ(keyword_utf16_text(plain.data(), plain.size(), nullptr), "");
  // A single NUL in otherwise plain text is not enough to read it as UTF-16.
  std::string nul("one\0two", 7);
  EXPECT_EQ(keyword_utf16_text(nul.data(), nul.size(), nullptr), "");
  // Without a byte-order mark, the charset in the declared type is expected to select
  // little-endian.
  std::string declared("h\0i\0", 4);
  EXPECT_EQ(keyword_utf16_text(declared.data(), declared.size(), "text/html; charset=UTF-16LE"), "hi");
}
