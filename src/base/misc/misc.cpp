/*
 * Small helpers used across the program: bounded C-string copies, null-terminated arrays of heap
 * strings, HTML, JSON, hex and base64 encoders, time formatting and MD5. Growth that no caller
 * checks goes through must_realloc and must_strdup, which turn a failed allocation into a fatal
 * assertion. Every string array ends in a null pointer after its last entry, and each entry is a
 * separate heap string released by array_free.
 */
#include "base/misc/misc.h"

#include <ctype.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "base/mem/mem.h"
#include "base/runtime/globals.h"

static constexpr const char *KV_MODULE = "src/base/misc";

// Default wrap width for string_to_html; the settings overwrite it.
int html_line_length = 80;

// Growth of strings and arrays that callers never check: failure is fatal.
static void *must_realloc(void *block, size_t size, const char *function) {
  void *p = xrealloc(block, size);
  if (!p) assertion_failure(KV_MODULE, __LINE__, function, size);
  return p;
}

static char *must_strdup(const char *text, const char *function) {
  char *p = xstrdup(text);
  if (!p) assertion_failure(KV_MODULE, __LINE__, function, strlen(text) + 1);
  return p;
}

// Copies at most n-1 bytes and always terminates, so dst must hold n bytes: n=4 with "hello" gives
// "hel". A null src gives an empty string; n of 0 leaves dst untouched.
char *s_strncpy(char *dst, const char *src, size_t n) {
  if (!dst || n == 0) return dst;
  size_t len = src ? strnlen(src, n - 1) : 0;
  memcpy(dst, src ? src : "", len);
  dst[len] = '\0';
  return dst;
}

// n is the full size of dst, and src fills only the room left: n=6, dst "abc", src "defg" gives
// "abcde".
char *s_strncat(char *dst, const char *src, size_t n) {
  if (!dst || n == 0) return dst;
  size_t len = strnlen(dst, n - 1);
  if (src) {
    size_t add = strnlen(src, n - 1 - len);
    memcpy(dst + len, src, add);
    len += add;
  }
  dst[len] = '\0';
  return dst;
}

size_t s_strnlen(const char *text, size_t n) { return text ? strnlen(text, n) : 0; }

// owned may be null; use the returned block, since realloc may move it.
char *string_append(char *owned, const char *text) {
  if (!text) return owned;
  size_t olen = owned ? strlen(owned) : 0, tlen = strlen(text);
  char *p = static_cast<char *>(must_realloc(owned, olen + tlen + 1, __func__));
  memcpy(p + olen, text, tlen + 1);
  return p;
}

const char *s_strcasestr(const char *text, const char *needle) {
  if (!text) return nullptr;
  if (!needle || !*needle) return text;
  size_t nlen = strlen(needle);
  for (const char *p = text; *p; p++)
    if (!strncasecmp(p, needle, nlen)) return p;
  return nullptr;
}

char *string_tolower(char *text) {
  if (!text) return text;
  for (char *p = text; *p; p++) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

// Runs of separators are skipped, so empty fields vanish: "a,,b," with ',' gives {"a","b"}. The
// first block comes zero-filled from xmalloc, so it is already a valid empty array. Empty text
// gives one empty entry, while text made only of separators gives no entries.
char **string_break(const char *text, char separator) {
  if (!text) return nullptr;
  char **array = static_cast<char **>(must_realloc(nullptr, sizeof(char *), __func__));
  if (!*text) return array_add(array, "");
  const char *p = text;
  while (*p) {
    while (*p == separator) p++;
    if (!*p) break;
    const char *start = p;
    while (*p && *p != separator) p++;
    int n = array_length(array);
    array = static_cast<char **>(must_realloc(array, sizeof(char *) * (n + 2), __func__));
    array[n] = xstrndup(start, p - start);
    array[n + 1] = nullptr;
  }
  return array;
}

int array_length(char *const *array) {
  int n = 0;
  if (array)
    while (array[n]) n++;
  return n;
}

// A null array starts a new one; a null text is stored as "" so null stays only the terminator.
char **array_add(char **array, const char *text) {
  int n = array_length(array);
  array = static_cast<char **>(must_realloc(array, sizeof(char *) * (n + 2), __func__));
  array[n] = must_strdup(text ? text : "", __func__);
  array[n + 1] = nullptr;
  return array;
}

// Frees every entry equal to text and compacts the rest in place; the block shrinks to out+1
// pointers, never zero bytes.
char **array_delete(char **array, const char *text) {
  if (!array || !text) return array;
  int out = 0;
  for (int in = 0; array[in]; in++) {
    if (!strcmp(array[in], text))
      free(array[in]);
    else
      array[out++] = array[in];
  }
  array[out] = nullptr;
  return static_cast<char **>(must_realloc(array, sizeof(char *) * (out + 1), __func__));
}

int array_find(char *const *array, const char *text) {
  if (!array || !text) return 0;
  for (int i = 0; array[i]; i++)
    if (!strcmp(array[i], text)) return 1;
  return 0;
}

// total counts the terminator plus one separator byte per entry: {"ab","c"} needs 1+3+2=6 bytes
// for "ab,c". A null or empty array gives "".
char *array_merge(char *const *array, char separator) {
  size_t total = 1;
  int n = array_length(array);
  for (int i = 0; i < n; i++) total += strlen(array[i]) + 1;
  char *out = static_cast<char *>(must_realloc(nullptr, total, __func__));
  char *p = out;
  for (int i = 0; i < n; i++) {
    if (i) *p++ = separator;
    size_t len = strlen(array[i]);
    memcpy(p, array[i], len);
    p += len;
  }
  *p = '\0';
  return out;
}

void array_free(char **array) {
  if (!array) return;
  for (int i = 0; array[i]; i++) free(array[i]);
  free(array);
}

int isip(const char *text) {
  if (!text) return 0;
  int dots = 0;
  for (const char *p = text; *p; p++) {
    if (*p == '.')
      dots++;
    else if (!isdigit(static_cast<unsigned char>(*p)))
      return 0;
  }
  return dots == 3;
}

// 1 when no visible character appears before n bytes or the terminator; null counts as empty.
int isempty(const char *text, size_t n) {
  if (!text) return 1;
  for (size_t i = 0; i < n && text[i]; i++)
    if (isgraph(static_cast<unsigned char>(text[i]))) return 0;
  return 1;
}

char *string_to_html(const char *text, int flags) {
  if (!text) return nullptr;
  static const char regex_chars[] = "';.?/\\[]{}()+*|$";
  // The wrap length comes from the settings; a non-positive value would
  // insert a break before every character, so it turns wrapping off.
  const int wrap = (flags == 1 && html_line_length > 0) ? html_line_length : 0;
  std::string out;
  out.reserve(strlen(text) + 16);
  int run = 0;  // characters since the last space or break
  for (const char *p = text; *p; p++) {
    char c = *p;
    switch (c) {
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\n':
        if (flags & 1)
          out += "<br>";
        else
          out += c;
        break;
      case ' ':
        if (flags & 2)
          out += "&nbsp;";
        else
          out += c;
        break;
      default:
        if ((flags & 4) && strchr(regex_chars, c)) out += '\\';
        out += c;
    }
    if (wrap) {
      if (c == ' ' || c == '\n') {
        run = 0;
      } else if (++run >= wrap) {
        out += "<br>";
        run = 0;
      }
    }
  }
  return must_strdup(out.c_str(), __func__);
}

std::string filesize(double bytes) {
  char buf[64];
  if (bytes < 1024.0)
    snprintf(buf, sizeof buf, "%.1f B", bytes);
  else if (bytes < 1048576.0)
    snprintf(buf, sizeof buf, "%.1f KB", bytes / 1024.0);
  else if (bytes < 1073741824.0)
    snprintf(buf, sizeof buf, "%.1f MB", bytes / 1048576.0);
  else
    snprintf(buf, sizeof buf, "%.1f GB", bytes / 1073741824.0);
  return buf;
}

// Each part is truncated separately: 1.999 s to 2.0005 s gives 1000 + (500-999000)/1000 = 1000-998
// = 2 ms.
long long timeval_diff_ms(const struct timeval *start, const struct timeval *end) {
  return (static_cast<long long>(end->tv_sec) - start->tv_sec) * 1000 +
         (static_cast<long long>(end->tv_usec) - start->tv_usec) / 1000;
}

// A duration, not a time of day: hours do not wrap and the fraction is hundredths, so 90061.5 s
// gives "25:01:01.50".
std::string timeval_to_string(const struct timeval *time) {
  char buf[64];
  long long s = time->tv_sec;
  snprintf(buf, sizeof buf, "%.2lld:%.2lld:%.2lld.%.2lld", s / 3600, (s / 60) % 60, s % 60,
           static_cast<long long>(time->tv_usec) / 10000);
  return buf;
}

const char *month_name(int month) {
  static const char *const names[] = {"January", "February", "March",     "April",
                                      "May",     "June",     "July",      "August",
                                      "September", "October", "November", "December"};
  return (month >= 1 && month <= 12) ? names[month - 1] : "Invalid";
}

const char *weekday_name(int day) {
  static const char *const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  return (day >= 1 && day <= 7) ? names[day - 1] : "Invalid";
}

// Shifts the current time by the global gmtoffset; out, when given, gets the same value.
time_t utc_time(time_t *out) {
  time_t now = time(nullptr) + gmtoffset;
  if (out) *out = now;
  return now;
}

// Only the last second converted is kept per thread; any other t, even an older one, converts
// again and replaces it. The struct is returned by value.
struct tm local_time(time_t t) {
  static thread_local time_t converted = -1;
  static thread_local struct tm local;
  if (t != converted) {
    localtime_r(&t, &local);
    converted = t;
  }
  return local;
}

uint64_t xpow(int n) {
  if (n <= 0) return 1;
  if (n >= 64) return 0;  // what repeated doubling of a 64-bit value gives
  return uint64_t{1} << n;
}

// out needs 33 bytes for MD5's 16-byte digest; null data hashes as empty input.
char *md5_data(const void *data, size_t len, char *out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!EVP_Digest(data ? data : "", data ? len : 0, digest, &dlen, EVP_md5(), nullptr))
    assertion_failure(KV_MODULE, __LINE__, __func__);
  static const char hex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < dlen; i++) {
    out[2 * i] = hex[digest[i] >> 4];
    out[2 * i + 1] = hex[digest[i] & 15];
  }
  out[2 * dlen] = '\0';
  return out;
}

char *md5_string(const char *text, char *out) {
  return md5_data(text, text ? strlen(text) : 0, out);
}

std::string base64_encode(const unsigned char *data, size_t length) {
  // Four characters per three bytes, rounded up, plus the terminator EVP_EncodeBlock writes: 5
  // bytes give 8 characters.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(length));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

long base64_decode(const char *text, size_t length, unsigned char *out, size_t max) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t pad = 0;
  while (length > 0 && text[length - 1] == '=' && pad < 2) {
    length--;
    pad++;
  }
  // Padding must complete a quartet, and a lone leftover character (length % 4 of 1) encodes no
  // byte.
  if ((pad && (length + pad) % 4) || length % 4 == 1) return -1;
  // The library skips blanks and stray bytes that strict base64 refuses.
  for (size_t i = 0; i < length; i++)
    if (!text[i] || !strchr(alphabet, text[i])) return -1;
  // Three bytes per full quartet and one fewer than the leftover characters: "QUJD" gives 3, "QUI"
  // gives 2.
  size_t need = length / 4 * 3 + (length % 4 ? length % 4 - 1 : 0);
  if (need > max) return -1;
  // EVP_DecodeBlock takes whole quartets and counts pad positions as zero bytes, so the text is
  // padded back and only need bytes are copied.
  std::string padded(text, length);
  padded.append((4 - length % 4) % 4, '=');
  std::string decoded(padded.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(decoded.data()),
                          reinterpret_cast<const unsigned char *>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0 || static_cast<size_t>(n) < need) return -1;
  memcpy(out, decoded.data(), need);
  return static_cast<long>(need);
}

std::string hex_encode(const void *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string random_hex(size_t n) {
  std::vector<unsigned char> raw(n);
  // n of 0 returns "" without asking the generator.
  if (n && RAND_bytes(raw.data(), static_cast<int>(n)) != 1) return "";
  return hex_encode(raw.data(), n);
}

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "&#65533;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at p (of n bytes left), 0 when the
// byte there starts none: overlong forms, surrogates and code points above
// U+10FFFF are refused as RFC 3629 says.
size_t utf8_sequence(const unsigned char *p, size_t n) {
  unsigned char c = p[0];
  // cont requires byte i to exist and lie in [lo, hi]; the narrowed second-byte ranges after E0,
  // ED, F0 and F4 do the refusing. Example: ED A0 80 fails because A0 is above 9F.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

void json_append_string(std::string &out, std::string_view text) {
  out += '"';
  json_append_escaped(out, text);
  out += '"';
}

void json_append_escaped(std::string &out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  // Bytes needing no change only advance i; each escape first flushes the text from run to i, so
  // unchanged stretches are copied in one append.
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      i++;
      continue;
    }
    size_t len = c >= 0x80 ? utf8_sequence(p + i, n - i) : 0;
    // U+2028 and U+2029 end a line in older JavaScript engines.
    bool line_separator = len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8;
    if (len && !line_separator) {
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (line_separator) {
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else if (c >= 0x80) {
      out += "\\ufffd";
      i++;
    } else {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      i++;
    }
    run = i;
  }
  out.append(text.data() + run, n - run);
}
