// Diagnostic log: line format, level filtering, the log buffer, size limit
// hand-over, rotation, compression and escaping.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/misc/misc.h"
#include "base/runtime/globals.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

std::string gunzip(const std::string &path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  int rc = gzclose(f);
  return rc == Z_OK && n == 0 ? out : "<corrupt>";
}

std::vector<std::string> buffer_lines(LOGBUFFER *b) {
  std::vector<std::string> out;
  pthread_mutex_lock(&b->lock);
  for (LOGLINE *l = b->head; l; l = l->next) out.push_back(l->text);
  pthread_mutex_unlock(&b->lock);
  return out;
}

// Each test gets its own directory, log file and log buffer; settings are
// restored afterwards.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/korvane.log";
    s_strncpy(logfile, path.c_str(), sizeof(logfile));
    saved_level = loglevel;
    saved_daemonize = daemonize;
    saved_limit = LOG_SIZE_LIMIT;
    saved_policy = PROCESS_OLD_LOGS;
    loglevel = 0xffffffffu;
    daemonize = 1;
    LOG_SIZE_LIMIT = 0;
    PROCESS_OLD_LOGS = 0;
    log_client_id = 0;
    static GLOBAL g{};
    global = &g;
    global->logbuffer = logbuffer_new(1000);
    close_log();
  }
  void TearDown() override {
    close_log();
    logfile[0] = '\0';
    loglevel = saved_level;
    daemonize = saved_daemonize;
    LOG_SIZE_LIMIT = saved_limit;
    PROCESS_OLD_LOGS = saved_policy;
    logbuffer_free(global->logbuffer);
    global->logbuffer = nullptr;
    global = nullptr;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void close_log() {
    pthread_mutex_lock(&logfile_lock);
    int fd = logfd.exchange(-1);
    if (fd >= 0) close(fd);
    pthread_mutex_unlock(&logfile_lock);
  }
  // Text after the "time [id] " part of the last line in the log file.
  std::string last_body() {
    auto lines = lines_of(read_file(path));
    if (lines.empty()) return "<none>";
    const std::string &l = lines.back();
    size_t p = l.find("] ");
    return p == std::string::npos ? l : l.substr(p + 2);
  }

  std::string dir, path;
  unsigned int saved_level;
  int saved_daemonize, saved_policy;
  long long saved_limit;
};

TEST_F(LogTest, LineCarriesTimeClientIdAndPrefixes) {
  struct Case {
    unsigned int level;
    const char *prefix;
  } cases[] = {
      {L_ADVICE, "advice: "},
      {L_NETWORK, "network: "},
      {L_ERROR | L_NETWORK, "error: network: "},
      {L_ERROR, "error: advice: "},
      {L_WARN | L_CACHE, "warn: cache: "},
      {L_DEBUG | L_ERROR | L_WARN | L_ICAP, "debug: error: warn: ICAP: "},
      {L_NETWORK | L_CACHE, ""},  // several categories: no category prefix
      {L_SYNC, "sync: "},
      {L_VERIFY, "verify: "},
      {L_URLBL, "URL blacklist: "},
      {L_PROFILES, "profiles: "},
  };
  for (const Case &c : cases) {
    putlog(c.level, "msg %d", 42);
    EXPECT_EQ(last_body(), std::string(c.prefix) + "msg 42") << "level " << c.level;
  }
  log_client_id = 77;
  putlog(L_REQUEST, "x");
  log_client_id = 0;
  std::string last = lines_of(read_file(path)).back();
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(\d{4} \d\d \d\d \d\d:\d\d:\d\d \[77\] request: x)")))
      << last;
}

TEST_F(LogTest, DebugMessagesNeedDebugAndOneOwnBit) {
  struct Case {
    unsigned int loglevel, level;
    bool written;
  } cases[] = {
      {L_DEBUG | L_NETWORK, L_DEBUG | L_NETWORK, true},
      {L_NETWORK, L_DEBUG | L_NETWORK, false},
      {L_DEBUG | L_CACHE, L_DEBUG | L_NETWORK, false},
      {0xffffffffu, L_DEBUG, false},  // debug alone is never written
  };
  for (const Case &c : cases) {
    close_log();
    unlink(path.c_str());
    logbuffer_clear(global->logbuffer);
    loglevel = c.loglevel;
    putlog(c.level, "dbg");
    EXPECT_EQ(exists(path), c.written) << "loglevel " << c.loglevel << " level " << c.level;
    // Debug lines never reach the log buffer.
    EXPECT_EQ(global->logbuffer->entries, 0);
  }
}

TEST_F(LogTest, LevelZeroFiltersFileButNotBuffer) {
  loglevel = 0;
  putlog(L_NETWORK, "network line");
  putlog(L_ERROR | L_REQUEST, "error line");
  putlog(L_ADVICE, "advice line");
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("advice: advice line"), std::string::npos);
  auto buf = buffer_lines(global->logbuffer);
  ASSERT_EQ(buf.size(), 3u);
  EXPECT_NE(buf[0].find("advice line"), std::string::npos);
  EXPECT_NE(buf[2].find("network: network line"), std::string::npos);
  EXPECT_EQ(buf[0].back(), 'e');  // no newline kept in the buffer
}

TEST_F(LogTest, MessagesCannotForgeLinesAndLongOnesAreCut) {
  putlog(L_ADVICE, "%s", "first\nfake 2024 line\r\nend\n");
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(last_body(), "advice: first fake 2024 line  end");

  putlog(L_ADVICE, "%s", "ua \x1b[2J\x07 end\x7f");
  EXPECT_EQ(last_body(), "advice: ua \\x1b[2J\\x07 end\\x7f");

  std::string big(20000, 'x');
  putlog(L_ADVICE, "%s", big.c_str());
  std::string text = read_file(path);
  auto all = lines_of(text);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].size() + 1, LOG_LINE_MAX - 1);  // line + newline + NUL fit
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(LogTest, FailedWriteReopensWithNextMessage) {
  putlog(L_ADVICE, "one");
  close_log();
  // A descriptor that cannot be written stands in for a failing disk.
  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  logfd = ro;
  putlog(L_ADVICE, "lost");
  EXPECT_EQ(logfd.load(), -1);
  putlog(L_ADVICE, "two");
  auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("two"), std::string::npos);
}

// Writes lines until the size limit hands the file over.
void fill_to_limit() {
  for (int i = 0; i < 100; i++) {
    putlog(L_ADVICE, "filler line %03d ..................................", i);
    if (logfd.load() < 0) return;  // handed over
  }
  FAIL() << "the size limit never handed the file over";
}

TEST_F(LogTest, SizeLimitPolicies) {
  LOG_SIZE_LIMIT = 1000;
  std::regex rotated(R"(\d{14}-korvane\.log)");

  // 0: the full file is deleted and the next line starts a new one.
  PROCESS_OLD_LOGS = 0;
  fill_to_limit();
  EXPECT_EQ(logfd.load(), -1);
  EXPECT_FALSE(exists(path));
  putlog(L_ADVICE, "fresh");
  EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
  EXPECT_EQ(list_dir(dir).size(), 1u);
  close_log();
  unlink(path.c_str());

  // 2: renamed with a time stamp and kept.
  PROCESS_OLD_LOGS = 2;
  fill_to_limit();
  EXPECT_FALSE(exists(path));
  auto names = list_dir(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], rotated)) << names[0];
  std::string kept = read_file(dir + "/" + names[0]);
  EXPECT_GE(kept.size(), 1000u);
  unlink((dir + "/" + names[0]).c_str());

  // 1: renamed and queued; the compression leaves only the .gz.
  PROCESS_OLD_LOGS = 1;
  fill_to_limit();
  names = list_dir(dir);
  ASSERT_EQ(names.size(), 1u);
  std::string original = read_file(dir + "/" + names[0]);
  zip_files(nullptr);
  auto after = list_dir(dir);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], names[0] + ".gz");
  EXPECT_EQ(gunzip(dir + "/" + after[0]), original);
  EXPECT_EQ(add_to_ziplist("probe"), 1) << "the compressed entry stays queued";
  zip_files(nullptr);  // drain the probe (stays: it cannot be opened)
  logrotate();         // the drain drops it
  EXPECT_EQ(add_to_ziplist("probe2"), 1);
  logrotate();
}

TEST_F(LogTest, RotationsWithinOneSecondKeepEveryLine) {
  // A tiny limit rotates on nearly every line: with policy 2 every line
  // must still be on disk, in distinct files.
  LOG_SIZE_LIMIT = 200;
  PROCESS_OLD_LOGS = 2;
  for (int i = 0; i < 40; i++) putlog(L_ADVICE, "line %02d ..................................", i);
  close_log();
  std::string all;
  std::regex rotated(R"(\d{14}(\.\d+)?-korvane\.log)");
  for (const std::string &n : list_dir(dir)) {
    EXPECT_TRUE(n == "korvane.log" || std::regex_match(n, rotated)) << n;
    all += read_file(dir + "/" + n);
  }
  for (int i = 0; i < 40; i++) {
    char want[16];
    snprintf(want, sizeof(want), "line %02d ", i);
    EXPECT_NE(all.find(want), std::string::npos) << want;
  }
}

TEST_F(LogTest, FailedRenameQueuesNothing) {
  // The file went away behind the proxy's back: no name comes out, so no
  // missing file is queued for compression.
  std::string gone = dir + "/gone.log";
  char out[256] = "x";
  time_stamped_rename(gone.c_str(), out, sizeof(out));
  EXPECT_STREQ(out, "");
  PROCESS_OLD_LOGS = 1;
  putlog(L_ADVICE, "one");
  EXPECT_EQ(add_to_ziplist("probe"), 1) << "nothing else was queued";
  logrotate();
}

TEST_F(LogTest, LogrotateHandsOverAndCompresses) {
  PROCESS_OLD_LOGS = 1;
  putlog(L_ADVICE, "before rotation");
  std::string original = read_file(path);
  // A queued file that cannot be opened must not stop the drain.
  // It is dropped with an error line, which opens a new log file.
  add_to_ziplist((dir + "/missing.log").c_str());
  logrotate();
  auto names = list_dir(dir);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{14}-korvane\.log\.gz)"))) << names[0];
  EXPECT_EQ(gunzip(dir + "/" + names[0]), original);
  EXPECT_EQ(names[1], "korvane.log");
  auto fresh = lines_of(read_file(path));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh[0].find("error: advice: compression of log file " + dir + "/missing.log failed"),
            std::string::npos)
      << fresh[0];
  EXPECT_EQ(add_to_ziplist("probe"), 1) << "queue drained";
  logrotate();
}

TEST_F(LogTest, TimeStampedRename) {
  std::string f = dir + "/proxy.log";
  std::ofstream(f) << "data";
  char out[256];
  time_stamped_rename(f.c_str(), out, sizeof(out));
  std::string name = out;
  ASSERT_EQ(name.rfind(dir + "/", 0), 0u) << name;
  EXPECT_TRUE(std::regex_match(name.substr(dir.size() + 1), std::regex(R"(20\d{12}-proxy\.log)")))
      << name;
  EXPECT_FALSE(exists(f));
  EXPECT_EQ(read_file(name), "data");

  // Without a directory part nothing is renamed.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::ofstream("bare.log") << "x";
  time_stamped_rename("bare.log", out, sizeof(out));
  EXPECT_STREQ(out, "");
  EXPECT_TRUE(exists("bare.log"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(LogBuffer, CapacityResizeAndClear) {
  LOGBUFFER *b = logbuffer_new(3);
  for (const char *l : {"1", "2", "3", "4"}) logbuffer_add(b, l);
  EXPECT_EQ(buffer_lines(b), (std::vector<std::string>{"4", "3", "2"}));
  EXPECT_EQ(b->entries, 3);
  EXPECT_STREQ(b->tail->text, "2");
  EXPECT_EQ(b->tail->next, nullptr);
  EXPECT_STREQ(b->tail->prev->text, "3");

  logbuffer_resize(b, -1);
  EXPECT_EQ(b->capacity, 3);
  logbuffer_resize(b, 1);
  EXPECT_EQ(buffer_lines(b), (std::vector<std::string>{"4"}));
  EXPECT_EQ(b->head, b->tail);
  logbuffer_add(b, "5");
  EXPECT_EQ(buffer_lines(b), (std::vector<std::string>{"5"}));

  logbuffer_resize(b, 5);
  logbuffer_add(b, "6");
  logbuffer_clear(b);
  EXPECT_EQ(b->entries, 0);
  EXPECT_EQ(b->head, nullptr);
  EXPECT_EQ(b->tail, nullptr);
  EXPECT_EQ(b->capacity, 5);
  logbuffer_add(b, "7");
  EXPECT_EQ(buffer_lines(b), (std::vector<std::string>{"7"}));

  // A full buffer gives its oldest line's storage to the newest when it is
  // large enough, and allocates otherwise: either way the order holds.
  logbuffer_resize(b, 2);
  const std::string long_line(600, 'x'), longer_line(900, 'y');
  for (const std::string &l : {std::string("a"), long_line, std::string("b"), longer_line, std::string("c")})
    logbuffer_add(b, l.c_str());
  EXPECT_EQ(buffer_lines(b), (std::vector<std::string>{"c", longer_line}));
  EXPECT_EQ(b->entries, 2);
  EXPECT_EQ(b->head->prev, nullptr);
  EXPECT_EQ(b->tail->next, nullptr);
  EXPECT_EQ(b->tail->prev, b->head);

  logbuffer_resize(b, 0);
  logbuffer_add(b, "8");
  EXPECT_EQ(b->entries, 0);
  EXPECT_EQ(b->head, nullptr);
  logbuffer_free(b);
}

TEST(LogEscape, ControlCharactersAndBackslash) {
  struct Case {
    const char *in;
    size_t dstlen;
    const char *out;
  } cases[] = {
      {"plain text", 64, "plain text"},
      {"a\r\nb", 64, "a\\x0d\\x0ab"},
      {"\x1b[31m\x7f\t", 64, "\\x1b[31m\\x7f\\x09"},
      {"C:\\dir", 64, "C:\\\\dir"},
      {"\xc3\xa9", 64, "\xc3\xa9"},  // bytes above 0x7f pass unchanged
      {"ab\ncd", 6, "ab"},            // an escape that does not fit is left out whole
      {"abcdef", 4, "abc"},
      {nullptr, 8, ""},
  };
  for (const Case &c : cases) {
    char dst[64];
    memset(dst, 'Z', sizeof(dst));
    EXPECT_STREQ(log_escape(c.in, dst, c.dstlen), c.out) << (c.in ? c.in : "(null)");
  }
}

}  // namespace
