/*
 * Tests the general helpers: bounded copy and append, null-tolerant string functions, splitting
 * and joining NULL-terminated string arrays, input predicates, HTML escaping with its flag bits
 * and wrapping, size and time formatting, powers of two, MD5 hex digests, JSON escaping with UTF-8
 * repair, and hex encoding. Most tests run a table of cases in a loop and print the input on
 * failure. Tests that change globals (html_line_length, gmtoffset) put them back before returning.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/misc/misc.h"
#include "base/runtime/globals.h"

namespace {
// A null array gives an empty vector, so a result can be compared against {}.
std::vector<std::string> to_vector(char **array) {
  std::vector<std::string> v;
  for (int i = 0; array && array[i]; i++) v.push_back(array[i]);
  return v;
}
using V = std::vector<std::string>;

// Owned C string into std::string.
std::string take(char *p) {
  // Null becomes "(null)" so a missing result fails the comparison instead of building a
  // std::string from a null pointer.
  std::string s = p ? p : "(null)";
  free(p);
  return s;
}
}  // namespace

TEST(BoundedCopy, Strncpy) {
  std::string src(300, 'x');
  char field[256];
  // Because of the 'z' fill, strlen only stops at 255 if a terminator was written at field[255]:
  // 300 source bytes, 255 copied, then NUL.
  memset(field, 'z', sizeof field);
  s_strncpy(field, src.c_str(), sizeof field);
  EXPECT_EQ(strlen(field), 255u);

  char small[4] = "abc";
  s_strncpy(small, "hi", sizeof small);
  EXPECT_STREQ(small, "hi");
  // A null source leaves an empty string.
  s_strncpy(small, nullptr, sizeof small);
  EXPECT_STREQ(small, "");
  s_strncpy(small, "xyz", 0);  // nothing written, not even the terminator
  EXPECT_STREQ(small, "");
}

TEST(BoundedCopy, Strncat) {
  char buf[8] = "abc";
  s_strncat(buf, "de", sizeof buf);
  EXPECT_STREQ(buf, "abcde");
  s_strncat(buf, "fghij", sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");  // 7 characters fit in 8 bytes
  s_strncat(buf, "more", sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");
  // An unterminated destination is cut to the field and terminated.
  char raw[4];
  memset(raw, 'r', sizeof raw);
  // Four 'r' bytes in a 4-byte field are cut to three characters plus terminator, which leaves no
  // room for "x".
  s_strncat(raw, "x", sizeof raw);
  EXPECT_STREQ(raw, "rrr");
}

TEST(Strings, LengthAppendSearchLower) {
  EXPECT_EQ(s_strnlen(nullptr, 10), 0u);
  EXPECT_EQ(s_strnlen("", 10), 0u);
  // At most n characters are counted: "abcdef" with n = 4 gives 4.
  EXPECT_EQ(s_strnlen("abcdef", 4), 4u);
  EXPECT_EQ(s_strnlen("ab", 4), 2u);

  // A null start counts as empty, and each call returns the buffer to use from then on, so it is
  // reassigned every time; appending null changes nothing.
  char *s = string_append(nullptr, "foo");
  s = string_append(s, "bar");
  s = string_append(s, nullptr);
  EXPECT_EQ(take(s), "foobar");

  const char *text = "Hello World";
  EXPECT_EQ(s_strcasestr(text, "WORLD"), text + 6);
  // An empty needle matches at the start; a null haystack gives null.
  EXPECT_EQ(s_strcasestr(text, ""), text);
  EXPECT_EQ(s_strcasestr(text, "worlds"), nullptr);
  EXPECT_EQ(s_strcasestr(static_cast<const char *>(nullptr), "a"), nullptr);

  char lower[] = "MiXeD 123";
  EXPECT_STREQ(string_tolower(lower), "mixed 123");
}

TEST(StringBreak, Cases) {
  struct {
    const char *text;
    V want;
  } cases[] = {
      {":a::b:", {"a", "b"}},
      {"", {""}},
      {"abc", {"abc"}},
      {":::", {}},
      {"a:b:c", {"a", "b", "c"}},
  };
  // ":::" yields a non-null array holding no strings, while "" yields one empty string;
  // array_length must agree with the element count in both cases.
  for (const auto &c : cases) {
    char **array = string_break(c.text, ':');
    ASSERT_NE(array, nullptr) << c.text;
    EXPECT_EQ(to_vector(array), c.want) << '"' << c.text << '"';
    EXPECT_EQ(array_length(array), static_cast<int>(c.want.size()));
    array_free(array);
  }
  // Only a null text gives a null array.
  EXPECT_EQ(string_break(nullptr, ':'), nullptr);
}

TEST(StringArray, AddDeleteFindMerge) {
  EXPECT_EQ(array_length(nullptr), 0);
  EXPECT_EQ(array_find(nullptr, "a"), 0);
  // array_add takes a null start and keeps duplicates; its return value replaces the old pointer.
  char **a = array_add(nullptr, "x");
  a = array_add(a, "y");
  a = array_add(a, "x");
  a = array_add(a, "z");
  EXPECT_EQ(to_vector(a), (V{"x", "y", "x", "z"}));
  EXPECT_EQ(array_find(a, "y"), 1);
  EXPECT_EQ(array_find(a, "Y"), 0);  // exact comparison
  // The merge joins with the separator into an owned string, which take frees.
  EXPECT_EQ(take(array_merge(a, ',')), "x,y,x,z");

  a = array_delete(a, "x");  // every copy goes
  EXPECT_EQ(to_vector(a), (V{"y", "z"}));
  a = array_delete(a, "absent");
  EXPECT_EQ(to_vector(a), (V{"y", "z"}));
  a = array_delete(a, "y");
  a = array_delete(a, "z");
  EXPECT_EQ(array_length(a), 0);
  // An emptied array and a null array both merge to "".
  EXPECT_EQ(take(array_merge(a, ',')), "");
  array_free(a);
  array_free(nullptr);
  EXPECT_EQ(take(array_merge(nullptr, ',')), "");
}

TEST(Predicates, Isip) {
  struct {
    const char *text;
    int want;
  } cases[] = {
      {"192.168.0.1", 1}, {"999.1.2.3", 1},  // no range check
      {"1.2.3", 0},       {"1.2.3.4.5", 0},  {"1.2.3.a", 0},
      {"::1", 0},         {"", 0},           {nullptr, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(isip(c.text), c.want) << (c.text ? c.text : "(null)");
}

TEST(Predicates, Isempty) {
  EXPECT_EQ(isempty("   \t\r\n", 6), 1);
  EXPECT_EQ(isempty("   x", 4), 0);
  EXPECT_EQ(isempty("   x", 3), 1);  // only the first n characters count
  EXPECT_EQ(isempty("", 10), 1);     // stops at the terminator
  // Control bytes count as blank, alongside spaces and whitespace.
  EXPECT_EQ(isempty("\x01\x02 ", 3), 1);
}

TEST(StringToHtml, Flags) {
  struct {
    const char *text;
    int flags;
    const char *want;
  } cases[] = {
      {"<a href=\"x\">&</a>", 0, "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {"a\nb c", 0, "a\nb c"},
      {"a\nb c", 1, "a<br>b c"},
      {"a\nb c", 2, "a\nb&nbsp;c"},
      {"a\nb c", 3, "a<br>b&nbsp;c"},
      {"a.b*c", 4, "a\\.b\\*c"},
      {"';.?/\\[]{}()+*|$", 4, "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
      {"x<y", 4, "x&lt;y"},
      {"", 7, ""},
  };
  // Bit 1 turns line feeds into <br>, bit 2 turns spaces into &nbsp;, bit 4 adds backslashes
  // before the listed punctuation, and HTML escaping applies under every flag value.
  for (const auto &c : cases)
    EXPECT_EQ(take(string_to_html(c.text, c.flags)), c.want) << c.text << " flags " << c.flags;
  // A null text gives null.
  EXPECT_EQ(string_to_html(nullptr, 1), nullptr);
}

TEST(StringToHtml, WrapsLongWordsOnlyInLineBreakMode) {
  int saved = html_line_length;
  html_line_length = 4;
  // With a length of 4, a run of ten letters breaks after every fourth: "abcd<br>efgh<br>ij".
  EXPECT_EQ(take(string_to_html("abcdefghij", 1)), "abcd<br>efgh<br>ij");
  // Spaces and line feeds restart the count.
  EXPECT_EQ(take(string_to_html("abc defg hi", 1)), "abc defg<br> hi");
  // The line feed becomes <br> and restarts the count, so the break comes after "defg".
  EXPECT_EQ(take(string_to_html("abc\ndefgh", 1)), "abc<br>defg<br>h");
  // An escaped character counts as one.
  EXPECT_EQ(take(string_to_html("a<<<b", 1)), "a&lt;&lt;&lt;<br>b");
  // Any other flag combination leaves long words alone.
  EXPECT_EQ(take(string_to_html("abcdefghij", 3)), "abcdefghij");
  // A non-positive length disables wrapping instead of looping.
  html_line_length = 0;
  EXPECT_EQ(take(string_to_html("abcdefghij", 1)), "abcdefghij");
  html_line_length = -5;
  EXPECT_EQ(take(string_to_html("abcdefghij", 1)), "abcdefghij");
  html_line_length = saved;
}

TEST(Filesize, UnitBoundaries) {
  struct {
    double bytes;
    const char *want;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5.5 * 1073741824.0 * 1024, "5632.0 GB"},
  };
  // Units step at powers of 1024 with one decimal: 1536 is 1.5 KB, 1048575 prints as 1024.0 KB,
  // and GB is the largest unit, so 5.5 * 1024 GB shows as 5632.0 GB.
  for (const auto &c : cases) EXPECT_EQ(filesize(c.bytes), c.want) << c.bytes;
}

TEST(TimeHelpers, TimevalAndNames) {
  struct timeval a = {100, 900000}, b = {102, 100000};
  // The result is b minus a in milliseconds: 102.1 s - 100.9 s = 1200; swapping gives -1200.
  EXPECT_EQ(timeval_diff_ms(&a, &b), 1200);
  EXPECT_EQ(timeval_diff_ms(&b, &a), -1200);

  struct timeval t = {3 * 3600 + 25 * 60 + 7, 456789};
  // 12307 seconds is 03:25:07, and 456789 microseconds is cut to .45, not rounded to .46.
  EXPECT_EQ(timeval_to_string(&t), "03:25:07.45");
  struct timeval z = {0, 0};
  EXPECT_EQ(timeval_to_string(&z), "00:00:00.00");

  // Months run 1 to 12 and weekdays 1 to 7 with Sunday as 1; anything outside gives "Invalid".
  EXPECT_STREQ(month_name(1), "January");
  EXPECT_STREQ(month_name(12), "December");
  EXPECT_STREQ(month_name(0), "Invalid");
  EXPECT_STREQ(month_name(13), "Invalid");
  EXPECT_STREQ(weekday_name(1), "Sunday");
  EXPECT_STREQ(weekday_name(7), "Saturday");
  EXPECT_STREQ(weekday_name(0), "Invalid");
  EXPECT_STREQ(weekday_name(8), "Invalid");
}

TEST(TimeHelpers, UtcTimeAddsTheOffset) {
  long saved = gmtoffset;
  gmtoffset = 7200;
  time_t out = 0;
  time_t before = time(nullptr);
  // The return value and *out must agree; bracketing with time() before and after allows for a
  // second ticking between the calls.
  time_t got = utc_time(&out);
  time_t after = time(nullptr);
  EXPECT_EQ(got, out);
  EXPECT_GE(got, before + 7200);
  EXPECT_LE(got, after + 7200);
  gmtoffset = saved;
}

TEST(Xpow, Powers) {
  EXPECT_EQ(xpow(0), 1u);
  EXPECT_EQ(xpow(1), 2u);
  EXPECT_EQ(xpow(10), 1024u);
  // 63 is the highest exponent that fits, giving the top bit of a 64-bit value.
  EXPECT_EQ(xpow(63), 1ull << 63);
}

TEST(Md5, Rfc1321Vectors) {
  struct {
    const char *text;
    const char *want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    char out[33];
    memset(out, 'x', sizeof out);
    // The 'x' fill shows the result is terminated inside 33 bytes: 32 hex digits plus NUL.
    EXPECT_STREQ(md5_string(c.text, out), c.want) << c.text;
  }
  // Binary data with an embedded NUL differs from the text cut at it.
  char a[33], b[33];
  // md5_data hashes exactly the given length, so the NUL and the "c" after it take part.
  md5_data("ab\0c", 4, a);
  md5_string("ab", b);
  EXPECT_STRNE(a, b);
  md5_data("abc", 3, a);
  EXPECT_STREQ(a, "900150983cd24fb0d6963f7d28e17f72");
}

// Strings from clients (URLs, user agents, user names) go into JSON log lines
// and generated JavaScript: whatever the bytes, the output must be one valid
// UTF-8 JSON string on one line.
TEST(JsonString, EscapesAndRepairs) {
  using namespace std::string_literals;
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain /path?a=1", R"("plain /path?a=1")"},
      {R"(q"uote\back)", R"("q\"uote\\back")"},
      {"\n\r\t\x01\x1f\x7f", R"("\n\r\t\u0001\u001f\u007f")"},
      {"nul\0in"s, R"("nul\u0000in")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Latin-1 and stray continuation bytes.
      {"caf\xe9", R"("caf\ufffd")"},
      {"\x80\xbf", R"("\ufffd\ufffd")"},
      // Overlong slash, surrogate, above U+10FFFF, cut short at the end.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},
      // Line and paragraph separators end a line in older JavaScript.
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u2028z\u2029")"},
  };
  for (const auto &c : cases) {
    std::string out = "x";
    json_append_string(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << c.in;
  }
}

TEST(Misc, HexEncodingAndRandomHex) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_encode(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hex_encode(bytes, 0), "");
  // Each byte gives two lowercase hex digits; two draws differing only fails by very rare chance.
  std::string a = random_hex(16), b = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}
