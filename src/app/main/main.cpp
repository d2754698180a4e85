// The process entry: command line, required-file checks, daemonising.
#include "app/main/main.h"
#include "core/connection/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/mem/mem.h"
#include "base/misc/misc.h"
#include "base/process/lifecycle.h"
#include "base/runtime/globals.h"

static const char *const PRODUCT_BANNER = "Korvane forward proxy";
static const char *const PRODUCT_LABEL = "Korvane";
// Worker stack sizes -z accepts, as powers of two: 64 KiB to 1 GiB.
static constexpr int STACK_POWER_MIN = 16;
static constexpr int STACK_POWER_MAX = 30;
static const char *const OPTION_STRING = ":hfvp:t:L:H:M:m:S:E:I:c:s:l:d:u:g:r:a:e:x:z:P:T:C:o:b:k:y:J:j:K:";
enum { OPTION_CHECK = 256, OPTION_THREADS, OPTION_JSON_LOG };
static const struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"check", no_argument, nullptr, OPTION_CHECK},
    {"thread-per-connection", no_argument, nullptr, OPTION_THREADS},
    {"json-log", required_argument, nullptr, OPTION_JSON_LOG},
    {nullptr, 0, nullptr, 0},
};

void show_help(char **argv, FILE *e) {
  fprintf(e, "%s\n", PRODUCT_BANNER);
  fprintf(e, " - VERSION - %s - BUILD - %d\n", KORVANE_VERSION, KORVANE_BUILD);
  fprintf(e, "\nUsage: %s [options]\n\n", argv && argv[0] ? argv[0] : "korvane");
  fprintf(e, " -c <file>            : configuration file (required)\n");
  fprintf(e, " -s <file>            : section schema file (required)\n");
  fprintf(e, " -l <file>            : diagnostic log file\n");
  fprintf(e, " -a <file>            : access log file\n");
  fprintf(e, " -e <file>            : extended log file\n");
  fprintf(e, " --json-log <file>    : access log in JSON lines, the extended log's fields named\n");
  fprintf(e, " -r <file>            : performance log file\n");
  fprintf(e, " -H <hostname>        : proxy host name (overrides the configuration)\n");
  fprintf(e, " -p <file>            : PID file (written when daemonising; --check reads it)\n");
  fprintf(e, " -u <user>            : user to run as\n");
  fprintf(e, " -g <group>           : group to run as\n");
  fprintf(e, " -x <service>         : PAM service name (default: %s)\n", "korvane");
  fprintf(e, " -K <principal>       : Kerberos service principal (HTTP/host@REALM, HTTP@host or GSS_C_NO_NAME);\n");
  fprintf(e, "                        without it Kerberos is off; the keytab is KRB5_KTNAME\n");
  fprintf(e, " -P <size:age>        : password cache size and age in seconds (default: %d:%d; 0:0 turns it off)\n", 8111,
          600);
  fprintf(e, " -t <connections>     : connections served at once (at most %d; default: %d)\n", 16384, MAXTHREADS);
  fprintf(e, " -z <power>           : a connection's stack is 2 to this power bytes (%d to %d; default: 20)\n",
          STACK_POWER_MIN, STACK_POWER_MAX);
  fprintf(e, " -T <seconds>         : an ended connection's stack is kept this long for the next (default: %d)\n",
          THREAD_TIMEOUT);
  fprintf(e, " -C <seconds>         : minimum time a client socket is presumed available (default: %d)\n",
          CLIENT_POOL_TIMEOUT);
  fprintf(e, " -b <snd:rcv>         : TCP send and receive buffer sizes (default: %d:%d; 0: the kernel's)\n", (int)SND_BUF,
          (int)RCV_BUF);
  fprintf(e, " -k <idle:intvl:count>: TCP keep-alive parameters (default: %d:%d:%d)\n", TCP_KEEPIDLE_TIME,
          TCP_KEEPINTVL_TIME, TCP_KEEPCNT_COUNTS);
  fprintf(e, " -o <factor>          : overload factor (default: %d)\n", overload_factor);
  fprintf(e, " -J <bytes>           : diagnostic log size limit (default: 52428800; 0: none)\n");
  fprintf(e, " -j <0|1|2>           : a full or rotated log is 0 deleted, 1 renamed and gzipped, 2 renamed (default: %d)\n",
          PROCESS_OLD_LOGS);
  fprintf(e, " -f                   : stay in the foreground (log lines also on standard output)\n");
  fprintf(e, " -h, --help           : show this help and exit\n");
  fprintf(e, " -v, --version        : show the version and exit\n");
  fprintf(e, " --check              : check the schema, the configuration (every pattern compiled), the listeners\n");
  fprintf(e, "                        and the log files as a start would, beside a running daemon too; print\n");
  fprintf(e, "                        every problem and exit 1, or exit 0\n");
  fprintf(e, " --thread-per-connection : serve each connection on a worker thread of its own instead of on fibers\n");
  fprintf(e, " -d <level>           : log level, the sum of these bits (default: %d):\n", (int)loglevel);
  for (size_t i = 0; i < loglevel_help_count; i++)
    fprintf(e, " %9d = %s\n", (int)loglevel_help[i].value, loglevel_help[i].name);
  fflush(e);
}

// Fields of text split at ':', empty ones skipped.
static std::vector<std::string> split_fields(const char *text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char *p = text; ; p++) {
    if (*p == ':' || *p == '\0') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

int options_parse(int argc, char **argv) {
  opterr = 0;  // the messages below name the option
  optind = 0;  // full re-initialisation (the parser may run more than once)
  int c;
  while ((c = getopt_long(argc, argv, OPTION_STRING, LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case OPTION_CHECK: check_only = 1; break;
      case OPTION_THREADS: thread_per_connection = 1; break;
      case OPTION_JSON_LOG: s_strncpy(jlogfile, optarg, sizeof(jlogfile)); break;
      case '?':
      case ':': {
        // A mistyped option would otherwise start the daemon without it.
        const char *word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (optopt)
          fprintf(stderr, "%s option -%c\n", c == ':' ? "missing argument for" : "unknown", optopt);
        else
          fprintf(stderr, "unknown option %s\n", word);
        show_help(argv, stderr);
        return 1;
      }
      case 'h':
        show_help(argv, stdout);
        return 0;
      case 'v':
        printf("%s - VERSION - %s - BUILD - %d\n", PRODUCT_LABEL, KORVANE_VERSION, KORVANE_BUILD);
        fflush(stdout);
        return 0;
      case 'f': daemonize = 0; break;
      case 'c': s_strncpy(configfile, optarg, sizeof(configfile)); break;
      case 's': s_strncpy(sectionfile, optarg, sizeof(sectionfile)); break;
      case 'l': s_strncpy(logfile, optarg, sizeof(logfile)); break;
      case 'a': s_strncpy(slogfile, optarg, sizeof(slogfile)); break;
      case 'e': s_strncpy(elogfile, optarg, sizeof(elogfile)); break;
      case 'r': s_strncpy(plogfile, optarg, sizeof(plogfile)); break;
      case 'H': s_strncpy(proxyhost, optarg, sizeof(proxyhost)); break;
      case 'p': s_strncpy(pidfile, optarg, sizeof(pidfile)); break;
      case 'u': s_strncpy(username, optarg, sizeof(username)); break;
      case 'g': s_strncpy(group, optarg, sizeof(group)); break;
      case 'x': s_strncpy(pamfile, optarg, sizeof(pamfile)); break;
      case 'K': s_strncpy(krbSrvPrinc, optarg, sizeof(krbSrvPrinc)); break;
      case 'P': {
        const char *colon = strchr(optarg, ':');
        if (!colon) {
          show_help(argv, stderr);
          return 1;
        }
        int size = atoi(optarg), age = atoi(colon + 1);
        if (size > 0 || age > 0) {
          // A cache with an age but no room would divide by a zero bucket
          // count later: keep at least one bucket.
          password_cachesize = size > 0 ? size : 1;
          password_cachexpire = age;
          authflag = 0;
        } else if (size == 0 && age == 0) {
          authflag = 1;
        }
        break;
      }
      case 't': {
        int n = atoi(optarg);
        if (n <= 16384) MAXTHREADS = n;
        break;
      }
      case 'z': {
        // A power of two, from a 64 KiB to a 1 GiB stack.
        char *end = nullptr;
        long power = strtol(optarg, &end, 10);
        if (!*optarg || *end || power < STACK_POWER_MIN || power > STACK_POWER_MAX) {
          fprintf(stderr, "%s: -z %s: the stack size must be a power of two from %d to %d\n", argv[0], optarg,
                  STACK_POWER_MIN, STACK_POWER_MAX);
          exit(1);
        }
        max_opt_stack = static_cast<size_t>(1) << power;
        break;
      }
      case 'T': THREAD_TIMEOUT = atoi(optarg); break;
      case 'C': CLIENT_POOL_TIMEOUT = atoi(optarg); break;
      case 'b': {
        std::vector<std::string> f = split_fields(optarg);
        if (f.size() > 0) SND_BUF = (unsigned int)atoi(f[0].c_str());
        if (f.size() > 1) RCV_BUF = (unsigned int)atoi(f[1].c_str());
        if (SND_BUF > 8192 || RCV_BUF > 8192) BLOCKSIZE = SND_BUF > RCV_BUF ? SND_BUF : RCV_BUF;
        break;
      }
      case 'k': {
        std::vector<std::string> f = split_fields(optarg);
        if (f.size() > 0) TCP_KEEPIDLE_TIME = atoi(f[0].c_str());
        if (f.size() > 1) TCP_KEEPINTVL_TIME = atoi(f[1].c_str());
        if (f.size() > 2) TCP_KEEPCNT_COUNTS = atoi(f[2].c_str());
        break;
      }
      case 'o': overload_factor = atoi(optarg); break;
      case 'J': LOG_SIZE_LIMIT = atoll(optarg); break;
      case 'j': PROCESS_OLD_LOGS = atoi(optarg); break;
      case 'd': loglevel = (unsigned int)atoi(optarg); break;
      // Accepted so that old command lines still start, but said to do
      // nothing: listeners come from the network settings, and there are
      // no modules to load.
      case 'L': case 'm': case 'M': case 'S': case 'E': case 'I': case 'y':
        fprintf(stderr, "%s: option -%c has no effect and is ignored\n", argv[0], c);
        break;
      default: break;
    }
  }
  return -1;
}

// Exits 1 with a message on standard error unless path names an existing file.
static void require_file(const char *path, const char *missing) {
  struct stat st;
  if (!path[0]) {
    fputs(missing, stderr);
    exit(1);
  }
  if (stat(path, &st) != 0) {
    fprintf(stderr, "couldn't stat %s\n", path);
    exit(1);
  }
}

// Paths given on the command line are taken from where the admin typed them:
// the daemon changes to "/" before it reads them.
static void make_absolute(char *path, size_t size) {
  if (!path[0] || path[0] == '/') return;
  char cwd[PATH_SETTING];
  if (!getcwd(cwd, sizeof cwd)) return;
  std::string full = std::string(cwd) + "/" + path;
  if (full.size() >= size) {
    fprintf(stderr, "path too long: %s\n", full.c_str());
    exit(1);
  }
  s_strncpy(path, full.c_str(), size);
}

// The daemon's start-up errors travel to the process the admin started: its
// standard error is this pipe until start-up is over.
static int ready_fd = -1;
static const char READY_MARK = '\0';

void startup_ready() {
  if (ready_fd < 0) return;
  // Standard error leaves the pipe first: once the mark is read, the
  // started daemon is fully detached.
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 2);
    if (null > 2) close(null);
  }
  ssize_t ignored = write(ready_fd, &READY_MARK, 1);
  (void)ignored;
  close(ready_fd);
  ready_fd = -1;
}

// The parent waits until the daemon has loaded its configuration and opened
// its listeners (a NUL byte), and passes on what it wrote until then: exit 0
// when it got there, 1 otherwise, so that a failed start is never reported
// as success.
[[noreturn]] static void wait_for_daemon(int fd) {
  std::string text;
  char buffer[4096];
  bool ready = false;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char *mark = static_cast<const char *>(memchr(buffer, READY_MARK, static_cast<size_t>(n)));
    text.append(buffer, mark ? static_cast<size_t>(mark - buffer) : static_cast<size_t>(n));
    if (mark) {
      ready = true;
      break;
    }
  }
  if (!text.empty()) fputs(text.c_str(), stderr);
  if (!ready && text.empty()) fputs("korvane: start-up failed\n", stderr);
  fflush(stderr);
  _exit(ready ? 0 : 1);
}

// Detaches from the terminal: the double fork, a new session, and standard
// descriptors on /dev/null so nothing written to them reaches a socket that
// later takes their numbers; standard error goes to the waiting parent until
// start-up is over.
static void daemonise() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    fputs("failed to fork daemon: no pipe\n", stderr);
    exit(1);
  }
  pid_t pid = fork();
  if (pid < 0) {
    fputs("failed to fork daemon: first fork failed\n", stderr);
    exit(1);
  }
  if (pid > 0) {
    close(pipe_fds[1]);
    wait_for_daemon(pipe_fds[0]);
  }
  close(pipe_fds[0]);
  if (chdir("/") != 0) {
  }
  setsid();
  umask(0);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    if (null > 2) close(null);
  } else {
    close(0);
    close(1);
  }
  dup2(pipe_fds[1], 2);
  ready_fd = pipe_fds[1];
  pid = fork();
  if (pid < 0) {
    fputs("failed to fork daemon: second fork failed\n", stderr);
    exit(1);
  }
  if (pid > 0) _exit(0);
  umask(022);
}

int korvane_main(int argc, char **argv) {
  std::set_new_handler(out_of_memory);
  srand((unsigned)(time(nullptr) + getpid()));
  // Before any thread exists: every thread inherits the mask, so only the
  // signal thread receives the process signals.
  signal_block();

  if (argc < 2) {
    show_help(argv, stdout);
    exit(0);
  }
  int status = options_parse(argc, argv);
  if (status >= 0) exit(status);

  // Thread slot table: slot 0 is the main thread (the connection module
  // initialises it here).
  threads_init();

  upgrade_init(argc, argv);
  // Hide the arguments from the process listing.
  for (int i = 1; i < argc; i++) memset(argv[i], 0, strlen(argv[i]));

  for (char *path : {configfile, sectionfile, logfile, slogfile, elogfile, jlogfile, pidfile})
    make_absolute(path, PATH_SETTING);
  make_absolute(plogfile, PLOG_SETTING);

  require_file(configfile, "config file option missing\n");
  require_file(sectionfile, "section file option missing\n");
  if (check_only) exit(config_check());
  // The diagnostic log opens before the privileges are dropped, as the admin
  // who started the daemon may write where the daemon's user may not.
  logfile_ready();

  if (!daemonize) {
    fix_gid();
    fix_uid();
    umask(027);
    mainloop();
  }

  daemonise();
  fix_gid();
  fix_uid();
  if (pidfile[0]) {
    int other = pid_check(pidfile, upgrade_replaced_pid());
    if (other == 1) {
      fprintf(stderr, "cannot write the PID file %s\n", pidfile);
      exit(1);
    }
    if (other != 0) {
      fprintf(stderr, "korvane is already running as process %d (PID file %s)\n", other, pidfile);
      exit(1);
    }
  }
  umask(027);
  mainloop();
}
