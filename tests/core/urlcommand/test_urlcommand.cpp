/*
 * Checks how command labels are cut from the front of a host name and how a connection takes them
 * from its request. Each label is "xx--" plus a name and an optional bracketed argument.
 * url_command_parse cuts the labels out of a writable buffer in place and returns a
 * null-terminated list. url_command_create, url_command_find, url_command_log and url_command_free
 * then work on that list. The Extract fixture's client socket is one end of a socket pair, so
 * url_command_extract's rewrite of the request head, its use of the Referer and any redirect it
 * writes can all be read back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/connection/connection.h"
#include "core/urlcommand/urlcommand.h"
#include "http/protocol/protocol.h"
#include "net/socket/socket.h"

namespace {

// Takes a malloc'd result, copies it out and frees it. A null result becomes "<null>", so a failed
// call fails the comparison instead of crashing it.
std::string take(char *p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

// "name" or "name[argument]" for each command, separated by blanks.
std::string describe(url_command_t **list) {
  std::string out;
  for (url_command_t **c = list; c && *c; c++) {
    if (!out.empty()) out += ' ';
    out += (*c)->name;
    if ((*c)->argument) out += std::string("[") + (*c)->argument + "]";
  }
  return out;
}

TEST(UrlCommandParse, Table) {
  struct {
    const char *in, *commands, *rest;
  } cases[] = {
      {"xx--fresh.xx--bypass[-f+k].intranet", "fresh bypass[-f+k]", "intranet"},
      {"XX--Fresh.host", "Fresh", "host"},
      {"xx--nodot", "", "xx--nodot"},
      {"xx--bypass[].h", "bypass[]", "h"},
      {"xx--bypass[f.h", "bypass", "h"},  // no "]": the name alone
      {"xx--template[blocked].xx--https.h", "template[blocked] https", "h"},
      {"plain.host", "", "plain.host"},
      {"xx--fresh.xx--.h", "fresh", "xx--.h"},
      // Only letters, digits, "+", "-" and "_" form commands.
      {"xx--a<b.h", "", "xx--a<b.h"},
      {"xx--t[a\"b].h", "", "xx--t[a\"b].h"},
      {"xx--t[a b].h", "", "xx--t[a b].h"},
      {"xx--t[a]x.h", "", "xx--t[a]x.h"},
      {"xx--ok.xx--b\r\nX.h", "ok", "xx--b\r\nX.h"},
  };
  // Each input is duplicated because parsing cuts the commands off the buffer in place; afterwards
  // buf holds only what remains of the host.
  for (auto &c : cases) {
    std::string text = c.in;
    char *buf = strdup(text.c_str());
    url_command_t **list = url_command_parse(buf);
    EXPECT_EQ(describe(list), c.commands) << c.in;
    EXPECT_STREQ(buf, c.rest) << c.in;
    // When nothing was found, the list itself is null rather than an empty array. url_command_log
    // and url_command_free are still called on it below, so both must take null.
    if (!*c.commands) {
      EXPECT_EQ(list, nullptr);
    }
    url_command_log(list);
    url_command_free(list);
    free(buf);
  }
}

TEST(UrlCommandParse, CreateAndFind) {
  char text[] = "xx--fresh.xx--bypass[-f+k].h";
  url_command_t **list = url_command_parse(text);
  // Rebuilding gives the labels back in order, each ended by a dot and with its argument in
  // brackets. The lookups below ignore case, as "BYPASS" shows.
  EXPECT_EQ(take(url_command_create(list)), "xx--fresh.xx--bypass[-f+k].");
  ASSERT_TRUE(url_command_find(list, "BYPASS"));
  EXPECT_STREQ(url_command_find(list, "bypass")->argument, "-f+k");
  EXPECT_EQ(url_command_find(list, "cache"), nullptr);
  EXPECT_EQ(url_command_find(nullptr, "x"), nullptr);
  url_command_free(list);
}

// A connection whose client socket is one end of a socket pair, so that
// answers can be read back.
class Extract : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn.client_socket = new Socket(fds[0]);
    peer = fds[1];
    conn.keepalive_client = 1;
  }
  void TearDown() override {
    url_commands_clear(&conn);
    http_header_free(conn.tx->request);
    delete conn.client_socket;
    close(peer);
  }
  void parse(const char *text) {
    conn.tx->request = http_header_parse_request(text);
    ASSERT_TRUE(conn.tx->request) << text;
  }
  url_command_t **commands() { return url_commands_of(&conn); }
  // MSG_DONTWAIT makes the read return at once, so when nothing was written to the client the
  // result is an empty string rather than a hang.
  std::string answer() {
    conn.client_socket->Flush();
    char buf[4096];
    ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? without_date(std::string(buf, n)) : "";
  }
  // The Date line carries the current time.
  static std::string without_date(std::string head) {
    size_t at = head.find("\r\nDate: ");
    // Removes the whole "Date: ...\r\n" line. The erase starts just after the CRLF that ends the
    // previous line and runs through the Date line's own CRLF, so "A\r\nDate: x\r\nB" becomes
    // "A\r\nB".
    if (at != std::string::npos) head.erase(at + 2, head.find("\r\n", at + 2) - at);
    return head;
  }

  CONNECTION_T conn;
  int peer = -1;
};

TEST_F(Extract, FromTheHostOfAProxyRequest) {
  parse("GET http://xx--fresh.xx--bypass[-f+k].example.com/p HTTP/1.1\r\n\r\n");
  EXPECT_EQ(url_command_extract(&conn), 1);
  EXPECT_EQ(describe(commands()), "fresh bypass[-f+k]");
  EXPECT_STREQ(conn.tx->request->host, "example.com");
  // The labels are dropped from both the host and the rebuilt URL, and the URL gains the default
  // port.
  EXPECT_STREQ(conn.tx->request->url, "http://example.com:80/p");
}

TEST_F(Extract, FromTheHostHeaderOrFirstSegment) {
  parse("GET /p HTTP/1.1\r\nHost: xx--cache.intranet:8080\r\n\r\n");
  EXPECT_EQ(url_command_extract(&conn), 1);
  EXPECT_EQ(describe(commands()), "cache");
  // The Host header keeps its port once the label is removed.
  EXPECT_STREQ(conn.tx->request->host_header, "intranet:8080");
  http_header_free(conn.tx->request);

  // With no host in the request line, the first path segment is searched instead. Its %5B and %5D
  // decode to the brackets, and the segment with its dot leaves the path.
  parse("GET /xx--template%5Bblocked%5D./a/b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(url_command_extract(&conn), 1);
  EXPECT_EQ(describe(commands()), "template[blocked]");
  EXPECT_STREQ(conn.tx->request->path, "/a/b");
}

TEST_F(Extract, GetWithCommandsInTheRefererIsRedirected) {
  parse("GET http://site/next HTTP/1.1\r\nReferer: http://xx--fresh.site/prev\r\n\r\n");
  // A return of 0 means the client was answered here. A GET with no commands of its own but some
  // in its Referer is redirected to its own URL with those commands put before the host.
  EXPECT_EQ(url_command_extract(&conn), 0);
  EXPECT_EQ(answer(),
            "HTTP/1.1 302 Found\r\n"
            "Content-Length: 0\r\n"
            "Location: http://xx--fresh.site:80/next\r\n"
            "Connection: keep-alive\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "\r\n");
}

TEST_F(Extract, PostInheritsTheRefererCommands) {
  parse("POST http://site/form HTTP/1.1\r\nReferer: http://xx--bypass[k].site/prev\r\n\r\n");
  EXPECT_EQ(url_command_extract(&conn), 1);
  EXPECT_EQ(describe(commands()), "bypass[k]");
  // A POST is not redirected. It adopts the Referer's commands, the Referer loses its labels, and
  // nothing is written to the client.
  EXPECT_STREQ(conn.tx->request->referer, "http://site/prev");
  EXPECT_EQ(answer(), "");
}

TEST_F(Extract, OwnCommandsWinOverTheReferer) {
  parse("GET http://xx--cache.site/ HTTP/1.1\r\nReferer: http://xx--fresh.site/\r\n\r\n");
  EXPECT_EQ(url_command_extract(&conn), 1);
  // Commands in the request's own host take precedence: the Referer's are ignored and no redirect
  // is made.
  EXPECT_EQ(describe(commands()), "cache");
  EXPECT_EQ(answer(), "");
}

TEST_F(Extract, LinksCarryTheCommands) {
  parse("GET http://xx--fresh.site:81/dir/a.html HTTP/1.1\r\n\r\n");
  ASSERT_EQ(url_command_extract(&conn), 1);
  // A relative link resolves against the request path's directory and a rooted one against the
  // host; both keep port 81. A link to another host gets the labels but no port.
  EXPECT_EQ(take(url_command_add(&conn, "b.html")), "http://xx--fresh.site:81/dir/b.html");
  EXPECT_EQ(take(url_command_add(&conn, "/top")), "http://xx--fresh.site:81/top");
  EXPECT_EQ(take(url_command_add(&conn, "http://other/x")), "http://xx--fresh.other/x");
}

}  // namespace
