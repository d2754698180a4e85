#include "engine/proto_ftp/ftp_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Reply {
  int code;
  std::string first;
};

// Feeds the text split at the given offset (0: in one piece), one reply
// after another.
std::vector<Reply> replies(const std::string &text, size_t split, bool *bad = nullptr) {
  FtpReplyReader r;
  std::vector<Reply> out;
  std::vector<std::string> pieces;
  if (split && split < text.size())
    pieces = {text.substr(0, split), text.substr(split)};
  else
    pieces = {text};
  for (std::string piece : pieces) {
    while (!piece.empty()) {
      size_t used = 0;
      FtpReplyReader::Result res = r.feed(piece.data(), piece.size(), &used);
      piece.erase(0, used);
      if (res == FtpReplyReader::DONE) out.push_back({r.code(), r.text()});
      if (res == FtpReplyReader::BAD) {
        if (bad) *bad = true;
        return out;
      }
    }
  }
  return out;
}

TEST(FtpReply, LinesAndMultiLineRepliesAtEverySplit) {
  // A multi-line greeting whose inner lines look like other replies, then
  // a single line: only "220 " ends the first.
  std::string text =
      "220-Welcome\r\n"
      "226 this is not the end\r\n"
      "220-still inside\r\n"
      " 220 indented, inside\r\n"
      "220 ready\r\n"
      "331 password\r\n";
  for (size_t split = 0; split <= text.size(); split++) {
    std::vector<Reply> got = replies(text, split);
    ASSERT_EQ(got.size(), 2u) << split;
    EXPECT_EQ(got[0].code, 220);
    EXPECT_EQ(got[0].first, "220-Welcome");
    EXPECT_EQ(got[1].code, 331);
  }
}

TEST(FtpReply, LongLineTailNeverStartsAReply) {
  // An echoed name longer than the kept part: the "226 " beyond it lies in
  // the same line and ends nothing.
  std::string echoed(FTP_LINE_KEEP - 3, 'x');
  std::string text = "150-" + echoed + "226 fake\r\n150 go\r\n";
  for (size_t split : {size_t(0), size_t(FTP_LINE_KEEP), size_t(FTP_LINE_KEEP + 2), text.size() - 3}) {
    std::vector<Reply> got = replies(text, split);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 150);
    EXPECT_LE(got[0].first.size(), FTP_LINE_KEEP);
  }
  // A single long line with a code is one reply; its tail is dropped.
  std::vector<Reply> got = replies("550 " + std::string(1000, 'y') + "226 z\r\n226 ok\r\n", 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 550);
  EXPECT_EQ(got[1].code, 226);
}

TEST(FtpReply, TextWithoutACodeIsNotAReply) {
  for (const char *text : {"hello\r\n", "22 short\r\n", "2200 four digits\r\n", "099 low\r\n"}) {
    bool bad = false;
    EXPECT_TRUE(replies(text, 0, &bad).empty()) << text;
    EXPECT_TRUE(bad) << text;
  }
}

TEST(FtpPort, ParseAndCreate) {
  uint32_t a = 0;
  int port = 0;
  ASSERT_TRUE(ftpport_parse("127,0,0,1,48,57)", &a, &port));
  EXPECT_EQ(a, 0x7f000001u);
  EXPECT_EQ(port, 48 * 256 + 57);
  for (const char *bad : {"127,0,0,1,48", "256,0,0,1,1,1", "a,0,0,1,1,1", "1,2,3,4,5,", "", "1,2,3,4,5,6666"})
    EXPECT_FALSE(ftpport_parse(bad, &a, &port)) << bad;
  EXPECT_EQ(ftpport_create(0x0a000102, 0x1234), "10,0,1,2,18,52");
}

TEST(FtpPwd, QuotedDirectory) {
  std::string d;
  ASSERT_TRUE(ftp_pwd_parse("257 \"/home/a \"\"b\"\"\" is current", &d));
  EXPECT_EQ(d, "/home/a \"b\"");
  EXPECT_FALSE(ftp_pwd_parse("257 no quotes", &d));
}

TEST(FtpMode, RoundTrip) {
  EXPECT_EQ(mode_parse("drwxr-xr-x"), 0x1edu);
  EXPECT_EQ(mode_parse("-rwsr-Sr-t"), 0x100u | 0x80 | 0x40 | 0x800 | 0x20 | 0x8 | 0x400 | 0x4 | 0x1 | 0x200);
  EXPECT_EQ(mode_parse("drwx"), 0u);
  EXPECT_EQ(mode_create(mode_parse("-rwsr-Sr-t")), "-rwsr-Sr-t");
}

TEST(FtpListing, UnixDosLinksAndSkippedLines) {
  time_t now = 1700000000;
  std::string listing =
      "total 12\r\n"
      "drwxr-xr-x    2 0        0            4096 Mar 04 10:15 pub\r\n"
      "-rw-r--r--    1 ftp      ftp          1234 Jan 02  2020 two  spaces & <b>.txt\r\n"
      "lrwxrwxrwx 1 0 0 7 Jan 01 2010 latest -> v1.2\r\n"
      "12-31-09  11:59PM       <DIR>          My Files\r\n"
      "01-02-10  01:00AM                  42 notes.txt\r\n"
      "a b c d e f g\r\n"
      "\r\n";
  std::vector<dir_t> list = dir_list_parse(listing, now);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "pub/");
  EXPECT_EQ(list[0].type, 1);
  EXPECT_EQ(list[1].name, "two  spaces & <b>.txt");
  EXPECT_EQ(list[1].size, 1234u);
  EXPECT_EQ(list[1].owner, "ftp");
  EXPECT_EQ(list[2].name, "latest");
  EXPECT_EQ(list[3].name, "My Files/");
  EXPECT_EQ(list[3].type, 1);
  EXPECT_EQ(list[3].tm.tm_year, 109);
  EXPECT_EQ(list[3].tm.tm_mon, 11);
  EXPECT_EQ(list[3].tm.tm_mday, 31);
  EXPECT_EQ(list[3].tm.tm_hour, 23);
  EXPECT_EQ(list[3].tm.tm_min, 59);
  EXPECT_EQ(list[4].size, 42u);
  EXPECT_EQ(list[4].type, 0);
}

TEST(FtpListing, HugeLinesAreBounded) {
  std::string many;
  for (int i = 0; i < 10000; i++) many += " w";
  std::string line = "-rw-r--r-- 1 0 0 5 Jan 02 2020 name" + many + "\n";
  std::vector<dir_t> list = dir_list_parse(line, 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_LE(list[0].name.size(), LISTING_NAME_MAX);
}

TEST(FtpListing, SortAndFilter) {
  std::vector<dir_t> list(4);
  const char *names[] = {"b.txt", "A/", "c.bin", "d/"};
  unsigned long long sizes[] = {30, 0, 10, 0};
  time_t times[] = {300, 100, 200, 400};
  for (int i = 0; i < 4; i++) {
    list[i].name = names[i];
    list[i].type = names[i][1] == '/' ? 1 : 0;
    list[i].size = sizes[i];
    list[i].mtime = times[i];
  }
  auto order = [](const std::vector<dir_t> &l) {
    std::string s;
    for (auto &e : l) s += e.name + " ";
    return s;
  };
  std::vector<dir_t> l = list;
  dir_list_sort(l, 0, 1);
  EXPECT_EQ(order(l), "A/ b.txt c.bin d/ ");
  dir_list_sort(l, 1, 1);
  EXPECT_EQ(order(l), "d/ c.bin b.txt A/ ");
  dir_list_sort(l, 0, 2);
  EXPECT_EQ(order(l).substr(0, 6), "d/ A/ ");  // directories first
  EXPECT_EQ(order(l).substr(6), "c.bin b.txt ");
  dir_list_sort(l, 1, 2);
  EXPECT_EQ(order(l).substr(0, 12), "b.txt c.bin ");
  dir_list_sort(l, 1, 3);
  EXPECT_EQ(order(l), "d/ b.txt c.bin A/ ");
  l = list;
  dir_list_filter(l, "\\.TXT$");
  EXPECT_EQ(order(l), "b.txt ");
  l = list;
  dir_list_filter(l, "([");  // does not compile: all kept
  EXPECT_EQ(l.size(), 4u);
}

TEST(FtpDecode, RefusesLineBreaksAndNul) {
  std::string out;
  EXPECT_TRUE(ftp_decode("/pub/my%20file+1.txt", false, &out));
  EXPECT_EQ(out, "/pub/my file+1.txt");
  EXPECT_TRUE(ftp_decode("a+b", true, &out));
  EXPECT_EQ(out, "a b");
  for (const char *bad : {"/a%0d%0aDELE x", "/a%0Ab", "/a%00b", "/a%2", "/a%zz", "/a\rb"})
    EXPECT_FALSE(ftp_decode(bad, false, &out)) << bad;
  // Decoded once: a double-encoded escape stays text.
  EXPECT_TRUE(ftp_decode("/a%250d", false, &out));
  EXPECT_EQ(out, "/a%0d");
  std::vector<std::pair<std::string, std::string>> form;
  EXPECT_TRUE(ftp_form_parse("action=mkdir&argument=new+dir&filename=a%26b", &form));
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[1].second, "new dir");
  EXPECT_EQ(form[2].second, "a&b");
  form.clear();
  EXPECT_FALSE(ftp_form_parse("action=raw&argument=NOOP%0d%0aDELE+x", &form));
}

TEST(FtpUserinfo, TakenFromTheRequestLineAsWritten) {
  struct {
    const char *line, *userinfo;
  } cases[] = {
      {"GET ftp://bob:p%40ss%20w@h.test:2121/pub HTTP/1.1\r\nHost: h\r\n", "bob:p%40ss%20w@"},
      {"GET ftp://anon@h.test/pub HTTP/1.1", "anon@"},
      {"GET ftp://h.test/pub/a@b HTTP/1.1", ""},  // an "@" of the path is not user information
      {"GET ftp://h.test HTTP/1.1", ""},
      {"GET /pub HTTP/1.1", ""},
      {"GET", ""},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(ftp_url_userinfo(c.line), c.userinfo) << c.line;
}

TEST(FtpPage, NamesAreEscapedEverywhere) {
  dir_t e;
  e.name = "\"><script>alert(1)</script>'&.txt";
  e.size = 2048;
  ListingPage page;
  page.host = "127.0.0.1";
  page.path = "/pub/<x>/";
  page.token = "t0k";
  page.interface_host = "korvane.admin";
  std::string html = listing_page(page, {e});
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&quot;&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_NE(html.find("title=\"&quot;&gt;&lt;script&gt;"), std::string::npos);
  // The link is percent-encoded, so no quote or angle bracket reaches href.
  EXPECT_NE(html.find("href=\"/pub/%3Cx%3E/%22%3E%3Cscript%3E"), std::string::npos);
  EXPECT_NE(html.find("2.0 KB"), std::string::npos);
  EXPECT_NE(html.find("method=\"POST\""), std::string::npos);
  EXPECT_NE(html.find("name=\"token\" value=\"t0k\""), std::string::npos);
  page.token.clear();
  // Without a token only the filter, which changes nothing, is offered.
  std::string plain = listing_page(page, {e});
  EXPECT_EQ(plain.find("value=\"delete\""), std::string::npos);
  EXPECT_NE(plain.find("method=\"GET\"><p><input type=\"hidden\" name=\"action\" value=\"rematch\">"), std::string::npos);
  EXPECT_EQ(path_to_url("/a b/c/"), "<a href=\"/\">/</a><a href=\"/a%20b/\">a b/</a><a href=\"/a%20b/c/\">c/</a>");
}

TEST(FtpToken, BoundToClientUserAndDirectory) {
  std::string t = ftp_action_token("127.0.0.1", "alice", "ftp://h:21/pub/");
  EXPECT_TRUE(ftp_action_token_check(t, "127.0.0.1", "alice", "ftp://h:21/pub/"));
  EXPECT_FALSE(ftp_action_token_check(t, "127.0.0.2", "alice", "ftp://h:21/pub/"));
  EXPECT_FALSE(ftp_action_token_check(t, "127.0.0.1", "bob", "ftp://h:21/pub/"));
  EXPECT_FALSE(ftp_action_token_check(t, "127.0.0.1", "alice", "ftp://h:21/other/"));
  EXPECT_FALSE(ftp_action_token_check("", "127.0.0.1", "alice", "ftp://h:21/pub/"));
}

}  // namespace
