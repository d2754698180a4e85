/*
 * Defines the process-wide settings declared in globals.h with their start-up defaults, and the
 * pointer to the shared global record.
 */
#include "base/runtime/globals.h"

char configfile[PATH_SETTING];
char sectionfile[PATH_SETTING];
char logfile[PATH_SETTING];
char slogfile[PATH_SETTING];
char elogfile[PATH_SETTING];
char jlogfile[PATH_SETTING];
char plogfile[PLOG_SETTING] = "/var/log/korvane/performance.log";
char proxyhost[PATH_SETTING];
char moduledir[PATH_SETTING] = "/usr/lib/korvane/modules/";
char pidfile[PATH_SETTING];
char username[PATH_SETTING];
char group[PATH_SETTING];
char pamfile[PATH_SETTING] = "korvane";
char krbSrvPrinc[PATH_SETTING];

int password_cachesize = 8111;
int password_cachexpire = 600;
int authflag = 0;
int MAXTHREADS = 16384;
size_t max_opt_stack = 1048576;
int THREAD_TIMEOUT = 1;
int thread_per_connection = 0;
int CLIENT_POOL_TIMEOUT = 1;
// 0: the kernel sizes the buffers (fixed sizes would turn its autotuning off).
unsigned int SND_BUF = 0;
unsigned int RCV_BUF = 0;
unsigned int BLOCKSIZE = 8192;
int TCP_KEEPIDLE_TIME = 900;
int TCP_KEEPINTVL_TIME = 75;
int TCP_KEEPCNT_COUNTS = 9;
int overload_factor = 1;
// 52428800 is 50 MiB (50 × 1048576 bytes).
long long LOG_SIZE_LIMIT = 52428800;
// Rename and gzip: deleting would lose every rotated log.
int PROCESS_OLD_LOGS = 1;
int check_only = 0;
unsigned int loglevel = 134217727;
int daemonize = 1;
unsigned int clientid = 1;

long gmtoffset = 0;

// Null until start-up creates the record; timer_thread skips its timer check while it is still
// null.
GLOBAL *global = nullptr;
