// Substitution for the rewrite and redirect rules: reg_replace and the
// one-pass template expansion of reg_sub_parse.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/regexp/regexp.h"

namespace {
struct Sub {
  REGEX *re;
  explicit Sub(const char *pattern, int options = 15) : re(reg_sub_compile(pattern, options)) {}
  ~Sub() { reg_free(re); }
};

// (count, result); the result is the text unchanged when nothing matched.
std::pair<int, std::string> replace(const char *pattern, const std::string &text, const char *replacement,
                                    const VariableMap *vars = nullptr, int flags = 0) {
  Sub s(pattern);
  EXPECT_NE(s.re, nullptr) << pattern;
  std::string out;
  int n = reg_replace(text.data(), text.size(), s.re, replacement, vars, &out, flags);
  return {n, n ? out : text};
}
}  // namespace

TEST(Substitution, Table) {
  struct {
    const char *pattern;
    std::string text;
    const char *replacement;
    int count;
    std::string want;
  } cases[] = {
      {"foo", "foofoo", "bar[$0]", 2, "bar[foo]bar[foo]"},
      // Matching goes on in the same subject: "^" matches once.
      {"^a", "aaa", "b", 1, "baa"},
      {"(a)(b)", "ab", "$$5", 1, "$5"},
      {"(a)", "a", "[$9]", 1, "[]"},
      {"(a)", "a", "x\\ty\\\\z\\q", 1, "x\ty\\zq"},
      {"(a)", "a", "$", 1, "$"},
      {"(a)", "a", "$x", 1, ""},
      {"(a)", "a", "\\r\\n", 1, "\r\n"},
      // Extended syntax: the space in the pattern is ignored.
      {"a b", "xaby", "-", 1, "x-y"},
      // No template: the match is deleted.
      {"o", "foo", nullptr, 2, "f"},
      // Zero-length matches advance and end.
      {"x*", "abc", "-", 4, "-a-b-c-"},
      {"(?:)", "ab", "|", 3, "|a|b|"},
      {"b*", "abb", "-", 3, "-a--"},
      // A NUL byte does not end the subject.
      {"bad", std::string("ok\0bad", 6), "good", 1, std::string("ok\0good", 7)},
      {"nomatch", "text", "x", 0, "text"},
  };
  for (const auto &c : cases) {
    auto got = replace(c.pattern, c.text, c.replacement);
    EXPECT_EQ(got.first, c.count) << c.pattern << " on " << c.text;
    EXPECT_EQ(got.second, c.want) << c.pattern << " on " << c.text;
  }
}

TEST(Substitution, VariablesFirstAndLiteral) {
  VariableMap vars = {{"HOST", "example"}, {"EVIL", "$1\\r\\n@HOST@"}, {"CRLF", "a\r\nb"}};
  EXPECT_EQ(replace("(x)", "x", "@HOST@/$1/@@", &vars).second, "example/x/@");
  // A value is inserted as it is: "$1", "\r\n" and "@HOST@" in it stay text.
  EXPECT_EQ(replace("(x)", "x", "[@EVIL@]", &vars).second, "[$1\\r\\n@HOST@]");
  // Unknown variables give nothing; an unclosed "@" is kept.
  EXPECT_EQ(replace("(x)", "x", "@NONE@-a@b", &vars).second, "-a@b");
  // For heads: CR, LF and NUL from values are dropped, the template's own
  // escapes kept; a capture keeps the subject's own line ends (LF or CR LF,
  // never a CR that ends no line, nor NUL), so lines it spans stay apart.
  struct {
    std::string subject;
    const char *want;
  } heads[] = {
      {std::string("x\r\nNext: 1\0", 11), "<x\r\nNext: 1>\r\nab"},
      {"x\nNext: 1", "<x\nNext: 1>\r\nab"},
      {"x\rNext: 1\r", "<xNext: 1>\r\nab"},
  };
  for (auto &c : heads)
    EXPECT_EQ(replace("(x.*)", c.subject, "<$1>\\r\\n@CRLF@", &vars, REG_SUB_NO_CONTROLS).second, c.want) << c.subject;
}

TEST(Substitution, HostilePatternGivesUp) {
  Sub s("(a+)+$", 0);
  std::string text(5000, 'a');
  text += 'b';
  auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(reg_replace(text.data(), text.size(), s.re, "x", nullptr, &out), 0);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
}

TEST(Substitution, ExecFromOffset) {
  Sub s("(b)(c)?");
  regmatch_sub_t m;
  ASSERT_TRUE(reg_sub_exec(s.re, "abab", 4, 2, &m));
  EXPECT_EQ(m.start, 3u);
  EXPECT_EQ(m.end, 4u);
  EXPECT_EQ(m.count, 2);
  EXPECT_FALSE(reg_sub_exec(s.re, "aaaa", 4, 0, &m));
  EXPECT_EQ(reg_sub_compile("(", 15), nullptr);
  EXPECT_EQ(reg_sub_compile("", 15), nullptr);
}
