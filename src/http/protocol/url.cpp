// URL parsing and the text helpers for URLs.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "base/mem/mem.h"
#include "http/protocol/protocol.h"

// Parses absolute URLs into URL records whose text fields are heap strings, writes them back as
// text, compares them, and supplies the percent-coding helpers and path forms used for request
// lines and rule matching. url_parse lower-cases scheme and host, refuses hosts with blank,
// control or 8-bit bytes and passes the path through url_path_fix, so a parsed path is already cut
// at "#" and escaped. Each char* result is made by owned, and url_free releases a URL's fields
// with free. url_path_normalise chains decode_unreserved, collapse_slashes and
// remove_dot_segments, applying the last two to the part before the query only.
static constexpr const char *KV_MODULE = "src/http/protocol";

static char *owned(const std::string &s) {
  char *p = xstrndup(s.data(), s.size());
  KV_ASSERT(p != nullptr);
  return p;
}

// Compared in any case; null or any scheme other than http and ftp gives 0, which url_parse then
// stores as the port of a URL that names none.
int protocol_port(const char *scheme) {
  if (!scheme) return 0;
  if (!strcasecmp(scheme, "http")) return 80;
  if (!strcasecmp(scheme, "ftp")) return 21;
  return 0;
}

// strlen runs first, so text must end in a NUL even when max is smaller; a negative max means the
// whole string.
static size_t input_length(const char *text, int max) {
  size_t len = strlen(text);
  if (max >= 0 && static_cast<size_t>(max) < len) len = static_cast<size_t>(max);
  return len;
}

// Keeps "+" through "9" (which includes ",", "-", ".", "/" and the digits), letters and every byte
// from 0x80 as they are, and writes other bytes as lower-case %XX. A space becomes "+" unless
// credential is set: "a b&c" gives "a+b%26c", or "a%20b%26c" through url_encode_percent.
static char *encode(const char *text, int max, bool credential) {
  if (!text) return nullptr;
  static const char hex[] = "0123456789abcdef";
  size_t len = input_length(text, max);
  std::string out;
  // Three bytes out per byte in is the largest growth, so the loop never reallocates.
  out.reserve(len * 3);
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= '+' && c <= '9') || isalpha(c) || c >= 0x80) {
      out += static_cast<char>(c);
    } else if (c == ' ' && !credential) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return owned(out);
}

char *url_encode(const char *text, int max) { return encode(text, max, false); }
char *url_encode_percent(const char *text, int max) { return encode(text, max, true); }

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits are read as strtol would: a non-digit ends the number.
static char *decode(const char *text, int max, bool plus_is_space) {
  if (!text) return nullptr;
  size_t len = input_length(text, max);
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 1 < len) {
      int value = 0;
      size_t digits = (i + 2 < len) ? 2 : 1;
      for (size_t k = 1; k <= digits; k++) {
        int v = hexval(text[i + k]);
        if (v < 0) break;
        value = value * 16 + v;
      }
      out += static_cast<char>(value);
      i += digits;
    } else {
      out += c;
    }
  }
  // A decoded NUL ends the text, as it would in any C string consumer.
  return owned(std::string(out.c_str()));
}

char *url_decode(const char *text, int max) { return decode(text, max, true); }
char *url_decode_percent(const char *text, int max) { return decode(text, max, false); }

// Removes in place each byte that is at or below 0x20 as a signed char, which includes every byte
// from 0x80. The write pointer never passes the read pointer.
char *url_strip(char *text) {
  if (!text) return text;
  char *w = text;
  for (char *r = text; *r; r++)
    if (static_cast<signed char>(*r) > 0x20) *w++ = *r;
  *w = 0;
  return text;
}

std::string url_escape_unsafe(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes that may not stand in a request line are written the way
  // browsers send them: dropping them would name another resource.
  for (unsigned char c : text) {
    // Upper-case hex, unlike encode: "a b" becomes "a%20b".
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string url_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // An escape needs two bytes after "%", both hex; otherwise the "%" is copied and scanning goes
    // on with the next byte, so "%41%4" gives "A%4".
    int high = text[i] == '%' && i + 2 < text.size() ? hexval(text[i + 1]) : -1;
    int low = high >= 0 ? hexval(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Null is taken as empty; "/a b#frag" becomes "/a%20b".
char *url_path_fix(const char *path) {
  if (!path) path = "";
  return owned(url_escape_unsafe(std::string_view(path, strcspn(path, "#"))));
}

// Splits at "/", drops empty and "." segments and lets ".." remove the last kept one (nothing at
// the root), then joins them behind one "/". A trailing "/" of the input stays unless the result
// is "/": "a//b/../c/" gives "/a/c/".
char *resolve_path(const char *path) {
  if (!path) path = "";
  std::vector<std::string> segments;
  const char *p = path;
  while (*p) {
    const char *slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    std::string seg(p, n);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    p += n;
    if (*p == '/') p++;
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); i++) {
    if (i) out += '/';
    out += segments[i];
  }
  size_t len = strlen(path);
  if (len > 1 && path[len - 1] == '/' && out != "/") out += '/';
  return owned(out);
}

void url_free(URL *url) {
  if (!url) return;
  free(url->user);
  free(url->password);
  free(url->scheme);
  free(url->host);
  free(url->path);
  delete url;
}

static std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

URL *url_parse(const char *text) {
  if (!text) return nullptr;
  const char *colon = strchr(text, ':');
  // Needs "://" at the first colon of the text; anything else, null included, gives null.
  if (!colon || strlen(colon + 1) < 2) return nullptr;
  if (strncmp(colon, "://", 3) != 0) return nullptr;
  std::string scheme = lower(std::string(text, colon - text));
  const char *auth = colon + 3;

  std::string user, password;
  bool credentials = false;
  // The authority runs to the first "/", so a "?" right after the host stays in the host text and
  // fails the byte check below.
  size_t authlen = strcspn(auth, "/");
  const char *at = static_cast<const char *>(memchr(auth, '@', authlen));
  if (at) {
    // user:password@ with each part at most 128 bytes, as a scanner of
    // "%128[^:]:%128[^@]" would accept.
    size_t ulen = strcspn(auth, ":");
    // The user runs to the first ":" and must be 1 to 128 bytes; the password runs from there to
    // the next "@" and is cut to 128 bytes, while the host begins after the first "@" of the
    // authority.
    if (ulen == 0 || ulen > CREDENTIAL_MAX || auth[ulen] != ':') return nullptr;
    const char *pw = auth + ulen + 1;
    size_t plen = strcspn(pw, "@");
    if (plen == 0) return nullptr;
    if (plen > CREDENTIAL_MAX) plen = CREDENTIAL_MAX;
    user.assign(auth, ulen);
    password.assign(pw, plen);
    credentials = true;
    auth = at + 1;
    authlen = strcspn(auth, "/");
  }
  std::string authority(auth, authlen);
  const char *rest = auth + authlen;
  int port;
  size_t pc = authority.find(':');
  // An IPv6 literal keeps its brackets; its port follows them.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos || (close + 1 < authority.size() && authority[close + 1] != ':')) return nullptr;
    pc = close + 1 < authority.size() ? close + 1 : std::string::npos;
  }
  std::string host = authority;
  if (pc != std::string::npos) {
    host = authority.substr(0, pc);
    // pc indexes authority, which starts at auth, so this is the first port byte. strtol must stop
    // at the end of the text or at a "/": "host:80x" is refused, and an empty port ("host:") reads
    // as 0.
    const char *digits = auth + pc + 1;
    char *end = nullptr;
    long v = strtol(digits, &end, 10);
    if (*end != 0 && *end != '/') return nullptr;
    port = static_cast<int>(v);
  } else {
    port = protocol_port(scheme.c_str());
  }
  // A host with a blank or a control or 8-bit byte is no host: taken
  // out, the rest would name another one.
  for (unsigned char c : host)
    if (c <= 0x20 || c >= 0x7f) return nullptr;
  URL *url = new URL;
  if (credentials) {
    url->user = owned(user);
    url->password = owned(password);
  }
  url->scheme = owned(scheme);
  url->host = owned(lower(host));
  // A URL with nothing after its authority gets the path "/".
  url->path = url_path_fix(*rest ? rest : "/");
  url->port = port;
  return url;
}

char *url_create(const URL *url) {
  char buf[1024];
  snprintf(buf, sizeof(buf), "%s://%s:%d%s", url->scheme ? url->scheme : "",
           url->host ? url->host : "", url->port, url->path ? url->path : "");
  return owned(buf);
}

// A credential missing on either side never makes two URLs differ.
static bool both_differ(const char *a, const char *b) { return a && b && strcmp(a, b) != 0; }

// Scheme and host compare in any case and the path exactly, with a null field taken as empty.
bool urlcmp(const URL *a, const URL *b) {
  if (!a || !b) return false;
  if (a->port != b->port) return false;
  if (strcasecmp(a->scheme ? a->scheme : "", b->scheme ? b->scheme : "")) return false;
  if (strcasecmp(a->host ? a->host : "", b->host ? b->host : "")) return false;
  if (strcmp(a->path ? a->path : "", b->path ? b->path : "")) return false;
  if (both_differ(a->user, b->user) || both_differ(a->password, b->password)) return false;
  return true;
}

// The 255-byte limit counts the brackets of an IPv6 literal. A zone ("%eth0") makes inet_pton
// fail, and a ":" outside brackets is refused, so a host with its port is not valid.
bool host_valid(const char *host) {
  if (!host || !*host) return false;
  size_t len = strlen(host);
  if (len > 255) return false;
  // An IPv6 literal in brackets (no zone: it names an interface of this
  // machine, not a host).
  if (host[0] == '[') {
    struct in6_addr a6;
    return len > 2 && host[len - 1] == ']' && inet_pton(AF_INET6, std::string(host + 1, len - 2).c_str(), &a6) == 1;
  }
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (!isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// ---- the compared form of a path ------------------------------------------------

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static bool unreserved(unsigned char c) { return isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Decodes %XX of unreserved characters, and of "/" too when slash is set.
static std::string decode_unreserved(std::string_view in, bool slash) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
      unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
      if (hi >= 0 && lo >= 0 && (unreserved(c) || (slash && c == '/'))) {
        out += static_cast<char>(c);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// "//secret" is "/secret" to most servers.
static std::string collapse_slashes(const std::string &in) {
  std::string out;
  out.reserve(in.size());
  // A "/" is written only when the last byte written is not one: "a///b//" gives "a/b/".
  for (char c : in)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

// Dot-segment removal of a URI path (RFC 3986 5.2.4).
static std::string remove_dot_segments(std::string in) {
  std::string out;
  while (!in.empty()) {
    // Each step removes a prefix of in and moves at most one segment to out; "/../" drops out's
    // last segment and never goes above the root. "/a/b/../c/./d" gives "/a/c/d".
    if (in.compare(0, 3, "../") == 0) {
      in.erase(0, 3);
    } else if (in.compare(0, 2, "./") == 0) {
      in.erase(0, 2);
    } else if (in.compare(0, 3, "/./") == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
      in = in.size() == 3 ? std::string("/") : in.substr(3);
      size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

// The query is only decoded, never with "/", and keeps its slashes and dots. With decode_slash
// false, "/a/%2E%2E//b?x=%2F%41" gives "/b?x=%2FA".
std::string url_path_normalise(std::string_view path, bool decode_slash) {
  size_t query = path.find('?');
  std::string head = decode_unreserved(path.substr(0, query), decode_slash);
  std::string tail = query == std::string_view::npos ? "" : decode_unreserved(path.substr(query), false);
  // Decoding comes first so that encoded dots, and encoded slashes when decode_slash is set, are
  // collapsed and resolved like plain ones.
  return remove_dot_segments(collapse_slashes(head)) + tail;
}
