// The internal client against a one-shot loopback server.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/filebuf/filebuf.h"
#include "config/section/configdoc.h"
#include "engine/fetch/fetch.h"
#include "net/network/net_fixture.h"

namespace {

// Serves one connection: records the request head and answers reply.
struct OneShot {
  // fd is the loopback listener on the chosen port. request is filled by the serving thread and
  // may be read only after that thread was joined.
  int fd = -1, port = 0;
  std::string request;
  std::thread thread;
  explicit OneShot(std::string reply) {
    fd = netfx::listener(&port);
    thread = std::thread([this, reply] {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Reads only up to the end of the head. The reply goes out after it, and the close ends a
      // body that has no length.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ssize_t w = write(c, reply.data(), reply.size());
      (void)w;
      close(c);
    });
  }
  // Joins the serving thread only if it is still joinable. A test that joined it itself leaves an
  // empty std::thread, which is skipped.
  ~OneShot() {
    if (thread.joinable()) thread.join();
    close(fd);
  }
  std::string url(const char *credentials = "") {
    return std::string("http://") + credentials + "127.0.0.1:" + std::to_string(port) + "/conf.xml";
  }
};

TEST(Fetch, GetsHeadAndBodyWithTheDefaultAgent) {
  netfx::ensure_global();
  std::string body = "<korvane></korvane>";
  HTTPRESPONSE *r;
  std::string request;
  {
    OneShot server("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body);
    r = http_fetch(server.url().c_str());
    // Joined here so request is complete before it is copied; the empty thread keeps the
    // destructor from joining again.
    server.thread.join();
    server.thread = std::thread();
    request = server.request;
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->header->status, 200);
  EXPECT_EQ(std::string(r->body->data(), r->body->size()), body);
  EXPECT_EQ(request.rfind("GET /conf.xml HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"),
            std::string::npos);
  httpresponse_free(r);
}

TEST(Fetch, UrlCredentialsBecomeBasicAuthorization) {
  netfx::ensure_global();
  OneShot server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  std::string got;
  // fetch_for_config returns the status code. The user and password before "@" in the URL must
  // arrive as a Basic Authorization header.
  EXPECT_EQ(fetch_for_config(server.url("alice:pw@").c_str(), &got), 404);
  server.thread.join();
  server.thread = std::thread();
  EXPECT_NE(server.request.find("Authorization: Basic YWxpY2U6cHc=\r\n"), std::string::npos) << server.request;
}

TEST(Fetch, NothingListeningGivesNoResponse) {
  netfx::ensure_global();
  int port = 0;
  // Binding a listener and closing it at once gives a port on which nothing listens, so the
  // connection is refused.
  int fd = netfx::listener(&port);
  close(fd);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(http_fetch(url.c_str()), nullptr);
}

}  // namespace
