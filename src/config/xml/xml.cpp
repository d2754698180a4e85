/*
 * Turns configuration field text into value types: split lists, port and address ranges, numbers,
 * file sizes and checks against partial time stamps. The list types split their text with
 * StringList and build one element from each part, and every range keeps inclusive low and high
 * ends, so a membership test is two comparisons. IPv4 addresses are widened into the IPv4-mapped
 * block of the IPv6 space, so one numeric type holds both families. Every parser throws
 * ConfigError on malformed text.
 */
#include "config/xml/xml.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <limits>

#include "base/log/log.h"

void StringList::parse(const std::string &text, char separator) {
  size_t start = 0;
  // The loop stops once start reaches the end of the text, so "a,b," gives two parts and an empty
  // text appends nothing.
  while (start < text.size()) {
    size_t pos = text.find(separator, start);
    if (pos == std::string::npos) {
      push_back(text.substr(start));
      break;
    }
    push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool StringList::has(const std::string &text) const {
  if (text.empty()) return false;
  for (const auto &s : *this)
    if (s == text) return true;
  return false;
}

bool StringList::show_p(const char *action, const std::string &name) {
  putlog(L_PROFILES, "%s Profile: %s", action, name.c_str());
  return true;
}

std::string StringList::join(char separator) const {
  std::string out;
  for (size_t i = 0; i < size(); i++) {
    if (i) out += separator;
    out += (*this)[i];
  }
  return out;
}

Couple::Couple(const std::string &text) {
  parse(text, ',');
  // "a," gives a single part because the trailing separator adds none, so it is refused, as is
  // "a,b,c".
  if (size() != 2) {
    clear();
    throw ConfigError();
  }
}

// A port number that uses up its whole text.
static int port_parse(const std::string &text) {
  if (text.empty()) throw ConfigError();
  const char *s = text.c_str();
  char *end;
  errno = 0;
  long v = strtol(s, &end, 10);
  // This refuses text with no digits, trailing characters such as "80x", overflow, and 0.
  if (end == s || *end || errno == ERANGE || v < 1 || v > 65535) throw ConfigError();
  return static_cast<int>(v);
}

PortRange::PortRange(const std::string &text) {
  // The text is split at the first dash. In "-20" the low text is empty and port_parse refuses it,
  // and a second dash lands in the high text and fails there.
  size_t dash = text.find('-');
  if (dash == std::string::npos) {
    low = high = port_parse(text);
  } else {
    low = port_parse(text.substr(0, dash));
    high = port_parse(text.substr(dash + 1));
  }
}

void PortRangeList::parse(const std::string &text) {
  StringList parts(text, ',');
  // The parts are parsed into a temporary list, so a ConfigError partway through leaves this list
  // as it was.
  PortRangeList parsed;
  for (const auto &p : parts) parsed.emplace_back(p);
  insert(end(), parsed.begin(), parsed.end());
}

bool PortRangeList::has(int port) const {
  // An empty list allows every port.
  if (empty()) return true;
  for (const auto &r : *this)
    if (r.has(port)) return true;
  return false;
}

uint32_t address_to_int(const std::string &text) {
  // Client addresses are checked against lists several times per request:
  // read in place. Leading blanks are skipped, and a dot at the very end
  // ends the list without a part of its own, as splitting on dots does.
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) throw ConfigError();
  size_t end = text.size();
  // The text is non-empty here because a non-blank character was found, and only one trailing dot
  // is dropped.
  if (text[end - 1] == '.') end--;
  uint32_t address = 0;
  int parts = 0;
  for (;;) {
    size_t digits = 0;
    unsigned v = 0;
    for (; i < end && text[i] != '.'; i++) {
      if (!isdigit(static_cast<unsigned char>(text[i])) || ++digits > 3) throw ConfigError();
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    if (digits == 0 || v > 255 || ++parts > 4) throw ConfigError();
    address = (address << 8) | v;
    if (i >= end) break;
    i++;  // the dot
  }
  if (parts != 4) throw ConfigError();
  return address;
}

static constexpr IpNumber V4_MAPPED = static_cast<IpNumber>(0xffff) << 32;
static constexpr IpNumber V4_LAST = V4_MAPPED | 0xffffffffu;
static constexpr IpNumber V6_LAST = ~static_cast<IpNumber>(0);

static bool is_v4(IpNumber n) { return (n >> 32) == 0xffff; }

IpNumber address_to_number(const std::string &text) {
  if (text.find(':') == std::string::npos) return V4_MAPPED | address_to_int(text);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) throw ConfigError();
  IpNumber n = 0;
  // The bytes are in network order, so the first byte ends up most significant.
  for (unsigned char b : bytes) n = (n << 8) | b;
  return n;
}

IpRange::IpRange(const std::string &text) {
  if (text.empty()) {
    low = 0;
    high = V6_LAST;
    return;
  }
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    IpNumber base = address_to_number(text.substr(0, slash));
    std::string bits_text = text.substr(slash + 1);
    int width = is_v4(base) ? 32 : 128;
    if (bits_text.empty() || bits_text.size() > 3 || bits_text.find_first_not_of("0123456789") != std::string::npos)
      throw ConfigError();
    // The check of at most three digits keeps atoi within range.
    int bits = atoi(bits_text.c_str());
    if (bits > width) throw ConfigError();
    int host_bits = width - bits;
    IpNumber host = host_bits >= 128 ? V6_LAST : (static_cast<IpNumber>(1) << host_bits) - 1;
    // Masking keeps the 0xffff prefix out of host, so even an IPv4 "/0" stays inside the mapped
    // block, from V4_MAPPED to V4_LAST.
    if (is_v4(base)) host &= 0xffffffffu;
    low = base & ~host;
    high = base | host;
    return;
  }
  size_t dash = text.find('-');
  if (dash == std::string::npos) {
    low = high = address_to_number(text);
    return;
  }
  std::string low_text = text.substr(0, dash), high_text = text.substr(dash + 1);
  if (low_text.empty() && high_text.empty()) throw ConfigError();
  if (!low_text.empty()) low = address_to_number(low_text);
  if (!high_text.empty()) high = address_to_number(high_text);
  if (low_text.empty()) low = is_v4(high) ? V4_MAPPED : 0;
  if (high_text.empty()) high = is_v4(low) ? V4_LAST : V6_LAST;
  if (is_v4(low) != is_v4(high) || low > high) throw ConfigError();
}

bool IpRange::has(const std::string &address) const { return has(address_to_number(address)); }

void IpRangeList::parse(const std::string &source) {
  StringList parts(source, ',');
  IpRangeList parsed;
  for (const auto &p : parts) parsed.emplace_back(p);
  insert(end(), parsed.begin(), parsed.end());
  // Only the latest source is kept, although the ranges of earlier parse calls remain in the list.
  text = source;
}

bool IpRangeList::has(const std::string &address) const {
  // With an empty list the address is never parsed, so malformed text is allowed here instead of
  // throwing.
  if (empty()) return true;
  IpNumber a = address_to_number(address);
  for (const auto &r : *this)
    if (r.has(a)) return true;
  return false;
}

int string_to_int(const std::string &text) {
  if (text.empty()) return 0;
  const char *s = text.c_str();
  char *end;
  long v = strtol(s, &end, 10);
  if (end == s || *end) throw ConfigError();
  return static_cast<int>(v);
}

unsigned int string_to_uint(const std::string &text) {
  if (text.empty()) return 0;
  const char *s = text.c_str();
  char *end;
  unsigned long v = strtoul(s, &end, 10);
  if (end == s || *end) throw ConfigError();
  return static_cast<unsigned int>(v);
}

double string_to_double(const std::string &text) {
  if (text.empty()) return 0;
  const char *s = text.c_str();
  char *end;
  double v = strtod(s, &end);
  if (end == s || *end) throw ConfigError();
  return v;
}

// Number, optional white space, optional unit word (first 10 characters of
// the next run of non-space characters); the rest is ignored.
static uint64_t filesize_parse(const std::string &text, uint64_t max) {
  const char *p = text.c_str();
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (!isdigit(static_cast<unsigned char>(*p))) throw ConfigError();
  uint64_t n = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    unsigned d = *p - '0';
    // This tests n*10+d > max without overflowing. With the uint32 limit, n=429496729 and d=6 give
    // (4294967295-6)/10 = 429496728, so the text is refused.
    if (n > (max - d) / 10) throw ConfigError();
    n = n * 10 + d;
  }
  while (isspace(static_cast<unsigned char>(*p))) p++;
  std::string word;
  while (*p && !isspace(static_cast<unsigned char>(*p)) && word.size() < 10) word += *p++;
  uint64_t multiplier;
  const char *w = word.c_str();
  if (word.empty())
    multiplier = 1;
  else if (!strcasecmp(w, "k") || !strcasecmp(w, "kb") || !strcasecmp(w, "kbit"))
    multiplier = 1024;
  else if (!strcasecmp(w, "m") || !strcasecmp(w, "mb") || !strcasecmp(w, "mbit"))
    multiplier = 1048576;
  else if (!strcasecmp(w, "g") || !strcasecmp(w, "gb") || !strcasecmp(w, "gbit"))
    multiplier = 1073741824;
  else
    throw ConfigError();
  if (n > max / multiplier) throw ConfigError();
  return n * multiplier;
}

uint32_t string_to_filesize(const std::string &text) {
  // Passing the type's own maximum means the cast never drops any bits.
  return static_cast<uint32_t>(filesize_parse(text, std::numeric_limits<uint32_t>::max()));
}

uint64_t string_to_longfilesize(const std::string &text) {
  return filesize_parse(text, std::numeric_limits<uint64_t>::max());
}

namespace {

// The components of both stamps in comparison order, minute last.
struct Components {
  // The pointers follow the same order in which now_components fills its array, so index i
  // compares like with like.
  const tm_part *part[6];
  explicit Components(const tm_partial &t)
      : part{&t.year, &t.month, &t.mday, &t.wday, &t.hour, &t.min} {}
};

void now_components(const struct tm &now, int out[6]) {
  out[0] = now.tm_year;
  out[1] = now.tm_mon;
  out[2] = now.tm_mday;
  out[3] = now.tm_wday;
  out[4] = now.tm_hour;
  out[5] = now.tm_min;
}

}  // namespace

bool in_absolutetimerange(const struct tm &now, const tm_partial &lower, const tm_partial &upper) {
  int cur[6];
  now_components(now, cur);
  Components lo(lower), hi(upper);

  // Components are compared most significant first, and unset ones are skipped. Once a set
  // component is above the lower bound, the rest no longer matter: with a lower bound of year 124,
  // month 5, a time in year 125, month 0 passes.
  bool above = false;
  for (int i = 0; i < 5 && !above; i++) {
    if (!lo.part[i]->set) continue;
    if (cur[i] < lo.part[i]->value) return false;
    if (cur[i] > lo.part[i]->value) above = true;
  }
  // The minute counts only when no higher set component was strictly above its bound.
  if (!above && lo.part[5]->set && cur[5] < lo.part[5]->value) return false;

  // The first set component that differs from the upper bound decides the result, and if all are
  // equal the minute decides.
  for (int i = 0; i < 5; i++) {
    if (!hi.part[i]->set) continue;
    if (cur[i] > hi.part[i]->value) return false;
    if (cur[i] < hi.part[i]->value) return true;
  }
  return !(hi.part[5]->set && cur[5] > hi.part[5]->value);
}

bool in_alltimerange(const struct tm &now, const tm_partial &lower, const tm_partial &upper) {
  int cur[6];
  now_components(now, cur);
  Components lo(lower), hi(upper);

  // Each date component is bounded on its own, so a wday from 1 to 5 allows Monday to Friday every
  // week.
  for (int i = 0; i < 4; i++) {
    if (lo.part[i]->set && lo.part[i]->value > cur[i]) return false;
    if (hi.part[i]->set && hi.part[i]->value < cur[i]) return false;
  }

  const int hour = cur[4], min = cur[5];
  // Hour and minute are compared as one time of day. A lower minute without an hour bounds every
  // hour.
  if (lower.hour.set) {
    if (hour < lower.hour.value) return false;
    if (hour == lower.hour.value && lower.min.set && min < lower.min.value) return false;
  } else if (lower.min.set && min < lower.min.value) {
    return false;
  }

  // With an upper bound of 17:00, 17:05 gets past the hour checks, and minute 5 > 0 refuses it.
  if (upper.hour.set) {
    if (hour > upper.hour.value) return false;
    if (hour < upper.hour.value) return true;
  }
  return !(upper.min.set && min > upper.min.value);
}
