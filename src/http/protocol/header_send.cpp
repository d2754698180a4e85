// Serialising heads and building the heads the proxy writes itself.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <charconv>
#include <string>

#include "base/filebuf/filebuf.h"
#include "base/log/log.h"
#include "base/mem/mem.h"
#include "http/protocol/codes.h"
#include "http/protocol/protocol.h"
#include "http/protocol/wordscan.h"

// Turns a HEADER into the text of an HTTP or ICAP head for a client, an origin server or a parent
// proxy, and builds the small heads the proxy sends itself. header_serialise drives one HeadWriter
// through the start line, then the received lines still in force (with cookie filtering and
// shadowed-field substitution), then lines derived from HEADER fields chosen by the send mode. The
// writer only records that a value held CR, LF or NUL and keeps appending; the flag is checked
// once at the end, so a spoiled head is refused whole and nothing reaches the Filebuf. The other
// functions fill HEADER fields that header_serialise later writes out.
static constexpr const char *KV_MODULE = "src/http/protocol";


namespace {

// Collects the head; any value that would put CR, LF or NUL on the wire
// spoils the whole head, since a line break inside a value is a header (or
// a second message) the peer never sent.
struct HeadWriter {
  std::string out;
  // Sticky: once set, the scans in text stop but appending goes on, so callers need no checks and
  // only header_serialise acts on it.
  bool bad = false;

  HeadWriter() { out.reserve(960); }  // below the allocator's large requests
  void text(const char *value, size_t n) {
    size_t i = 0;
    // Checks wordscan::WORD bytes per step, then the leftover tail byte by byte in the next loop;
    // a value shorter than one word goes straight to the tail loop.
    for (; i + wordscan::WORD <= n && !bad; i += wordscan::WORD) {
      uint64_t w = wordscan::load(value + i);
      bad = (wordscan::equal(w, '\r') | wordscan::equal(w, '\n') | wordscan::equal(w, '\0')) != 0;
    }
    for (; i < n && !bad; i++) bad = value[i] == '\r' || value[i] == '\n' || value[i] == '\0';
    // Appended even when bad, since a bad head is thrown away as a whole.
    out.append(value, n);
  }
  void text(const char *value) {
    // A null value writes nothing; header() would still leave an empty "Name: " line, which is why
    // optional() skips null values entirely.
    if (value) text(value, strlen(value));
  }
  void text(const std::string &value) { text(value.data(), value.size()); }
  void number(long long n) {
    char digits[24];
    // Any long long fits in 24 chars (at most 19 digits and a sign), so to_chars cannot fail here
    // and ptr always marks the end of the digits.
    out.append(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits));
  }
  void end() { out += "\r\n"; }
  template <typename V>
  void header(const char *name, const V &value) {
    text(name);
    out += ": ";
    text(value);
    end();
  }
  void optional(const char *name, const char *value) {
    if (value) header(name, value);
  }
};

bool starts_with_icase(const std::string &s, const char *prefix) {
  // Prefix match only, so "Cookie" also matches names that merely start with it.
  return !strncasecmp(s.c_str(), prefix, strlen(prefix));
}

// Takes the HTTP head types as the enum range from HEADER_CONNECT to HEADER_ORIGIN; only heads of
// those types get cookie filtering.
bool http_head(int type) { return type >= HEADER_CONNECT && type <= HEADER_ORIGIN; }

// The request line depends on mode and type: toward an origin it is method and path; otherwise
// CONNECT uses host:port, a request with both user and password is rebuilt as an absolute URL with
// credentials, and any other request uses the stored url.
void first_line(HeadWriter &w, const HEADER *h, int mode) {
  switch (h->type) {
    case HEADER_RESPONSE:
      w.out += "HTTP/1.1 ";
      w.number(h->status);
      w.out += ' ';
      w.text(code_to_error(h->status));
      break;
    case HEADER_ICAP_REQUEST:
      w.text(h->method);
      w.out += ' ';
      w.text(h->url);
      w.out += " ICAP/1.0";
      break;
    case HEADER_ICAP_RESPONSE:
    case HEADER_ICAP_RESPONSE2:
      w.out += "ICAP/1.0 ";
      w.number(h->status);
      w.out += ' ';
      w.text(code_to_error(h->status));
      break;
    default:
      if (mode == SEND_ORIGIN) {
        w.text(h->method);
        w.out += ' ';
        w.text(h->path);
      } else if (h->type == HEADER_CONNECT) {
        w.out += "CONNECT ";
        w.text(h->host);
        w.out += ':';
        w.number(h->port);
      } else if (h->user && h->password) {
        // Credentials are percent-encoded before they go into the authority; both copies are freed
        // once appended.
        char *user = url_encode_percent(h->user, -1);
        char *password = url_encode_percent(h->password, -1);
        w.text(h->method);
        w.out += ' ';
        w.text(h->scheme);
        w.out += "://";
        w.text(user);
        w.out += ':';
        w.text(password);
        w.out += '@';
        w.text(h->host);
        w.out += ':';
        w.number(h->port);
        // The path follows the port with no separator added.
        w.text(h->path);
        free(user);
        free(password);
      } else {
        w.text(h->method);
        w.out += ' ';
        w.text(h->url);
      }
      w.out += " HTTP/1.1";
      break;
  }
  w.end();
}

// Bit per shadowed field whose value is still the one parsed: its received
// lines go out, and the field itself does not.
unsigned int unchanged_shadows(const HEADER *h) {
  // Compares pointers, not text: a field reassigned to a new string with identical contents counts
  // as changed, and its received lines are replaced.
  unsigned int mask = 0;
  for (int i = 0; i < SHADOW_COUNT; i++) {
    const char *value = h->*shadowed_fields[i].field;
    if ((h->shadow_set & (1u << i)) && value && h->shadow[i] == value) mask |= 1u << i;
  }
  return mask;
}

// True when the line names a shadowed field whose value the proxy changed; the first shadowed name
// that matches decides.
bool shadow_line_dropped(const HEADER *h, const HTTP_HEADER &line, unsigned int unchanged) {
  for (int i = 0; i < SHADOW_COUNT; i++)
    if ((h->shadow_set & (1u << i)) && header_line_is(line, shadowed_fields[i].name))
      return !(unchanged & (1u << i));
  return false;
}

bool has_line(const HEADER *h, const char *name) {
  // Only lines that will actually be sent count, so a received Date line that is held back does
  // not suppress the generated one.
  for (const HTTP_HEADER &line : h->headers)
    if (line.pass_through && header_line_is(line, name)) return true;
  return false;
}

void header_lines(HeadWriter &w, const HEADER *h, HEADER_SEND_CONTEXT *ctx, unsigned int unchanged) {
  const std::vector<HTTP_HEADER> &list = header_lines_in_force(h);
  bool cookies = http_head(h->type);
  CookieDirection direction = h->type == HEADER_RESPONSE ? CookieDirection::Incoming : CookieDirection::Outgoing;
  for (const HTTP_HEADER &line : list) {
    if (h->shadow_set && line.pass_through && shadow_line_dropped(h, line, unchanged)) continue;
    // OR with 0x20 lower-cases an ASCII letter, so 'S' and 'C' pass this cheap check before the
    // case-insensitive compares.
    char first = line.name.empty() ? '\0' : static_cast<char>(line.name[0] | 0x20);
    if (cookies && (first == 's' || first == 'c') &&
        (starts_with_icase(line.name, "Set-Cookie") || starts_with_icase(line.name, "Cookie"))) {
      CookieLine verdict = CookieLine::Unchanged;
      std::string rebuilt;
      // With no context, filter or connection the verdict stays Unchanged and the line falls
      // through to the ordinary pass_through write.
      if (ctx && ctx->cookie_filter && ctx->connection)
        verdict = ctx->cookie_filter(ctx->connection, line, direction, &rebuilt);
      if (verdict == CookieLine::Drop) {
        const char *host = ctx && ctx->request_host ? ctx->request_host : "";
        if (direction == CookieDirection::Incoming)
          putlog(L_COOKIE, "blocked: incoming from %s", host);
        else
          putlog(L_COOKIE, "blocked: outgoing to %s", host);
        continue;
      }
      if (verdict == CookieLine::Rebuilt) {
        // A rebuilt line is written even when the received line is not marked pass_through.
        w.header(line.name.c_str(), rebuilt);
        continue;
      }
    }
    if (line.pass_through) w.header(line.name.c_str(), line.value);
  }
}

// WWW-Authenticate holds several challenges joined by this separator; each
// becomes its own line again.
void www_authenticate_lines(HeadWriter &w, const char *value) {
  // For example "Basic realm=x\r\nWWW-Authenticate: NTLM" becomes two WWW-Authenticate lines;
  // writing the joined value as it is would set the writer's bad flag.
  static const char sep[] = "\r\nWWW-Authenticate: ";
  std::string all = value;
  size_t pos = 0;
  for (;;) {
    size_t next = all.find(sep, pos);
    w.header("WWW-Authenticate", all.substr(pos, next == std::string::npos ? std::string::npos
                                                                           : next - pos));
    if (next == std::string::npos) break;
    pos = next + strlen(sep);
  }
}

const char *keepalive_text(int flag) { return flag > 0 ? "keep-alive" : "close"; }

}  // namespace

// Returns 0 after appending the whole head to buffer, or -1 with buffer untouched when any value
// carried CR, LF or NUL.
int header_serialise(Filebuf *buffer, const HEADER *h, HEADER_SEND_CONTEXT *ctx, int mode) {
  HeadWriter w;
  first_line(w, h, mode);
  unsigned int unchanged = unchanged_shadows(h);
  header_lines(w, h, ctx, unchanged);

  if (h->content_type && *h->content_type) w.header("Content-Type", h->content_type);
  // A chunked body is sent chunked; never announce a length beside it.
  if ((h->flags & HEADER_CONTENT_LENGTH) && !h->chunked) {
    w.out += "Content-Length: ";
    w.number(static_cast<long long>(h->content_length));
    w.end();
  }
  if (h->chunked) {
    w.out += "Transfer-Encoding: ";
    if (!h->transfer_codings.empty()) {
      // Other codings come first and chunked stays last, e.g. codings "gzip" give
      // "Transfer-Encoding: gzip, chunked".
      w.text(h->transfer_codings);
      w.out += ", ";
    }
    w.out += "chunked\r\n";
  } else if (!h->transfer_codings.empty() && !(h->flags & HEADER_CONTENT_LENGTH)) {
    // A body that ends at close keeps the codings it was sent with.
    w.header("Transfer-Encoding", h->transfer_codings);
  }
  // Shadowed fields set or changed by the proxy replace their lines.
  for (int i = 0; i < SHADOW_COUNT; i++)
    if (!(unchanged & (1u << i))) w.optional(shadowed_fields[i].name, h->*shadowed_fields[i].field);

  if (mode == SEND_PARENT) {
    // Sent on every head to a parent, whatever keepalive_server says.
    w.out += "Proxy-Connection: keep-alive\r\n";
    // Only what the context names: the client's own credentials were for
    // this proxy and go on to a parent only when forwarding says so.
    w.optional("Proxy-Authorization", ctx ? ctx->parent_authorization : nullptr);
  }

  if (mode == SEND_CLIENT) {
    if (h->type == HEADER_RESPONSE && !has_line(h, "Date")) {
      // Every response carries its origination date.
      char date[64];
      time_t now = time(nullptr);
      struct tm tm;
      gmtime_r(&now, &tm);
      // Same GMT layout as other HTTP dates, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
      strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
      w.header("Date", date);
    }
    w.optional("Last-Modified", h->last_modified);
    w.optional("Location", h->location);
    if (h->www_authenticate) www_authenticate_lines(w, h->www_authenticate);
    w.optional("Proxy-Authenticate", h->proxy_authenticate);
    w.optional("Content-Encoding", h->content_encoding);
    int keepalive = 0;
    if (ctx && ctx->keepalive_client) {
      // Without a length or chunking the body ends only when we close; a
      // status that never has a body (interim, 204, 304) ends with its head.
      bool bodyless = h->status == 204 || h->status == 304 || (h->status >= 100 && h->status < 200 && h->status != 101);
      // Writes back through the pointer, so the caller learns the client connection must close;
      // e.g. a 200 with neither length nor chunking gets "Connection: close".
      if (!(h->flags & HEADER_CONTENT_LENGTH) && !h->chunked && !bodyless) *ctx->keepalive_client = 0;
      keepalive = *ctx->keepalive_client;
    }
    // Without a context the type is -1, which is not HEADER_ORIGIN, so Proxy-Connection is
    // written.
    int request_type = ctx ? ctx->client_request_type : -1;
    w.header("Connection", keepalive_text(keepalive));
    // Older clients of a proxy read only this one.
    if (request_type != HEADER_ORIGIN) w.header("Proxy-Connection", keepalive_text(keepalive));
    w.optional("Via", h->via);
    w.optional("X-Cache", h->x_cache);
    w.optional("Age", h->age);
    w.optional("Warning", h->warning);
    if (h->www_authenticate) w.out += "Proxy-support: Session-Based-Authentication\r\n";
  } else if (mode == SEND_ORIGIN || mode == SEND_PARENT) {
    w.optional("Authorization", h->authorization);
    w.optional("If-Modified-Since", h->if_modified_since);
    w.optional("Referer", h->referer);
    w.optional("User-Agent", h->user_agent);
    w.optional("Range", h->range);
    // Goes through text so the host is checked for line breaks as well.
    w.text("Host: ");
    w.text(h->host);
    // The port is written for CONNECT or when it differs from the scheme's default, e.g. http on
    // 8080 gives "Host: name:8080".
    if (h->type == HEADER_CONNECT || h->port != protocol_port(h->scheme)) {
      w.out += ':';
      w.number(h->port);
    }
    w.end();
    // No context means no keep-alive: "Connection: close".
    w.header("Connection", keepalive_text(ctx ? ctx->keepalive_server : 0));
    w.optional("X-Forwarded-For", h->x_forwarded_for);
    w.optional("Via", h->via);
    w.optional("Encapsulated", h->encapsulated);
  }
  w.end();

  if (w.bad) {
    putlog(L_ERROR | L_SECURITY, "refused to send a head with a line break inside a value");
    return -1;
  }
  buffer->Add(w.out.data(), w.out.size());
  return 0;
}

// Builds a 401 with WWW-Authenticate lines when www is set, otherwise a 407 with
// Proxy-Authenticate, with an empty body of length 0; Negotiate and NTLM come before Basic when
// offered, and a null realm gives realm="".
HEADER *auth_header(int www, int offer_negotiate, const char *realm) {
  HEADER *h = header_new();
  h->type = HEADER_RESPONSE;
  // version 2 is read as HTTP/1.1 elsewhere, e.g. via_header_set writes "1.1".
  h->version = 2;
  h->status = www ? 401 : 407;
  h->flags |= HEADER_CONTENT_LENGTH | HEADER_AUTHENTICATION;
  h->content_length = 0;
  const char *name = www ? "WWW-Authenticate" : "Proxy-Authenticate";
  if (offer_negotiate) {
    h->headers.push_back(HTTP_HEADER{1, name, "Negotiate"});
    h->headers.push_back(HTTP_HEADER{1, name, "NTLM"});
  }
  std::string basic = "Basic realm=\"";
  basic += realm ? realm : "";
  basic += '"';
  h->headers.push_back(HTTP_HEADER{1, name, basic});
  return h;
}

// Appends one Via entry after any existing ones with ", ", built from the head's protocol version,
// received_by (or a fixed name when empty) and version.
void via_header_set(HEADER *h, const char *received_by, const char *version) {
  // received-protocol received-by (comment), after every entry received.
  const bool after = h->via && *h->via;
  header_set_joined(&h->via, {after ? h->via : "", after ? ", " : "", h->version == 2 ? "1.1 " : "1.0 ",
                              received_by && *received_by ? received_by : "korvane", " (Korvane/", version, ")"});
}

// Appends "HIT" or "MISS" with the given version after any earlier X-Cache entries, joined by ",
// ".
void xcache_header_set(HEADER *h, int miss, const char *version) {
  header_set_joined(&h->x_cache, {h->x_cache ? h->x_cache : "", h->x_cache ? ", " : "", miss ? "MISS" : "HIT",
                                  " from Korvane ", version});
}

void conditional_header_time(HEADER *h, time_t retrieved) {
  struct tm tm;
  char buf[64];
  // HTTP dates are GMT whatever the host's time zone.
  gmtime_r(&retrieved, &tm);
  // %T is %H:%M:%S, so this matches the Date layout used in header_serialise.
  strftime(buf, sizeof(buf), "%a, %d %b %Y %T GMT", &tm);
  header_set(&h->if_modified_since, buf);
}
