#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "http/protocol/protocol.h"

namespace {

std::string take(char *p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

TEST(UrlText, EncodeKeepsSafeBytesAndEscapesTheRest) {
  struct {
    const char *in;
    int max;
    const char *out;
  } cases[] = {
      {"a/b.c-d,e+9", -1, "a/b.c-d,e+9"},
      {"a b", -1, "a+b"},
      {"~", -1, "%7e"},
      {"x\r\n", -1, "x%0d%0a"},
      {"\xc3\xa9", -1, "\xc3\xa9"},
      {"a:b@c", -1, "a%3ab%40c"},
      {"abcdef", 3, "abc"},
  };
  for (auto &c : cases) EXPECT_EQ(take(url_encode(c.in, c.max)), c.out) << c.in;
}

TEST(UrlText, DecodeTable) {
  struct {
    const char *in;
    int max;
    const char *out;
  } cases[] = {
      {"a+b", -1, "a b"},
      {"%41%42", -1, "AB"},
      {"%4a", -1, "J"},
      {"100%", -1, "100%"},  // a lone "%" at the end stays
      {"x%4", -1, "x\x04"},  // one digit left: decoded and the text ends
      {"abc%41", 4, "abc%"},
      {"a%00b", -1, "a"},    // a decoded NUL ends the text
  };
  for (auto &c : cases) EXPECT_EQ(take(url_decode(c.in, c.max)), c.out) << c.in;
}

// The decoding a redirect's path flag uses: every byte kept, and escaped
// again for a request line it names the same resource.
TEST(UrlText, UnescapeKeepsEveryByteAndEscapesBack) {
  struct {
    std::string in, decoded, escaped;
  } cases[] = {
      {"caf%C3%A9%20x", "caf\xc3\xa9 x", "caf%C3%A9%20x"},
      {"a%00b%0d%0a", std::string("a\0b\r\n", 5), "a%00b%0D%0A"},
      {"%41+%2F", "A+/", "A+/"},  // "+" is not a space in a path
      {"%zz%4%", "%zz%4%", "%zz%4%"},  // a "%" without two hex digits is itself
      {"x#y", "x#y", "x#y"},  // a fragment stays for a Location
  };
  for (auto &c : cases) {
    EXPECT_EQ(url_unescape(c.in), c.decoded) << c.in;
    EXPECT_EQ(url_escape_unsafe(url_unescape(c.in)), c.escaped) << c.in;
  }
}

TEST(UrlText, CredentialsKeepPlusAndRoundTrip) {
  EXPECT_EQ(take(url_decode_percent("p+w%40x", -1)), "p+w@x");
  EXPECT_EQ(take(url_encode_percent("p+w x", -1)), "p+w%20x");
  const char *password = "a+b c@d:e";
  char *encoded = url_encode_percent(password, -1);
  EXPECT_EQ(take(url_decode_percent(encoded, -1)), password);
  free(encoded);
}

TEST(UrlText, StripAndPathFix) {
  char text[] = " a\tb\x01" "c\xc3\xa9/d ";
  EXPECT_STREQ(url_strip(text), "abc/d");
  // Nothing of a path is dropped: what may not stand in a request line is
  // percent-encoded as browsers do; only the fragment goes.
  struct {
    const char *in, *out;
  } cases[] = {
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a b/c#frag#x", "/a%20b/c"},
      {"/t\tx\x01y\x7f", "/t%09x%01y%7F"},
      {"/q?x=\xff&y=%41", "/q?x=%FF&y=%41"},  // existing escapes stay as sent
      {"/#", "/"},
  };
  for (auto &c : cases) EXPECT_EQ(take(url_path_fix(c.in)), c.out) << c.in;
  std::string longpath = "/" + std::string(3000, 'x');
  // Never cut: a cut path names another resource.
  EXPECT_EQ(take(url_path_fix(longpath.c_str())).size(), 3001u);
}

TEST(UrlText, ResolvePath) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"/a/./b/../c/", "/a/c/"}, {"/../x", "/x"}, {"/", "/"},     {"", "/"},
      {"a//b", "/a/b"},          {"/a/..", "/"},  {"/a/../", "/"}, {"/a/b/", "/a/b/"},
  };
  for (auto &c : cases) EXPECT_EQ(take(resolve_path(c.in)), c.out) << c.in;
}

TEST(UrlText, PathNormalisedForComparison) {
  struct {
    const char *in;
    bool slash;
    const char *out;
  } cases[] = {
      {"/%61ds/%7E", false, "/ads/~"},
      {"/x/%2e%2E/ads//b", false, "/ads/b"},
      {"/a%2Fb%2f..%2Fc", false, "/a%2Fb%2f..%2Fc"},
      {"/a%2Fb%2f..%2Fc", true, "/a/c"},
      {"/p?q=%61/../%2F", true, "/p?q=a/../%2F"},  // the query is data: only unreserved decoded
      {"", false, ""},
  };
  for (auto &c : cases) EXPECT_EQ(url_path_normalise(c.in, c.slash), c.out) << c.in << " " << c.slash;
}

TEST(UrlText, ProtocolPort) {
  EXPECT_EQ(protocol_port("http"), 80);
  EXPECT_EQ(protocol_port("HTTP"), 80);
  EXPECT_EQ(protocol_port("ftp"), 21);
  EXPECT_EQ(protocol_port("https"), 0);
  EXPECT_EQ(protocol_port("gopher"), 0);
}

struct UrlDeleter {
  void operator()(URL *u) const { url_free(u); }
};
using UrlPtr = std::unique_ptr<URL, UrlDeleter>;

TEST(UrlParse, GoodUrls) {
  struct {
    const char *in, *scheme, *host, *path;
    int port;
    const char *user, *password;
  } cases[] = {
      {"http://h:8080", "http", "h", "/", 8080, nullptr, nullptr},
      {"HTTP://WWW.Example.COM/a/b?c#d", "http", "www.example.com", "/a/b?c", 80, nullptr, nullptr},
      {"ftp://u:p@files/x", "ftp", "files", "/x", 21, "u", "p"},
      {"https://h/", "https", "h", "/", 0, nullptr, nullptr},
      {"http://h:81/p", "http", "h", "/p", 81, nullptr, nullptr},
      {"http://h/caf\xc3\xa9 x", "http", "h", "/caf%C3%A9%20x", 80, nullptr, nullptr},
      {"http://[::1]:8080/p", "http", "[::1]", "/p", 8080, nullptr, nullptr},
      {"http://[::1]", "http", "[::1]", "/", 80, nullptr, nullptr},
  };
  for (auto &c : cases) {
    UrlPtr u(url_parse(c.in));
    ASSERT_TRUE(u) << c.in;
    EXPECT_STREQ(u->scheme, c.scheme) << c.in;
    EXPECT_STREQ(u->host, c.host) << c.in;
    EXPECT_STREQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    if (c.user) {
      EXPECT_STREQ(u->user, c.user);
      EXPECT_STREQ(u->password, c.password);
    } else {
      EXPECT_EQ(u->user, nullptr);
    }
  }
}

TEST(UrlParse, BadUrls) {
  for (const char *bad : {"http://h:80x/", "http:/h", "nocolon", "http:", "http://u@h/", "x:ab", "http://ex ample/",
                          "http://caf\xc3\xa9.example/", "http://[::1/", "http://[::1]x/"})
    EXPECT_FALSE(UrlPtr(url_parse(bad))) << bad;
}

TEST(UrlParse, CreateAndCompare) {
  UrlPtr a(url_parse("http://Host/p")), b(url_parse("HTTP://host:80/p")),
      c(url_parse("http://host/P")), d(url_parse("http://u:x@host/p")),
      e(url_parse("http://u:y@host/p"));
  EXPECT_EQ(take(url_create(a.get())), "http://host:80/p");
  EXPECT_TRUE(urlcmp(a.get(), b.get()));
  EXPECT_FALSE(urlcmp(a.get(), c.get()));  // paths are byte-equal or differ
  EXPECT_TRUE(urlcmp(a.get(), d.get()));   // credentials count only when both have them
  EXPECT_FALSE(urlcmp(d.get(), e.get()));
}

TEST(UrlText, HostValid) {
  for (const char *good : {"example.com", "10.0.0.1", "my_host-1", "localhost", "[::1]", "[2001:db8::a]"})
    EXPECT_TRUE(host_valid(good)) << good;
  for (const char *bad : {"", "a b", "a\r\nb", "a/b", "x\"y", "::1", "[::1", "[]", "[x]", "[fe80::1%eth0]",
                          "[::1]x", "[127.0.0.1]"})
    EXPECT_FALSE(host_valid(bad)) << bad;
  EXPECT_FALSE(host_valid(std::string(256, 'a').c_str()));
}

}  // namespace
