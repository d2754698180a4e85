// Process-wide settings taken from the command line, and the global record
// shared by many modules. Set before any thread starts; read-only afterwards
// unless a comment says otherwise.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

struct LOGBUFFER;
struct HASH_TABLE;
struct TIMERS;
class ServerPool;
class ClientPool;

// Fixed-size path settings (cut with s_strncpy, always terminated).
constexpr size_t PATH_SETTING = 256;
constexpr size_t PLOG_SETTING = 512;

extern char configfile[PATH_SETTING];
extern char sectionfile[PATH_SETTING];
extern char logfile[PATH_SETTING];
extern char slogfile[PATH_SETTING];
extern char elogfile[PATH_SETTING];
extern char jlogfile[PATH_SETTING];  // JSON-lines access log (--json-log)
extern char plogfile[PLOG_SETTING];
extern char proxyhost[PATH_SETTING];
extern char moduledir[PATH_SETTING];
extern char pidfile[PATH_SETTING];
extern char username[PATH_SETTING];
extern char group[PATH_SETTING];
extern char pamfile[PATH_SETTING];
extern char krbSrvPrinc[PATH_SETTING];

extern int password_cachesize;
extern int password_cachexpire;
extern int authflag;
extern int MAXTHREADS;
extern size_t max_opt_stack;
extern int THREAD_TIMEOUT;
extern int CLIENT_POOL_TIMEOUT;
extern unsigned int SND_BUF;
extern unsigned int RCV_BUF;
extern unsigned int BLOCKSIZE;
extern int TCP_KEEPIDLE_TIME;
extern int TCP_KEEPINTVL_TIME;
extern int TCP_KEEPCNT_COUNTS;
extern int overload_factor;
extern long long LOG_SIZE_LIMIT;
extern int PROCESS_OLD_LOGS;
// --check: validate everything a start would, then exit.
extern int check_only;
// --thread-per-connection: a worker thread serves each connection instead
// of a fiber on a carrier thread.
extern int thread_per_connection;
extern unsigned int loglevel;
extern int daemonize;
extern unsigned int clientid;

// Seconds to add to the local clock to get GMT (computed once at start-up).
extern long gmtoffset;

// The global record: created by start-up, never freed.
struct GLOBAL {
  pthread_mutex_t lock;  // guards the counters below
  // Process CPU and page-fault totals, added to as workers finish.
  long long utime_sec, utime_usec, stime_sec, stime_usec;
  long long minflt, majflt;
  LOGBUFFER *logbuffer;
  HASH_TABLE *dnscache;
  pthread_mutex_t dns_lock;
  ServerPool *server_pool;
  ClientPool *client_pool;
  TIMERS *timers;
  HASH_TABLE *password_cache;
  pthread_rwlock_t password_lock;
  HASH_TABLE *dn_cache;
  pthread_rwlock_t dn_lock;
};

extern GLOBAL *global;
