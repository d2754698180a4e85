// Copies of access and diagnostic lines sent to a syslog receiver in the
// RFC 5424 format, over a local datagram socket (/dev/log) or UDP. Sending
// never waits: a receiver that is gone or full loses the line, and the
// loss is counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class SyslogStream : unsigned { access = 1, diagnostic = 2 };

// RFC 5424 severities.
enum class SyslogSeverity : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

struct SyslogTarget {
  bool local = false;  // a path of a local datagram socket; else UDP
  std::string path;
  std::string host;    // numeric IPv4 or IPv6
  int port = 0;
};

// Parses "/path" or "ADDRESS:PORT" ("[v6]:PORT" for IPv6); false with why
// set when the text is neither. Names are not resolved: a log line must not
// wait for DNS.
bool syslog_target_parse(const std::string &text, SyslogTarget *out, std::string *why);

// streams: a bit set of SyslogStream; 0 sends nothing. facility: 0-23.
// Replaces the socket when the target changed.
void syslog_configure(unsigned streams, const SyslogTarget &target, int facility);

// Cheap test for the hot path.
bool syslog_wanted(SyslogStream stream);

// One message (without a line break; a trailing one is dropped). msgid:
// printable ASCII without blanks, at most 32 bytes.
void syslog_send(SyslogStream stream, SyslogSeverity severity, std::string_view msgid, std::string_view message);

// Lines sent and lines lost since start.
uint64_t syslog_sent();
uint64_t syslog_dropped();

// The message as sent, for tests: the fields after PRI and version are
// given.
std::string syslog_format(int facility, SyslogSeverity severity, const char *timestamp, std::string_view hostname,
                          long procid, std::string_view msgid, std::string_view message);
