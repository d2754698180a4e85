// Access-log records and the access and extended log files.
#include "core/accesslog/accesslog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/log/syslog.h"
#include "base/misc/misc.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"

// Written as the first line of a newly created, empty access log; it names, in order, the columns
// that Build fills.
const char access_log_legend[] =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
// Header line of a newly created extended log, naming the columns that apache_Build fills.
const char extended_log_legend[] =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

// Each lock guards one LogFile below (slog, elog, jlog) through opening, writing, truncating,
// closing and hand-over.
pthread_mutex_t slogfile_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t elogfile_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t jlogfile_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// An open log's descriptor (-1 while closed) and its byte count: the file's end at open, plus
// every byte written since. append compares the count with LOG_SIZE_LIMIT.
struct LogFile {
  int fd = -1;
  long long size = 0;
};
// Opened by append on the first record after start-up, after a write failure or after a hand-over.
LogFile slog, elog, jlog;

// Entry i names cache-code value i from the header's enum, so both lists must keep the same order
// and length; cachecode maps values outside 0..TCP_CONNECTION_FAILED to entry 0.
const char *const cache_codes[] = {
    "UNSPECIFIED",     "TCP_HIT",          "TCP_MISS",           "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT", "TCP_REFRESH_MISS", "TCP_CLIENT_REFRESH", "TCP_IMS_HIT",
    "TCP_IMS_MISS",    "TCP_DENIED",       "UDP_HIT",            "UDP_MISS",
    "UDP_HIT_OBJ",     "UDP_DENIED",       "UDP_INVALID",        "DNS_FAILED",
    "TCP_CONNECTION_FAILED"};

// Entry i names peer-code value i from the header's enum; peercode maps values outside
// 0..CLOEST_DIRECT to entry 0.
const char *const peer_codes[] = {
    "NONE",          "DIRECT",              "FIREWALL_IP_DIRECT",  "FIRST_PARENT_MISS",
    "FIRST_UP_PARENT", "LOCAL_IP_DIRECT",   "SIBLING_HIT",         "NO_DIRECT_FAIL",
    "NO_PARENT_DIRECT", "PARENT_HIT",       "SINGLE_PARENT",       "SOURCE_FASTEST",
    "PARENT_UDP_HIT_OBJ", "SIBLING_UDP_HIT_OBJ", "PASSTHROUGH_PARENT", "SSL_PARENT_MISS",
    "DEFAULT_PARENT", "ROUNDROBIN_PARENT", "CLOSEST_PARENT_MISS", "CLOEST_DIRECT"};

// Values come from clients and servers. In a bare field a blank would shift
// every later column; in a quoted one a quote would close it early; a line
// break anywhere would start a forged record.
std::string field(const std::string &value, bool quoted) {
  // Each escaped byte becomes '%' and two upper-case hex digits: a tab (0x09) gives %09, a quote
  // %22, and a blank in a bare field %20. Bytes 0x80 and above pass through unchanged.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    bool escape = c < 0x20 || c == 0x7f || c == '"' || (!quoted && c == ' ');
    if (escape) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string bare(const std::string &value) { return field(value, false); }
std::string quoted(const std::string &value) { return field(value, true); }

// Seconds and microseconds are subtracted separately and summed signed, so a borrow works out:
// start 10.900000 and end 11.100000 give 1000 + (100000 - 900000) / 1000 = 200 ms.
long long elapsed_ms(const struct timeval &start, const struct timeval &end) {
  return (static_cast<long long>(end.tv_sec) - start.tv_sec) * 1000 +
         (static_cast<long long>(end.tv_usec) - start.tv_usec) / 1000;
}

// Best effort: the file is being given up for now either way.
void truncate_to(int fd, off_t size) {
  if (ftruncate(fd, size) != 0) return;
}

// Syncs before closing, then marks the file closed with size 0 so the next append reopens the
// path. Callers hold the file's lock and pass an open file.
void close_file(LogFile &f) {
  fsync(f.fd);
  close(f.fd);
  f.fd = -1;
  f.size = 0;
}

// Loops until len bytes are out, retrying only on EINTR. A zero-byte write or any other error
// returns false, with *written holding what did reach the file; append uses that count to cut a
// partial record off again.
bool write_all(int fd, const char *data, size_t len, size_t *written) {
  *written = 0;
  while (*written < len) {
    ssize_t n = write(fd, data + *written, len - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    *written += static_cast<size_t>(n);
  }
  return true;
}

// legend: written first into a new empty file; none when empty (a JSON log
// holds nothing but records).
void append(LogFile &f, pthread_mutex_t *lock, const char *path, const char *legend,
            const std::string &line, bool extended, const char *writer = "Write") {
  // Opening, writing and closing all happen under the lock, so records from concurrent threads
  // never interleave and f.size stays in step with the file.
  pthread_mutex_lock(lock);
  // An empty path means this log is not configured; nothing is opened.
  if (!*path) {
    pthread_mutex_unlock(lock);
    return;
  }
  if (f.fd < 0) {
    // Opened without O_APPEND: the lseek below moves the offset to the end, and each later write
    // advances it from there.
    int fd = s_open64(path, O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      int e = errno;
      // A failure on the extended log is reported under the name apache_Write; other logs use
      // writer ("Write" by default, "json_Write" for the JSON log).
      if (extended)
        putlog(L_ERROR, "[system: s_open64:%d:%s], in %s, unable to open file %s", e, strerror(e),
               "apache_Write", path);
      else
        putlog(L_ERROR, "[system: open64:%d:%s], in %s, unable to open logfile %s", e, strerror(e),
               writer, path);
      pthread_mutex_unlock(lock);
      return;
    }
    // The end offset is both the write position and the starting size. A failed lseek (-1) counts
    // as size 0 and gets no legend.
    off_t end = lseek(fd, 0, SEEK_END);
    f.fd = fd;
    f.size = end > 0 ? end : 0;
    // Only a file that is empty when opened gets the legend, so reopening an existing log does not
    // repeat it.
    if (end == 0 && *legend) {
      size_t written = 0;
      if (!write_all(fd, legend, strlen(legend), &written)) {
        // Keep the file; the next record tries again.
        truncate_to(fd, 0);
        close_file(f);
        pthread_mutex_unlock(lock);
        return;
      }
      f.size = static_cast<long long>(written);
    }
  }
  size_t written = 0;
  bool ok = write_all(f.fd, line.data(), line.size(), &written);
  // Partial bytes are counted first, so f.size - written below is the offset where this record
  // began.
  f.size += static_cast<long long>(written);
  if (!ok) {
    // A full disk or a failing device is no reason to throw the log away:
    // drop the partial record, reopen with the next one and append there.
    if (written) truncate_to(f.fd, f.size - static_cast<long long>(written));
    close_file(f);
  } else if (LOG_SIZE_LIMIT > 0 && f.size >= LOG_SIZE_LIMIT) {
    close_file(f);
    log_handover(path);
  }
  pthread_mutex_unlock(lock);
}

// Only an open file is closed and handed over; a log with no writes since its last close is left
// alone.
void rotate(LogFile &f, pthread_mutex_t *lock, const char *path) {
  pthread_mutex_lock(lock);
  if (f.fd >= 0) {
    close_file(f);
    log_handover(path);
  }
  pthread_mutex_unlock(lock);
}

}  // namespace

const char *LogEntry::cachecode() const {
  if (cache_code < 0 || cache_code > TCP_CONNECTION_FAILED) return cache_codes[0];
  return cache_codes[cache_code];
}

const char *LogEntry::peercode() const {
  if (peer_code < 0 || peer_code > CLOEST_DIRECT) return peer_codes[0];
  return peer_codes[peer_code];
}

// v is either the caller's text or the "-" literal; the range check also counts a pointer at f's
// terminator as inside the field.
void LogEntry::set(std::string &f, const char *value) {
  const char *v = (value && *value) ? value : "-";
  // Copied into the field's storage: assignment takes the general replace
  // path, several times slower for these short values (a dozen a request).
  // A value inside the field itself is left to assignment, which allows it.
  const auto at = reinterpret_cast<uintptr_t>(v), start = reinterpret_cast<uintptr_t>(f.data());
  if (at >= start && at <= start + f.size()) {
    f = v;
    return;
  }
  // clear keeps the capacity, so append usually refills the field's existing buffer.
  f.clear();
  f.append(v, strlen(v));
}

// status is stored last; because every Write method skips status 0, deny with code 0 leaves the
// request unlogged.
void LogEntry::deny(int code, const char *filter_name, const char *why) {
  set_cachecode(TCP_DENIED);
  set_peercode(DIRECT);
  set(peer_host, "korvane");
  set(filter, filter_name);
  set(reason, why);
  status = code;
}

// Setting status to 0 makes every Write method skip this entry until a new status is set.
void LogEntry::Reset() {
  gettimeofday(&start, nullptr);
  cache_code = peer_code = 0;
  status = 0;
  size = 0;
  // Each of these fields gets "-", which the text logs print as is and json_Build turns into null.
  method = url = peer_host = mime_type = filter = reason = profiles = "-";
}

// The end time is stored in the entry, so the elapsed time runs to the given time, or to now.
std::string LogEntry::Build(const struct timeval *when) {
  if (when)
    end = *when;
  else
    gettimeofday(&end, nullptr);
  std::string fields[] = {bare(client),    bare(method), bare(url),
                          bare(user),      bare(peer_host), bare(mime_type)};
  // The buffer allows 1023 bytes for fixed text and numbers plus every escaped field; six fields
  // of 200 bytes in all give 1223 bytes. snprintf's result then sets the final length.
  size_t len = 1023;
  for (auto &s : fields) len += s.size();
  std::string out(len, '\0');
  // Start time is printed as seconds and three-digit milliseconds: 100.045123 becomes "100.045".
  int n = snprintf(out.data(), out.size(), "\n%u.%.3d %d %s %s/%d %lld %s %s %s %s/%s %s",
                   static_cast<unsigned>(start.tv_sec), static_cast<int>(start.tv_usec / 1000),
                   static_cast<int>(elapsed_ms(start, end)), fields[0].c_str(), cachecode(),
                   status, size, fields[1].c_str(), fields[2].c_str(), fields[3].c_str(),
                   peercode(), fields[4].c_str(), fields[5].c_str());
  // A negative snprintf result leaves an empty line.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string LogEntry::apache_Build(const struct timeval *when) {
  if (when)
    end = *when;
  else
    gettimeofday(&end, nullptr);
  // The date is the end time in local time; the JSON log prints the same instant in UTC.
  char date[64];
  struct tm tm = local_time(end.tv_sec);
  strftime(date, sizeof(date), "[%d/%b/%Y:%H:%M:%S]", &tm);
  // Quoted fields keep their blanks and lose only quotes and control bytes; client and mime_type
  // stand unquoted in the line, so blanks are escaped too.
  std::string fields[] = {quoted(interface_ip), quoted(interface_port), bare(client),
                          quoted(user),         quoted(method),         quoted(url),
                          quoted(referer),      quoted(user_agent),     bare(mime_type),
                          quoted(filter),       quoted(reason),         quoted(profiles)};
  size_t len = 1023;
  // Every field is counted twice, because the interface ip and port are printed twice, in the
  // record id and in the last column.
  for (auto &s : fields) len += 2 * s.size();
  std::string out(len, '\0');
  // The record id joins start seconds.milliseconds, client id, interface ip and port with '-'; the
  // client id is printed again as its own column.
  int n = snprintf(out.data(), out.size(),
                   "\n\"%u.%.3d-%u-%s-%s\" %d %s \"%s\" \"%u\" %s \"%s %s\" %d %lld \"%s\" \"%s\" "
                   "%s \"%s %s\" \"%s\" \"%s:%s\"",
                   static_cast<unsigned>(start.tv_sec), static_cast<int>(start.tv_usec / 1000),
                   client_id, fields[0].c_str(), fields[1].c_str(),
                   static_cast<int>(elapsed_ms(start, end)), fields[2].c_str(), fields[3].c_str(),
                   client_id, date, fields[4].c_str(), fields[5].c_str(), status, size,
                   fields[6].c_str(), fields[7].c_str(), fields[8].c_str(), fields[9].c_str(),
                   fields[10].c_str(), fields[11].c_str(), fields[0].c_str(), fields[1].c_str());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The log paths are set once from the command line: without one (and, for
// the access line, without syslog), the record is not even built.
void LogEntry::Write() {
  // Status 0 means no finished request to log.
  if (status == 0) return;
  bool to_syslog = syslog_wanted(SyslogStream::access);
  if (!*slogfile && !to_syslog) return;
  std::string line = Build();
  if (*slogfile) append(slog, &slogfile_lock, slogfile, access_log_legend, line, false);
  // substr(1) drops the line's leading line break, since each syslog message is one record.
  if (to_syslog) syslog_send(SyslogStream::access, SyslogSeverity::info, "access", std::string_view(line).substr(1));
}

void LogEntry::apache_Write() {
  // Skips the record when the status is 0 or no extended log path is set, so apache_Build is never
  // called for nothing.
  if (status == 0 || !*elogfile) return;
  std::string line = apache_Build();
  append(elog, &elogfile_lock, elogfile, extended_log_legend, line, true);
}

namespace {

template <typename N>
void append_number(std::string &out, N value) {
  // 24 bytes hold the longest 64-bit value ('-' and 19 digits), so to_chars never runs out of
  // space for the integer types passed here.
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, r.ptr);
}

// A key and a string value; the record's "-" (none) is null.
void json_text(std::string &out, const char *key, const std::string &value) {
  out += key;
  // Only the exact text "-" becomes null; an empty string or "--" is written as a JSON string.
  if (value == "-")
    out += "null";
  else
    json_append_string(out, value);
}

// "profiles" is a comma separated list in the record.
void json_list(std::string &out, const char *key, const std::string &value) {
  // Empty items are skipped: "a,,b," gives ["a","b"], and "-" gives [].
  out += key;
  out += '[';
  if (value != "-") {
    std::string_view rest = value;
    bool first = true;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (!item.empty()) {
        if (!first) out += ',';
        json_append_string(out, item);
        first = false;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  out += ']';
}

// UTC, second resolution: formatted once a second per thread.
const char *iso_date(time_t t) {
  // Starts at -1, so the first call in each thread formats; later calls reformat only when the
  // second changes.
  static thread_local time_t formatted = -1;
  static thread_local char text[32];
  if (t != formatted) {
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    formatted = t;
  }
  return text;
}

}  // namespace

void LogEntry::json_Build(std::string &out, const struct timeval *when) {
  if (when)
    end = *when;
  else
    gettimeofday(&end, nullptr);
  // Three millisecond digits taken from microseconds: 45123 gives '0', '4', '5', the same "045" as
  // Build's %.3d.
  char ms[4] = {static_cast<char>('0' + start.tv_usec / 100000), static_cast<char>('0' + start.tv_usec / 10000 % 10),
                static_cast<char>('0' + start.tv_usec / 1000 % 10), 0};
  // The extended log's record id: start, client id and interface.
  out += "{\"record_id\":\"";
  append_number(out, static_cast<long long>(start.tv_sec));
  out += '.';
  out += ms;
  out += '-';
  append_number(out, client_id);
  out += '-';
  json_append_escaped(out, interface_ip);
  out += '-';
  json_append_escaped(out, interface_port);
  // The record_id string closes here; the start time follows again as a JSON number.
  out += "\",\"start\":";
  append_number(out, static_cast<long long>(start.tv_sec));
  out += '.';
  out += ms;
  out += ",\"date\":\"";
  // The date field holds the end time.
  out += iso_date(end.tv_sec);
  out += "\",\"elapsed_ms\":";
  append_number(out, elapsed_ms(start, end));
  json_text(out, ",\"client\":", client);
  json_text(out, ",\"user\":", user);
  out += ",\"client_id\":";
  append_number(out, client_id);
  json_text(out, ",\"method\":", method);
  json_text(out, ",\"url\":", url);
  out += ",\"status\":";
  append_number(out, status);
  out += ",\"size\":";
  append_number(out, size);
  json_text(out, ",\"referer\":", referer);
  json_text(out, ",\"user_agent\":", user_agent);
  json_text(out, ",\"mime_type\":", mime_type);
  json_text(out, ",\"filter\":", filter);
  json_text(out, ",\"reason\":", reason);
  json_list(out, ",\"profiles\":", profiles);
  json_text(out, ",\"interface_ip\":", interface_ip);
  // A port is a number; anything else the record may hold stays text.
  int port = 0;
  // The whole text must parse: "8080" gives the number 8080, while "-" (null), "80x" or a value
  // too large for int stays text.
  auto parsed = std::from_chars(interface_port.data(), interface_port.data() + interface_port.size(), port);
  if (parsed.ec == std::errc() && parsed.ptr == interface_port.data() + interface_port.size()) {
    out += ",\"interface_port\":";
    append_number(out, port);
  } else {
    json_text(out, ",\"interface_port\":", interface_port);
  }
  // Code names come from the fixed tables above and need no escaping.
  out += ",\"cache_code\":\"";
  out += cachecode();
  out += "\",\"peer_code\":\"";
  out += peercode();
  out += '"';
  json_text(out, ",\"peer_host\":", peer_host);
  // Unlike the text logs, a JSON record ends with its line break instead of starting with one.
  out += "}\n";
}

void LogEntry::json_Write() {
  if (status == 0 || !*jlogfile) return;
  // One buffer per carrier thread, kept between records: nothing between
  // building and appending can switch to another fiber.
  static thread_local std::string line;
  line.clear();
  json_Build(line);
  // The empty legend means no header line, so the file holds nothing but records.
  append(jlog, &jlogfile_lock, jlogfile, "", line, false, "json_Write");
  // A buffer grown past 64 KiB by one large record is released, so no thread keeps that memory.
  if (line.capacity() > 65536) std::string().swap(line);
}

// Each log is closed under its own lock in turn, so a write in progress on one log delays only
// that log's rotation.
void accesslog_rotate() {
  rotate(slog, &slogfile_lock, slogfile);
  rotate(elog, &elogfile_lock, elogfile);
  rotate(jlog, &jlogfile_lock, jlogfile);
}

// The files are closed without log_handover; a later append reopens the same paths.
void accesslog_close() {
  pthread_mutex_lock(&slogfile_lock);
  if (slog.fd >= 0) close_file(slog);
  pthread_mutex_unlock(&slogfile_lock);
  pthread_mutex_lock(&elogfile_lock);
  if (elog.fd >= 0) close_file(elog);
  pthread_mutex_unlock(&elogfile_lock);
  pthread_mutex_lock(&jlogfile_lock);
  if (jlog.fd >= 0) close_file(jlog);
  pthread_mutex_unlock(&jlogfile_lock);
}

// The connection code passes a LogEntry here for deletion.
static void release_entry(LogEntry *entry) { delete entry; }

void accesslog_init() {
  // Registers accesslog_rotate with log rotation and release_entry for connection release.
  logrotate_also(accesslog_rotate);
  connection_release_install(release_entry);
}
