// The diagnostic log: one entry point (putlog) that writes to the log file,
// standard output and the in-memory buffer the interface shows; the size
// limit, rotation and the background compression of old logs.
#include "base/log/log.h"
#include "base/log/syslog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <list>
#include <string>
#include <vector>

#include "base/fiber/fiber.h"
#include "base/runtime/globals.h"


thread_local unsigned int log_client_id = 0;
// Filled at start-up only, before any rotation can run.
static std::vector<void (*)()> logrotate_owners;

void logrotate_also(void (*rotate)()) { logrotate_owners.push_back(rotate); }

std::atomic<int> logfd{-1};
unsigned long long logsize = 0;
pthread_mutex_t logfile_lock = PTHREAD_MUTEX_INITIALIZER;

static std::list<std::string> zip_list;
static pthread_mutex_t ziplist_lock = PTHREAD_MUTEX_INITIALIZER;
// Serialises compressions: the timer and a rotation must not both write the
// same .gz file.
static pthread_mutex_t zip_run_lock = PTHREAD_MUTEX_INITIALIZER;

const LOGLEVEL_HELP loglevel_help[] = {
    {L_REQUEST, "requests"},
    {L_NETWORK, "network"},
    {L_FILTER, "url filtering"},
    {L_HEADER, "header filtering"},
    {L_MIME, "mime filtering"},
    {L_COOKIE, "cookie filtering"},
    {L_REDIRECT, "redirections"},
    {L_TEMPLATE, "templates"},
    {L_KEYWORD, "keyword filtering"},
    {L_REWRITE, "rewriting"},
    {L_LIMITS, "limits"},
    {L_CACHE, "caching"},
    {L_PREFETCH, "prefetching"},
    {L_ICP, "ICP"},
    {L_FORWARD, "forwarding"},
    {L_ANTIVIRUS, "antivirus"},
    {L_EXTERNAL, "external parsers"},
    {L_ICAP, "ICAP"},
    {L_DNSBL, "DNS blacklist"},
    {L_URLBL, "URL blacklist"},
    {L_URLCOMMAND, "URL commands"},
    {L_MODULE, "modules"},
    {L_SECURITY, "security"},
    {L_WARN, "warnings"},
    {L_ERROR, "errors"},
    {L_PROFILES, "profiles"},
    {L_DEBUG, "debug"},
};
const size_t loglevel_help_count = sizeof(loglevel_help) / sizeof(loglevel_help[0]);

// Line prefix of a level holding exactly one category bit.
static const char *category_prefix(unsigned int category) {
  switch (category) {
    case L_REQUEST: return "request: ";
    case L_NETWORK: return "network: ";
    case L_FILTER: return "url filter: ";
    case L_HEADER: return "header: ";
    case L_MIME: return "mime filter: ";
    case L_COOKIE: return "cookie filter: ";
    case L_REDIRECT: return "redirect: ";
    case L_TEMPLATE: return "template: ";
    case L_KEYWORD: return "keyword filter: ";
    case L_REWRITE: return "rewriting: ";
    case L_LIMITS: return "limits: ";
    case L_CACHE: return "cache: ";
    case L_PREFETCH: return "prefetch: ";
    case L_ICP: return "ICP: ";
    case L_FORWARD: return "forwarding: ";
    case L_SYNC: return "sync: ";
    case L_ANTIVIRUS: return "antivirus: ";
    case L_EXTERNAL: return "external: ";
    case L_ICAP: return "ICAP: ";
    case L_DNSBL: return "dnsbl: ";
    case L_URLBL: return "URL blacklist: ";
    case L_URLCOMMAND: return "URL command: ";
    case L_MODULE: return "module: ";
    case L_SECURITY: return "security: ";
    case L_PROFILES: return "profiles: ";
    case L_VERIFY: return "verify: ";
    default: return "";
  }
}

// Appends text to line[*len] without passing cap - 2 (room for the newline
// and the terminator).
static void line_append(char *line, size_t *len, size_t cap, const char *text) {
  size_t n = strlen(text);
  if (*len + n > cap - 2) n = cap - 2 - *len;
  memcpy(line + *len, text, n);
  *len += n;
  line[*len] = '\0';
}

// Opens the log file when it is closed; called under logfile_lock.
static void logfile_open() {
  if (logfd >= 0 || !logfile[0]) return;
  int fd = open(logfile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  off_t end = lseek(fd, 0, SEEK_END);
  logsize = end > 0 ? (unsigned long long)end : 0;
  logfd = fd;
}

int logfile_ready() {
  if (!logfile[0]) return 0;
  pthread_mutex_lock(&logfile_lock);
  errno = 0;
  logfile_open();
  int error = logfd >= 0 ? 0 : (errno ? errno : EACCES);
  pthread_mutex_unlock(&logfile_lock);
  return error;
}

// Why the last hand-over left its file in place; logged by report_handover
// outside the log lock.
static std::atomic<int> handover_errno{0};

// Numbered names tried for rotations within one second.
static constexpr int ROTATED_NAME_TRIES = 1000;

static void report_handover() {
  int e = handover_errno.exchange(0);
  if (e) putlog(L_ERROR, "log file could not be renamed for rotation, it stays in place: %s", strerror(e));
}

// Closes the open log file and hands it over; called under logfile_lock.
static void logfile_close_and_handover() {
  int fd = logfd.exchange(-1);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
  log_handover(logfile);
}

bool log_debug_wanted(unsigned int level) {
  return (loglevel & L_DEBUG) && (level & loglevel & ~(unsigned int)L_DEBUG);
}

void putlog(unsigned int level, const char *format, ...) {
  // A debug message needs the debug bit and one of its own bits enabled.
  if ((level & L_DEBUG) && !log_debug_wanted(level)) return;

  char line[LOG_LINE_MAX];
  size_t len = 0;
  // The time stamp changes once a second: each thread formats it once.
  static thread_local time_t stamp_time = -1;
  static thread_local char stamp[32];
  static thread_local size_t stamp_len = 0;
  time_t now = time(nullptr);
  if (now != stamp_time) {
    struct tm tm;
    localtime_r(&now, &tm);
    stamp_len = strftime(stamp, sizeof(stamp), "%Y %m %d %H:%M:%S", &tm);
    stamp_time = now;
  }
  memcpy(line, stamp, stamp_len);
  len = stamp_len;
  // " [id] " without printf: every request writes at least one line.
  line[len++] = ' ';
  line[len++] = '[';
  len = static_cast<size_t>(std::to_chars(line + len, line + sizeof(line), log_client_id).ptr - line);
  line[len++] = ']';
  line[len++] = ' ';

  if (level & L_DEBUG) line_append(line, &len, sizeof(line), "debug: ");
  if (level & L_ERROR) line_append(line, &len, sizeof(line), "error: ");
  if (level & L_WARN) line_append(line, &len, sizeof(line), "warn: ");
  unsigned int category = level & ~(unsigned int)(L_DEBUG | L_ERROR | L_WARN);
  if (category == 0)
    line_append(line, &len, sizeof(line), "advice: ");
  else if ((category & (category - 1)) == 0)
    line_append(line, &len, sizeof(line), category_prefix(category));

  size_t start = len;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line + len, sizeof(line) - 1 - len, format, ap);
  va_end(ap);
  if (n > 0) len += (size_t)n < sizeof(line) - 1 - len ? (size_t)n : sizeof(line) - 2 - len;
  line[len] = '\0';

  // No caller may start a new line inside a message: it would forge an entry.
  // Other control bytes (an escape sequence for the admin's terminal) are
  // written as \xNN.
  bool controls = false;
  for (size_t i = start; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c == '\n' && i + 1 != len) || c == '\r')
      line[i] = ' ';
    else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
      controls = true;
  }
  if (controls) {
    char escaped[LOG_LINE_MAX];
    size_t o = 0;
    for (size_t i = 0; i < len && o + 5 < sizeof(escaped) - 1; i++) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (i >= start && ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f))
        o += (size_t)snprintf(escaped + o, sizeof(escaped) - o, "\\x%02x", c);
      else
        escaped[o++] = (char)c;
    }
    memcpy(line, escaped, o);
    len = o;
    line[len] = '\0';
  }

  if (!(level & L_DEBUG) && global && global->logbuffer) {
    if (len > 0 && line[len - 1] == '\n') {
      line[len - 1] = '\0';
      logbuffer_add(global->logbuffer, line);
      line[len - 1] = '\n';
    } else {
      logbuffer_add(global->logbuffer, line);
    }
  }

  if (len == 0 || line[len - 1] != '\n') {
    line[len++] = '\n';
    line[len] = '\0';
  }

  bool wanted = level == 0 || (level & loglevel);
  if (!wanted) return;
  if (syslog_wanted(SyslogStream::diagnostic)) {
    // Syslog stamps the line itself: from the client id on.
    SyslogSeverity severity = (level & L_ERROR)  ? SyslogSeverity::error
                              : (level & L_WARN) ? SyslogSeverity::warning
                              : (level & L_DEBUG) ? SyslogSeverity::debug
                              : level == 0        ? SyslogSeverity::notice
                                                  : SyslogSeverity::info;
    syslog_send(SyslogStream::diagnostic, severity, "log", std::string_view(line + stamp_len + 1, len - stamp_len - 1));
  }
  if (!daemonize) {
    ssize_t w = write(STDOUT_FILENO, line, len);
    (void)w;
  }
  if (!logfile[0]) return;

  pthread_mutex_lock(&logfile_lock);
  logfile_open();
  if (logfd >= 0) {
    ssize_t w = write(logfd, line, len);
    if (w < 0) {
      // Keep the file; the next message opens it again.
      close(logfd.exchange(-1));
    } else {
      logsize += (unsigned long long)w;
      if (LOG_SIZE_LIMIT > 0 && logsize >= (unsigned long long)LOG_SIZE_LIMIT)
        logfile_close_and_handover();
    }
  }
  pthread_mutex_unlock(&logfile_lock);
  if (handover_errno.load(std::memory_order_relaxed)) report_handover();
}

char *log_escape(const char *src, char *dst, size_t dstlen) {
  if (!dst || dstlen == 0) return dst;
  size_t o = 0;
  for (const unsigned char *p = (const unsigned char *)(src ? src : ""); *p; p++) {
    char buf[5];
    size_t n;
    if (*p == '\\') {
      buf[0] = buf[1] = '\\';
      n = 2;
    } else if (*p < 0x20 || *p == 0x7f) {
      snprintf(buf, sizeof(buf), "\\x%02x", *p);
      n = 4;
    } else {
      buf[0] = (char)*p;
      n = 1;
    }
    // Never split an escape: stop at the last whole one.
    if (o + n >= dstlen) break;
    memcpy(dst + o, buf, n);
    o += n;
  }
  dst[o] = '\0';
  return dst;
}

LOGBUFFER *logbuffer_new(int capacity) {
  // Null when memory is short: a missing buffer takes no lines, and the log
  // itself cannot end the process through an assertion that logs.
  LOGBUFFER *b = (LOGBUFFER *)calloc(1, sizeof(LOGBUFFER));
  if (!b) return nullptr;
  short_mutex_init(&b->lock);
  b->entries = 0;
  b->capacity = capacity < 0 ? 0 : capacity;
  b->head = b->tail = nullptr;
  return b;
}

static void logline_free(LOGLINE *l) {
  free(l->text);
  free(l);
}

// Unlinks and frees the oldest line; called under the write lock.
static void drop_oldest(LOGBUFFER *b) {
  LOGLINE *old = b->tail;
  if (!old) return;
  b->tail = old->prev;
  if (b->tail)
    b->tail->next = nullptr;
  else
    b->head = nullptr;
  logline_free(old);
  b->entries--;
}

// Line storage is allocated in steps, so that a full buffer (the usual
// state) can give its oldest line's storage to the newest.
static constexpr size_t LOGLINE_ROOM_STEP = 256;

void logbuffer_add(LOGBUFFER *b, const char *line) {
  if (!b) return;
  if (!line) line = "";
  size_t len = strlen(line);
  pthread_mutex_lock(&b->lock);
  if (b->capacity <= 0) {
    pthread_mutex_unlock(&b->lock);
    return;
  }
  LOGLINE *old = b->tail;
  if (b->entries >= b->capacity && old && old->room > len) {
    // The oldest line makes way for this one in its own storage.
    b->tail = old->prev;
    if (b->tail)
      b->tail->next = nullptr;
    else
      b->head = nullptr;
    memcpy(old->text, line, len + 1);
    old->prev = nullptr;
    old->next = b->head;
    if (b->head) b->head->prev = old;
    b->head = old;
    if (!b->tail) b->tail = old;
    pthread_mutex_unlock(&b->lock);
    return;
  }
  pthread_mutex_unlock(&b->lock);
  // Allocated outside the lock. When memory is short the line stays out of
  // the buffer; it has already gone to the log file.
  size_t room = (len + LOGLINE_ROOM_STEP) / LOGLINE_ROOM_STEP * LOGLINE_ROOM_STEP;
  LOGLINE *l = (LOGLINE *)malloc(sizeof(LOGLINE));
  char *text = (char *)malloc(room);
  if (!l || !text) {
    free(l);
    free(text);
    return;
  }
  memcpy(text, line, len + 1);
  l->text = text;
  l->room = room;
  l->prev = nullptr;
  pthread_mutex_lock(&b->lock);
  if (b->capacity <= 0) {
    pthread_mutex_unlock(&b->lock);
    logline_free(l);
    return;
  }
  l->next = b->head;
  if (b->head) b->head->prev = l;
  b->head = l;
  if (!b->tail) b->tail = l;
  b->entries++;
  while (b->entries > b->capacity) drop_oldest(b);
  pthread_mutex_unlock(&b->lock);
}

void logbuffer_resize(LOGBUFFER *b, int capacity) {
  if (!b || capacity < 0) return;
  pthread_mutex_lock(&b->lock);
  while (b->entries > capacity) drop_oldest(b);
  b->capacity = capacity;
  pthread_mutex_unlock(&b->lock);
}

void logbuffer_clear(LOGBUFFER *b) {
  if (!b) return;
  pthread_mutex_lock(&b->lock);
  while (b->entries > 0) drop_oldest(b);
  pthread_mutex_unlock(&b->lock);
}

void logbuffer_free(LOGBUFFER *b) {
  if (!b) return;
  logbuffer_clear(b);
  pthread_mutex_destroy(&b->lock);
  free(b);
}

char *time_stamped_rename(const char *path, char *out, size_t outlen) {
  if (!out || outlen == 0) return out;
  out[0] = '\0';
  const char *slash = path ? strrchr(path, '/') : nullptr;
  if (!slash) return out;

  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &tm);

  // Several rotations within one second (a tiny size limit) get numbered
  // names. link() refuses an existing name, where rename() would silently
  // replace an older file.
  std::string dir(path, (size_t)(slash - path));
  std::string name;
  for (int n = 0; n < ROTATED_NAME_TRIES; n++) {
    name = dir + "/" + stamp + (n ? "." + std::to_string(n) : std::string()) + "-" + (slash + 1);
    if (link(path, name.c_str()) == 0) {
      unlink(path);
      snprintf(out, outlen, "%s", name.c_str());
      return out;
    }
    if (errno != EEXIST) break;
  }
  // The caller may hold the log lock: the failure is logged once it is free.
  handover_errno = errno ? errno : EEXIST;
  return out;
}

void log_handover(const char *path) {
  if (!path || !path[0]) return;
  // An outside rotator (logrotate) has already moved the file aside: there
  // is nothing to rename, delete or compress.
  struct stat st;
  if (stat(path, &st) != 0) return;
  if (PROCESS_OLD_LOGS == 0) {
    unlink(path);
    return;
  }
  char renamed[256];
  time_stamped_rename(path, renamed, sizeof(renamed));
  if (PROCESS_OLD_LOGS == 1 && renamed[0]) add_to_ziplist(renamed);
}

int add_to_ziplist(const char *name) {
  pthread_mutex_lock(&ziplist_lock);
  zip_list.emplace_back(name ? name : "");
  int n = (int)zip_list.size();
  pthread_mutex_unlock(&ziplist_lock);
  return n;
}

static void ziplist_remove(const std::string &name) {
  pthread_mutex_lock(&ziplist_lock);
  zip_list.remove(name);
  pthread_mutex_unlock(&ziplist_lock);
}

// Compresses the first queued file. Returns 1 when the queue was empty, 0 when
// a file was processed, -1 when it failed (the entry is then dropped when
// drop_failed is set, otherwise left queued for the next run).
static int zip_one(bool drop_failed) {
  std::string name;
  pthread_mutex_lock(&ziplist_lock);
  if (zip_list.empty()) {
    pthread_mutex_unlock(&ziplist_lock);
    return 1;
  }
  name = zip_list.front();
  pthread_mutex_unlock(&ziplist_lock);

  std::string gzname = name + ".gz";
  auto fail = [&](const char *why) {
    if (drop_failed) {
      putlog(L_ERROR, "compression of log file %s failed (%s), dropped from the queue",
             name.c_str(), why);
      ziplist_remove(name);
    }
    return -1;
  };

  FILE *in = fopen(name.c_str(), "rbe");
  if (!in) {
    printf("fopen failed to get infile[%s] pointer\n", name.c_str());
    fflush(stdout);
    return fail("cannot open it");
  }
  gzFile out = gzopen(gzname.c_str(), "wb");
  if (!out) {
    printf("fopen failed to get outfile[%s] pointer\n", gzname.c_str());
    fflush(stdout);
    fclose(in);
    return fail("cannot create the compressed copy");
  }

  putlog(L_DEBUG, "compressing: log file %s", name.c_str());
  char block[256];
  size_t got;
  unsigned long long accepted = 0;
  bool ok = true;
  while ((got = fread(block, 1, sizeof(block), in)) > 0) {
    int w = gzwrite(out, block, (unsigned)got);
    if (w <= 0) {
      ok = false;
      break;
    }
    accepted += (unsigned long long)w;
  }
  if (ferror(in)) ok = false;
  fclose(in);
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) {
    // Never leave a truncated copy next to the original.
    unlink(gzname.c_str());
    return fail("write error");
  }
  putlog(L_DEBUG, "generated: compressed log file %s", gzname.c_str());
  if (accepted > 0) unlink(name.c_str());
  ziplist_remove(name);
  return 0;
}

static int zip_one_locked(bool drop_failed) {
  pthread_mutex_lock(&zip_run_lock);
  int r = zip_one(drop_failed);
  pthread_mutex_unlock(&zip_run_lock);
  return r;
}

void *zip_files(void *) {
  zip_one_locked(false);
  return nullptr;
}

void logrotate() {
  pthread_mutex_lock(&logfile_lock);
  logfile_close_and_handover();
  pthread_mutex_unlock(&logfile_lock);

  for (auto owner : logrotate_owners) owner();
  report_handover();

  // Each pass either compresses or drops the head entry, so this ends.
  while (zip_one_locked(true) != 1) {
  }
}

std::string log_escaped(const char *text) {
  char buf[2048];
  return log_escape(text ? text : "", buf, sizeof(buf));
}
