// The diagnostic log: putlog with levels, the in-memory log buffer, size
// limit, rotation and compression of old logs.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <string>

// Level bits: one category, optionally with warning, error and debug.
enum : unsigned int {
  L_ADVICE = 0,
  L_REQUEST = 1,
  L_NETWORK = 2,
  L_FILTER = 4,
  L_HEADER = 8,
  L_MIME = 16,
  L_COOKIE = 32,
  L_REDIRECT = 64,
  L_TEMPLATE = 128,
  L_KEYWORD = 256,
  L_REWRITE = 512,
  L_LIMITS = 1024,
  L_CACHE = 2048,
  L_PREFETCH = 4096,
  L_ICP = 8192,
  L_FORWARD = 16384,
  L_SYNC = 32768,
  L_ANTIVIRUS = 65536,
  L_EXTERNAL = 131072,
  L_ICAP = 262144,
  L_DNSBL = 524288,
  L_URLBL = 1048576,
  L_URLCOMMAND = 2097152,
  L_MODULE = 4194304,
  L_SECURITY = 8388608,
  L_WARN = 16777216,
  L_ERROR = 33554432,
  L_PROFILES = 67108864,
  L_DEBUG = 134217728,
  L_VERIFY = 268435456,
};

// The client id written in every line: the connection the calling thread
// serves (0 in threads that serve none). Set by the worker.
extern thread_local unsigned int log_client_id;

// Longest line putlog builds, newline and terminator included.
constexpr size_t LOG_LINE_MAX = 8192;

void putlog(unsigned int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Escapes control characters (and backslash) in client-supplied text so a
// value cannot forge log lines; returns dst.
char *log_escape(const char *src, char *dst, size_t dstlen);
// The same, as a string (client text for one log line; long text is cut).
std::string log_escaped(const char *text);

// Help names of the level bits, in the order -h lists them (value, name).
struct LOGLEVEL_HELP {
  unsigned int value;
  const char *name;
};
// Whether putlog would write a debug message of this level: lets a caller
// skip building a costly argument that would be thrown away.
bool log_debug_wanted(unsigned int level);

extern const LOGLEVEL_HELP loglevel_help[];
extern const size_t loglevel_help_count;

struct LOGLINE {
  LOGLINE *prev, *next;
  char *text;
  size_t room;  // bytes allocated for text
};

// Newest first.
struct LOGBUFFER {
  pthread_mutex_t lock;
  int entries;
  int capacity;
  LOGLINE *head;  // newest
  LOGLINE *tail;  // oldest
};

// Opens the diagnostic log file now when it is set and closed: 0 when it is
// open (or none is set), else the errno of the failed open.
int logfile_ready();

LOGBUFFER *logbuffer_new(int capacity);
void logbuffer_add(LOGBUFFER *buffer, const char *line);
void logbuffer_resize(LOGBUFFER *buffer, int capacity);
void logbuffer_clear(LOGBUFFER *buffer);
// Frees the buffer and its lines (the process buffer lives until exit).
void logbuffer_free(LOGBUFFER *buffer);

// The diagnostic log file (path in `logfile`). logfd is -1 while closed; the
// next message that reaches the file opens it. logsize counts the bytes in
// the current file. Both change only under logfile_lock (logfd is atomic so
// the crash handler may read it).
extern std::atomic<int> logfd;
extern unsigned long long logsize;
extern pthread_mutex_t logfile_lock;

// Closes and hands over the diagnostic, access and extended logs (USR1).
void logrotate();
// Renames path to DIR/YYYYMMDDHHMMSS-BASE (DIR/YYYYMMDDHHMMSS.N-BASE when
// that exists: an older file is never replaced); returns the new name into
// out, empty when the path has no "/" or the file could not be moved.
char *time_stamped_rename(const char *path, char *out, size_t outlen);
int add_to_ziplist(const char *name);
void *zip_files(void *unused);
// Applies the old-log policy (PROCESS_OLD_LOGS) to a closed file.
void log_handover(const char *path);

// Hand-over of the access and extended logs (and the performance log) during
// rotation is done by their owners: each registers its rotation, run by
// logrotate in the order registered, before connections are served.
void logrotate_also(void (*rotate)());
