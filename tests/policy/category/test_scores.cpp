// Score ranges, the file line format, and the bounded score cache with its
// file: duplicates not counted as additions, mode 0640, no growth.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "policy/category/scores.h"

namespace {

TEST(ScoreRange, Forms) {
  struct {
    const char *text;
    bool ok;
    int low, high;
  } cases[] = {
      {"50-100", true, 50, 100}, {"70", true, 70, 70},     {"-1", true, -1, -1},
      {"-5--1", true, -5, -1},   {"10-20-30", true, 10, 30}, {"abc", true, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto &c : cases) {
    int low = 99, high = 99;
    ASSERT_EQ(score_range_parse(c.text, &low, &high), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::make_pair(low, high), std::make_pair(c.low, c.high)) << c.text;
    }
  }
}

TEST(ScoreLine, RoundTripAndEveryTruncationRefused) {
  Scores s;
  for (int i = 0; i < SCORE_SLOTS; i++) s[i] = i * 3 - 1;
  std::string line = score_line_format("www.example.test", s);
  ASSERT_EQ(line[0], '\n');
  std::string host;
  Scores back;
  ASSERT_TRUE(score_line_parse(line.substr(1), &host, &back));
  EXPECT_EQ(host, "www.example.test");
  EXPECT_EQ(back, s);
  // Every shorter prefix lacks a number: refused, never half read.
  std::string body = line.substr(1);
  size_t last_comma = body.rfind(',');
  for (size_t n = 0; n <= last_comma; n++) EXPECT_FALSE(score_line_parse(body.substr(0, n), &host, &back)) << n;
  EXPECT_FALSE(score_line_parse("host with blank\t1", &host, &back));
  EXPECT_FALSE(score_line_parse(body + ",7", &host, &back));
}

TEST(ScoreCache, LeastRecentlyUsedGoesFirst) {
  ScoreCache cache(2, 0);
  Scores s{};
  cache.store("a.test", s);
  cache.store("b.test", s);
  EXPECT_TRUE(cache.find("A.TEST.", &s));  // case and trailing dot; a is now the newest
  cache.store("c.test", s);
  EXPECT_TRUE(cache.find("a.test", &s));
  EXPECT_FALSE(cache.find("b.test", &s));
  EXPECT_EQ(cache.size(), 2u);
}

TEST(ScoreCache, FilesAreDeduplicatedAndNotCountedAsAdditions) {
  char tmpl[] = "/tmp/scores-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  Scores s{};
  s[21] = 80;
  std::string hint = dir + "/a.vexorin";
  std::ofstream(hint) << score_line_format("one.test", s) << score_line_format("one.test", s) << "\ngarbage\n"
                      << score_line_format("two.test", s) << "\n";
  ScoreCache cache(100, 0);
  EXPECT_EQ(cache.load(hint), 2);
  EXPECT_EQ(cache.load(hint), 0);  // loading again adds nothing
  EXPECT_EQ(cache.added(), 0u);
  EXPECT_EQ(cache.load(dir + "/absent"), -1);

  cache.store("three.test", s);
  EXPECT_EQ(cache.added(), 1u);
  std::string file = dir + "/vexorin.cache";
  ASSERT_TRUE(cache.write(file));
  EXPECT_EQ(cache.added(), 0u);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A restart: the file read back holds the same three, and writing it
  // again does not make it grow.
  ScoreCache again(100, 0);
  EXPECT_EQ(again.load(file), 3);
  again.store("three.test", s, false);
  ASSERT_TRUE(again.write(file));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::string all = text.str();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);
  system(("rm -rf " + dir).c_str());
}

}  // namespace
