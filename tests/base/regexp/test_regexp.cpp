#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "base/regexp/regexp.h"

namespace {
struct Re {
  REGEX *re;
  Re(const char *pattern, int flags) : re(reg_compile(pattern, flags)) {}
  ~Re() { reg_free(re); }
};
}  // namespace

TEST(Regexp, SearchCaseAndMultiline) {
  struct {
    const char *pattern;
    int flags;
    const char *text;
    int want;  // reg_exec result: 0 match
  } cases[] = {
      {"banner", 0, "http://x/ads/banner.gif", 0},  // anywhere, not whole text
      {"BANNER", 0, "http://x/ads/banner.gif", 1},
      {"BANNER", REG_ICASE_FLAG, "http://x/ads/banner.gif", 0},
      {"^ads", 0, "x\nads", 1},
      {"^ads", REG_MULTILINE_FLAG, "x\nads", 0},
      {"x$", REG_MULTILINE_FLAG | REG_ICASE_FLAG, "X\nads", 0},
      {"^$", 0, "", 0},
      {"a.c", 0, "a\nc", 1},  // dot does not cross a line feed
  };
  for (const auto &c : cases) {
    Re r(c.pattern, c.flags);
    ASSERT_NE(r.re, nullptr) << c.pattern;
    EXPECT_EQ(reg_exec(r.re, c.text) == 0 ? 0 : 1, c.want) << c.pattern << " on " << c.text;
  }
}

// Patterns with a known first character are turned away early when the
// text cannot hold a match; the early answer must never differ from the
// matcher's.
TEST(Regexp, FirstCharacterShortcutAgreesWithTheMatcher) {
  struct {
    const char *pattern;
    int flags;
    const char *text;
    int want;
  } cases[] = {
      {"^blocked-1\\.invalid$", REG_ICASE_FLAG, "blocked-1.invalid", 0},
      {"^blocked-1\\.invalid$", REG_ICASE_FLAG, "BLOCKED-1.INVALID", 0},
      {"^blocked-1\\.invalid$", REG_ICASE_FLAG, "127.0.0.1", 1},
      {"^blocked", REG_ICASE_FLAG, "", 1},
      {"^Blocked", 0, "blocked", 1},
      {"(?i)^Blocked", 0, "bLOCKED", 0},  // caseless only through the inline option
      {"(?i)evil", 0, "very-EVIL.example", 0},
      {"evil", REG_ICASE_FLAG, "very-Evil.example", 0},
      {"evil", 0, "very-EVIL.example", 1},
      {"-ads", 0, "x-ads.example", 0},
      {"-ads", 0, "xads.example", 1},
      {"^a|b", 0, "xb", 0},                          // no single first character
      {"^ads", REG_MULTILINE_FLAG, "x\nads", 0},    // anchored at each line only
      {"\\Aabc", REG_ICASE_FLAG, "ABCd", 0},
      {"^(ab|ac)", 0, "ac", 0},
  };
  for (const auto &c : cases) {
    Re r(c.pattern, c.flags);
    ASSERT_NE(r.re, nullptr) << c.pattern;
    EXPECT_EQ(reg_exec(r.re, c.text) == 0 ? 0 : 1, c.want) << c.pattern << " on " << c.text;
    size_t ov[2];
    EXPECT_EQ(reg_match(r.re, c.text, strlen(c.text), ov, 1) > 0 ? 0 : 1, c.want) << c.pattern;
  }
}

TEST(Regexp, BadPatternAndNullInputs) {
  EXPECT_EQ(reg_compile("(unclosed", 1), nullptr);
  EXPECT_EQ(reg_compile("a{2,1}", 0), nullptr);
  EXPECT_EQ(reg_compile(nullptr, 0), nullptr);
  EXPECT_NE(reg_exec(nullptr, "text"), 0);
  Re r("x", 0);
  EXPECT_NE(reg_exec(r.re, nullptr), 0);
  reg_free(nullptr);
}

// A configuration check compiles as the rule will: the verdict agrees with
// the compile a section makes, under the same options, and says why not.
TEST(Regexp, CheckAgreesWithTheRuleCompile) {
  struct Case {
    const char *pattern;
    RegKind kind;
    bool ok;
    const char *message;  // a part of PCRE2's words, for a failure
    size_t offset;
  } cases[] = {
      {"", RegKind::Rule, true, "", 0},
      {"^ads\\.", RegKind::Rule, true, "", 0},
      {"ads(", RegKind::Rule, false, "missing closing parenthesis", 4},
      {"[a-", RegKind::Rule, false, "missing terminating ]", 3},
      {"a{2,1}", RegKind::Rule, false, "out of order", 5},
      {"DOMAIN\\user", RegKind::Rule, false, "does not support", 8},
      // Extended: "#" to the end of the line is a comment.
      {"a #(", RegKind::Substitution, true, "", 0},
      {"a #(", RegKind::Rule, false, "missing closing parenthesis", 4},
      {"(?<n", RegKind::Substitution, false, "subpattern name", 4},
  };
  for (const auto &c : cases) {
    RegCompileError error;
    EXPECT_EQ(reg_check(c.pattern, c.kind, &error), c.ok) << c.pattern;
    REGEX *re = c.kind == RegKind::Rule ? reg_compile_rule(c.pattern) : reg_sub_compile(c.pattern, REG_SUB_RULE_OPTIONS);
    EXPECT_EQ(re != nullptr || !*c.pattern, c.ok) << c.pattern;
    reg_free(re);
    if (c.ok) continue;
    EXPECT_NE(error.message.find(c.message), std::string::npos) << c.pattern << ": " << error.message;
    EXPECT_EQ(error.offset, c.offset) << c.pattern;
  }
}

TEST(Regexp, LengthBoundedSearchSeesEmbeddedNul) {
  Re r("b", 0);
  const char text[] = "a\0b";
  EXPECT_EQ(reg_exec_len(r.re, text, 3), 0);
  EXPECT_NE(reg_exec_len(r.re, text, 2), 0);
  EXPECT_NE(reg_exec(r.re, text), 0);  // the text form stops at the NUL
}

// A search that reaches a matcher limit found neither a match nor its
// absence; only reg_search tells the three apart.
TEST(Regexp, LimitHitIsAFailureNotANoMatch) {
  std::string deep = "casino " + std::string(20000, 'x') + " poker";
  std::string shallow = "casino " + std::string(100, 'x') + " poker";
  std::string path = "/" + std::string(30, 'a') + "b/evil";
  struct {
    const char *pattern;
    std::string text;
    RegResult want;
    const char *why;
  } cases[] = {
      {"casino(?:.|\\n)*poker", shallow, RegResult::Match, nullptr},
      {"casino(?:.|\\n)*poker", deep, RegResult::Failed, "depth limit"},
      {"casino(?:.|\\n)*dice", shallow, RegResult::NoMatch, nullptr},
      {"^/(?:a+)+c|evil", path, RegResult::Failed, "match limit"},
      {"^/(?:a+)+c|evil", "/ab/evil", RegResult::Match, nullptr},
  };
  for (const auto &c : cases) {
    Re r(c.pattern, REG_ICASE_FLAG);
    ASSERT_NE(r.re, nullptr) << c.pattern;
    const char *why = nullptr;
    EXPECT_EQ(reg_search(r.re, c.text.data(), c.text.size(), &why), c.want) << c.pattern << " " << c.text.size();
    if (c.why) {
      EXPECT_STREQ(why, c.why) << c.pattern;
    }
    // The older form counts a failure as no match.
    EXPECT_EQ(reg_exec_len(r.re, c.text.data(), c.text.size()) == 0, c.want == RegResult::Match) << c.pattern;
  }
}

TEST(RegMatch, GroupOffsets) {
  Re r("^(https?)://([^/:]+)(:[0-9]+)?(/.*)?$", REG_ICASE_FLAG);
  ASSERT_NE(r.re, nullptr);
  EXPECT_EQ(reg_groups(r.re), 4);
  const char *url = "HTTP://www.example.org/a/b";
  size_t ov[10];
  int n = reg_match(r.re, url, strlen(url), ov, 5);
  ASSERT_EQ(n, 5);
  auto group = [&](int i) { return std::string(url + ov[2 * i], ov[2 * i + 1] - ov[2 * i]); };
  EXPECT_EQ(group(0), url);
  EXPECT_EQ(group(1), "HTTP");
  EXPECT_EQ(group(2), "www.example.org");
  EXPECT_EQ(ov[6], static_cast<size_t>(-1));  // the port group did not take part
  EXPECT_EQ(ov[7], static_cast<size_t>(-1));
  EXPECT_EQ(group(4), "/a/b");

  // Fewer pairs than groups: only those are written.
  size_t two[4];
  EXPECT_EQ(reg_match(r.re, url, strlen(url), two, 2), 2);
  EXPECT_EQ(two[2], 0u);
  EXPECT_EQ(two[3], 4u);

  EXPECT_EQ(reg_match(r.re, "ftp://x", 7, ov, 5), 0);
  EXPECT_EQ(reg_match(r.re, url, strlen(url), ov, 0), 0);
}

TEST(RegMatch, TrailingUnsetGroupsAreNotCounted) {
  Re r("(a)(b)?", 0);
  size_t ov[6];
  EXPECT_EQ(reg_match(r.re, "xa", 2, ov, 3), 2);
  EXPECT_EQ(ov[0], 1u);
  EXPECT_EQ(ov[1], 2u);
}

TEST(Regexp, ThreadsShareOneExpression) {
  Re r("([a-z]+)-([0-9]+)", REG_ICASE_FLAG);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::string text = "id " + std::string(1 + t, 'x') + "-" + std::to_string(t * 1000);
      for (int i = 0; i < 2000; i++) {
        size_t ov[6];
        if (reg_exec(r.re, text.c_str()) != 0 ||
            reg_match(r.re, text.c_str(), text.size(), ov, 3) != 3 ||
            ov[3] - ov[2] != static_cast<size_t>(1 + t) || reg_exec(r.re, "no match here") == 0)
          failures[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}
