/*
 * Reads FTP control replies as they arrive, converts PORT arguments, 257 directory names and
 * permission texts, parses UNIX and DOS listings into dir_t entries, decodes and encodes paths and
 * form values, and builds the HTML listing page. FtpReplyReader keeps its partial line, first
 * line, code and line count between feed calls, so one reader must be fed one control connection's
 * bytes in order. dir_list_parse gives entries with an mtime and a trailing "/" on directories,
 * which dir_list_sort and dir_list_filter reorder or trim in place before listing_page renders
 * them. Action tokens are an HMAC-SHA256 under a random key made once per process, so a token made
 * before a restart no longer checks.
 */
#include "engine/proto_ftp/ftp_text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/regexp/regexp.h"

// ---- replies ------------------------------------------------------------------------

static int code_of(const std::string &line, char *separator) {
  // Gives the three leading digits as a number and stores the fourth character as the separator,
  // or a blank when the line is exactly three digits; -1 when any of the first three is not a
  // digit. Example: "230-Welcome" gives 230 and '-'.
  if (line.size() < 3) return -1;
  for (int i = 0; i < 3; i++)
    if (line[i] < '0' || line[i] > '9') return -1;
  *separator = line.size() > 3 ? line[3] : ' ';
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

// Judges the finished line, with any trailing CR removed. It returns BAD once more than
// FTP_REPLY_LINES_MAX lines have come, or when the first line has a code below 100 or no blank or
// dash after the digits. Otherwise it returns MORE while a multi-line reply is open and DONE at
// its closing line.
FtpReplyReader::Result FtpReplyReader::line_end() {
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  if (++lines_ > FTP_REPLY_LINES_MAX) return BAD;
  char sep = 0;
  int code = code_of(line_, &sep);
  if (!multi_) {
    // The first line must carry the code; anything else is not a reply.
    if (code < 100 || (sep != ' ' && sep != '-')) return BAD;
    code_ = code;
    // The first line is kept as stored, so it is at most FTP_LINE_KEEP characters long.
    first_ = line_;
    if (sep == '-') {
      multi_ = true;
      return MORE;
    }
    return DONE;
  }
  // Inside a multi-line reply only the same code and a blank end it.
  return code == code_ && sep == ' ' ? DONE : MORE;
}

// code_ and first_ are cleared only when no line, partial line or multi-line reply is pending.
// This means code() and text() still describe the last finished reply until the next feed begins a
// new one.
FtpReplyReader::Result FtpReplyReader::feed(const char *data, size_t length, size_t *used) {
  if (lines_ == 0 && line_length_ == 0 && !multi_) {
    first_.clear();
    code_ = 0;
  }
  for (size_t i = 0; i < length; i++) {
    char c = data[i];
    if (c == '\n') {
      // *used counts the newline itself. The caller passes the bytes after it to the next feed,
      // because a second reply in the same block is left unread here.
      Result r = line_end();
      *used = i + 1;
      line_length_ = 0;
      if (r == MORE) {
        line_.clear();
        continue;
      }
      // DONE and BAD both end the reply, so the next feed starts afresh. After DONE, line_ keeps
      // the closing line for last(); after BAD it is cleared.
      multi_ = false;
      lines_ = 0;
      if (r == DONE) return DONE;
      line_.clear();
      return BAD;
    }
    // Only the start of a line counts: the rest of a long line is dropped
    // with it, so that text a server echoes can never start a reply.
    if (line_length_ == 0) line_.clear();
    // Bytes past FTP_LINE_KEEP are counted but not stored. A 200-byte line keeps 127 characters
    // while line_length_ reaches 200.
    if (line_length_ < FTP_LINE_KEEP) line_ += c;
    line_length_++;
  }
  *used = length;
  // A block that ends mid-line uses all its bytes, and the partial line continues with the next
  // feed.
  return MORE;
}

// ---- addresses ----------------------------------------------------------------------

bool ftpport_parse(const char *text, uint32_t *address, int *port) {
  // Reads six comma-separated decimal numbers of one to three digits, with blanks allowed around
  // each. Example: "192,168,0,1,4,1" gives address 0xC0A80001 and port 4*256+1 = 1025.
  if (!text) return false;
  unsigned long n[6];
  const char *p = text;
  for (int i = 0; i < 6; i++) {
    while (*p == ' ') p++;
    if (*p < '0' || *p > '9') return false;
    unsigned long v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned long>(*p - '0');
      // The digit limit stops v from growing before the 255 check, but it also refuses "0001" even
      // though its value is 1.
      if (++digits > 3) return false;
      p++;
    }
    if (v > 255) return false;
    n[i] = v;
    while (*p == ' ') p++;
    if (i < 5) {
      if (*p != ',') return false;
      p++;
    }
  }
  *address = static_cast<uint32_t>((n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3]);
  *port = static_cast<int>(n[4] * 256 + n[5]);
  return true;
}

// Writes the address bytes high first, then the port as high and low byte; only the low 16 bits of
// port are used. Port 1025 ends in ",4,1".
std::string ftpport_create(uint32_t address, int port) {
  char text[64];
  snprintf(text, sizeof text, "%u,%u,%u,%u,%d,%d", (address >> 24) & 0xff, (address >> 16) & 0xff,
           (address >> 8) & 0xff, address & 0xff, (port >> 8) & 0xff, port & 0xff);
  putlog(L_DEBUG | L_REQUEST, "ftp: ftpport_create: %s", text);
  return text;
}

// Takes the text between the first double quote and the next quote that is not doubled, turning
// each doubled quote into one. It returns false when no quote opens or none closes the name. Text
// before and after the quotes is ignored.
bool ftp_pwd_parse(const std::string &text, std::string *directory) {
  size_t open = text.find('"');
  if (open == std::string::npos) return false;
  std::string out;
  for (size_t i = open + 1; i < text.size(); i++) {
    if (text[i] != '"') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '"') {
      out += '"';
      i++;
      continue;
    }
    *directory = out;
    return true;
  }
  return false;
}

// ---- permission bits -----------------------------------------------------------------

unsigned int mode_parse(const char *text) {
  // Character 0, the file type, is not read. Each 'r', 'w' or 'x' sets the octal bit for its
  // place, 0400 down to 0001. 's' in place 3 adds 04000 with execute, 'S' in place 6 adds 02000
  // with execute, and 't' in place 9 adds 01000 with execute. A text shorter than 10 characters
  // gives 0.
  if (!text || strlen(text) < 10) return 0;
  unsigned int m = 0;
  if (text[1] == 'r') m |= 0x100;
  if (text[2] == 'w') m |= 0x80;
  if (text[3] == 'x') m |= 0x40;
  if (text[3] == 's') m |= 0x40 | 0x800;
  if (text[4] == 'r') m |= 0x20;
  if (text[5] == 'w') m |= 0x10;
  if (text[6] == 'x') m |= 0x8;
  if (text[6] == 'S') m |= 0x8 | 0x400;
  if (text[7] == 'r') m |= 0x4;
  if (text[8] == 'w') m |= 0x2;
  if (text[9] == 'x') m |= 0x1;
  if (text[9] == 't') m |= 0x1 | 0x200;
  return m;
}

// The type character is always '-', even for a directory. Example: 0x1ED (0755) gives
// "-rwxr-xr-x", the same bits mode_parse reads from "drwxr-xr-x".
std::string mode_create(unsigned int m) {
  std::string s = "-";
  s += (m & 0x100) ? 'r' : '-';
  s += (m & 0x80) ? 'w' : '-';
  s += (m & 0x800) ? 's' : (m & 0x40) ? 'x' : '-';
  s += (m & 0x20) ? 'r' : '-';
  s += (m & 0x10) ? 'w' : '-';
  s += (m & 0x400) ? 'S' : (m & 0x8) ? 'x' : '-';
  s += (m & 0x4) ? 'r' : '-';
  s += (m & 0x2) ? 'w' : '-';
  s += (m & 0x200) ? 't' : (m & 0x1) ? 'x' : '-';
  return s;
}

// ---- listings ---------------------------------------------------------------------------

namespace {
// Byte offsets [start, end) of one word in the line, so the name can be cut from the raw line with
// its inner blanks.
struct Word {
  size_t start, end;
};

// Splits on blanks only, so tabs stay inside words, and stops after LISTING_WORDS_MAX words.
std::vector<Word> split_words(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size() && static_cast<int>(words.size()) < LISTING_WORDS_MAX) {
    while (i < line.size() && line[i] == ' ') i++;
    if (i >= line.size()) break;
    size_t s = i;
    while (i < line.size() && line[i] != ' ') i++;
    words.push_back({s, i});
  }
  return words;
}

// True for digits with exactly two dashes anywhere; field widths are not checked.
bool dos_date(std::string_view w) {
  // mm-dd-yy or mm-dd-yyyy
  int dashes = 0;
  for (char c : w) {
    if (c == '-')
      dashes++;
    else if (c < '0' || c > '9')
      return false;
  }
  return dashes == 2;
}

// Value of the leading digits, stopping at the first other character; "<DIR>" or an empty word
// gives 0.
unsigned long long number_of(std::string_view w) {
  unsigned long long v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// The name runs from a word start to the first CR or LF. Trailing blanks are dropped, inner ones
// are kept, and the name is cut to LISTING_NAME_MAX bytes.
std::string name_from(std::string_view line, size_t start) {
  std::string name(line.substr(start));
  size_t cut = name.find_first_of("\r\n");
  if (cut != std::string::npos) name.resize(cut);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > LISTING_NAME_MAX) name.resize(LISTING_NAME_MAX);
  return name;
}
}  // namespace

// Splits on LF with an optional CR and skips empty lines and lines starting with "total" in any
// case. Words from a "->" word onward are not counted, so a symlink line is judged by its columns
// before the target.
std::vector<dir_t> dir_list_parse(std::string_view listing, time_t now) {
  std::vector<dir_t> list;
  struct tm today;
  // Gives the year for UNIX dates written with a time of day.
  localtime_r(&now, &today);
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? listing.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || !strncasecmp(std::string(line.substr(0, 5)).c_str(), "total", 5)) continue;
    std::vector<Word> words = split_words(line);
    int count = static_cast<int>(words.size());
    for (int i = 0; i < static_cast<int>(words.size()); i++)
      if (line.substr(words[i].start, words[i].end - words[i].start) == "->") {
        count = i;
        break;
      }
    auto word = [&](int i) { return std::string(line.substr(words[i].start, words[i].end - words[i].start)); };
    std::string text(line);
    dir_t e;
    // DOS form: a date, a 12-hour time with AM/PM, "<DIR>" or a size, then the name. These lines
    // carry no mode or owner, so the mode is fixed at 0755 and owner and group are "0".
    if (count >= 4 && dos_date(word(0))) {
      putlog(L_DEBUG | L_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", count, text.c_str());
      std::string when = word(0) + " " + word(1);
      if (!strptime(when.c_str(), "%m-%d-%y %I:%M%p", &e.tm)) continue;
      e.name = name_from(line, words[3].start);
      std::string third = word(2);
      // Any third word that contains "dir" in any case marks a directory, and its size is 0.
      e.type = s_strcasestr(third.c_str(), "dir") ? 1 : 0;
      e.size = e.type ? 0 : number_of(third);
      e.mode = mode_parse("drwxr-xr-x");
      e.owner = e.group = "0";
    } else if (count > 8) {
      putlog(L_DEBUG | L_HEADER, "FTP: columns: %d: parsing ftp dir entry: %s", count, text.c_str());
      std::string when = word(5) + " " + word(6) + " " + word(7);
      const char *end;
      // A colon in word 7 means a time of day without a year, so the year is taken from now
      // whatever the month. A year form leaves the hour and minute at 0, since e.tm starts zeroed.
      if (word(7).find(':') != std::string::npos) {
        end = strptime(when.c_str(), "%b %d %H:%M", &e.tm);
        e.tm.tm_year = today.tm_year;
      } else {
        end = strptime(when.c_str(), "%b %d %Y", &e.tm);
      }
      if (!end) continue;
      std::string perms = word(0);
      e.name = name_from(line, words[8].start);
      // For a symlink the name is cut at the first " -> ".
      if (perms[0] == 'l') {
        size_t arrow = e.name.find(" -> ");
        if (arrow != std::string::npos) e.name.resize(arrow);
      }
      e.size = number_of(word(4));
      e.owner = word(2);
      e.group = word(3);
      e.mode = mode_parse(perms.c_str());
      e.type = perms[0] == 'd' ? 1 : 0;
    } else {
      putlog(L_ERROR | L_NETWORK, "FTP: columns: %d: unparsable ftp dir entry: %s", count, text.c_str());
      continue;
    }
    // Skips empty names and the "." and ".." entries.
    if (e.name.empty() || e.name == "." || e.name == "..") continue;
    // A tm_isdst of -1 lets mktime decide daylight saving, so dates are read as local time. mktime
    // works on a copy because it normalises its argument, which leaves e.tm exactly as parsed.
    e.tm.tm_isdst = -1;
    struct tm copy = e.tm;
    e.mtime = mktime(&copy);
    if (e.type) e.name += "/";
    list.push_back(std::move(e));
  }
  return list;
}

// stable_sort keeps listing order among equal keys, and a field outside 1-3 gives a comparator
// that is always false, so the order stays unchanged. Names compare case-insensitively. Sorting by
// size puts directories first when ascending and last when descending, then orders by size.
void dir_list_sort(std::vector<dir_t> &list, int descending, int field) {
  auto before = [&](const dir_t &a, const dir_t &b) -> bool {
    switch (field) {
      case 1: {
        int c = strcasecmp(a.name.c_str(), b.name.c_str());
        return descending ? c > 0 : c < 0;
      }
      case 2:
        if (a.type != b.type) return descending ? a.type < b.type : a.type > b.type;
        return descending ? a.size > b.size : a.size < b.size;
      case 3:
        return descending ? a.mtime > b.mtime : a.mtime < b.mtime;
      default:
        return false;
    }
  };
  std::stable_sort(list.begin(), list.end(), before);
}

// Entries for which reg_exec gives non-zero are erased. A null or empty pattern, or one that fails
// to compile, keeps every entry. The names tested include the trailing "/" of directories.
void dir_list_filter(std::vector<dir_t> &list, const char *pattern) {
  if (!pattern || !*pattern) return;
  REGEX *re = reg_compile(pattern, REG_ICASE_FLAG);
  if (!re) return;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const dir_t &e) { return reg_exec(re, e.name.c_str()) != 0; }),
             list.end());
  reg_free(re);
}

// ---- decoding ----------------------------------------------------------------------------

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each %XX becomes one byte, and "+" becomes a blank only when plus is set. CR, LF and NUL are
// checked after decoding, so "%0A" is refused just like a raw LF. Example: "a%20b+c" with plus
// gives "a b c".
bool ftp_decode(std::string_view text, bool plus, std::string *out) {
  out->clear();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int h = hex_value(text[i + 1]), l = hex_value(text[i + 2]);
      if (h < 0 || l < 0) return false;
      c = static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plus) {
      c = ' ';
    }
    if (c == '\r' || c == '\n' || c == '\0') return false;
    *out += c;
  }
  return true;
}

// Splits on "&" and skips empty parts, as in "a=1&&b=2". A part without "=" gives an empty value.
// Setting pos past the end stops the loop after the last part. Fields are appended to *fields, and
// on failure the ones already added stay there.
bool ftp_form_parse(std::string_view text, std::vector<std::pair<std::string, std::string>> *fields) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view part = text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string name, value;
    if (!ftp_decode(part.substr(0, eq), true, &name)) return false;
    if (eq != std::string_view::npos && !ftp_decode(part.substr(eq + 1), true, &value)) return false;
    fields->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// Keeps letters, digits and the listed characters, "/" among them, and writes every other byte as
// %XX in upper-case hex. Example: "a b" gives "a%20b".
std::string ftp_path_encode(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (isalnum(c) || strchr("/-._~!$'()*,;:@", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string ftp_url_userinfo(std::string_view request_line) {
  std::string_view line = request_line.substr(0, request_line.find_first_of("\r\n"));
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return "";
  std::string_view target = line.substr(blank + 1);
  target = target.substr(0, target.find(' '));
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  size_t at = authority.find('@');
  return at == std::string_view::npos ? "" : std::string(authority.substr(0, at + 1));
}

// ---- the page -------------------------------------------------------------------------------

std::string path_to_url(const std::string &path) {
  // Scanning starts at index 1, past the leading "/". Each non-empty segment links to the path up
  // to and including its slash. Example: "/a/b/" gives links "/", "/a/" labelled "a/" and "/a/b/"
  // labelled "b/". Empty segments from doubled slashes get no link.
  std::string out = "<a href=\"/\">/</a>";
  size_t pos = 1;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string segment = path.substr(pos, slash - pos);
    // When no slash follows the last segment, its link ends without one.
    std::string upto = path.substr(0, slash + 1 <= path.size() ? slash + 1 : slash);
    if (!segment.empty())
      out += "<a href=\"" + html_escaped(ftp_path_encode(upto)) + "\">" + html_escaped(segment) + "/</a>";
    pos = slash + 1;
  }
  return out;
}

// Formats the time in UTC as an HTTP-style date.
static std::string gmt_text(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %T GMT", &g);
  return text;
}

// Builds the whole page as one string. A POST form holds the table and, only when a token is
// given, the action choices; without a token a separate GET form offers only the regexp filter.
// Names, links and the notice are escaped, but page.style is inserted as given.
std::string listing_page(const ListingPage &page, const std::vector<dir_t> &list) {
  std::string where = "ftp://" + page.host + ":" + std::to_string(page.port) + page.path;
  std::string out = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html><head>\n";
  out += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n";
  out += "<title>Directory listing for " + html_escaped(where) + "</title>\n";
  if (!page.style.empty()) out += "<style type=\"text/css\">\n" + page.style + "\n</style>\n";
  out += "</head><body>\n<h2>" + path_to_url(page.path) + "</h2>\n";
  if (!page.notice.empty()) out += "<p class=\"notice\">" + html_escaped(page.notice) + "</p>\n";
  std::string self = html_escaped(ftp_path_encode(page.path));
  std::string images = "http://" + page.interface_host + "/template/";
  // One form: the file boxes belong to the action footer.
  out += "<form action=\"" + self + "\" method=\"POST\">\n";
  if (!page.token.empty()) out += "<input type=\"hidden\" name=\"token\" value=\"" + html_escaped(page.token) + "\">\n";
  out += "<table class=\"list\">\n<tr><th></th>";
  for (const char *field : {"name", "size", "date"}) {
    out += std::string("<th>") + field + " <a href=\"" + self + "?order=descending&amp;field=" + field +
           "\"><img src=\"" + images + "uparrow\" alt=\"descending\"></a><a href=\"" + self +
           "?order=ascending&amp;field=" + field + "\"><img src=\"" + images + "downarrow\" alt=\"ascending\"></a></th>";
  }
  out += "</tr>\n";
  int row = 0;
  for (const dir_t &e : list) {
    std::string name = html_escaped(e.name);
    std::string link = html_escaped(ftp_path_encode(page.path + e.name));
    // Rows alternate classes, starting with "listodd" for the first row.
    out += std::string("<tr class=\"") + (row++ % 2 ? "listeven" : "listodd") + "\">";
    out += "<td><input type=\"checkbox\" name=\"filename\" value=\"" + name + "\"></td>";
    out += "<td><a href=\"" + link + "\" title=\"" + name + "\">" + name + "</a></td>";
    // Directories show "DIR" in place of a size.
    out += "<td>" + (e.type ? std::string("DIR") : filesize(static_cast<double>(e.size))) + "</td>";
    out += "<td>" + gmt_text(e.mtime) + "</td></tr>\n";
  }
  out += "</table>\n";
  if (!page.token.empty()) {
    out += "<p>";
    static const char *actions[][2] = {{"delete", "Delete:"}, {"rename", "Rename:"}, {"mkdir", "Mkdir:"},
                                       {"rmdir", "Rmdir:"},   {"rematch", "Regexp match:"}, {"raw", "Raw command:"}};
    for (auto &a : actions)
      out += std::string("<label><input type=\"radio\" name=\"action\" value=\"") + a[0] + "\">" + a[1] + "</label> ";
    out += "<input type=\"text\" name=\"argument\" size=\"80\"> <input type=\"submit\" value=\"Submit\"></p>\n";
  }
  out += "</form>\n";
  if (page.token.empty()) {
    // Filtering changes nothing: offered to everyone.
    out += "<form action=\"" + self + "\" method=\"GET\"><p><input type=\"hidden\" name=\"action\" value=\"rematch\">";
    out += "<label>Regexp match: <input type=\"text\" name=\"argument\" size=\"80\"></label> ";
    out += "<input type=\"submit\" value=\"Submit\"></p></form>\n";
  }
  out += "</body></html>\n";
  return out;
}

// ---- the action token -------------------------------------------------------------------------

static unsigned char token_key[32];
static std::once_flag token_key_once;

// call_once makes the key once even when first calls run at the same time. If RAND_bytes fails,
// only an error is logged. The result is the 32-byte SHA-256 HMAC written as 64 lower-case hex
// characters.
std::string ftp_action_token(const std::string &client, const std::string &user, const std::string &url) {
  std::call_once(token_key_once, [] {
    if (RAND_bytes(token_key, sizeof token_key) != 1) putlog(L_ERROR, "ftp: no random key for action tokens");
  });
  std::string message = client + "\n" + user + "\n" + url;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token_key, sizeof token_key, reinterpret_cast<const unsigned char *>(message.data()),
       message.size(), digest, &length);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; i++) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

bool ftp_action_token_check(const std::string &token, const std::string &client, const std::string &user,
                            const std::string &url) {
  // Compares the lengths first, then uses CRYPTO_memcmp, whose running time does not depend on
  // where the first differing byte lies.
  std::string expected = ftp_action_token(client, user, url);
  return token.size() == expected.size() && CRYPTO_memcmp(token.data(), expected.data(), token.size()) == 0;
}
