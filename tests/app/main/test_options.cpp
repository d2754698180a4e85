// Option parsing quirks, the descriptor-freeing hooks and directory creation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "app/main/main.h"
#include "base/process/wrappers.h"
#include "base/runtime/globals.h"

namespace {

// Restores every global that options_parse may change, so each case starts from the same values.
// The checks compare against these, e.g. password_cachesize 8111 and MAXTHREADS 16384.
void reset_defaults() {
  password_cachesize = 8111;
  password_cachexpire = 600;
  authflag = 0;
  MAXTHREADS = 16384;
  max_opt_stack = 1048576;
  SND_BUF = RCV_BUF = BLOCKSIZE = 8192;
  TCP_KEEPIDLE_TIME = 900;
  TCP_KEEPINTVL_TIME = 75;
  TCP_KEEPCNT_COUNTS = 9;
  strcpy(moduledir, "/usr/lib/korvane/modules/");
  configfile[0] = '\0';
  loglevel = 134217727;
  LOG_SIZE_LIMIT = 52428800;
  PROCESS_OLD_LOGS = 0;
  daemonize = 1;
  check_only = 0;
}

// Runs options_parse on "korvane" + words; returns its result.
int parse(std::vector<std::string> words) {
  // argv[0] is the program name, so the options proper start at index 1.
  words.insert(words.begin(), "korvane");
  std::vector<char *> argv;
  // data() gives writable pointers into the strings of words. words is a by-value parameter, so it
  // outlives the options_parse call.
  for (std::string &w : words) argv.push_back(w.data());
  // The list ends in a null pointer, as a real argv does.
  argv.push_back(nullptr);
  // Output from help, version and error messages is captured and thrown away so the test log stays
  // readable.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  // -1 means parsing succeeded and the program should go on. 0 and 1 are exit statuses, as the
  // ExitStatuses test shows.
  int r = options_parse((int)words.size(), argv.data());
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return r;
}

// A case holds the words to parse, a predicate on the globals afterwards, and a label for failure
// messages.
struct Case {
  std::vector<std::string> args;
  std::function<bool()> check;
  const char *what;
};

TEST(Options, Quirks) {
  // Examples: "-P 0:0" only sets authflag, leaving the size at 8111. A zero or negative size with
  // a nonzero age becomes 1. "-z 21" gives 2^21 = 2097152. Buffers of 4096 leave BLOCKSIZE at
  // 8192. A 300-character config path is cut to 255.
  const Case cases[] = {
      {{"-P", "0:0"}, [] { return authflag == 1 && password_cachesize == 8111; }, "cache off"},
      {{"-P", "0:300"},
       [] { return authflag == 0 && password_cachesize == 1 && password_cachexpire == 300; },
       "size 0 with an age keeps one bucket"},
      {{"-P", "-5:10"}, [] { return password_cachesize == 1 && password_cachexpire == 10; },
       "negative size"},
      {{"-P", "50:0"}, [] { return password_cachesize == 50 && password_cachexpire == 0; },
       "both taken"},
      {{"-P", "-5:0"}, [] { return password_cachesize == 8111 && authflag == 0; }, "no change"},
      {{"-t", "20000"}, [] { return MAXTHREADS == 16384; }, "too many threads ignored"},
      {{"-t", "10", "-t", "200"}, [] { return MAXTHREADS == 200; }, "later option wins"},
      {{"-z", "21"}, [] { return max_opt_stack == 2097152; }, "stack power of two"},
      {{"-b", "16384:4096"},
       [] { return SND_BUF == 16384 && RCV_BUF == 4096 && BLOCKSIZE == 16384; }, "large buffers"},
      {{"-b", "4096:4096"}, [] { return SND_BUF == 4096 && BLOCKSIZE == 8192; }, "small buffers"},
      {{"-b", ":9000"}, [] { return SND_BUF == 9000 && RCV_BUF == 8192 && BLOCKSIZE == 9000; },
       "empty field skipped"},
      {{"-k", "60:30"},
       [] { return TCP_KEEPIDLE_TIME == 60 && TCP_KEEPINTVL_TIME == 30 && TCP_KEEPCNT_COUNTS == 9; },
       "missing keep-alive field"},
      {{"-d", "abc"}, [] { return loglevel == 0; }, "non-numeric is 0"},
      {{"-J", "1000", "-j", "2", "-f"},
       [] { return LOG_SIZE_LIMIT == 1000 && PROCESS_OLD_LOGS == 2 && daemonize == 0; }, "log"},
      {{"-c", std::string(300, 'c')}, [] { return strlen(configfile) == 255; }, "path cut"},
      {{"-L", "1.2.3.4:80", "-t", "5"}, [] { return MAXTHREADS == 5; }, "accepted and ignored"},
      {{"-m", "/usr/lib/x", "-t", "5"},
       [] { return MAXTHREADS == 5 && std::string(moduledir) == "/usr/lib/korvane/modules/"; },
       "no modules: accepted and ignored"},
      {{"--check", "-t", "5"}, [] { return check_only == 1 && MAXTHREADS == 5; }, "check mode"},
  };
  for (const Case &c : cases) {
    // Options change globals cumulatively, so each case must start from the defaults.
    reset_defaults();
    EXPECT_EQ(parse(c.args), -1) << c.what;
    EXPECT_TRUE(c.check()) << c.what;
  }
  // Leaves the globals at their defaults for the tests that follow.
  reset_defaults();
}

TEST(Options, ExitStatuses) {
  EXPECT_EQ(parse({"-h"}), 0);
  EXPECT_EQ(parse({"-v"}), 0);
  // A cache argument with no colon is refused with status 1.
  EXPECT_EQ(parse({"-P", "100"}), 1);
  // Parsing stops at the first bad option, so the later -v never gets to return 0.
  EXPECT_EQ(parse({"-t", "5", "-P", "100", "-v"}), 1);  // stops at the bad option
  EXPECT_EQ(parse({"-Q", "-t", "5"}), 1);              // an unknown option is refused
  EXPECT_EQ(parse({"-t"}), 1);                         // so is a missing argument
  reset_defaults();
}

// Counters the installed hooks increment; as globals, they are reachable from lambdas that capture
// nothing.
int client_flushes, server_flushes;

TEST(Wrappers, PoolFailuresCallRegisteredFlushes) {
  pool_flushers_install([] { client_flushes++; }, [] { server_flushes++; });
  // fd_failure calls both hooks, while each pool failure calls only its own, as the next counts
  // show.
  fd_failure();
  EXPECT_EQ(client_flushes, 1);
  EXPECT_EQ(server_flushes, 1);
  client_pool_failure();
  server_pool_failure();
  EXPECT_EQ(client_flushes, 2);
  EXPECT_EQ(server_flushes, 2);
  // Unregisters the hooks so no later test bumps these counters.
  pool_flushers_install(nullptr, nullptr);
  fd_failure();  // nothing registered: only logs
}

TEST(Wrappers, CreateRecursiveDirectory) {
  char tmpl[] = "/tmp/korvane-dir-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  // Doubled and trailing slashes are accepted. The result is 1 on success and also when the
  // directory already exists.
  EXPECT_EQ(create_recursive_directory((base + "/a//b/c/").c_str()), 1);
  struct stat st;
  ASSERT_EQ(stat((base + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(create_recursive_directory((base + "/a/b/c").c_str()), 1);  // already there

  // A file in the way is a failure.
  FILE *f = fopen((base + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // A regular file used as a path component makes the call fail with -1.
  EXPECT_EQ(create_recursive_directory((base + "/file/sub").c_str()), -1);
  // Removes the whole temporary tree, including the file made above.
  std::string cmd = "rm -rf '" + base + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(Wrappers, HostLiteralAndAcceptOnNonSocket) {
  struct in_addr a;
  // A dotted literal is returned in network byte order, hence the ntohl before comparing with
  // 127.0.0.1.
  ASSERT_EQ(p_gethostbyname("127.0.0.1", &a), 0);
  EXPECT_EQ(ntohl(a.s_addr), 0x7f000001u);
  // accept on standard input, which is not a socket, returns -1.
  EXPECT_EQ(s_accept(STDIN_FILENO, nullptr, nullptr), -1);
}

}  // namespace
