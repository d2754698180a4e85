// Parsing, copying and freeing of message heads.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "http/protocol/protocol.h"
#include "http/protocol/wordscan.h"
#include "http/urlcommand/urlcommand.h"

static constexpr const char *KV_MODULE = "src/http/protocol";

void header_set(char **field, const char *value) {
  char *copy = value ? xstrdup(value) : nullptr;
  free(*field);
  *field = copy;
}

void header_set_joined(char **field, std::initializer_list<std::string_view> parts) {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  // Not xmalloc: every byte is written here, and calloc skips the
  // allocator's per-thread cache (about twice the instructions of malloc).
  char *copy = static_cast<char *>(malloc(length + 1));
  KV_ASSERT(copy != nullptr);
  char *out = copy;
  for (std::string_view part : parts) {
    if (!part.empty()) memcpy(out, part.data(), part.size());
    out += part.size();
  }
  *out = '\0';
  free(*field);  // after the copy: a part may lie in it
  *field = copy;
}

static void set_owned(char **field, std::string_view value) {
  // An empty value may be a view of nothing at all (no data pointer).
  char *copy = value.empty() ? xstrdup("") : xstrndup(value.data(), value.size());
  KV_ASSERT(copy != nullptr);
  free(*field);
  *field = copy;
}

// ---- lengths and kinds ---------------------------------------------------

static bool line_break(char c) { return c == 0 || c == '\r' || c == '\n'; }

bool detect_end_of_headers(const char *text, size_t length) {
  if (!text || length < 3) return false;
  for (size_t i = length - 3; i <= length; i++)
    if (!line_break(text[i])) return false;
  return true;
}

size_t header_length(const char *text, size_t max) {
  size_t len = strnlen(text, max);
  for (size_t i = 0; i < len; i++) {
    const char *lf = static_cast<const char *>(memchr(text + i, '\n', len - i));
    if (!lf) break;
    i = static_cast<size_t>(lf - text);
    size_t j = i + 1;
    while (j < len && text[j] == '\r') j++;
    if (j < len && text[j] == '\n') return j + 1;
  }
  return len;
}

int header_type(const char *text, size_t length) {
  size_t n = length < 5 ? length : 5;
  if (n == 5 && !strncasecmp(text, "HTTP/", 5)) return HEADER_RESPONSE;
  return HEADER_ORIGIN;
}

namespace {
constexpr size_t SPARE_TEXTS = 8;
constexpr size_t SPARE_TEXT_MAX = 16384;  // a text grown past this is freed
thread_local std::vector<std::string> spare_texts;
}  // namespace

HeaderReader::HeaderReader() {
  if (spare_texts.empty()) {
    text_.reserve(960);
    return;
  }
  text_.swap(spare_texts.back());
  spare_texts.pop_back();
}

HeaderReader::~HeaderReader() {
  if (text_.capacity() > SPARE_TEXT_MAX || spare_texts.size() >= SPARE_TEXTS) return;
  text_.clear();
  spare_texts.push_back(std::move(text_));
}

HeaderReader::State HeaderReader::add_line(const char *line, size_t len) {
  // A NUL would end the head early for everything that reads it as text,
  // shifting the body or hiding a Content-Length line.
  if (memchr(line, '\0', len)) return BAD;
  if (len > room()) {
    text_.append(line, room());
    return TOO_LARGE;
  }
  text_.append(line, len);
  // Blank lines before a request line are separators left between
  // pipelined requests.
  if (text_.find_first_not_of("\r\n") == std::string::npos) {
    text_.clear();
    return MORE;
  }
  // A blank line ends the head. A bare LF one counts too: an unfinished
  // head is refused, so heads with LF line ends must still end.
  bool blank = (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
  bool ended = blank || detect_end_of_headers(text_.c_str(), text_.size());
  if (ended && text_.size() < 10) {
    text_.clear();
    return MORE;
  }
  if (ended) return DONE;
  if (text_.size() >= HEADER_MAX) return TOO_LARGE;
  return MORE;
}

// ---- records ---------------------------------------------------------------

HEADER *header_new() { return new HEADER; }

static char *dup_field(const char *s) { return s ? xstrdup(s) : nullptr; }

// Every owned text field of a head: copied by dup, freed by free.
static char *HEADER::*const owned_fields[] = {
    &HEADER::raw_text, &HEADER::url, &HEADER::user, &HEADER::password, &HEADER::method,
    &HEADER::scheme, &HEADER::host, &HEADER::path, &HEADER::referer, &HEADER::user_agent,
    &HEADER::location, &HEADER::content_type, &HEADER::content_encoding,
    &HEADER::accept_encoding, &HEADER::www_authenticate, &HEADER::authorization,
    &HEADER::range, &HEADER::proxy_authenticate, &HEADER::proxy_authorization,
    &HEADER::host_header, &HEADER::mime_type, &HEADER::cache_control, &HEADER::expires,
    &HEADER::if_modified_since, &HEADER::last_modified, &HEADER::warning, &HEADER::age,
    &HEADER::x_cache, &HEADER::x_forwarded_for, &HEADER::via, &HEADER::encapsulated};

HEADER *http_header_dup(const HEADER *h) {
  if (!h) return nullptr;
  HEADER *d = new HEADER(*h);  // numbers, flags and both lists
  for (auto f : owned_fields) d->*f = dup_field(h->*f);
  return d;
}

void http_header_free(HEADER *h) {
  if (!h) return;
  // Most fields are unset: a call to free each would cost more than the rest.
  for (auto f : owned_fields)
    if (h->*f) free(h->*f);
  delete h;
}

void header_complete(HEADER *h) {
  // Built without a length cap: a cut URL would fetch and cache the wrong
  // resource.
  char port[16] = ":";
  const char *end = std::to_chars(port + 1, port + sizeof port, h->port).ptr;
  header_set_joined(&h->url, {h->scheme ? h->scheme : "", "://", h->host ? h->host : "",
                              std::string_view(port, static_cast<size_t>(end - port)), h->path ? h->path : ""});
}

// ---- header lines ------------------------------------------------------------

static std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

static bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

// Transfer codings the proxy knows by name; anything else is answered 501.
static bool known_coding(const std::string &coding) {
  static const char *known[] = {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress",
                                "identity"};
  for (const char *k : known)
    if (!strcasecmp(coding.c_str(), k)) return true;
  return false;
}

static int transfer_coding_error(const std::string &value) {
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string token = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t a = token.find_first_not_of(" \t");
    size_t b = token.find_last_not_of(" \t");
    token = (a == std::string::npos) ? "" : token.substr(a, b - a + 1);
    size_t semi = token.find(';');
    if (semi != std::string::npos) token = trim_right(token.substr(0, semi));
    if (!token.empty() && !known_coding(token)) return 501;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return 400;
}

static bool plain_digits(std::string_view value, size_t *out);

// "5, 5": a list of one repeated length is that length.
static bool length_value(std::string_view value, size_t *out) {
  if (value.find(',') == std::string_view::npos) return plain_digits(value, out);
  size_t first = 0;
  bool have = false;
  size_t pos = 0;
  for (;;) {
    size_t comma = value.find(',', pos);
    std::string_view part = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t a = part.find_first_not_of(" \t");
    size_t n = 0;
    if (a == std::string_view::npos || !plain_digits(part.substr(a), &n)) return false;
    if (have && n != first) return false;
    first = n;
    have = true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  *out = first;
  return true;
}

static bool plain_digits(std::string_view v, size_t *out) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return false;
  size_t n = 0;
  for (unsigned char c : v) {
    if (!isdigit(c)) return false;
    size_t d = c - '0';
    if (n > (static_cast<size_t>(-1) - d) / 10) return false;
    n = n * 10 + d;
  }
  *out = n;
  return true;
}

// Fields lifted from lines that are still forwarded as received: the field
// holds every line's value joined, and the lines go out unchanged unless the
// field was changed.
const ShadowedField shadowed_fields[SHADOW_COUNT] = {
    {&HEADER::cache_control, "Cache-Control"},
    {&HEADER::expires, "Expires"},
    {&HEADER::accept_encoding, "Accept-Encoding"},
};

static void shadow_add(HEADER *h, int which, std::string_view value) {
  char *HEADER::*field = shadowed_fields[which].field;
  std::string joined = h->*field ? std::string(h->*field) + ", " + std::string(value) : std::string(value);
  set_owned(&(h->*field), joined);
  h->shadow[which] = joined;
  h->shadow_set |= 1u << which;
}

// Splits a comma-separated list into trimmed, lower-cased tokens.
static std::vector<std::string> list_tokens(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view token = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    size_t a = token.find_first_not_of(" \t");
    size_t b = token.find_last_not_of(" \t");
    if (a != std::string_view::npos) {
      std::string lowered(token.substr(a, b - a + 1));
      for (char &c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      out.push_back(std::move(lowered));
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

std::vector<std::string> connection_tokens(std::string_view value) { return list_tokens(value); }

bool hop_by_hop_field(std::string_view name, const std::vector<std::string> &tokens) {
  static constexpr std::string_view fixed[] = {"Connection", "Keep-Alive", "Proxy-Connection", "TE",
                                               "Trailer",    "Trailers",   "Transfer-Encoding", "Upgrade"};
  for (std::string_view f : fixed)
    if (field_name_is(name, f)) return true;
  for (const std::string &t : tokens)
    if (field_name_is(name, t)) return true;
  return false;
}

// "close" anywhere in the list wins over "keep-alive".
static void keep_alive_tokens(const std::vector<std::string> &tokens, int *out) {
  for (const std::string &t : tokens) {
    if (t == "close") {
      *out = 0;
      return;
    }
    if (t == "keep-alive") *out = 1;
  }
}

// A header value may hold visible bytes, blanks and obs-text; any other
// control byte is a message some parser would read differently. Eight bytes
// are screened at a time (a word with a byte below 0x20 or a DEL is looked
// at byte by byte: a tab is allowed).
static bool control_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

static bool clean_value(std::string_view value) {
  const char *p = value.data();
  size_t n = value.size(), i = 0;
  for (; i + wordscan::WORD <= n; i += wordscan::WORD) {
    uint64_t w = wordscan::load(p + i);
    if (wordscan::below(w, 0x20) | wordscan::equal(w, 0x7f))
      for (size_t j = i; j < i + wordscan::WORD; j++)
        if (control_byte(static_cast<unsigned char>(p[j]))) return false;
  }
  for (; i < n; i++)
    if (control_byte(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// The lines of the head after the first, with obs-fold continuation lines
// unfolded into their field's value (each fold becomes one blank). A line
// without folds is read where it lies; text holds only unfolded ones.
struct HeadLine {
  std::string_view line;
  std::string text;
  bool too_long = false;
};

static bool next_head_line(const char *&p, HeadLine *out) {
  if (line_break(*p)) return false;
  out->too_long = false;
  const char *end = strchr(p, '\n');
  size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
  const char *next = end ? end + 1 : p + n;
  if (*next != ' ' && *next != '\t') {
    std::string_view line(p, n);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out->too_long = line.size() > HEADER_LINE_MAX;
    out->line = line;
    p = next;
    return true;
  }
  out->text.clear();
  for (bool first = true; first || *p == ' ' || *p == '\t'; first = false) {
    size_t n = strcspn(p, "\n");
    std::string_view line(p, n);
    p += n;
    if (*p == '\n') p++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) {
      size_t a = line.find_first_not_of(" \t");
      line = a == std::string_view::npos ? std::string_view() : line.substr(a);
      while (!out->text.empty() && (out->text.back() == ' ' || out->text.back() == '\t')) out->text.pop_back();
      out->text += ' ';
    }
    if (out->text.size() + line.size() > HEADER_LINE_MAX) out->too_long = true;
    if (!out->too_long) out->text.append(line);
  }
  out->line = out->text;
  return true;
}

namespace {

// What the field lines of one head say about its framing, gathered while the
// lines are read and judged once they all are.
struct FramingState {
  bool response = false;
  bool xcache_seen = false;
  bool length_seen = false;
  std::string codings;  // every Transfer-Encoding line, joined
  bool coded = false;
  bool length_error = false;  // empty, negative, not a number, or two values
  std::vector<std::string> connection_tokens;
};

// A response the proxy cannot frame or read safely is a failed exchange;
// a request gets the status.
void framing_fault(HEADER *h, const FramingState &st, int status) {
  if (!h->framing_error) h->framing_error = st.response ? FRAMING_BAD_RESPONSE : status;
}

// Takes what the proxy reads from one field line into the head's fields;
// true when the line is forwarded as it stands.
bool absorb_field(HEADER *h, FramingState &st, std::string_view name, std::string_view value) {
  if (field_name_is(name, "Content-Length")) {
    size_t length = 0;
    if (!length_value(value, &length) || (st.length_seen && length != h->content_length)) {
      st.length_error = true;
    } else {
      h->content_length = length;
      h->flags |= HEADER_CONTENT_LENGTH;
    }
    st.length_seen = true;
  } else if (field_name_is(name, "Transfer-Encoding")) {
    if (!st.codings.empty()) st.codings += ", ";
    st.codings.append(value);
    st.coded = true;
  } else if (field_name_is(name, "Content-Type")) {
    set_owned(&h->content_type, value);
    set_owned(&h->mime_type, value.substr(0, value.find(';')));
  } else if (field_name_is(name, "Content-Encoding")) {
    set_owned(&h->content_encoding, value);
  } else if (field_name_is(name, "Accept-Encoding")) {
    shadow_add(h, SHADOW_ACCEPT_ENCODING, value);
    return true;
  } else if (field_name_is(name, "Location")) {
    set_owned(&h->location, value);
  } else if (field_name_is(name, "Host")) {
    set_owned(&h->host_header, value);
  } else if (field_name_is(name, "Referer")) {
    set_owned(&h->referer, value);
  } else if (field_name_is(name, "User-Agent")) {
    set_owned(&h->user_agent, value);
  } else if (field_name_is(name, "Cache-Control")) {
    shadow_add(h, SHADOW_CACHE_CONTROL, value);
    return true;
  } else if (field_name_is(name, "Expires")) {
    shadow_add(h, SHADOW_EXPIRES, value);
    return true;
  } else if (field_name_is(name, "If-Modified-Since")) {
    set_owned(&h->if_modified_since, value);
  } else if (field_name_is(name, "Last-Modified")) {
    set_owned(&h->last_modified, value);
  } else if (field_name_is(name, "Range")) {
    set_owned(&h->range, value);
  } else if (field_name_is(name, "Via")) {
    // Every received Via stays, in order, with the proxy's entry after.
    std::string joined = h->via ? std::string(h->via) + ", " + std::string(value) : std::string(value);
    set_owned(&h->via, joined);
  } else if (field_name_is(name, "Encapsulated")) {
    set_owned(&h->encapsulated, value);
  } else if (field_name_is(name, "X-Forwarded-For")) {
    std::string joined =
        h->x_forwarded_for ? std::string(h->x_forwarded_for) + ", " + std::string(value) : std::string(value);
    set_owned(&h->x_forwarded_for, joined);
  } else if (field_name_is(name, "Proxy-Authenticate")) {
    set_owned(&h->proxy_authenticate, value);
  } else if (field_name_is(name, "Proxy-Authorization")) {
    set_owned(&h->proxy_authorization, value);
  } else if (field_name_is(name, "WWW-Authenticate")) {
    // Joined so that re-emitting the field yields one line per challenge.
    std::string joined = h->www_authenticate ? h->www_authenticate : "";
    if (!joined.empty()) joined += "\r\nWWW-Authenticate: ";
    joined.append(value);
    if (joined.size() > WWW_AUTHENTICATE_MAX) joined.resize(WWW_AUTHENTICATE_MAX);
    set_owned(&h->www_authenticate, joined);
    h->flags |= HEADER_AUTHENTICATION;
  } else if (field_name_is(name, "Authorization")) {
    set_owned(&h->authorization, value);
    h->flags |= HEADER_AUTHENTICATION;
  } else if (field_name_is(name, "X-Cache") && !st.xcache_seen) {
    set_owned(&h->x_cache, value);
    st.xcache_seen = true;
  } else if (field_name_is(name, "TE") || field_name_is(name, "Trailers") || field_name_is(name, "Upgrade")) {
    // hop-by-hop: dropped
  } else if (field_name_is(name, "Keep-Alive")) {
    h->keep_alive = 1;
  } else if (field_name_is(name, "Connection")) {
    std::vector<std::string> tokens = connection_tokens(value);
    keep_alive_tokens(tokens, &h->keep_alive);
    st.connection_tokens.insert(st.connection_tokens.end(), tokens.begin(), tokens.end());
  } else if (field_name_is(name, "Proxy-Connection")) {
    keep_alive_tokens(list_tokens(value), &h->proxy_keep_alive);
  } else {
    return true;
  }
  return false;
}

// Once every line is read: the fields named in Connection stop passing, and
// the transfer codings and lengths decide how the body is framed.
void settle_framing(HEADER *h, FramingState &st) {
  // The fields the sender named in Connection are for this hop only.
  if (!st.connection_tokens.empty()) {
    for (HTTP_HEADER &line : h->headers)
      if (line.pass_through && hop_by_hop_field(line.name, st.connection_tokens)) line.pass_through = 0;
  }

  if (st.coded) {
    std::vector<std::string> list = list_tokens(st.codings);
    bool chunked_last = !list.empty() && list.back() == "chunked";
    bool chunked_inside = false;
    for (size_t i = 0; i + 1 < list.size(); i++)
      if (list[i] == "chunked") chunked_inside = true;
    if (!st.response) {
      // Only a body that ends in chunked has a length the proxy can find.
      if (!chunked_last || chunked_inside || list.size() > 1)
        framing_fault(h, st, chunked_last && !chunked_inside ? 501 : transfer_coding_error(st.codings));
      else
        h->chunked = 1;
      // Both framings at once is the classic request-smuggling shape.
      if (h->flags & HEADER_CONTENT_LENGTH) framing_fault(h, st, 400);
    } else {
      // The coding decides: a length beside it is ignored, and a body whose
      // last coding is not chunked ends when the server closes.
      h->flags &= ~HEADER_CONTENT_LENGTH;
      if (chunked_last && !chunked_inside) {
        h->chunked = 1;
        list.pop_back();
      } else {
        h->chunked = 0;
      }
      std::string rest;
      for (const std::string &c : list) rest += (rest.empty() ? "" : ", ") + c;
      h->transfer_codings = rest;
      // The coding frames the body: a length beside it does not count.
      st.length_error = false;
    }
  }
  if (st.length_error) framing_fault(h, st, 400);
}

}  // namespace

void http_header_list_parse(HEADER *h, const char *text) {
  const char *p = strchr(text, '\n');
  if (!p) return;
  p++;
  FramingState st;
  st.response = h->type == HEADER_RESPONSE;

  HeadLine head_line;
  while (next_head_line(p, &head_line)) {
    if (head_line.too_long) {
      // Cut and forwarded, a line would change meaning (a Content-Length
      // of 16,384 zeros read as 0): the message is refused instead.
      framing_fault(h, st, 431);
      continue;
    }
    std::string_view line = head_line.line;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (!st.response) framing_fault(h, st, 400);
      continue;
    }
    std::string_view name = line.substr(0, colon);
    if (!valid_field_name(name)) {
      // "Name : value" is read differently by different parsers; such a
      // line is never interpreted or forwarded.
      if (!st.response) framing_fault(h, st, 400);
      continue;
    }
    size_t start = line.find_first_not_of(" \t", colon + 1);
    std::string_view value;
    if (start != std::string_view::npos) value = line.substr(start, line.find_last_not_of(" \t") - start + 1);
    if (!clean_value(value)) {
      framing_fault(h, st, 400);
      continue;
    }
    int pass = absorb_field(h, st, name, value) ? 1 : 0;
    // One allocation for a usual head, kept below the allocator's large
    // requests (1 KiB), which make it sweep its fast lists first.
    if (h->headers.empty()) h->headers.reserve(12);
    h->headers.push_back(HTTP_HEADER{pass, std::string(name), std::string(value)});
  }
  settle_framing(h, st);
}

// ---- requests ------------------------------------------------------------------

static std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

static HEADER *refuse_request(HEADER *h, int status, int *refuse) {
  if (refuse) *refuse = status;
  http_header_free(h);
  return nullptr;
}

size_t request_target_max = TARGET_MAX;

// Four decimal parts of 0 to 255 without leading zeros: already the form
// host_canonical gives an address (the usual one: no conversion needed).
static bool plain_quad(const std::string &host) {
  constexpr int PARTS = 4;
  constexpr size_t DIGITS_MAX = 3;
  size_t i = 0, n = host.size();
  for (int part = 1;; part++) {
    size_t start = i;
    unsigned v = 0;
    while (i < n && i - start < DIGITS_MAX && host[i] >= '0' && host[i] <= '9') v = v * 10 + (host[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && host[start] == '0')) return false;
    if (part == PARTS) return i == n;
    if (i >= n || host[i] != '.') return false;
    i++;
  }
}

std::string host_canonical(const std::string &host) {
  if (plain_quad(host)) return host;
  // An IPv6 literal in its brackets, in the one form inet_ntop writes.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    struct in6_addr a6;
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1 &&
        inet_ntop(AF_INET6, &a6, text, sizeof text))
      return "[" + std::string(text) + "]";
    return host;
  }
  // The forms a resolver or a browser reads as an IPv4 address: one to four
  // parts, decimal, octal (leading 0) or hexadecimal (0x).
  if (host.empty() || host.find_first_not_of("0123456789abcdefx.") != std::string::npos) return host;
  struct in_addr a;
  if (!inet_aton(host.c_str(), &a)) return host;
  // Dotted quad by hand: inet_ntop formats each part through sprintf, and
  // this runs for every request.
  const unsigned char *part = reinterpret_cast<const unsigned char *>(&a.s_addr);
  std::string out;
  out.reserve(INET_ADDRSTRLEN);
  for (int i = 0; i < 4; i++) {
    if (i) out += '.';
    unsigned v = part[i];
    if (v >= 100) out += static_cast<char>('0' + v / 100);
    if (v >= 10) out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  }
  return out;
}

// Status codes a server may send.
static constexpr int STATUS_MIN = 100;
static constexpr int STATUS_MAX = 599;

static bool token_char(unsigned char c) {
  return isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A port is digits only, 1 to 65535: atoi would read "19001abc" or "+19001".
bool parse_port(const std::string &text, int *port) {
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (unsigned char c : text) {
    if (!isdigit(c)) return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  *port = n;
  return true;
}

HEADER *http_header_parse_request(const char *text, int *refuse) {
  if (refuse) *refuse = 0;
  if (!text) return refuse_request(nullptr, 400, refuse);
  size_t linelen = strcspn(text, "\r\n");
  std::string words[4];
  size_t pos = 0;
  for (int w = 0; w < 4; w++) {
    while (pos < linelen && (text[pos] == ' ' || text[pos] == '\t')) pos++;
    size_t end = pos;
    while (end < linelen && text[end] != ' ' && text[end] != '\t') end++;
    words[w].assign(text + pos, end - pos);
    pos = end;
  }
  std::string &method = words[0], &target = words[1], &version = words[2];
  if (method.empty() || target.empty() || version.empty() || !words[3].empty()) {
    putlog(L_ERROR | L_SECURITY, "malformatted request header");
    return refuse_request(nullptr, 400, refuse);
  }
  for (unsigned char c : method)
    if (!token_char(c)) {
      putlog(L_ERROR | L_SECURITY, "malformatted request header");
      return refuse_request(nullptr, 400, refuse);
    }
  for (unsigned char c : target)
    if (c < 0x21 || c == 0x7f) {
      putlog(L_ERROR | L_SECURITY, "malformatted request header");
      return refuse_request(nullptr, 400, refuse);
    }
  if (method.size() > METHOD_MAX) return refuse_request(nullptr, 501, refuse);
  // A cut target would fetch and cache the wrong resource.
  if (target.size() > request_target_max) return refuse_request(nullptr, 414, refuse);
  int version_number;
  if (version == "HTTP/1.1")
    version_number = 2;
  else if (version == "HTTP/1.0")
    version_number = 1;
  else
    return refuse_request(nullptr, 505, refuse);

  HEADER *h = header_new();
  set_owned(&h->method, method);
  if (!strcasecmp(method.c_str(), "CONNECT"))
    h->type = HEADER_CONNECT;
  else
    h->type = target[0] == '/' ? HEADER_ORIGIN : HEADER_PROXY;
  h->version = version_number;

  if (h->type == HEADER_ORIGIN) {
    header_set(&h->scheme, "http");
    h->port = 80;
    h->path = url_path_fix(target.c_str());
    header_set(&h->host, "");
  } else {
    std::string rest;
    if (h->type == HEADER_PROXY) {
      size_t colon = target.find(':');
      if (colon == std::string::npos || target.size() - colon - 1 < 2) {
        putlog(L_ERROR | L_SECURITY, "malformatted request header");
        return refuse_request(h, 400, refuse);
      }
      set_owned(&h->scheme, lower(target.substr(0, colon)));
      rest = target.size() > colon + 3 ? target.substr(colon + 3) : "";
    } else {
      header_set(&h->scheme, "connect");
      rest = target;
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
      h->path = url_path_fix(rest.c_str() + slash);
      rest.resize(slash);
    } else {
      header_set(&h->path, "/");
    }
    size_t at = rest.find('@');
    if (at != std::string::npos) {
      size_t ulen = rest.find(':');
      if (ulen != std::string::npos && ulen > 0 && ulen <= CREDENTIAL_MAX && ulen < at) {
        size_t plen = at - ulen - 1;
        if (plen > 0) {
          if (plen > CREDENTIAL_MAX) plen = CREDENTIAL_MAX;
          std::string user = rest.substr(0, ulen), password = rest.substr(ulen + 1, plen);
          h->user = url_decode_percent(user.c_str(), -1);
          h->password = url_decode_percent(password.c_str(), -1);
          h->flags |= HEADER_AUTHENTICATION;
        }
      }
      rest.erase(0, at + 1);
    }
    // An IPv6 literal keeps its brackets: the port is what follows them.
    size_t colon = rest.find(':');
    if (!rest.empty() && rest[0] == '[') {
      size_t close = rest.find(']');
      if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
        putlog(L_ERROR | L_SECURITY, "malformatted request header");
        return refuse_request(h, 400, refuse);
      }
      colon = close + 1 < rest.size() ? close + 1 : std::string::npos;
    }
    if (colon != std::string::npos) {
      if (!parse_port(rest.substr(colon + 1), &h->port)) {
        putlog(L_ERROR | L_SECURITY, "malformatted request header");
        return refuse_request(h, 400, refuse);
      }
      rest.resize(colon);
    } else {
      h->flags |= HEADER_DEFAULT_PORT;
      h->port = h->type == HEADER_CONNECT ? 443 : protocol_port(h->scheme);
    }
    // Only %XX is decoded: a "+" belongs to URL command arguments, and a
    // host never holds a blank.
    char *host = url_decode_percent(rest.c_str(), -1);
    std::string name = lower(host);
    free(host);
    // Rules see one form of an address, whichever way the client wrote it.
    size_t prefix = url_command_prefix(name.c_str());
    name = name.substr(0, prefix) + host_canonical(name.substr(prefix));
    set_owned(&h->host, name);
    // The host goes into request lines and Host headers: nothing but a
    // plain host name or address may pass, after the URL commands that
    // extraction will take off its front.
    if (!host_valid(h->host + url_command_prefix(h->host))) {
      putlog(L_ERROR | L_SECURITY, "malformatted request header");
      return refuse_request(h, 400, refuse);
    }
  }
  header_complete(h);
  http_header_list_parse(h, text);
  if (h->framing_error) return refuse_request(h, h->framing_error, refuse);
  if (h->flags & HEADER_CONTENT_LENGTH) h->flags |= HEADER_REQUEST_BODY;
  set_owned(&h->raw_text, std::string_view(text, header_length(text, strlen(text))));
  return h;
}

// ---- responses -----------------------------------------------------------------

static HEADER *response_rest(HEADER *h, const char *text, int status) {
  if (status < STATUS_MIN || status > STATUS_MAX) {
    putlog(L_ERROR | L_HEADER, "server status %d is outside 100-599", status);
    http_header_free(h);
    return nullptr;
  }
  h->status = status;
  http_header_list_parse(h, text);
  if (h->framing_error) {
    // Relayed, a head like this would be framed differently by the client.
    putlog(L_ERROR | L_HEADER, "server response with a malformed or ambiguous head refused");
    http_header_free(h);
    return nullptr;
  }
  // Never a body: no framing is read or sent.
  if ((status >= 100 && status < 200) || status == 204 || status == 304) {
    h->flags &= ~HEADER_CONTENT_LENGTH;
    h->chunked = 0;
    h->transfer_codings.clear();
  }
  if (status == 401 || status == 407) h->flags |= HEADER_AUTHENTICATION;
  set_owned(&h->raw_text, std::string_view(text, header_length(text, strlen(text))));
  return h;
}

HEADER *http_header_parse_response(const char *text) {
  if (!text) return nullptr;
  size_t linelen = strcspn(text, "\n");
  if (linelen > STATUS_LINE_MAX) {
    putlog(L_ERROR | L_HEADER, "malformatted server response:\n%s", text);
    return nullptr;
  }
  HEADER *h = header_new();
  h->type = HEADER_RESPONSE;
  // The usual status line, "HTTP/1.x NNN ...", without the scanner.
  if (linelen >= 12 && !strncmp(text, "HTTP/1.", 7) && (text[7] == '0' || text[7] == '1') && text[8] == ' ' &&
      isdigit((unsigned char)text[9]) && isdigit((unsigned char)text[10]) && isdigit((unsigned char)text[11]) &&
      (linelen == 12 || text[12] == ' ' || text[12] == '\r')) {
    int status = (text[9] - '0') * 100 + (text[10] - '0') * 10 + (text[11] - '0');
    if (status >= 1) {
      h->version = text[7] == '1' ? 2 : 1;
      return response_rest(h, text, status);
    }
  }
  std::string first(text, linelen);
  char proto[11], major, minor;
  int status = 0;
  if (sscanf(first.c_str(), "%10[^/]/%c.%c %d", proto, &major, &minor, &status) != 4) {
    putlog(L_DEBUG | L_REQUEST, "HTTP/0.9 header");
    h->version = 0;
    h->status = 200;
    header_set(&h->raw_text, "HTTP/1.1 200 OK\r\n\r\n");
    return h;
  }
  char word[11] = "";
  char code[11] = "";
  sscanf(first.c_str(), "%10s %10s", word, code);
  h->version = !strcmp(word, "HTTP/1.1") ? 2 : 1;
  if (status < 1) {
    putlog(L_ERROR | L_HEADER, "malformatted server response:\n%s", text);
    http_header_free(h);
    return nullptr;
  }
  return response_rest(h, text, status);
}

// ---- chunked bodies ------------------------------------------------------------

// Hex digits of a chunk size that fit a signed 64-bit length.
static constexpr size_t CHUNK_SIZE_DIGITS_MAX = 15;

long long chunk_size_parse(const char *line, size_t length) {
  size_t i = 0;
  long long size = 0;
  // strtoll would also take "0x1a", "+1a", " 1a" and "-0": a peer reading
  // one of those differently from the proxy frames the body differently.
  while (i < length && isxdigit(static_cast<unsigned char>(line[i]))) {
    if (i >= CHUNK_SIZE_DIGITS_MAX) return -1;
    int c = tolower(static_cast<unsigned char>(line[i]));
    size = size * 16 + (isdigit(c) ? c - '0' : c - 'a' + 10);
    i++;
  }
  if (i == 0) return -1;
  if (i < length) {
    char c = line[i];
    if (c != ';' && c != '\r' && c != '\n' && c != ' ' && c != '\t') return -1;
  }
  return size;
}
