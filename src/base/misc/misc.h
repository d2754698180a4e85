// String and string-array helpers, time helpers and MD5.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

char *s_strncpy(char *dst, const char *src, size_t n);
char *s_strncat(char *dst, const char *src, size_t n);
size_t s_strnlen(const char *text, size_t n);
// Grows the owned text (or null) and appends; returns the new block.
char *string_append(char *owned, const char *text);
// First case-insensitive occurrence or null; an empty needle matches at once.
const char *s_strcasestr(const char *text, const char *needle);
inline char *s_strcasestr(char *text, const char *needle) {
  return const_cast<char *>(s_strcasestr(static_cast<const char *>(text), needle));
}
char *string_tolower(char *text);

// String arrays: null-terminated arrays of owned strings.
char **string_break(const char *text, char separator);
int array_length(char *const *array);
char **array_add(char **array, const char *text);
char **array_delete(char **array, const char *text);
int array_find(char *const *array, const char *text);
char *array_merge(char *const *array, char separator);
void array_free(char **array);

int isip(const char *text);
int isempty(const char *text, size_t n);

// Line length used by string_to_html wrapping; the General settings set it.
extern int html_line_length;
// Owned result. Flags: 1 line feeds to <br> (exactly 1 also wraps long words),
// 2 spaces to &nbsp;, 4 escape regular-expression characters.
char *string_to_html(const char *text, int flags);

std::string filesize(double bytes);
long long timeval_diff_ms(const struct timeval *start, const struct timeval *end);
std::string timeval_to_string(const struct timeval *time);
const char *month_name(int month);
const char *weekday_name(int day);
time_t utc_time(time_t *out = nullptr);
// The local time of t, converted once a second per thread: localtime_r
// takes the time-zone lock and converts afresh, and rule checks ask for the
// same second several times per request.
struct tm local_time(time_t t);
uint64_t xpow(int n);
// The n bytes at data as lower-case hex digits.
std::string hex_encode(const void *data, size_t n);
// n bytes of the TLS library's random generator as hex digits; empty when
// it has none to give.
std::string random_hex(size_t n);
// Text for an HTML page or attribute: & < > " ' escaped, NUL shown as the
// replacement character.
std::string html_escaped(std::string_view text);
// Appends text as a double-quoted JSON string, which is also a JavaScript
// string literal: quote, backslash, control bytes, DEL, U+2028 and U+2029
// escaped; valid UTF-8 kept as it is; each byte that starts no valid UTF-8
// sequence (hostile or Latin-1 input) becomes U+FFFD, so the output is
// always valid UTF-8 whatever came in.
void json_append_string(std::string &out, std::string_view text);
// The same without the quotes, for a string made of several parts.
void json_append_escaped(std::string &out, std::string_view text);

// Base64 (RFC 4648, with padding) through the crypto library.
std::string base64_encode(const unsigned char *data, size_t length);
inline std::string base64_encode(const std::string &text) {
  return base64_encode(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}
// Strict: only the alphabet, padding optional but complete when present.
// Writes at most max bytes; returns the decoded length, or -1 when the text
// is not base64 or decodes to more than max.
long base64_decode(const char *text, size_t length, unsigned char *out, size_t max);

char *md5_string(const char *text, char *out);
char *md5_data(const void *data, size_t len, char *out);
