/*
 * Checks the records a LogEntry produces and how the three log files are written. In-memory tests
 * build each line from the refusal that denied_entry fills in: Build gives the space-separated
 * access line, apache_Build the quoted extended line and json_Build one JSON object per line. They
 * run under a UTC zone so dates come out fixed. Tests of the code tables and Reset follow, then
 * the file writers under LogFiles. That fixture points the global file names into a fresh
 * temporary directory, saves and restores the size limit and old-log policy, and closes the logs
 * after each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "base/misc/misc.h"
#include "base/runtime/globals.h"
#include "core/accesslog/accesslog.h"

namespace {

// A refusal as the access section records it.
LogEntry denied_entry() {
  LogEntry e;
  // Start 1000 s plus 500000 µs prints as 1000.500; with the tests' end of 1000 s plus 750000 µs
  // the elapsed time is 250 ms.
  e.start = {1000, 500000};
  LogEntry::set(e.client, "127.0.0.1");
  e.set_cachecode(TCP_DENIED);
  e.set_peercode(DIRECT);
  e.status = 403;
  e.size = 0;
  LogEntry::set(e.method, "GET");
  LogEntry::set(e.url, "http://h:80/x");
  LogEntry::set(e.peer_host, "korvane");
  LogEntry::set(e.filter, "access-section");
  LogEntry::set(e.reason, "access policy restrictions");
  LogEntry::set(e.interface_ip, "127.0.0.1");
  LogEntry::set(e.interface_port, "8080");
  e.client_id = 7;
  return e;
}

// Sets TZ to UTC and makes tzset reread it, so a date derived from start comes out the same on
// every host: 1000 s gives 00:16:40 on 1 January 1970.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(UtcZone, AccessLine) {
  LogEntry e = denied_entry();
  struct timeval end = {1000, 750000};
  // Each record starts with its line break rather than ending with one, and fields left at - are
  // printed as -.
  EXPECT_EQ(e.Build(&end),
            "\n1000.500 250 127.0.0.1 TCP_DENIED/403 0 GET http://h:80/x - DIRECT/korvane -");
  // Milliseconds are zero-padded to three digits, and the elapsed time borrows across seconds:
  // (1002 - 1000) * 1000 + (4000 - 5000) / 1000 = 2000 - 1 = 1999 ms.
  e.start = {1000, 5000};
  end = {1002, 4000};
  EXPECT_EQ(e.Build(&end).substr(0, 15), "\n1000.005 1999 ");
}

TEST_F(UtcZone, ExtendedLine) {
  LogEntry e = denied_entry();
  LogEntry::set(e.profiles, "staff,web");
  LogEntry::set(e.user_agent, "Mozilla/5.0 (X11)");
  struct timeval end = {1000, 750000};
  // Besides the quoted record id and client id, the date here is the start second, 1000, formatted
  // in UTC; 403 and 0 are status and size, and filter and reason share one quoted field.
  EXPECT_EQ(e.apache_Build(&end),
            "\n\"1000.500-7-127.0.0.1-8080\" 250 127.0.0.1 \"-\" \"7\" [01/Jan/1970:00:16:40] "
            "\"GET http://h:80/x\" 403 0 \"-\" \"Mozilla/5.0 (X11)\" - "
            "\"access-section access policy restrictions\" \"staff,web\" \"127.0.0.1:8080\"");
}

TEST_F(UtcZone, FieldsCannotSplitOrForgeRecords) {
  LogEntry e = denied_entry();
  // The URL carries a space and CR LF followed by text shaped like a new record, and it must stay
  // one field on the same line.
  LogEntry::set(e.url, "http://h/a b\r\n1.000 0 forged");
  LogEntry::set(e.user, "jo \"x\"");
  LogEntry::set(e.user_agent, "UA\" \"evil\nx");
  LogEntry::set(e.mime_type, "text/html; charset=utf-8");
  struct timeval end = {1000, 750000};
  std::string line = e.Build(&end);
  // On the access line, spaces, quotes, CR and LF are percent-encoded as %20, %22, %0D and %0A, so
  // every field stays one token; the semicolon of the mime type is kept.
  EXPECT_EQ(line,
            "\n1000.500 250 127.0.0.1 TCP_DENIED/403 0 GET http://h/a%20b%0D%0A1.000%200%20forged "
            "jo%20%22x%22 DIRECT/korvane text/html;%20charset=utf-8");
  std::string ext = e.apache_Build(&end);
  // Searching from position 1 skips the line's own leading break, so no other break may appear.
  EXPECT_EQ(ext.find('\n', 1), std::string::npos);
  // Inside quoted extended fields spaces are kept, but quotes and line breaks are still encoded,
  // so a value cannot close its quotes early.
  EXPECT_NE(ext.find("\"UA%22 %22evil%0Ax\""), std::string::npos);
  EXPECT_NE(ext.find("\"jo %22x%22\""), std::string::npos);
}

TEST_F(UtcZone, JsonLine) {
  LogEntry e = denied_entry();
  LogEntry::set(e.profiles, "staff,web");
  LogEntry::set(e.user_agent, "Mozilla/5.0 (X11)");
  e.size = 1234567890123LL;
  struct timeval end = {1000, 750000};
  std::string line = "kept";
  // json_Build appends to the string it is given, so the earlier text kept survives; unlike the
  // other two formats, the JSON record ends with its line break.
  e.json_Build(line, &end);
  // Fields still at - become null, the comma list in profiles becomes an array, a numeric port
  // becomes a number, and the size keeps its full 64-bit value.
  EXPECT_EQ(line,
            "kept{\"record_id\":\"1000.500-7-127.0.0.1-8080\",\"start\":1000.500,"
            "\"date\":\"1970-01-01T00:16:40Z\",\"elapsed_ms\":250,\"client\":\"127.0.0.1\",\"user\":null,"
            "\"client_id\":7,\"method\":\"GET\",\"url\":\"http://h:80/x\",\"status\":403,"
            "\"size\":1234567890123,\"referer\":null,\"user_agent\":\"Mozilla/5.0 (X11)\","
            "\"mime_type\":null,\"filter\":\"access-section\",\"reason\":\"access policy restrictions\","
            "\"profiles\":[\"staff\",\"web\"],\"interface_ip\":\"127.0.0.1\",\"interface_port\":8080,"
            "\"cache_code\":\"TCP_DENIED\",\"peer_code\":\"DIRECT\",\"peer_host\":\"korvane\"}\n");
  // Hostile values stay inside their strings, on the one line.
  e.start = {1000, 5000};
  LogEntry::set(e.url, "http://h/\"a\\b\r\n{\"status\":200}");
  LogEntry::set(e.user, "jo\xe9\x01");
  // A profiles value of - gives an empty array rather than null.
  LogEntry::set(e.profiles, "-");
  // A port that is not a number stays a string, and it is escaped both on its own and inside the
  // record id.
  LogEntry::set(e.interface_port, "x\"1");
  line.clear();
  e.json_Build(line, &end);
  EXPECT_NE(line.find("\"start\":1000.005,"), std::string::npos);
  EXPECT_NE(line.find(R"("url":"http://h/\"a\\b\r\n{\"status\":200}")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("user":"jo\ufffd\u0001")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("profiles":[])"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("record_id":"1000.005-7-127.0.0.1-x\"1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("interface_port":"x\"1")"), std::string::npos) << line;
  // There is exactly one line break, at the end, because the escaped CR LF in the URL added none.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
}

// Codes index two name tables. A code past a table's end, or a negative one, reads as UNSPECIFIED
// for the cache code and NONE for the peer code. Code 19 shows the peer table reaching further
// than the cache table.
TEST(LogCodes, TablesAndOutOfRange) {
  LogEntry e;
  struct {
    int code;
    const char *cache, *peer;
  } cases[] = {{0, "UNSPECIFIED", "NONE"},
               {1, "TCP_HIT", "DIRECT"},
               {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
               {19, "UNSPECIFIED", "CLOEST_DIRECT"},
               {25, "UNSPECIFIED", "NONE"},
               {30, "UNSPECIFIED", "NONE"},
               {-1, "UNSPECIFIED", "NONE"}};
  for (auto &c : cases) {
    e.set_cachecode(c.code);
    e.set_peercode(c.code);
    EXPECT_STREQ(e.cachecode(), c.cache) << c.code;
    EXPECT_STREQ(e.peercode(), c.peer) << c.code;
  }
}

// Reset sets what belongs to one request back to - or 0. It keeps the client, user, user agent,
// referer, interface and client id, and start does not keep its old value.
TEST(LogEntryReset, KeepsConnectionFields) {
  LogEntry e = denied_entry();
  LogEntry::set(e.user, "jo");
  LogEntry::set(e.user_agent, "UA");
  LogEntry::set(e.referer, "r");
  LogEntry::set(e.mime_type, "text/html");
  LogEntry::set(e.profiles, "p");
  e.Reset();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.size, 0);
  EXPECT_EQ(e.cache_code, 0);
  EXPECT_EQ(e.peer_code, 0);
  for (auto *f : {&e.method, &e.url, &e.peer_host, &e.mime_type, &e.filter, &e.reason, &e.profiles})
    EXPECT_EQ(*f, "-");
  EXPECT_EQ(e.client, "127.0.0.1");
  EXPECT_EQ(e.user, "jo");
  EXPECT_EQ(e.user_agent, "UA");
  EXPECT_EQ(e.referer, "r");
  EXPECT_EQ(e.interface_port, "8080");
  EXPECT_EQ(e.client_id, 7u);
  EXPECT_NE(e.start.tv_sec, 1000);
}

// Reads the whole file as bytes, so legends and records compare exactly.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Each test gets its own directory, and the global log file names are filled with s_strncpy
// bounded by their array size.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-accesslog-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    access_path = dir + "/access.log";
    extended_path = dir + "/extended.log";
    json_path = dir + "/access.json";
    s_strncpy(slogfile, access_path.c_str(), sizeof(slogfile));
    s_strncpy(elogfile, extended_path.c_str(), sizeof(elogfile));
    s_strncpy(jlogfile, json_path.c_str(), sizeof(jlogfile));
    saved_limit = LOG_SIZE_LIMIT;
    saved_policy = PROCESS_OLD_LOGS;
    // Under policy 0 a log handed over by rotation or by the size limit is deleted, so the tests
    // can detect a hand-over with exists().
    PROCESS_OLD_LOGS = 0;
  }
  void TearDown() override {
    // Logs are closed before the names are emptied and the directory removed, so no open log
    // points into a removed directory.
    accesslog_close();
    LOG_SIZE_LIMIT = saved_limit;
    PROCESS_OLD_LOGS = saved_policy;
    slogfile[0] = elogfile[0] = jlogfile[0] = 0;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir, access_path, extended_path, json_path;
  long long saved_limit;
  int saved_policy;
};

TEST_F(LogFiles, StatusZeroWritesNothing) {
  LogEntry e = denied_entry();
  // With status 0, none of the three writers creates its file.
  e.status = 0;
  e.Write();
  e.apache_Write();
  e.json_Write();
  EXPECT_FALSE(exists(access_path));
  EXPECT_FALSE(exists(extended_path));
  EXPECT_FALSE(exists(json_path));
}

// A JSON log holds records only: no legend, every record ends its line.
TEST_F(LogFiles, JsonLogHasNoLegend) {
  LogEntry e = denied_entry();
  // Each json_Write adds one self-terminated line, so two writes give two breaks and the file
  // starts directly with a record.
  e.json_Write();
  e.json_Write();
  std::string json = slurp(json_path);
  ASSERT_EQ(json.rfind("{\"record_id\":", 0), 0u) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 2);
  EXPECT_EQ(json.back(), '\n');
  // Rotation also hands over the JSON file, which policy 0 removes.
  accesslog_init();
  accesslog_rotate();
  EXPECT_FALSE(exists(json_path));
}

TEST_F(LogFiles, NewFilesStartWithTheLegend) {
  LogEntry e = denied_entry();
  e.Write();
  e.apache_Write();
  // The apache_Write in between goes to the extended file only.
  e.Write();
  std::string access = slurp(access_path);
  ASSERT_EQ(access.rfind(access_log_legend, 0), 0u);
  std::string rest = access.substr(strlen(access_log_legend));
  // An empty line after the legend, records separated by line breaks and
  // no line break at the end.
  EXPECT_EQ(rest.substr(0, 6), "\n1000.");
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 2);
  EXPECT_NE(rest.back(), '\n');
  std::string extended = slurp(extended_path);
  EXPECT_EQ(extended.rfind(extended_log_legend, 0), 0u);
  EXPECT_NE(extended.find("\"access-section access policy restrictions\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(access_path.c_str(), &st), 0);
  // New access files get mode 0640, readable by owner and group and writable by owner only.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFiles, ExistingFileIsAppendedWithoutLegend) {
  {
    // A file that already exists gets no legend, and the next record's leading break separates it
    // from the old content.
    std::ofstream out(access_path);
    out << "old";
  }
  denied_entry().Write();
  std::string access = slurp(access_path);
  EXPECT_EQ(access.substr(0, 4), "old\n");
  EXPECT_EQ(access.find('#'), std::string::npos);
}

TEST_F(LogFiles, SizeLimitHandsTheFileOver) {
  // With a 1000-byte limit, the file is handed over by the write that reaches the limit.
  LOG_SIZE_LIMIT = 1000;
  LogEntry e = denied_entry();
  size_t largest = 0;
  int writes = 0;
  while (writes < 40) {
    e.Write();
    writes++;
    // The loop stops at the first write after which the file is gone, so largest is the size left
    // by the write before it.
    if (!exists(access_path)) break;
    largest = std::max(largest, slurp(access_path).size());
  }
  // Deleted (policy 0) on the record that reached the limit, not before.
  ASSERT_FALSE(exists(access_path));
  EXPECT_LT(largest, 1000u);
  EXPECT_GT(writes, 5);
  e.Write();
  std::string access = slurp(access_path);
  EXPECT_EQ(access.rfind(access_log_legend, 0), 0u);
  // Let L be the legend and R one record. Before the last write the file held L + (writes - 1) *
  // R, which is largest, and the new file holds L + R. So largest - (writes - 2) * R equals
  // access.size(), with R taken as access.size() - L.
  EXPECT_EQ(access.size(), largest - (writes - 2) * (access.size() - strlen(access_log_legend)));
}

TEST_F(LogFiles, RotationHandsOverBothFiles) {
  accesslog_init();
  LogEntry e = denied_entry();
  e.Write();
  e.apache_Write();
  // Both open files are handed over at once and deleted under policy 0; the next Write starts a
  // new file with the legend.
  accesslog_rotate();
  EXPECT_FALSE(exists(access_path));
  EXPECT_FALSE(exists(extended_path));
  e.Write();
  EXPECT_EQ(slurp(access_path).rfind(access_log_legend, 0), 0u);
}

TEST_F(LogFiles, FailedWriteKeepsTheFile) {
  LogEntry e = denied_entry();
  e.Write();
  size_t before = slurp(access_path).size();
  // Let the next record hit the file size limit of the process.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
  // process.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Ten more bytes is less than one record, so the next write can only partly succeed.
  small.rlim_cur = before + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  e.Write();
  // The limit and the signal are restored before any check, so the later reads and writes run
  // under normal limits.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, SIG_DFL);
  // The partial record was dropped, the file kept, and the next record
  // appended to it.
  EXPECT_EQ(slurp(access_path).size(), before);
  e.Write();
  std::string access = slurp(access_path);
  // The file holds one legend plus two whole records; 2 * before counts the legend twice, so it is
  // subtracted once.
  EXPECT_EQ(access.size(), 2 * before - strlen(access_log_legend));
}

}  // namespace
