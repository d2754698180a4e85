#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "http/protocol/protocol.h"

namespace {

struct HeaderDeleter {
  void operator()(HEADER *h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

HeaderPtr request(const std::string &text, int *refuse = nullptr) {
  return HeaderPtr(http_header_parse_request(text.c_str(), refuse));
}

const HTTP_HEADER *find(const HEADER *h, const char *name) {
  for (auto &e : h->headers)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(RequestParse, OriginFormDropsFragmentAndLeavesHostEmpty) {
  auto h = request("GET /a#frag HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, HEADER_ORIGIN);
  EXPECT_EQ(h->version, 2);
  EXPECT_STREQ(h->scheme, "http");
  EXPECT_EQ(h->port, 80);
  EXPECT_STREQ(h->path, "/a");
  EXPECT_STREQ(h->host, "");
  EXPECT_STREQ(h->host_header, "x");
  EXPECT_STREQ(h->method, "GET");
}

TEST(RequestParse, ProxyFormWithCredentials) {
  auto h = request("GET http://jo:p%40ss+1@WWW/x/y?q HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, HEADER_PROXY);
  EXPECT_EQ(h->version, 1);
  EXPECT_STREQ(h->host, "www");
  EXPECT_EQ(h->port, 80);
  EXPECT_TRUE(h->flags & HEADER_DEFAULT_PORT);
  EXPECT_TRUE(h->flags & HEADER_AUTHENTICATION);
  EXPECT_STREQ(h->user, "jo");
  EXPECT_STREQ(h->password, "p@ss+1");  // "+" is not a space in credentials
  EXPECT_STREQ(h->path, "/x/y?q");
  EXPECT_STREQ(h->url, "http://www:80/x/y?q");
}

TEST(RequestParse, ConnectTargets) {
  auto h = request("CONNECT tunnel:8443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, HEADER_CONNECT);
  EXPECT_STREQ(h->scheme, "connect");
  EXPECT_EQ(h->port, 8443);
  EXPECT_FALSE(h->flags & HEADER_DEFAULT_PORT);
  auto d = request("connect tunnel HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 443);
  EXPECT_TRUE(d->flags & HEADER_DEFAULT_PORT);
}

TEST(RequestParse, BodyFlagAndRawText) {
  std::string text = "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  auto h = request(text);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->flags & HEADER_REQUEST_BODY);
  EXPECT_EQ(h->content_length, 3u);
  EXPECT_STREQ(h->raw_text, "POST /f HTTP/1.1\r\nContent-Length: 3\r\n\r\n");
}

TEST(RequestParse, RefusedHeads) {
  struct {
    std::string text;
    int status;
  } cases[] = {
      {"GET\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      {"GET /" + std::string(TARGET_MAX, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET\x01 / HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / FOO/1.1\r\n\r\n", 505},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET http://a:19001abc/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://a:+19001/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://a:0/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://a:65536/ HTTP/1.1\r\n\r\n", 400},
      {"CONNECT a:443x HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: " + std::string(16400, '0') + "44\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX-A: one\rX-Injected: two\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: a\x01b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET http:/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://a%0d%0aX:%20y/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://a+b/ HTTP/1.1\r\n\r\n", 400},
      {"GET http:///x HTTP/1.1\r\n\r\n", 400},
      {"GET http://a[b].com/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://xx--t[a]x.h/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://[::1x]/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://[::1]x/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://[::1/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://[::1]:/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://[fe80::1%25eth0]/ HTTP/1.1\r\n\r\n", 400},
      {"GET http://[]/ HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: foo\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
  };
  for (auto &c : cases) {
    int refuse = -1;
    auto h = request(c.text, &refuse);
    EXPECT_FALSE(h) << c.text.substr(0, 80);
    EXPECT_EQ(refuse, c.status) << c.text.substr(0, 80);
  }
}

TEST(RequestParse, AcceptedFramings) {
  for (const char *text : {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
                           "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked \r\n\r\n",
                           "POST / HTTP/1.1\r\nContent-Length: 7 \r\n\r\n"}) {
    int refuse = -1;
    EXPECT_TRUE(request(text, &refuse)) << text;
    EXPECT_EQ(refuse, 0);
  }
}

TEST(RequestParse, FoldedLinesAreUnfolded) {
  auto h = request("GET / HTTP/1.1\r\nX-Folded: a\r\n  b\r\n\tc\r\nX-Next: n\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(find(h.get(), "X-Folded")->value, "a b c");
  EXPECT_EQ(find(h.get(), "X-Next")->value, "n");
}

TEST(RequestParse, NumericHostFormsBecomeDottedQuads) {
  struct {
    const char *host, *canonical;
  } cases[] = {
      {"2130706433", "127.0.0.1"}, {"127.1", "127.0.0.1"},   {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"}, {"0x7F000001", "127.0.0.1"}, {"10.0.0.1", "10.0.0.1"},
      {"cafe.be", "cafe.be"},      {"example.com", "example.com"}, {"1.2.3.4.5", "1.2.3.4.5"},
      // Every digit count of a part.
      {"0xff.0.100.9", "255.0.100.9"}, {"4294967295", "255.255.255.255"}, {"0", "0.0.0.0"},
      // Near the plain four-part form that needs no conversion.
      {"255.255.255.255", "255.255.255.255"}, {"0.0.0.0", "0.0.0.0"}, {"1.2.3.04", "1.2.3.4"},
      {"1.2.3.256", "1.2.3.256"}, {"1.2.3.4.", "1.2.3.4."}, {"1.2.3", "1.2.0.3"}, {"1.2.3.1000", "1.2.3.1000"},
      {"01.2.3.4", "1.2.3.4"}, {"1..3.4", "1..3.4"},
  };
  for (auto &c : cases) {
    auto h = request(std::string("GET http://") + c.host + "/p HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h) << c.host;
    EXPECT_STREQ(h->host, c.canonical) << c.host;
  }
  auto cmd = request("GET http://xx--fresh.0x7f.1/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(cmd);
  EXPECT_STREQ(cmd->host, "xx--fresh.127.0.0.1");
}

TEST(RequestParse, Ipv6LiteralHostsKeepTheirBrackets) {
  struct {
    const char *target, *host, *url;
    int port;
  } cases[] = {
      {"http://[::1]:8080/p", "[::1]", "http://[::1]:8080/p", 8080},
      {"http://[::1]/p", "[::1]", "http://[::1]:80/p", 80},
      {"http://[0:0::1]:81/", "[::1]", "http://[::1]:81/", 81},
      {"http://[2001:DB8::A]/x", "[2001:db8::a]", "http://[2001:db8::a]:80/x", 80},
  };
  for (auto &c : cases) {
    auto h = request(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h) << c.target;
    EXPECT_STREQ(h->host, c.host) << c.target;
    EXPECT_EQ(h->port, c.port) << c.target;
    EXPECT_STREQ(h->url, c.url) << c.target;
  }
  auto connect = request("CONNECT [::1]:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(connect);
  EXPECT_STREQ(connect->host, "[::1]");
  EXPECT_EQ(connect->port, 443);
}

TEST(RequestParse, HostMayCarryUrlCommands) {
  auto h = request("GET http://xx--fresh.xx--bypass[-f+k].Intranet/ HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->host, "xx--fresh.xx--bypass[-f+k].intranet");
}

TEST(RequestParse, EightBitTargetBytesAreEncodedNeverDropped) {
  struct {
    const char *line, *path, *url;
  } cases[] = {
      {"GET /caf\xc3\xa9 HTTP/1.1", "/caf%C3%A9", "http://:80/caf%C3%A9"},
      {"GET http://h/caf\xc3\xa9?q=\xe9 HTTP/1.1", "/caf%C3%A9?q=%E9", "http://h:80/caf%C3%A9?q=%E9"},
      {"GET http://h/caf%C3%A9 HTTP/1.1", "/caf%C3%A9", "http://h:80/caf%C3%A9"},
  };
  for (auto &c : cases) {
    auto h = request(std::string(c.line) + "\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(h) << c.line;
    EXPECT_STREQ(h->path, c.path) << c.line;
    EXPECT_STREQ(h->url, c.url) << c.line;
  }
  // Blanks and control bytes cannot be told from the line's own framing:
  // the request is refused, not rewritten.
  for (const char *line : {"GET /a\x01b HTTP/1.1", "GET /a\x7f HTTP/1.1", "GET http://h\xc3\xa9/ HTTP/1.1"}) {
    int refuse = 0;
    EXPECT_FALSE(request(std::string(line) + "\r\n\r\n", &refuse)) << line;
    EXPECT_EQ(refuse, 400) << line;
  }
}

TEST(RequestParse, TargetAtTheLimitIsKept) {
  std::string path = "/" + std::string(TARGET_MAX - 1, 'p');
  auto h = request("GET " + path + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(h->path), path);
}

TEST(HeaderLines, DedicatedFieldsAndPassThrough) {
  auto h = request(
      "GET http://h/ HTTP/1.1\r\n"
      "Accept: */*\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Referer: http://r/\r\n"
      "User-Agent: UA/1\r\n"
      "X-Cache: first\r\n"
      "X-Cache: second\r\n"
      "TE: trailers\r\n"
      "Upgrade: h2c\r\n"
      "Connection: Keep-Alive, TE\r\n"
      "Proxy-Connection: close\r\n"
      "Authorization: Basic eA==\r\n"
      "Empty:\r\n"
      "Via:   1.0 a\r\n"
      "X-Hop: named in Connection\r\n"
      "Connection: x-hop\r\n"
      "\r\n"
      "Ignored: after the blank line\r\n");
  ASSERT_TRUE(h);
  EXPECT_STREQ(h->content_type, "text/html; charset=utf-8");
  EXPECT_STREQ(h->mime_type, "text/html");
  EXPECT_STREQ(h->referer, "http://r/");
  EXPECT_STREQ(h->user_agent, "UA/1");
  EXPECT_STREQ(h->x_cache, "first");
  EXPECT_STREQ(h->via, "1.0 a");
  EXPECT_EQ(h->keep_alive, 1);
  EXPECT_EQ(h->proxy_keep_alive, 0);
  EXPECT_TRUE(h->flags & HEADER_AUTHENTICATION);
  struct {
    const char *name;
    int pass;
  } marks[] = {{"Accept", 1},       {"Content-Type", 0},     {"Referer", 0},
               {"TE", 0},           {"Upgrade", 0},          {"Connection", 0},
               {"Proxy-Connection", 0}, {"Authorization", 0}, {"Via", 0},
               {"Empty", 1},        {"X-Hop", 0}};
  for (auto &m : marks) {
    const HTTP_HEADER *e = find(h.get(), m.name);
    ASSERT_TRUE(e) << m.name;
    EXPECT_EQ(e->pass_through, m.pass) << m.name;
  }
  EXPECT_EQ(find(h.get(), "Empty")->value, "");
  EXPECT_FALSE(find(h.get(), "Ignored"));
  // The second X-Cache is an ordinary header.
  int xcache = 0;
  for (auto &e : h->headers) {
    if (e.name != "X-Cache") continue;
    EXPECT_EQ(e.pass_through, xcache++ == 0 ? 0 : 1);
  }
  EXPECT_EQ(h->headers.size(), 15u);
}

TEST(HeaderLines, LongLinesAreRefusedNeverCut) {
  // At the limit a line is kept whole; one byte over refuses the head (a
  // cut line would change its meaning).
  std::string fits(HEADER_LINE_MAX - strlen("X-Long: "), 'v');
  auto h = request("GET / HTTP/1.1\r\nX-Long: " + fits + "\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_EQ(find(h.get(), "X-Long")->value.size(), fits.size());
  int refuse = 0;
  EXPECT_FALSE(request("GET / HTTP/1.1\r\nX-Long: " + fits + "v\r\n\r\n", &refuse));
  EXPECT_EQ(refuse, 431);
  // A server's over-long line fails the exchange.
  std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + fits + "v\r\n\r\n";
  EXPECT_FALSE(HeaderPtr(http_header_parse_response(head.c_str())));
}

// Empty values of the fields the proxy lifts out are kept as empty, never
// as missing (nor a fault).
TEST(HeaderLines, EmptyValuesOfLiftedFields) {
  auto h = request("GET / HTTP/1.1\r\nHost: \r\nUser-Agent:\r\nReferer:  \t\r\nContent-Type:\r\nVia:\r\n\r\n");
  ASSERT_TRUE(h);
  for (const char *field : {h->host_header, h->user_agent, h->referer, h->content_type, h->mime_type, h->via}) {
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "");
  }
  auto r = HeaderPtr(http_header_parse_response("HTTP/1.1 302 Found\r\nLocation:\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->location, "");
}

// Values are screened several bytes at a time: every byte at every offset
// of a value longer than one word is judged alike, as are the bytes next
// to the allowed ones (tab, blank, "~", obs-text).
TEST(HeaderLines, ControlBytesAreRefusedWhereverTheyStand) {
  const unsigned char refused[] = {0x01, 0x0a, 0x0b, 0x1f, 0x7f};
  const unsigned char allowed[] = {'\t', ' ', '~', 0x80, 0xa0, 0xff};
  for (size_t at = 0; at < 21; at++) {
    std::string value(21, 'v');
    for (unsigned char c : refused) {
      value[at] = static_cast<char>(c);
      if (c == 0x0a && (at == 0 || at == 20)) continue;  // a line end, not a byte inside
      int refuse = 0;
      EXPECT_FALSE(request("GET / HTTP/1.1\r\nX-A: " + value + "\r\n\r\n", &refuse)) << at << " " << int(c);
      EXPECT_EQ(refuse, 400) << at << " " << int(c);
    }
    for (unsigned char c : allowed) {
      value[at] = static_cast<char>(c);
      auto h = request("GET / HTTP/1.1\r\nX-A: " + value + "\r\n\r\n");
      ASSERT_TRUE(h) << at << " " << int(c);
      // Blanks at either end are not part of the value.
      bool edge_blank = (c == '\t' || c == ' ') && (at == 0 || at == 20);
      EXPECT_EQ(find(h.get(), "X-A")->value.size(), edge_blank ? 20u : 21u) << at << " " << int(c);
    }
  }
}

TEST(ResponseParse, StatusLines) {
  struct {
    const char *text;
    bool ok;
    int version, status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, 2, 200},
      {"HTTP/1.0 404 Not Found\r\n\r\n", true, 1, 404},
      {"http/1.1 302 Moved\r\n\r\n", true, 1, 302},
      {"ICY 200 OK\r\n\r\n", true, 0, 200},
      {"<html>hello</html>", true, 0, 200},
      {"HTTP/1.1 0 Zero\r\n\r\n", false, 0, 0},
      {"HTTP/1.1 099 Low\r\n\r\n", false, 0, 0},
      {"HTTP/1.1 600 High\r\n\r\n", false, 0, 0},
      {"HTTP/1.1 99999 Unknown\r\n\r\n", false, 0, 0},
      {"HTTP/1.1 -5 Neg\r\n\r\n", false, 0, 0},
  };
  for (auto &c : cases) {
    HeaderPtr h(http_header_parse_response(c.text));
    EXPECT_EQ(bool(h), c.ok) << c.text;
    if (!h) continue;
    EXPECT_EQ(h->type, HEADER_RESPONSE);
    EXPECT_EQ(h->version, c.version) << c.text;
    EXPECT_EQ(h->status, c.status) << c.text;
    if (c.version == 0) {
      EXPECT_STREQ(h->raw_text, "HTTP/1.1 200 OK\r\n\r\n");
    }
  }
  std::string longline = "HTTP/1.1 200 " + std::string(300, 'x') + "\r\n\r\n";
  EXPECT_FALSE(HeaderPtr(http_header_parse_response(longline.c_str())));
}

TEST(ResponseParse, AuthenticationAndFraming) {
  HeaderPtr h(http_header_parse_response(
      "HTTP/1.1 401 Unauthorized\r\n"
      "WWW-Authenticate: Negotiate\r\n"
      "WWW-Authenticate: Basic realm=\"x\"\r\n"
      "Transfer-Encoding: chunked\r\n"
      "Content-Length: 10\r\n\r\n"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->flags & HEADER_AUTHENTICATION);
  EXPECT_STREQ(h->www_authenticate, "Negotiate\r\nWWW-Authenticate: Basic realm=\"x\"");
  EXPECT_EQ(h->chunked, 1);
  EXPECT_FALSE(h->flags & HEADER_CONTENT_LENGTH);

  HeaderPtr p(http_header_parse_response("HTTP/1.1 407 Who\r\n\r\n"));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->flags & HEADER_AUTHENTICATION);
  // A coding that does not end in chunked: read until close.
  HeaderPtr g(http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->chunked, 0);
  EXPECT_EQ(g->transfer_codings, "gzip");

  // Lengths the proxy cannot trust fail the exchange; bodiless statuses
  // carry no framing.
  for (const char *bad : {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nX-A: a\x01b\r\n\r\n"})
    EXPECT_FALSE(HeaderPtr(http_header_parse_response(bad))) << bad;
  HeaderPtr same(http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->content_length, 5u);
  for (const char *none : {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
                           "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
    HeaderPtr n(http_header_parse_response(none));
    ASSERT_TRUE(n) << none;
    EXPECT_FALSE(n->flags & HEADER_CONTENT_LENGTH) << none;
    EXPECT_EQ(n->chunked, 0) << none;
  }
}

TEST(HeadBounds, LengthEndAndType) {
  EXPECT_EQ(header_length("A\r\nB\r\n\r\nbody", 100), 8u);
  EXPECT_EQ(header_length("A\nB\n\nbody", 100), 5u);
  EXPECT_EQ(header_length("A\n\r\r\nx", 100), 5u);
  EXPECT_EQ(header_length("A\r\nB\r\n\r\nbody", 4), 4u);
  EXPECT_EQ(header_length("no end", 100), 6u);

  const char *done = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_TRUE(detect_end_of_headers(done, strlen(done)));
  const char *open = "GET / HTTP/1.0\r\nHost: h\r\n";
  EXPECT_FALSE(detect_end_of_headers(open, strlen(open)));
  const char *lf = "GET / HTTP/1.0\n\n";
  EXPECT_FALSE(detect_end_of_headers(lf, strlen(lf)));

  EXPECT_EQ(header_type("HTTP/1.1 200 OK", 15), HEADER_RESPONSE);
  EXPECT_EQ(header_type("http/1.0 200", 12), HEADER_RESPONSE);
  EXPECT_EQ(header_type("HTTP", 4), HEADER_ORIGIN);
  EXPECT_EQ(header_type("GET / HTTP/1.1", 14), HEADER_ORIGIN);
}

HeaderReader::State feed(HeaderReader &r, const char *line) {
  return r.add_line(line, strlen(line));
}

TEST(HeadReader, EndsSkipsAndLimits) {
  HeaderReader a;
  EXPECT_EQ(feed(a, "\r\n"), HeaderReader::MORE);  // stray separator
  EXPECT_EQ(feed(a, "GET / HTTP/1.1\r\n"), HeaderReader::MORE);
  EXPECT_EQ(feed(a, "Host: h\r\n"), HeaderReader::MORE);
  EXPECT_EQ(feed(a, "\r\n"), HeaderReader::DONE);
  EXPECT_EQ(a.text(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");

  HeaderReader b;  // LF line ends still end the head
  EXPECT_EQ(feed(b, "GET / HTTP/1.0\n"), HeaderReader::MORE);
  EXPECT_EQ(feed(b, "\n"), HeaderReader::DONE);

  HeaderReader c;  // a complete but tiny head is dropped
  EXPECT_EQ(feed(c, "a\r\n"), HeaderReader::MORE);
  EXPECT_EQ(feed(c, "\r\n"), HeaderReader::MORE);
  EXPECT_TRUE(c.empty());

  HeaderReader d;
  std::string line = "X-Fill: " + std::string(8000, 'f') + "\r\n";
  EXPECT_EQ(feed(d, "GET / HTTP/1.1\r\n"), HeaderReader::MORE);
  HeaderReader::State s = HeaderReader::MORE;
  for (int i = 0; i < 20 && s == HeaderReader::MORE; i++) s = feed(d, line.c_str());
  EXPECT_EQ(s, HeaderReader::TOO_LARGE);
  EXPECT_EQ(d.text().size(), HEADER_MAX);
}

TEST(HeaderRecord, DupIsDeep) {
  auto h = request("GET http://h:81/p HTTP/1.1\r\nX-A: 1\r\nReferer: r\r\n\r\n");
  ASSERT_TRUE(h);
  HeaderPtr d(http_header_dup(h.get()));
  ASSERT_TRUE(d);
  EXPECT_NE(d->host, h->host);
  EXPECT_STREQ(d->host, "h");
  EXPECT_STREQ(d->referer, "r");
  EXPECT_EQ(d->port, 81);
  header_set(&h->referer, "changed");
  h->headers[0].value = "2";
  EXPECT_STREQ(d->referer, "r");
  EXPECT_EQ(d->headers[0].value, "1");
  http_header_free(nullptr);
}

}  // namespace

namespace {

TEST(ChunkSize, OnlyPlainHexDigits) {
  struct {
    const char *line;
    long long size;
  } cases[] = {
      {"1a\r\n", 26},      {"1A;name=v\r\n", 26}, {"0\r\n", 0},          {"ff \r\n", 255},
      {"7fffffffffffffff\r\n", -1},                {"fffffffffffffff\r\n", 0xfffffffffffffffLL},
      {"0x1a\r\n", -1},    {"+1a\r\n", -1},       {" 1a\r\n", -1},       {"-0\r\n", -1},
      {"\r\n", -1},        {"1g\r\n", -1},        {"", -1},
  };
  for (auto &c : cases) EXPECT_EQ(chunk_size_parse(c.line, strlen(c.line)), c.size) << c.line;
}

}  // namespace
