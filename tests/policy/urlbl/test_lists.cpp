// The blacklist store: loading the category layout, case and trailing
// dots, whole hosts against path prefixes, and the compact host set.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "policy/urlbl/lists.h"

namespace {

class ListDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/urlbl-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { system(("rm -rf " + dir).c_str()); }
  void write(const std::string &category, const std::string &file, const std::string &text) {
    mkdir((dir + "/" + category).c_str(), 0755);
    std::ofstream(dir + "/" + category + "/" + file) << text;
  }
  std::string dir;
};

TEST_F(ListDir, DomainsAndUrlsMatchBySuffixCaseAndPathPrefix) {
  write("ads", "domains", "EXAMPLE.com\r\nTracker.NET.\n\n#comment\n");
  write("ads", "urls", "news.test/ADS\nnews.test/banners/\nexample.com/only/this\nwhole.test\n");
  write("porn", "urls", "both.test/x\n");
  write("porn", "domains", "both.test\n");
  mkdir((dir + "/notes.txt.d").c_str(), 0755);  // a directory without lists is an empty category
  std::ofstream(dir + "/README") << "not a category";

  Blacklists lists;
  std::string error;
  ASSERT_TRUE(lists.load(dir, &error)) << error;
  ASSERT_EQ(lists.categories().size(), 3u);
  const BlacklistCategory *ads = lists.category("ads");
  ASSERT_NE(ads, nullptr);
  EXPECT_EQ(lists.category("README"), nullptr);

  struct Case {
    const char *host, *path;
    bool listed;
  } cases[] = {
      {"example.com", "/", true},
      {"www.example.com", "/any/path", true},     // subdomain of a whole host
      {"example.com", "/only/this", true},        // a urls line does not narrow a domains entry
      {"badexample.com", "/", false},             // a suffix only counts at a label boundary
      {"com", "/", false},
      {"tracker.net", "/", true},                 // trailing dot in the list
      {"news.test", "/ads/banner.gif", true},
      {"news.test", "/ADS", true},
      {"news.test", "/Banners/x.png", true},
      {"news.test", "/news", false},
      {"sub.news.test", "/ads", true},
      {"whole.test", "/anything", true},          // a urls line without a path lists the host
  };
  for (const Case &c : cases)
    EXPECT_EQ(ads->listed(blacklist_host_normalise(c.host), c.path), c.listed) << c.host << c.path;
  // Request spellings: upper case and a trailing dot of the host.
  EXPECT_TRUE(ads->listed(blacklist_host_normalise("WWW.Example.COM."), "/"));
  EXPECT_TRUE(lists.category("porn")->listed("both.test", "/elsewhere"));
  EXPECT_EQ(ads->hosts.size(), 4u);  // blank and comment lines are not hosts
}

TEST_F(ListDir, PathsAreComparedInOneNormalisedForm) {
  // Entries may be written encoded or dotted too.
  write("ads", "urls", "news.test/ads\nnews.test/%74rack/./x\nnews.test/a%2Fb\n");
  Blacklists lists;
  std::string error;
  ASSERT_TRUE(lists.load(dir, &error)) << error;
  const BlacklistCategory *ads = lists.category("ads");
  struct {
    const char *path;
    bool listed, every_form;
  } cases[] = {
      {"/%61ds", true, true},               // an encoded unreserved character
      {"/%41%44%53/banner.gif", true, true},
      {"/x/../ads", true, true},            // dot segments
      {"/%2e%2e/ads", true, true},
      {"//ads", true, true},                // repeated slashes
      {"/track/x/y", true, true},           // the entry's own spelling normalised
      {"/%74rack/x", true, true},
      {"/a%2Fb", true, false},              // an escaped slash as the entry has it; decoded it is "/a/b"
      {"/a/b", false, false},               // which the entry does not list
      {"/ads%2F..%2Fnews", true, false},    // listed as written, but a server may read "/news"
      {"/%2561ds", false, false},           // decoded once: "%61" stays text
      {"/news", false, false},
      {"/track/y", false, false},
  };
  for (const auto &c : cases) {
    BlacklistPath path(c.path);
    EXPECT_EQ(ads->listed("news.test", path), c.listed) << c.path;
    EXPECT_EQ(ads->listed("news.test", path, PathForms::EVERY), c.every_form) << c.path;
  }
}

TEST_F(ListDir, MissingDirectoryAndOverlongLines) {
  Blacklists lists;
  std::string error;
  EXPECT_FALSE(lists.load(dir + "/absent", &error));
  EXPECT_FALSE(error.empty());
  write("long", "domains", std::string(2000, 'a') + "\nshort.test\n");
  ASSERT_TRUE(lists.load(dir, &error));
  const BlacklistCategory *c = lists.category("long");
  EXPECT_EQ(c->hosts.size(), 1u);  // the long line is dropped, not cut into hosts
  EXPECT_EQ(lists.lines_skipped, 1);
  EXPECT_TRUE(c->listed("short.test", "/"));
}

TEST_F(ListDir, SignatureChangesWithTheFiles) {
  write("ads", "domains", "a.test\n");
  std::string before = blacklist_signature(dir);
  EXPECT_EQ(before, blacklist_signature(dir));
  usleep(10000);
  write("ads", "domains", "a.test\nb.test\n");
  EXPECT_NE(before, blacklist_signature(dir));
  EXPECT_EQ(blacklist_signature(dir + "/absent"), "");
}

TEST(HostSet, ManyHostsStayFindableAndCompact) {
  HostSet set;
  const int n = 200000;
  for (int i = 0; i < n; i++) set.insert("host" + std::to_string(i) + ".example.org");
  EXPECT_EQ(set.insert("host7.example.org"), set.find("host7.example.org"));  // no duplicate
  set.compact();
  ASSERT_EQ(set.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i += 997) EXPECT_NE(set.find("host" + std::to_string(i) + ".example.org"), HostSet::NONE);
  EXPECT_EQ(set.find("host7.example.or"), HostSet::NONE);
  EXPECT_EQ(set.find("ost7.example.org"), HostSet::NONE);
  // The text (22 bytes a host on average here) and 5 bytes of table.
  EXPECT_LT(set.bytes() / static_cast<double>(n), 22 + 5 + 0.5);
}

}  // namespace
