// HTTP (and ICAP) message heads and absolute URLs: reading, parsing,
// serialising and the URL helpers.
//
// A parsed head keeps every received header line in order, and lifts the
// headers the proxy itself must understand into dedicated fields. When a head
// is written again only the lines marked pass-through come from the list; the
// dedicated fields are re-emitted in a fixed order, so hop-by-hop headers are
// dropped and a filter that changes a dedicated field is sure to reach the
// wire.
#pragma once

#include <strings.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct CONNECTION_T;
class Filebuf;

// Head limits. HEADER_MAX is the text a head may hold when read from a
// socket; longer heads are refused.
constexpr size_t HEADER_BUFFER = 81920;
constexpr size_t HEADER_MAX = 81917;
constexpr size_t HEADER_LINE_MAX = 16384;
constexpr size_t METHOD_MAX = 23;
// Longest request target by default; the general settings change it.
constexpr size_t TARGET_MAX = 8000;
extern size_t request_target_max;
constexpr size_t VERSION_MAX = 9;
constexpr size_t STATUS_LINE_MAX = 255;
constexpr size_t CREDENTIAL_MAX = 128;
constexpr size_t WWW_AUTHENTICATE_MAX = 8191;

// HEADER::type
enum : int {
  HEADER_CONNECT = 0,
  HEADER_RESPONSE = 1,
  HEADER_PROXY = 2,      // absolute URL
  HEADER_ORIGIN = 3,     // path only
  HEADER_ICAP_REQUEST = 4,
  HEADER_ICAP_RESPONSE = 5,
  HEADER_ICAP_RESPONSE2 = 6,
};

// HEADER::flags
enum : unsigned int {
  HEADER_FILTERED = 0x1,         // filtered_headers is in force
  HEADER_FILTERED_AS_IS = 0x10,  // filtered, every line kept: headers is in force
  HEADER_CONTENT_LENGTH = 0x2,   // content_length is valid
  HEADER_DEFAULT_PORT = 0x4,     // the request URL named no port
  HEADER_AUTHENTICATION = 0x8,   // carries credentials or a challenge
  HEADER_REQUEST_BODY = 0x100000,
};

// Serialiser modes.
enum : int { SEND_ORIGIN = 0, SEND_PARENT = 1, SEND_CLIENT = 2 };

struct HTTP_HEADER {
  int pass_through = 0;  // 1: re-emitted verbatim
  std::string name;      // as received
  std::string value;     // leading blanks removed
};

// Whether a field name is the given one, in any case. Lengths first: a name
// is compared with many that it is not. Always inlined, so that a literal's
// length is known when compiling (the parser compares each line with some
// thirty names).
[[gnu::always_inline]] inline bool field_name_is(std::string_view name, std::string_view field) {
  return name.size() == field.size() && !strncasecmp(name.data(), field.data(), field.size());
}
inline bool header_line_is(const HTTP_HEADER &line, std::string_view field) { return field_name_is(line.name, field); }

// framing_error of a response that cannot be relayed: the exchange failed.
constexpr int FRAMING_BAD_RESPONSE = 502;

// Fields lifted from header lines that are still forwarded as received.
enum : int { SHADOW_CACHE_CONTROL, SHADOW_EXPIRES, SHADOW_ACCEPT_ENCODING, SHADOW_COUNT };

struct HEADER {
  char *raw_text = nullptr;
  char *url = nullptr;
  int type = 0;
  int version = 1;
  int port = 0;
  int status = -1;
  size_t content_length = 0;
  int chunked = 0;
  int keep_alive = -1;
  int proxy_keep_alive = -1;
  char *user = nullptr, *password = nullptr;
  char *method = nullptr;
  char *scheme = nullptr;
  char *host = nullptr;
  char *path = nullptr;
  char *referer = nullptr, *user_agent = nullptr, *location = nullptr;
  char *content_type = nullptr, *content_encoding = nullptr, *accept_encoding = nullptr;
  char *www_authenticate = nullptr;
  char *authorization = nullptr;
  char *range = nullptr;
  char *proxy_authenticate = nullptr, *proxy_authorization = nullptr;
  char *host_header = nullptr;
  char *mime_type = nullptr;
  char *cache_control = nullptr, *expires = nullptr, *if_modified_since = nullptr;
  char *last_modified = nullptr;
  char *warning = nullptr, *age = nullptr;
  char *x_cache = nullptr;
  char *x_forwarded_for = nullptr;
  char *via = nullptr;
  char *encapsulated = nullptr;
  std::vector<HTTP_HEADER> headers;
  std::vector<HTTP_HEADER> filtered_headers;
  unsigned int flags = 0;
  // Set by http_header_list_parse when the message framing is ambiguous or
  // unsupported: 400, or 501 for an unknown transfer coding. Requests with
  // it set are refused; responses resolve it (chunked wins).
  int framing_error = 0;
  // Transfer codings of a response before its final chunked ("gzip" of
  // "gzip, chunked"), or of a body that ends at close.
  std::string transfer_codings;
  // What each shadowed field held as parsed (bit set in shadow_set): while
  // the field is unchanged its lines go out as received.
  std::string shadow[SHADOW_COUNT];
  unsigned int shadow_set = 0;
};

// The lines that go out: the header filter's list once it changed any.
inline std::vector<HTTP_HEADER> &header_lines_in_force(HEADER *h) {
  return (h->flags & HEADER_FILTERED) ? h->filtered_headers : h->headers;
}
inline const std::vector<HTTP_HEADER> &header_lines_in_force(const HEADER *h) {
  return (h->flags & HEADER_FILTERED) ? h->filtered_headers : h->headers;
}

struct ShadowedField {
  char *HEADER::*field;
  const char *name;
};
extern const ShadowedField shadowed_fields[SHADOW_COUNT];

// Replaces an owned text field with a copy of value (null clears it).
void header_set(char **field, const char *value);
// Replaces an owned text field with the parts joined, built in place (one
// allocation; a part may be a view of the field's old text).
void header_set_joined(char **field, std::initializer_list<std::string_view> parts);

// ---- reading -----------------------------------------------------------

// Per-line state machine behind header_get, independent of sockets: feed
// lines as read (each ending in LF unless the read stopped); complete() is
// true once the head ended.
class HeaderReader {
 public:
  enum State { MORE, DONE, TOO_LARGE, BAD };  // BAD: a NUL byte
  // The text of an earlier reader of this thread when one is spare (a head
  // is read twice per request); otherwise room for most heads, one
  // allocation instead of one per doubling (just below the allocator's
  // large requests, which make it sweep its fast lists). A reader owns its
  // text while it lives, so fibers of a thread never share one.
  HeaderReader();
  ~HeaderReader();
  HeaderReader(const HeaderReader &) = delete;
  HeaderReader &operator=(const HeaderReader &) = delete;
  State add_line(const char *line, size_t len);
  bool empty() const { return text_.empty(); }
  const std::string &text() const { return text_; }
  size_t room() const { return HEADER_MAX - text_.size(); }

 private:
  std::string text_;
};

bool detect_end_of_headers(const char *text, size_t length);
size_t header_length(const char *text, size_t max);
int header_type(const char *text, size_t length);

// ---- parsing -------------------------------------------------------------

// Null on a malformed or refused head; *refuse (when given) is then the
// status to answer: 400, 414 (target too long), 501 (unknown transfer
// coding).
HEADER *http_header_parse_request(const char *text, int *refuse = nullptr);
HEADER *http_header_parse_response(const char *text);
// The field names a Connection field value lists, lower-cased.
std::vector<std::string> connection_tokens(std::string_view value);
// A field for one hop only: hop-by-hop by its name (Connection, Keep-Alive,
// Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade) or named by
// the head's Connection fields (tokens, as connection_tokens gives them).
// Such a field is neither forwarded nor stored.
bool hop_by_hop_field(std::string_view name, const std::vector<std::string> &tokens);
void http_header_list_parse(HEADER *header, const char *text);

HEADER *header_new();
HEADER *http_header_dup(const HEADER *header);
void http_header_free(HEADER *header);
void header_complete(HEADER *header);

// An IPv4 address written in another form ("2130706433", "127.1",
// "0x7f.1", "0177.0.0.1") as its dotted quad; any other host unchanged.
std::string host_canonical(const std::string &host);
// A port: digits only, 1 to 65535.
bool parse_port(const std::string &text, int *port);

// A host the proxy may put on the wire: a DNS name (letters, digits, "-",
// "_", ".") or an IPv4 literal, at most 255 bytes.
bool host_valid(const char *host);

// The size of a chunk from its line ("1a;name=value\r\n"): hex digits
// only, then an extension, blanks or the line end. -1 when the line is not
// a chunk size or the size does not fit.
long long chunk_size_parse(const char *line, size_t length);

// ---- writing -------------------------------------------------------------

// What a cookie filter made of a Set-Cookie or Cookie line being written.
enum class CookieLine : int8_t {
  Unchanged,  // no cookie found: the line is written as received when it passes
  Drop,       // the line is left out
  Rebuilt,    // the line is written with the filter's value
};
// Outgoing: a request's Cookie to the server; incoming: a response's
// Set-Cookie to the client.
enum class CookieDirection : uint8_t { Outgoing, Incoming };
// Decides one cookie line of a head for the context's connection (passed
// through); Rebuilt puts the new value into *out.
using header_cookie_fn = CookieLine (*)(CONNECTION_T *connection, const HTTP_HEADER &line,
                                        CookieDirection direction, std::string *out);

// What the serialiser needs from the connection. Filled from the
// connection by header_send_filebuf; tests fill it directly.
struct HEADER_SEND_CONTEXT {
  CONNECTION_T *connection = nullptr;
  int *keepalive_client = nullptr;  // cleared for unframed responses
  int keepalive_server = 0;
  int client_request_type = -1;      // type of the client's request head
  const char *request_host = nullptr;  // for cookie log lines
  const char *parent_authorization = nullptr;  // mode 1 credentials
  header_cookie_fn cookie_filter = nullptr;    // null writes cookie lines as they are
};

// Appends the serialised head. Returns 0, or -1 (buffer unchanged) when a
// value would carry CR, LF or NUL onto the wire.
int header_serialise(Filebuf *buffer, const HEADER *header, HEADER_SEND_CONTEXT *context,
                     int mode);

// ---- proxy-generated heads --------------------------------------------

HEADER *auth_header(int www, int offer_negotiate, const char *realm);
// Via and X-Cache values (the connection forms are in core/headio).
// Appends "1.x RECEIVED_BY (Korvane/VERSION)" to the Via of header.
void via_header_set(HEADER *header, const char *received_by, const char *version);
void xcache_header_set(HEADER *header, int miss, const char *version);
// conditional_header (header, entry) belongs with the cache entry; it
// formats the entry's retrieval time through this.
void conditional_header_time(HEADER *header, time_t retrieved);

// ---- URLs ------------------------------------------------------------------

struct URL {
  char *user = nullptr, *password = nullptr;
  char *scheme = nullptr;
  char *host = nullptr;
  char *path = nullptr;
  int port = 0;
};

URL *url_parse(const char *text);
char *url_create(const URL *url);
void url_free(URL *url);
bool urlcmp(const URL *a, const URL *b);
int protocol_port(const char *scheme);

// Owned results. max: bytes to read, -1 for all.
char *url_encode(const char *text, int max);
char *url_decode(const char *text, int max);
// Percent coding only: "+" stays "+" and a space is written %20. Used for
// URL credentials (a password with "+" survives a request line) and hosts.
char *url_encode_percent(const char *text, int max);
char *url_decode_percent(const char *text, int max);
// In place; returns text.
char *url_strip(char *text);
// The path as sent upstream: cut at "#"; blanks, control bytes and bytes
// 0x7F-0xFF percent-encoded (never dropped).
char *url_path_fix(const char *path);
// Blanks, control bytes and bytes 0x7F-0xFF percent-encoded, everything
// else as it is: a URL that may stand in a request line or a Location.
std::string url_escape_unsafe(std::string_view text);
// Percent escapes decoded, every byte kept (NUL too); "+" and a "%"
// without two hex digits stay as they are.
std::string url_unescape(std::string_view text);
char *resolve_path(const char *path);
// The form in which rules and lists compare a request path (RFC 3986
// 6.2.2): percent-encoded unreserved characters decoded (and "/" too when
// decode_slash), runs of "/" made one and dot segments resolved in the part
// before the query, so that an encoded or dotted spelling meets the plain
// one. Other escapes stay as they are.
std::string url_path_normalise(std::string_view path, bool decode_slash);
