// Score ranges, the file line format, and the bounded score cache with its
// file: duplicates not counted as additions, mode 0640, no growth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

  // The time the scores were learnt follows them; lines written without
  // it still read, with no time.
  time_t stored = -1;
  ASSERT_TRUE(score_line_parse(body, &host, &back, &stored));
  EXPECT_EQ(stored, 0);
  std::string timed = score_line_format("www.example.test", s, 1700000000).substr(1);
  EXPECT_EQ(timed, body + "\t1700000000");
  ASSERT_TRUE(score_line_parse(timed + "\r\n", &host, &back, &stored));
  EXPECT_EQ(stored, 1700000000);
  EXPECT_EQ(back, s);
  for (const char *tail : {"\t", "\tx", "\t-5", "\t12 x", "\t12\t13", " 12"})
    EXPECT_FALSE(score_line_parse(body + tail, &host, &back, &stored)) << tail;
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

// The order of use survives a restart: the file is written most recent
// first and read back in that order, so the entry least recently used
// before the restart is still the first to go after it.
TEST(ScoreCache, RestartKeepsTheOrderOfUse) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "scores-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string file = tmpl + "/vexorin.cache";
  Scores s{};
  ScoreCache cache(3, 0);
  for (const char *host : {"a.test", "b.test", "c.test"}) cache.store(host, s);
  ASSERT_TRUE(cache.find("a.test", &s));  // newest to oldest: a, c, b
  ASSERT_TRUE(cache.write(file));

  auto hosts = [](ScoreCache &c) {
    std::string out;
    for (const ScoreCache::Entry &e : c.snapshot(false)) out += e.host.substr(0, 1);
    return out;
  };
  ScoreCache again(3, 0);
  EXPECT_EQ(again.load(file), 3);
  EXPECT_EQ(hosts(again), "acb");
  again.store("d.test", s);
  EXPECT_EQ(hosts(again), "dac");  // b, the least recently used, went

  // A smaller cache keeps the newest lines of the file.
  ScoreCache small(2, 0);
  EXPECT_EQ(small.load(file), 2);
  EXPECT_EQ(hosts(small), "ac");
  // A file read later counts as newer than what the cache held: full, the
  // older entries give way to it.
  std::string later = tmpl + "/later.vexorin";
  std::ofstream(later) << score_line_format("x.test", s) << score_line_format("y.test", s) << "\n";
  EXPECT_EQ(small.load(later), 2);
  EXPECT_EQ(hosts(small), "xy");
  std::filesystem::remove_all(tmpl);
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

TEST(ScoreCache, LoadedEntriesKeepTheirAgeAndExpireAsTheyWouldHave) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "scores-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  const time_t day = 86400, now = time(nullptr);
  Scores s{};
  s[21] = 80;
  std::string file = dir + "/vexorin.cache";
  std::ofstream(file) << score_line_format("fresh.test", s, now - 3600)
                      << score_line_format("stale.test", s, now - day - 60)
                      << score_line_format("future.test", s, now + 10 * day) << "\n";
  // Lines without a time are as old as the file that holds them.
  std::string old_file = dir + "/old.vexorin", new_file = dir + "/new.vexorin";
  std::ofstream(old_file) << score_line_format("old.test", s) << "\n";
  std::ofstream(new_file) << score_line_format("new.test", s) << "\n";
  struct timespec two_days_ago[2] = {{now - 2 * day, 0}, {now - 2 * day, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_file.c_str(), two_days_ago, 0), 0);

  ScoreCache cache(100, day);
  EXPECT_EQ(cache.load(file), 2);
  EXPECT_EQ(cache.load(old_file), 0);
  EXPECT_EQ(cache.load(new_file), 1);
  Scores got;
  EXPECT_TRUE(cache.find("fresh.test", &got));
  EXPECT_FALSE(cache.find("stale.test", &got));
  EXPECT_TRUE(cache.find("future.test", &got));  // taken as learnt now, not in ten days
  EXPECT_FALSE(cache.find("old.test", &got));
  EXPECT_TRUE(cache.find("new.test", &got));

  // Written again, every entry keeps the time it was learnt.
  cache.store("added.test", s);
  ASSERT_TRUE(cache.write(file));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::string all = text.str();
  EXPECT_NE(all.find(score_line_format("fresh.test", s, now - 3600)), std::string::npos) << all;
  ScoreCache again(100, day);
  EXPECT_EQ(again.load(file), 4);
  // Scores that are old by now are asked for again.
  ScoreCache later(100, 1800);
  EXPECT_EQ(later.load(file), 3);
  EXPECT_FALSE(later.find("fresh.test", &got));
  std::filesystem::remove_all(dir);
}

}  // namespace
