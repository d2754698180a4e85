/*
 * Tests header serialisation and the header builders. Each test parses a request or response head
 * into a HEADER and fills a HEADER_SEND_CONTEXT with what the serialiser reads for one direction.
 * It then compares the text header_serialise writes into a Filebuf. The mode picks the direction:
 * origin, parent, client, or 3 for a bare ICAP head. keepalive_client points at a test variable
 * the serialiser writes back, so tests read it afterwards to see whether the connection may stay
 * open.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "base/filebuf/filebuf.h"
#include "http/protocol/protocol.h"

namespace {

// Lets unique_ptr release a parsed head with the library's free function instead of delete, so
// every test's heads are freed when its scope ends.
struct HeaderDeleter {
  void operator()(HEADER *h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderDeleter>;

// A parse failure is recorded with the input text, but the null pointer is still returned to the
// caller.
HeaderPtr request(const char *text) {
  HeaderPtr h(http_header_parse_request(text));
  EXPECT_TRUE(h) << text;
  return h;
}

HeaderPtr response(const char *text) {
  HeaderPtr h(http_header_parse_response(text));
  EXPECT_TRUE(h) << text;
  return h;
}

// Serialises into a fresh buffer and returns its bytes; the status code goes out only when result
// is given. A buffer holding no data yields an empty string, which is how tests see a refused
// head.
std::string serialise(const HEADER *h, HEADER_SEND_CONTEXT *ctx, int mode, int *result = nullptr) {
  Filebuf buffer;
  int r = header_serialise(&buffer, h, ctx, mode);
  if (result) *result = r;
  return std::string(buffer.data() ? buffer.data() : "", buffer.size());
}

// The Date line the proxy adds carries the current time: tests that compare
// whole heads take it out (DateIsAddedWhenMissing checks it).
std::string without_date(std::string head) {
  size_t at = head.find("\r\nDate: ");
  // Erasing from at + 2 for end − at bytes removes the Date line with its own CRLF and keeps the
  // CRLF ending the line before. For "X\r\nDate: d\r\n", at is 1 and the next CRLF is at 10, so
  // bytes 3 through 11 go.
  if (at != std::string::npos) head.erase(at + 2, head.find("\r\n", at + 2) - at);
  return head;
}

// Absolute-form request with a mixed-case host plus hop-by-hop and proxy lines, shared by the
// origin and parent tests.
const char *kRequest =
    "GET http://Example.com/a?b HTTP/1.1\r\n"
    "Accept: */*\r\n"
    "User-Agent: UA\r\n"
    "Connection: keep-alive\r\n"
    "Proxy-Connection: keep-alive\r\n"
    "Proxy-Authorization: Basic Y2xpZW50\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Forwarded-For: 10.1.1.1\r\n"
    "\r\n";

// To an origin the request line takes origin form and the host is lowercased into Host.
// Proxy-Connection and Proxy-Authorization are dropped. Known fields come out in the serialiser's
// order, ahead of X-Forwarded-For.
TEST(Serialise, RequestToOrigin) {
  auto h = request(kRequest);
  HEADER_SEND_CONTEXT ctx;
  // With keepalive_server set, Connection says keep-alive; the parent test leaves it unset and
  // gets close.
  ctx.keepalive_server = 1;
  EXPECT_EQ(serialise(h.get(), &ctx, SEND_ORIGIN),
            "GET /a?b HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Cache-Control: no-cache\r\n"
            "User-Agent: UA\r\n"
            "Host: example.com\r\n"
            "Connection: keep-alive\r\n"
            "X-Forwarded-For: 10.1.1.1\r\n"
            "\r\n");
}

// To a parent the URL stays absolute, with the default port written out and the host lowercased,
// and Proxy-Connection is kept.
TEST(Serialise, RequestToParent) {
  auto h = request(kRequest);
  HEADER_SEND_CONTEXT ctx;
  EXPECT_EQ(serialise(h.get(), &ctx, SEND_PARENT),
            "GET http://example.com:80/a?b HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Cache-Control: no-cache\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "User-Agent: UA\r\n"
            "Host: example.com\r\n"
            "Connection: close\r\n"
            "X-Forwarded-For: 10.1.1.1\r\n"
            "\r\n");
  // The client's credentials were for this proxy: only the context's go
  // to the parent.
  ctx.parent_authorization = "Basic cGFyZW50";
  std::string out = serialise(h.get(), &ctx, SEND_PARENT);
  EXPECT_NE(out.find("Proxy-Authorization: Basic cGFyZW50\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Y2xpZW50"), std::string::npos);
}

TEST(Serialise, ParentRequestLineForms) {
  HEADER_SEND_CONTEXT ctx;
  // Credentials with "+" and "%20" pass byte for byte, and Host carries the non-default port.
  auto creds = request("GET http://jo:a+b%20c@h:8080/x HTTP/1.1\r\n\r\n");
  std::string out = serialise(creds.get(), &ctx, SEND_PARENT);
  EXPECT_EQ(out.substr(0, out.find("\r\n")), "GET http://jo:a+b%20c@h:8080/x HTTP/1.1");
  EXPECT_NE(out.find("Host: h:8080\r\n"), std::string::npos);

  // CONNECT keeps its authority form and derives Host from it; the whole head is compared, so no
  // other line may appear.
  auto tunnel = request("CONNECT tunnel:8443 HTTP/1.1\r\n\r\n");
  out = serialise(tunnel.get(), &ctx, SEND_PARENT);
  EXPECT_EQ(out,
            "CONNECT tunnel:8443 HTTP/1.1\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "Host: tunnel:8443\r\n"
            "Connection: close\r\n"
            "\r\n");

  // A CONNECT target without a port gets port 443 in Host.
  auto https = request("CONNECT secure HTTP/1.1\r\n\r\n");
  out = serialise(https.get(), &ctx, SEND_PARENT);
  EXPECT_NE(out.find("Host: secure:443\r\n"), std::string::npos);
}

// To a client the status line goes out as HTTP/1.1 with the standard reason for 401. Both
// WWW-Authenticate lines move after Location in their received order, and a Proxy-support line is
// appended last.
TEST(Serialise, ResponseToClient) {
  auto h = response(
      "HTTP/1.0 401 Go Away\r\n"
      "Server: s\r\n"
      "WWW-Authenticate: Negotiate\r\n"
      "WWW-Authenticate: Basic realm=\"r\"\r\n"
      "Content-Type: text/html\r\n"
      "Content-Length: 12\r\n"
      "Location: /x\r\n"
      "Connection: keep-alive\r\n"
      "X-Cache: MISS\r\n"
      "\r\n");
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  // A proxy-form client also gets Proxy-Connection; in the origin-form case below only Connection
  // appears.
  ctx.client_request_type = HEADER_PROXY;
  EXPECT_EQ(without_date(serialise(h.get(), &ctx, SEND_CLIENT)),
            "HTTP/1.1 401 Unauthorized\r\n"
            "Server: s\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 12\r\n"
            "Location: /x\r\n"
            "WWW-Authenticate: Negotiate\r\n"
            "WWW-Authenticate: Basic realm=\"r\"\r\n"
            "Connection: keep-alive\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "X-Cache: MISS\r\n"
            "Proxy-support: Session-Based-Authentication\r\n"
            "\r\n");
  // Content-Length frames the body, so the client connection may stay open.
  EXPECT_EQ(keepalive, 1);
}

// Without Content-Length or chunked framing the body ends at close. The serialiser therefore
// writes Connection: close and clears keepalive_client to 0.
TEST(Serialise, UnframedResponseClosesAndOriginFormGetsConnection) {
  auto h = response("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n");
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  ctx.client_request_type = HEADER_ORIGIN;
  EXPECT_EQ(without_date(serialise(h.get(), &ctx, SEND_CLIENT)),
            "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(keepalive, 0);
}

// With both framings present Content-Length is dropped and chunked wins, so keep-alive survives.
TEST(Serialise, BothFramingsLeaveOnlyChunked) {
  auto h = response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n");
  h->flags |= HEADER_CONTENT_LENGTH;  // even when a filter sets a length again
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  std::string out = serialise(h.get(), &ctx, SEND_CLIENT);
  EXPECT_EQ(out.find("Content-Length"), std::string::npos);
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(keepalive, 1);
}

// Repeated Cache-Control lines are merged into one field for reading. While that field is
// unchanged, they are written back as received, interleaved with X-A.
TEST(Serialise, RepeatedLinesGoOutAsReceivedUntilChanged) {
  const char *text =
      "HTTP/1.1 200 OK\r\n"
      "Cache-Control: private\r\n"
      "X-A: 1\r\n"
      "Cache-Control: max-age=5\r\n"
      "Expires: 0\r\n"
      "Content-Length: 0\r\n\r\n";
  auto h = response(text);
  // The merged field joins the received values with ", ".
  EXPECT_STREQ(h->cache_control, "private, max-age=5");
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  std::string out = serialise(h.get(), &ctx, SEND_CLIENT);
  EXPECT_NE(out.find("Cache-Control: private\r\nX-A: 1\r\nCache-Control: max-age=5\r\nExpires: 0\r\n"),
            std::string::npos)
      << out;
  // Changed by the proxy: the field replaces every received line.
  header_set(&h->cache_control, "no-cache");
  out = serialise(h.get(), &ctx, SEND_CLIENT);
  EXPECT_EQ(out.find("private"), std::string::npos) << out;
  EXPECT_EQ(out.find("max-age"), std::string::npos) << out;
  EXPECT_NE(out.find("Cache-Control: no-cache\r\n"), std::string::npos) << out;
  // Removed: none of them.
  header_set(&h->cache_control, nullptr);
  out = serialise(h.get(), &ctx, SEND_CLIENT);
  EXPECT_EQ(out.find("Cache-Control"), std::string::npos) << out;

  // A request's Cache-Control and Accept-Encoding reach the origin.
  auto r = request("GET http://h/ HTTP/1.1\r\nCache-Control: no-cache\r\nAccept-Encoding: gzip\r\n"
                   "Accept-Encoding: br\r\n\r\n");
  // A request's repeated Accept-Encoding lines reach the origin unmerged and in order.
  out = serialise(r.get(), &ctx, SEND_ORIGIN);
  EXPECT_NE(out.find("Cache-Control: no-cache\r\nAccept-Encoding: gzip\r\nAccept-Encoding: br\r\n"),
            std::string::npos)
      << out;
}

// A response without Date gets one, an upstream Date is kept rather than replaced, and an upstream
// Via passes through.
TEST(Serialise, DateIsAddedWhenMissingAndViaKept) {
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  auto bare = response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVia: 1.1 origin-cache\r\n\r\n");
  std::string out = serialise(bare.get(), &ctx, SEND_CLIENT);
  size_t at = out.find("\r\nDate: ");
  ASSERT_NE(at, std::string::npos) << out;
  // Only the length is checked: the line from "Date: " to its CRLF must match a fixed-width
  // reference, so any current time passes.
  EXPECT_EQ(out.find("\r\n", at + 2) - at - 2, strlen("Date: Thu, 01 Jan 1970 00:00:00 GMT")) << out;
  EXPECT_NE(out.find("Via: 1.1 origin-cache\r\n"), std::string::npos) << out;
  auto dated = response("HTTP/1.1 200 OK\r\nDate: Mon, 02 Jan 2023 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
  out = serialise(dated.get(), &ctx, SEND_CLIENT);
  EXPECT_NE(out.find("Date: Mon, 02 Jan 2023 00:00:00 GMT\r\n"), std::string::npos) << out;
  // Equal first and last positions mean exactly one Date line.
  EXPECT_EQ(out.find("Date:"), out.rfind("Date:")) << out;
}

TEST(Serialise, TransferCodingsBesideChunked) {
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  // Read as chunked, sent with one framing that still names the coding.
  auto h = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 51\r\n\r\n");
  // With chunked as the last coding, the parser marks the body chunked and the Content-Length is
  // not written.
  EXPECT_EQ(h->chunked, 1);
  std::string out = serialise(h.get(), &ctx, SEND_CLIENT);
  EXPECT_NE(out.find("Transfer-Encoding: gzip, chunked\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
  EXPECT_EQ(keepalive, 1);
  // Not ending in chunked: the body ends at close.
  auto g = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n");
  // A coding list not ending in chunked leaves the parser with no framing at all. The response is
  // unframed and keepalive drops to 0.
  EXPECT_EQ(g->chunked, 0);
  EXPECT_FALSE(g->flags & HEADER_CONTENT_LENGTH);
  out = serialise(g.get(), &ctx, SEND_CLIENT);
  EXPECT_NE(out.find("Transfer-Encoding: gzip\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Content-Length"), std::string::npos) << out;
  EXPECT_EQ(keepalive, 0);
}

// With HEADER_FILTERED set, filtered_headers is written in place of the received lines, so X-Old
// disappears.
TEST(Serialise, FilteredListAndIcapHeads) {
  auto h = request("GET http://h/ HTTP/1.1\r\nX-Old: 1\r\n\r\n");
  h->filtered_headers.push_back(HTTP_HEADER{1, "X-New", "2"});
  h->flags |= HEADER_FILTERED;
  HEADER_SEND_CONTEXT ctx;
  std::string out = serialise(h.get(), &ctx, SEND_ORIGIN);
  EXPECT_EQ(out.find("X-Old"), std::string::npos);
  EXPECT_NE(out.find("X-New: 2\r\n"), std::string::npos);

  HeaderPtr icap(header_new());
  icap->type = HEADER_ICAP_REQUEST;
  header_set(&icap->method, "REQMOD");
  header_set(&icap->url, "icap://127.0.0.1:1344/req");
  // Encapsulated is set, but mode 3 writes only the start line and the blank line.
  header_set(&icap->encapsulated, "req-hdr=0, null-body=90");
  // Mode 3 writes only the common part.
  EXPECT_EQ(serialise(icap.get(), &ctx, 3), "REQMOD icap://127.0.0.1:1344/req ICAP/1.0\r\n\r\n");
  icap->type = HEADER_ICAP_RESPONSE;
  icap->status = 204;
  // An ICAP response gets the standard reason phrase for its status.
  EXPECT_EQ(serialise(icap.get(), &ctx, 3), "ICAP/1.0 204 No Content\r\n\r\n");
}

TEST(Serialise, RefusesLineBreaksInValues) {
  HEADER_SEND_CONTEXT ctx;
  int keepalive = 1;
  ctx.keepalive_client = &keepalive;
  // Each case spoils a fresh 302 head in one place: a known field, a list value, a list name, or a
  // value with an embedded NUL.
  struct Case {
    const char *what;
    void (*spoil)(HEADER *);
  } cases[] = {
      {"location", [](HEADER *h) { header_set(&h->location, "/x\r\nSet-Cookie: a=b"); }},
      {"list value", [](HEADER *h) { h->headers.push_back(HTTP_HEADER{1, "X", "a\nb"}); }},
      {"list name", [](HEADER *h) { h->headers.push_back(HTTP_HEADER{1, "X\r\nY", "a"}); }},
      {"nul", [](HEADER *h) { h->headers.push_back(HTTP_HEADER{1, "X", std::string("a\0b", 3)}); }},
      {"www", [](HEADER *h) { header_set(&h->www_authenticate, "Basic\r\nX: y"); }},
  };
  for (auto &c : cases) {
    auto h = response("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n");
    c.spoil(h.get());
    int result = 0;
    // A refused head leaves the buffer empty, so no partial head is written.
    EXPECT_EQ(serialise(h.get(), &ctx, SEND_CLIENT, &result), "") << c.what;
    EXPECT_EQ(result, -1) << c.what;
  }
  // Values are screened several bytes at a time: a break at any offset of
  // a long value spoils the head, and the bytes next to the breaking ones
  // do not.
  for (size_t at = 0; at < 19; at++) {
    // Only CR, LF and NUL refuse; the other control bytes and 0xff must go out unchanged.
    for (char c : {'\r', '\n', '\0', '\x0b', '\x0c', '\x0e', '\x01', '\xff'}) {
      std::string value(19, 'v');
      value[at] = c;
      auto h = response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      h->headers.push_back(HTTP_HEADER{1, "X", value});
      bool breaks = c == '\r' || c == '\n' || c == '\0';
      int result = 0;
      std::string out = serialise(h.get(), &ctx, SEND_CLIENT, &result);
      EXPECT_EQ(result, breaks ? -1 : 0) << at << " " << int(c);
      EXPECT_EQ(out.find("X: " + value + "\r\n") != std::string::npos, !breaks) << at << " " << int(c);
    }
  }
  // A Host value carrying a line break is refused on the request side too.
  auto r = request("GET http://h/ HTTP/1.1\r\n\r\n");
  header_set(&r->host, "h\r\nX-Injected: 1");
  int result = 0;
  EXPECT_EQ(serialise(r.get(), &ctx, SEND_ORIGIN, &result), "");
  EXPECT_EQ(result, -1);
}

// Cookie filter for these tests. A value containing "bad" is dropped, one containing "fix" is
// rebuilt as text naming the direction, and any other passes unchanged.
CookieLine cookie_verdict(CONNECTION_T *, const HTTP_HEADER &line, CookieDirection direction, std::string *out) {
  if (line.value.find("bad") != std::string::npos) return CookieLine::Drop;
  if (line.value.find("fix") != std::string::npos) {
    *out = direction == CookieDirection::Incoming ? "fixed=in" : "fixed=out";
    return CookieLine::Rebuilt;
  }
  return CookieLine::Unchanged;
}

// Response Set-Cookie lines go through the filter as Incoming, as "fixed=in" shows. The
// Set-Cookie2 line comes out unchanged.
TEST(Serialise, CookieLinesGoThroughTheFilter) {
  auto h = response(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: a=bad\r\n"
      "Set-Cookie: b=fix\r\n"
      "Set-Cookie2: c=1\r\n"
      "Content-Length: 0\r\n\r\n");
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.connection = reinterpret_cast<CONNECTION_T *>(&keepalive);  // only passed through
  ctx.keepalive_client = &keepalive;
  ctx.request_host = "h";
  ctx.cookie_filter = cookie_verdict;
  std::string out = serialise(h.get(), &ctx, SEND_CLIENT);
  EXPECT_EQ(out.find("a=bad"), std::string::npos);
  EXPECT_NE(out.find("Set-Cookie: fixed=in\r\n"), std::string::npos);
  EXPECT_NE(out.find("Set-Cookie2: c=1\r\n"), std::string::npos);
}

// auth_header(0, 1, realm) builds a 407 with Negotiate, NTLM and Basic challenges and
// Content-Length 0, so keep-alive holds.
TEST(Builders, AuthHeader) {
  HeaderPtr h(auth_header(0, 1, "Korvane"));
  int keepalive = 1;
  HEADER_SEND_CONTEXT ctx;
  ctx.keepalive_client = &keepalive;
  EXPECT_EQ(without_date(serialise(h.get(), &ctx, SEND_CLIENT)),
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Negotiate\r\n"
            "Proxy-Authenticate: NTLM\r\n"
            "Proxy-Authenticate: Basic realm=\"Korvane\"\r\n"
            "Content-Length: 0\r\n"
            "Connection: keep-alive\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "\r\n");
  // auth_header(1, 0, realm) gives a 401 with a single WWW-Authenticate line.
  HeaderPtr w(auth_header(1, 0, "r"));
  EXPECT_EQ(w->status, 401);
  ASSERT_EQ(w->headers.size(), 1u);
  EXPECT_EQ(w->headers[0].name, "WWW-Authenticate");
}

TEST(Builders, ViaXcacheAndConditional) {
  HeaderPtr h(header_new());
  // The entry names the protocol version the message arrived with, and is
  // appended after every earlier one.
  h->version = 1;
  // version 1 yields "1.0" and version 2 yields "1.1", followed by the given name and the product
  // with the given version in parentheses.
  via_header_set(h.get(), "proxy.example", "1.0");
  EXPECT_STREQ(h->via, "1.0 proxy.example (Korvane/1.0)");
  h->version = 2;
  via_header_set(h.get(), "10.0.0.1:3128", "1.0");
  EXPECT_STREQ(h->via, "1.0 proxy.example (Korvane/1.0), 1.1 10.0.0.1:3128 (Korvane/1.0)");
  // A first argument of 1 writes MISS and 0 writes HIT; each entry is appended after the existing
  // text with ", ".
  xcache_header_set(h.get(), 1, "1.0");
  EXPECT_STREQ(h->x_cache, "MISS from Korvane 1.0");
  xcache_header_set(h.get(), 0, "1.0");
  EXPECT_STREQ(h->x_cache, "MISS from Korvane 1.0, HIT from Korvane 1.0");
  // An empty field takes no separator (Via) or one (X-Cache, as received);
  // an unnamed proxy is "korvane".
  HeaderPtr e(header_new());
  header_set(&e->via, "");
  header_set(&e->x_cache, "");
  via_header_set(e.get(), nullptr, "2.0");
  xcache_header_set(e.get(), 0, "2.0");
  EXPECT_STREQ(e->via, "1.0 korvane (Korvane/2.0)");
  EXPECT_STREQ(e->x_cache, ", HIT from Korvane 2.0");
  // With 0 the field is set to a GMT time of fixed width, so only its form and length are checked.
  conditional_header_time(h.get(), 0);
  ASSERT_TRUE(h->if_modified_since);
  EXPECT_NE(strstr(h->if_modified_since, " GMT"), nullptr);
  EXPECT_EQ(strlen(h->if_modified_since), strlen("Thu, 01 Jan 1970 00:00:00 GMT"));
}

}  // namespace
