// Value types behind configuration fields and the parsers that build them
// from a field's text. Every parser reports malformed text by throwing
// ConfigError and never logs; the caller decides what a flaw means.
#pragma once

#include <time.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

// The exception of configuration parsing. It carries no data: the place that
// catches it knows which field and which text it was parsing.
class ConfigError : public std::exception {
 public:
  const char *what() const noexcept override { return "configuration error"; }
};

// Ordered strings, duplicates allowed.
class StringList : public std::vector<std::string> {
 public:
  StringList() = default;
  StringList(const std::string &text, char separator) { parse(text, separator); }
  // Appends the parts of text split at separator. Nothing is trimmed; doubled
  // separators give empty parts; a trailing separator gives no empty part.
  void parse(const std::string &text, char separator);
  // Byte-for-byte membership; never true for the empty string.
  bool has(const std::string &text) const;
  // Logs "<action> Profile: <name>" at the profiles level; returns true.
  static bool show_p(const char *action, const std::string &name);
  // The parts joined by separator.
  std::string join(char separator) const;
};

// Exactly two strings separated by ",".
class Couple : public StringList {
 public:
  Couple() = default;
  explicit Couple(const std::string &text);
  const std::string &first() const { return (*this)[0]; }
  const std::string &second() const { return (*this)[1]; }
};

struct PortRange {
  int low = 0;
  int high = 0;
  PortRange() = default;
  // "port" or "low-high"; each port 1 to 65535.
  explicit PortRange(const std::string &text);
  bool has(int port) const { return low <= port && port <= high; }
};

class PortRangeList : public std::vector<PortRange> {
 public:
  PortRangeList() = default;
  explicit PortRangeList(const std::string &text) { parse(text); }
  // Appends the ranges of a "," list.
  void parse(const std::string &text);
  // An empty list holds every port.
  bool has(int port) const;
};

// Dotted IPv4 text to a host-order number; ConfigError when malformed.
uint32_t address_to_int(const std::string &text);

// An address of either family as one number: IPv4 addresses are held
// mapped into IPv6 (::ffff:a.b.c.d), so one range never spans the two.
typedef unsigned __int128 IpNumber;
// IPv4 dotted or IPv6 text to its number; ConfigError when malformed.
IpNumber address_to_number(const std::string &text);

struct IpRange {
  IpNumber low = 0;
  IpNumber high = 0;
  IpRange() = default;
  // "", "a", "a-", "-b", "a-b" or "a/prefix", with IPv4 or IPv6 addresses;
  // an empty end is the extreme address of the other end's family, and ""
  // is every address. A reversed range, mixed families or a prefix longer
  // than the address are refused (ConfigError).
  explicit IpRange(const std::string &text);
  // ConfigError when address is malformed.
  bool has(const std::string &address) const;
  bool has(IpNumber address) const { return low <= address && address <= high; }
};

class IpRangeList : public std::vector<IpRange> {
 public:
  std::string text;  // the source text
  IpRangeList() = default;
  explicit IpRangeList(const std::string &source) { parse(source); }
  void parse(const std::string &source);
  // An empty list holds every address; ConfigError when address is malformed.
  bool has(const std::string &address) const;
};

// Base-10 conversions; an empty text is 0 and trailing characters are refused.
int string_to_int(const std::string &text);
// Accepts a minus sign and wraps, like the C library.
unsigned int string_to_uint(const std::string &text);
double string_to_double(const std::string &text);
// A number with an optional unit (k, kb, kbit, m, mb, mbit, g, gb, gbit);
// a result that does not fit the type is refused rather than wrapped.
uint32_t string_to_filesize(const std::string &text);
uint64_t string_to_longfilesize(const std::string &text);

// A calendar time of which only some components are given.
struct tm_part {
  bool set = false;
  int value = 0;
};
struct tm_partial {
  tm_part year;   // years since 1900
  tm_part month;  // 0 to 11
  tm_part mday;   // 1 to 31
  tm_part wday;   // 0 Sunday to 6
  tm_part hour;   // 0 to 23
  tm_part min;    // 0 to 59
};

// One moment between two partial stamps read as a single number, most
// significant component first.
bool in_absolutetimerange(const struct tm &now, const tm_partial &lower, const tm_partial &upper);
// Each date component bounded on its own, hour and minute as a time of day:
// a range repeating every day, week, month or year.
bool in_alltimerange(const struct tm &now, const tm_partial &lower, const tm_partial &upper);
