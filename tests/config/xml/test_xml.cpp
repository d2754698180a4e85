// Value parsers of configuration fields and the two time-range tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/xml/xml.h"

// Empty text yields no parts, and a single trailing separator is dropped, so "a,b," gives two
// parts. Leading and inner empty parts stay, as do blanks around a part.
TEST(StringList, SplitsWithoutTrimmingOrTrailingEmpty) {
  struct Case {
    const char *text;
    std::vector<std::string> parts;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {",a", {"", "a"}},
      {" a , b", {" a ", " b"}},
      {"a,b,", {"a", "b"}},
  };
  // The list is read through begin() and end(), so these cases check iteration and not only has().
  for (const auto &c : cases) {
    StringList list(c.text, ',');
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.parts) << c.text;
  }
}

// has() compares whole parts and is case-sensitive: "Lab" does not match "lab", and "sta" is not
// taken as a prefix of "staff".
TEST(StringList, HasIsExactAndNeverForEmpty) {
  StringList list("staff,,Lab", ',');
  EXPECT_TRUE(list.has("staff"));
  EXPECT_FALSE(list.has("lab"));
  EXPECT_FALSE(list.has("sta"));
  EXPECT_FALSE(list.has(""));  // even though the list holds an empty element
}

// "a," is refused while ",b" is accepted, so an empty first part is allowed but a trailing empty
// second part is not.
TEST(Couple, NeedsExactlyTwoParts) {
  Couple c("a,b");
  EXPECT_EQ(c.first(), "a");
  EXPECT_EQ(c.second(), "b");
  for (const char *bad : {"", "a", "a,b,c", "a,"}) EXPECT_THROW(Couple{bad}, ConfigError) << bad;
  EXPECT_NO_THROW(Couple(",b"));
}

// Both ends of a range are included, so 8000 and 8080 match but 8081 does not. An empty list
// matches every port from 1 to 65535.
TEST(PortRangeList, Membership) {
  PortRangeList list("80,8000-8080");
  EXPECT_TRUE(list.has(80));
  EXPECT_TRUE(list.has(8000));
  EXPECT_TRUE(list.has(8080));
  EXPECT_FALSE(list.has(8081));
  EXPECT_FALSE(list.has(81));
  EXPECT_TRUE(PortRangeList("").has(1));
  EXPECT_TRUE(PortRangeList("").has(65535));
  // An inverted range is accepted and matches nothing.
  PortRangeList inverted("90-80");
  EXPECT_FALSE(inverted.has(85));
  EXPECT_FALSE(inverted.has(80));
}

// Each port must be between 1 and 65535, with no stray characters. A range has exactly two ends,
// so "80-90-100" is refused. "1-65535" is the widest range accepted.
TEST(PortRangeList, RefusesBadPorts) {
  for (const char *bad : {"0", "65536", "80-", "-80", "x", "80,x", "8o", "80-90-100", "1-65536"})
    EXPECT_THROW(PortRangeList{bad}, ConfigError) << bad;
  EXPECT_NO_THROW(PortRangeList("1-65535"));
}

// A missing upper end leaves the range open to the top, and a missing lower end starts it at zero.
// A lone address matches only itself. Leading blanks are skipped, and an empty range matches
// addresses of both families.
TEST(IpRange, EndsAndDefaults) {
  struct Case {
    const char *range;
    const char *address;
    bool in;
  } cases[] = {
      {"10.0.0.1-", "10.0.0.1", true},
      {"10.0.0.1-", "255.255.255.255", true},
      {"10.0.0.1-", "10.0.0.0", false},
      {"-10.0.0.1", "0.0.0.0", true},
      {"-10.0.0.1", "10.0.0.1", true},
      {"-10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"", "1.2.3.4", true},
      // Compared as unsigned numbers.
      {"100.0.0.0-250.0.0.0", "200.1.1.1", true},
      {"100.0.0.0-250.0.0.0", "250.0.0.1", false},
      {"  192.168.1.1", "192.168.1.1", true},
      // CIDR, IPv6, and the families kept apart.
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::1", false},
      {"::1", "::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::1-2001:db8::9", "2001:db8::5", true},
      {"fe80::-", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"", "::1", true},
      {"-10.0.0.1", "::1", false},
  };
  // Each case builds a fresh IpRange, and a failure prints both the range and the address.
  for (const auto &c : cases) EXPECT_EQ(IpRange(c.range).has(c.address), c.in) << c.range << " " << c.address;
}

// A trailing blank is refused even though leading blanks are accepted. Reversed ranges, ranges
// mixing IPv4 and IPv6, and prefix lengths beyond 32 or 128 are refused too.
TEST(IpRange, RefusesMalformedAndReversedRanges) {
  for (const char *bad : {"1.2.3", "1.2.3.4 ", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.", "a.b.c.d",
                          "1.2.3.4-x", "1.2.3.4--", "-", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::1/129",
                          "127.0.0.9-127.0.0.1", "::9-::1", "10.0.0.1-::1", "1:2:3"})
    EXPECT_THROW(IpRange{bad}, ConfigError) << bad;
  EXPECT_EQ(address_to_int("1.2.3.4"), 0x01020304u);
  EXPECT_EQ(address_to_int("255.255.255.255"), 0xffffffffu);
  EXPECT_EQ(address_to_int("  010.0.0.1"), 0x0a000001u);  // blanks first; leading zeros are decimal
  EXPECT_EQ(address_to_int("1.2.3.4."), 0x01020304u);     // one dot at the end ends the list
  // Refused inputs include text with no octets, a doubled or leading dot, an octet above 255, a
  // sign, a blank inside, and a prefix length.
  for (const char *bad : {"", "   ", ".", "1.2.3.4..", ".1.2.3.4", "1.2.3.4.5.", "1.2.3.1000", "1.2.3.256",
                          "1.2.3.-4", "1.2. 3.4", "1.2.3.4/8"})
    EXPECT_THROW(address_to_int(bad), ConfigError) << bad;
}

// The source text is kept verbatim. A malformed address makes has() throw rather than return
// false.
TEST(IpRangeList, KeepsSourceAndMatchesAnyRange) {
  IpRangeList list("10.0.0.1-10.0.0.9,192.168.0.1");
  EXPECT_EQ(list.text, "10.0.0.1-10.0.0.9,192.168.0.1");
  EXPECT_TRUE(list.has("10.0.0.5"));
  EXPECT_TRUE(list.has("192.168.0.1"));
  EXPECT_FALSE(list.has("10.0.0.10"));
  EXPECT_THROW(list.has("10.0.0"), ConfigError);
  EXPECT_TRUE(IpRangeList("").has("8.8.8.8"));
}

// Empty text converts to 0, and leading blanks and a sign are accepted. Any trailing text throws,
// including a single blank, as does text that is only blanks.
TEST(Integers, CLibraryConversionWithoutTrailingText) {
  EXPECT_EQ(string_to_int(""), 0);
  EXPECT_EQ(string_to_int("42"), 42);
  EXPECT_EQ(string_to_int("  -7"), -7);
  EXPECT_EQ(string_to_int("+3"), 3);
  for (const char *bad : {"5abc", "abc", "4 ", " ", "1.5"}) EXPECT_THROW(string_to_int(bad), ConfigError) << bad;
  EXPECT_EQ(string_to_uint("-1"), 4294967295u);  // wraps like the C library
  EXPECT_EQ(string_to_uint("17"), 17u);
  EXPECT_THROW(string_to_uint("17x"), ConfigError);
  // string_to_double follows the same rule: empty text is 0 and trailing text throws.
  EXPECT_DOUBLE_EQ(string_to_double("1.5"), 1.5);
  EXPECT_DOUBLE_EQ(string_to_double(""), 0);
  EXPECT_THROW(string_to_double("1.5kg"), ConfigError);
}

// Units are case-insensitive and multiply by 1024 per step, so 10k is 10 × 1024 = 10240. A bit
// suffix is not divided by eight, so 10KBIT is also 10240. Text after a blank-separated unit is
// ignored.
TEST(FileSize, UnitsAndWhiteSpace) {
  struct Case {
    const char *text;
    uint64_t bytes;
  } cases[] = {
      {"120", 120},          {"10k", 10240},       {"10 kB", 10240},      {"10KBIT", 10240},
      {"1 MB", 1048576},     {"3m", 3145728},      {"2gbit", 2147483648}, {"1g", 1073741824},
      {"  7", 7},            {"10 kb extra", 10240}, {"0", 0},
  };
  // Every case fits in 32 bits, so both parsers must give the same number.
  for (const auto &c : cases) {
    EXPECT_EQ(string_to_longfilesize(c.text), c.bytes) << c.text;
    EXPECT_EQ(string_to_filesize(c.text), static_cast<uint32_t>(c.bytes)) << c.text;
  }
  // Both parsers refuse empty text, a unit with no number, an unknown unit such as t, a negative
  // number and a leading letter.
  for (const char *bad : {"", "k", "10kibibytes", "10 t", "-5", "x10"}) {
    EXPECT_THROW(string_to_filesize(bad), ConfigError) << bad;
    EXPECT_THROW(string_to_longfilesize(bad), ConfigError) << bad;
  }
}

// The 32-bit parser throws instead of wrapping. Both "4g" (4 × 1073741824) and "4194304k" (4194304
// × 1024) come to 4294967296, one past the largest value.
TEST(FileSize, OverflowIsRefusedNotWrapped) {
  EXPECT_EQ(string_to_filesize("4294967295"), 4294967295u);
  EXPECT_THROW(string_to_filesize("4g"), ConfigError);
  EXPECT_THROW(string_to_filesize("4294967296"), ConfigError);
  EXPECT_THROW(string_to_filesize("4194304k"), ConfigError);
  EXPECT_EQ(string_to_longfilesize("4g"), 4294967296ull);
  EXPECT_EQ(string_to_longfilesize("18446744073709551615"), 18446744073709551615ull);
  EXPECT_THROW(string_to_longfilesize("18446744073709551616"), ConfigError);
  // 17179869184 × 1073741824 is 2^34 × 2^30 = 2^64, one past the 64-bit maximum.
  EXPECT_THROW(string_to_longfilesize("17179869184g"), ConfigError);
}

namespace {

// The year is fixed at 1900 + 124. The month is zero-based, and the weekday is taken as given
// rather than computed from the date. All other fields stay zero.
struct tm at(int mon, int mday, int wday, int hour, int min) {
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_wday = wday;
  t.tm_hour = hour;
  t.tm_min = min;
  return t;
}

// set() marks a part as present with value v, while a part left as in tm_partial{} is unset.
tm_part set(int v) { return tm_part{true, v}; }

}  // namespace

// Unset parts do not bound the range. "31 May" passes because the upper bound names only the
// month. "22 to 6" at 23h fails, because a lower bound above the upper one matches nothing.
TEST(TimeRange, Absolute) {
  tm_partial months_lo, months_hi;  // April and May only
  months_lo.month = set(3);
  months_hi.month = set(4);

  tm_partial span_lo, span_hi;  // 15 April 09:30 to 10 May 17:00
  span_lo.month = set(3);
  span_lo.mday = set(15);
  span_lo.hour = set(9);
  span_lo.min = set(30);
  span_hi.month = set(4);
  span_hi.mday = set(10);
  span_hi.hour = set(17);
  span_hi.min = set(0);

  tm_partial night_lo, night_hi;
  night_lo.hour = set(22);
  night_hi.hour = set(6);

  // Each case holds references to the local bounds, so the table must not outlive them.
  struct Case {
    const char *what;
    const tm_partial &lo, &hi;
    struct tm now;
    bool in;
  } cases[] = {
      {"1 April", months_lo, months_hi, at(3, 1, 1, 0, 0), true},
      {"30 April", months_lo, months_hi, at(3, 30, 2, 23, 59), true},
      {"31 May", months_lo, months_hi, at(4, 31, 5, 23, 59), true},
      {"1 June", months_lo, months_hi, at(5, 1, 6, 0, 0), false},
      {"31 March", months_lo, months_hi, at(2, 31, 0, 23, 59), false},
      {"start minute", span_lo, span_hi, at(3, 15, 1, 9, 30), true},
      {"before start minute", span_lo, span_hi, at(3, 15, 1, 9, 29), false},
      // A later day passes the lower bound whatever its hour and minute.
      {"later day early hour", span_lo, span_hi, at(3, 16, 2, 1, 0), true},
      {"end minute", span_lo, span_hi, at(4, 10, 5, 17, 0), true},
      {"after end minute", span_lo, span_hi, at(4, 10, 5, 17, 1), false},
      {"earlier day late hour", span_lo, span_hi, at(4, 9, 4, 23, 59), true},
      {"22 to 6 at 23h", night_lo, night_hi, at(0, 1, 0, 23, 0), false},
      {"nothing set", tm_partial{}, tm_partial{}, at(0, 1, 0, 12, 0), true},
  };
  // in_absolutetimerange takes the current time first and then the lower and upper bounds.
  for (const auto &c : cases) EXPECT_EQ(in_absolutetimerange(c.now, c.lo, c.hi), c.in) << c.what;
}

// Friday 12:45 passes although 45 is past the upper minute of 30. So the minute is bounded only at
// the edge hours, while Wednesday 17:31 fails at the edge. Reversed bounds, such as 22 to 6 or
// Friday to Monday, match at no time tested.
TEST(TimeRange, Repeating) {
  tm_partial work_lo, work_hi;  // Monday to Friday, 09:00 to 17:30
  work_lo.wday = set(1);
  work_lo.hour = set(9);
  work_lo.min = set(0);
  work_hi.wday = set(5);
  work_hi.hour = set(17);
  work_hi.min = set(30);

  tm_partial night_lo, night_hi;
  night_lo.hour = set(22);
  night_hi.hour = set(6);

  tm_partial wrap_lo, wrap_hi;  // Friday to Monday written backwards
  wrap_lo.wday = set(5);
  wrap_hi.wday = set(1);

  tm_partial minutes_lo, minutes_hi;  // the first quarter of every hour
  minutes_lo.min = set(0);
  minutes_hi.min = set(15);

  struct Case {
    const char *what;
    const tm_partial &lo, &hi;
    struct tm now;
    bool in;
  } cases[] = {
      {"Wednesday 17:30", work_lo, work_hi, at(0, 3, 3, 17, 30), true},
      {"Wednesday 17:31", work_lo, work_hi, at(0, 3, 3, 17, 31), false},
      {"Saturday 10:00", work_lo, work_hi, at(0, 6, 6, 10, 0), false},
      {"Monday 09:00", work_lo, work_hi, at(0, 1, 1, 9, 0), true},
      {"Monday 08:59", work_lo, work_hi, at(0, 1, 1, 8, 59), false},
      {"Friday 12:45", work_lo, work_hi, at(0, 5, 5, 12, 45), true},
      {"22 to 6 at 23h", night_lo, night_hi, at(0, 1, 0, 23, 0), false},
      {"22 to 6 at 3h", night_lo, night_hi, at(0, 1, 0, 3, 0), false},
      {"22 to 6 at 12h", night_lo, night_hi, at(0, 1, 0, 12, 0), false},
      {"Friday to Monday on Saturday", wrap_lo, wrap_hi, at(0, 6, 6, 12, 0), false},
      {"minute 10", minutes_lo, minutes_hi, at(0, 6, 6, 14, 10), true},
      {"minute 16", minutes_lo, minutes_hi, at(0, 6, 6, 14, 16), false},
  };
  // Each failure prints the case's name.
  for (const auto &c : cases) EXPECT_EQ(in_alltimerange(c.now, c.lo, c.hi), c.in) << c.what;
}
