// The texts of the FTP gateway that need no socket: control replies,
// data addresses, directory listings and the listing page, the decoding of
// paths and form values, and the token that guards changing actions.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Longest part of a reply line that is kept; the rest of a longer line is
// read and dropped as part of the same line, never taken for a new one.
constexpr size_t FTP_LINE_KEEP = 127;
// Lines one reply may span before the server is taken for broken.
constexpr int FTP_REPLY_LINES_MAX = 1000;

// Incremental reader of control replies (RFC 959 4.2): a reply is one line
// "ddd text", or lines from "ddd-text" up to the first line that starts
// with the same code and a blank. Fed byte blocks as they arrive.
class FtpReplyReader {
 public:
  enum Result { MORE = 0, DONE = 1, BAD = -1 };
  // Consumes bytes up to the end of one reply; *used tells how many. DONE:
  // code() and text() hold the reply; the next feed starts a new one.
  Result feed(const char *data, size_t length, size_t *used);
  int code() const { return code_; }
  // The first line of the reply (without CR LF), at most FTP_LINE_KEEP
  // characters.
  const std::string &text() const { return first_; }
  // The last line, kept the same way.
  const std::string &last() const { return line_; }

 private:
  Result line_end();
  std::string line_;
  std::string first_;
  size_t line_length_ = 0;
  bool multi_ = false;
  int code_ = 0;
  int lines_ = 0;
};

// "h1,h2,h3,h4,p1,p2" (text after the last number ignored); false unless
// there are six numbers of at most 255 each.
bool ftpport_parse(const char *text, uint32_t *address, int *port);
// The PORT argument for a host-order IPv4 address and port.
std::string ftpport_create(uint32_t address, int port);
// The directory named in a 257 reply ("\"/a \"\"b\"\"\" ..." gives /a "b").
bool ftp_pwd_parse(const std::string &text, std::string *directory);

// Permission bits of a 10-character mode text ("drwxr-xr-x").
unsigned int mode_parse(const char *text);
std::string mode_create(unsigned int mode);

struct dir_t {
  int type = 0;  // 1 directory, 0 other
  unsigned int mode = 0;
  std::string owner, group;
  unsigned long long size = 0;
  struct tm tm = {};
  time_t mtime = 0;
  std::string name;  // directories end with "/"
};

// Words of a listing line beyond which the rest of the line is not split.
constexpr int LISTING_WORDS_MAX = 64;
// Longest name taken from a listing line.
constexpr size_t LISTING_NAME_MAX = 1024;

// Parses UNIX and DOS style listings; lines it cannot read are skipped.
// now: the year of UNIX dates given with a time of day.
std::vector<dir_t> dir_list_parse(std::string_view listing, time_t now);
// descending: 0 ascending; field: 1 name, 2 size, 3 date (others: unchanged).
void dir_list_sort(std::vector<dir_t> &list, int descending, int field);
// Keeps the entries whose name matches the case-insensitive pattern; a
// pattern that does not compile keeps all.
void dir_list_filter(std::vector<dir_t> &list, const char *pattern);

// Percent-decodes once; false when the text holds (or decodes to) CR, LF or
// NUL, or a broken escape. plus: "+" is a blank (form values).
bool ftp_decode(std::string_view text, bool plus, std::string *out);
// Name/value pairs of a query string or a form body, decoded; false when a
// name or value is refused by ftp_decode.
bool ftp_form_parse(std::string_view text, std::vector<std::pair<std::string, std::string>> *fields);
// Percent-encodes a path for a link (the "/" separators stay).
std::string ftp_path_encode(std::string_view path);
// The user information of the absolute URL in a request line with its "@"
// ("user:pass@"), byte for byte as the client wrote it; empty when the
// URL has none. It ends at the first "@" of the authority, where the head
// parser ends it.
std::string ftp_url_userinfo(std::string_view request_line);

// The breadcrumb of a directory path: links to "/" and to each segment.
std::string path_to_url(const std::string &path);

// What the listing page shows.
struct ListingPage {
  std::string host;
  int port = 21;
  std::string path;         // decoded, ends with "/"
  std::string style;        // style sheet text
  std::string token;        // for the action form; empty: no actions offered
  std::string notice;       // a reply to show above the table (escaped here)
  std::string interface_host;
};
std::string listing_page(const ListingPage &page, const std::vector<dir_t> &list);

// The token a form for changing actions carries: a keyed digest of who asks
// (client address and user) and of the directory URL, under a key made when
// the process started.
std::string ftp_action_token(const std::string &client, const std::string &user, const std::string &url);
bool ftp_action_token_check(const std::string &token, const std::string &client, const std::string &user,
                            const std::string &url);
