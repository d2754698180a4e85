// The scanner connectors' pieces: clamd's answers, the session pool,
// F-Prot's request and answer, temporary files, and the bounded stream
// reading replies fed one byte at a time.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net/stream/stream.h"
#include "services/antivirus/antivirus.h"

namespace {

// The expected virus text keeps the " FOUND" word. A reply is expected to parse with or without
// its newline. Anything other than an OK or FOUND answer is a failed scan, and each failed scan
// must carry a reason.
TEST(ClamdReply, FoundOkAndError) {
  struct Case {
    const char *line;
    ScanResult result;
    const char *virus;
  } cases[] = {
      {"1: stream: OK\n", SCAN_CLEAN, ""},
      {"12: stream: Test.EICAR.MD5.UNOFFICIAL FOUND\n", SCAN_INFECTED, "Test.EICAR.MD5.UNOFFICIAL FOUND"},
      {"1: stream: Win.Test.EICAR_HDB-1 FOUND\0", SCAN_INFECTED, "Win.Test.EICAR_HDB-1 FOUND"},
      // Errors are failed scans, never viruses.
      {"1: stream: Can't allocate memory ERROR\n", SCAN_FAILED, ""},
      {"1: INSTREAM size limit exceeded. ERROR\n", SCAN_FAILED, ""},
      {"1: stream: OKAY-ish\n", SCAN_FAILED, ""},
      {"garbage\n", SCAN_FAILED, ""},
      {"", SCAN_FAILED, ""},
  };
  for (const Case &c : cases) {
    ScanVerdict v = clamd_reply_parse(c.line);
    EXPECT_EQ(v.result, c.result) << c.line;
    EXPECT_EQ(v.virus, c.virus) << c.line;
    if (c.result == SCAN_FAILED) {
      EXPECT_FALSE(v.reason.empty()) << c.line;
    }
  }
}

// Returns a Stream on one end of a socket pair and hands back the other end, which the caller must
// close.
std::unique_ptr<Stream> pair_end(int *other) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  *other = sv[1];
  return std::make_unique<Stream>(sv[0]);
}

TEST(ClamavPool, ExpiresSessionsAndDropsOnesTheDaemonClosed) {
  // Static, so the lambda without captures can read it and the test can move the pool's clock
  // forward.
  static time_t now = 1000;
  ClamavPool pool;
  pool.clock = [] { return now; };
  int a_peer, b_peer, c_peer;
  // Two sessions share the key "k:1" and one uses another key, so Find must keep the keys apart.
  pool.Add(pair_end(&a_peer), "k:1", 0);
  pool.Add(pair_end(&b_peer), "k:1", 0);
  pool.Add(pair_end(&c_peer), "other:2", 0);
  // The daemon closed the oldest session: it is skipped, the next one given.
  close(a_peer);
  std::unique_ptr<Stream> s = pool.Find("k:1");
  ASSERT_TRUE(s);
  // Three sessions were added. The closed one is dropped and the second is handed out, so one is
  // left.
  EXPECT_EQ(pool.size(), 1u);  // the closed one is gone, other:2 stays
  EXPECT_FALSE(pool.Find("k:1"));
  // Sessions expire before the daemon's own idle time-out.
  now += CLAMD_POOL_TTL;
  // After one TTL the session added at time 1000 has expired, so Find returns nothing for it.
  EXPECT_FALSE(pool.Find("other:2"));
  // Added again at the later time, the session starts a fresh age: a clean right away removes
  // nothing, and a clean one TTL later removes it.
  pool.Add(std::move(s), "k:1", 0);
  EXPECT_EQ(pool.Clean(false), 0u);
  now += CLAMD_POOL_TTL;
  EXPECT_EQ(pool.Clean(false), 1u);
  // The bound drops the oldest.
  int p1, p2, p3;
  pool.Add(pair_end(&p1), "k:1", 2);
  pool.Add(pair_end(&p2), "k:1", 2);
  pool.Add(pair_end(&p3), "k:1", 2);
  EXPECT_EQ(pool.size(), 2u);
  // Clean(true) removes both sessions even though neither has expired.
  EXPECT_EQ(pool.Clean(true), 2u);
  for (int fd : {b_peer, c_peer, p1, p2, p3}) close(fd);
}

TEST(FProt, OptionsAndTarget) {
  // The second argument is the archive depth, as in "-archive=3". With no flags the string is
  // empty.
  EXPECT_EQ(fprot_options(0, 3), "");
  EXPECT_EQ(fprot_options(FPROT_ARCHIVE | FPROT_PACKED | FPROT_HEURISTICS | FPROT_NO_HEURISTICS | FPROT_NO_MACRO |
                              FPROT_ONLY_MACRO,
                          3),
            "-archive=3%20-packed%20-ai%20-noheur%20-nomacro%20-onlymacro%20");
  // The options follow a "?" and always end with "-remote-dtd%20". A space in the path is written
  // as %20.
  EXPECT_EQ(fprot_target("/var/tmp/korvane-scan-Ab12Cd", ""), "/var/tmp/korvane-scan-Ab12Cd?-remote-dtd%20");
  EXPECT_EQ(fprot_target("/my tmp/f", "-packed%20"), "/my%20tmp/f?-packed%20-remote-dtd%20");
}

TEST(FProt, AnswerParse) {
  // A DOCTYPE with an internal subset in front of the results must not stop the parse.
  const char *doctype = "<?xml version=\"1.0\"?>\n<!DOCTYPE fprot-results [ <!ELEMENT x ANY> ]>\n";
  ScanVerdict v = fprot_answer_parse(std::string(doctype) +
                                     "<fprot-results><summary>infected</summary>"
                                     "<detected><name>EICAR_Test_File</name></detected></fprot-results>");
  EXPECT_EQ(v.result, SCAN_INFECTED);
  EXPECT_EQ(v.virus, "EICAR_Test_File");
  // The summary is compared ignoring case. Without a detected name the virus is empty.
  v = fprot_answer_parse("<fprot-results><summary>INFECTED</summary></fprot-results>");
  EXPECT_EQ(v.result, SCAN_INFECTED);
  EXPECT_EQ(v.virus, "");
  v = fprot_answer_parse("<fprot-results><summary>clean</summary></fprot-results>");
  EXPECT_EQ(v.result, SCAN_CLEAN);
  // A cut-off document and a foreign root element both count as failed scans.
  EXPECT_EQ(fprot_answer_parse("<fprot-results><summary>").result, SCAN_FAILED);
  EXPECT_EQ(fprot_answer_parse("<other/>").result, SCAN_FAILED);
}

TEST(ScanTempfile, PrivateToTheScannersGroup) {
  char dir[] = "/tmp/korvane-tmpfile-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  // The test needs a group named "nogroup" on the machine.
  struct group *g = getgrnam("nogroup");
  ASSERT_TRUE(g);
  std::string a = scan_tempfile_write(dir, "body", 4, g->gr_gid);
  std::string b = scan_tempfile_write(dir, "body", 4, static_cast<gid_t>(-1));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Two writes of the same body to the same directory must get different file names.
  EXPECT_NE(a, b);
  struct stat st;
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, g->gr_gid);
  EXPECT_EQ(st.st_size, 4);
  ASSERT_EQ(stat(b.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A directory that is not there: no file, no crash.
  EXPECT_EQ(scan_tempfile_write(std::string(dir) + "/missing", "x", 1, static_cast<gid_t>(-1)), "");
  unlink(a.c_str());
  unlink(b.c_str());
  rmdir(dir);
  // The expected returns are -1 for an empty name, -2 for an unknown group, and the gid for a
  // known one.
  EXPECT_EQ(scan_group_lookup(""), -1);
  EXPECT_EQ(scan_group_lookup("no-such-group-for-korvane"), -2);
  EXPECT_EQ(scan_group_lookup("nogroup"), static_cast<long>(g->gr_gid));
}

TEST(Stream, LinesAndBlocksFedOneByteAtATime) {
  const std::string text = "1: stream: OK\nsecond line\r\nBLOCK-OF-10tail";
  int peer;
  std::unique_ptr<Stream> s = pair_end(&peer);
  // The writer sends one byte every 100 microseconds, so each read must join many partial
  // receives. Closing the end marks the end of data for read_all.
  std::thread writer([&] {
    for (char c : text) {
      send(peer, &c, 1, MSG_NOSIGNAL);
      usleep(100);
    }
    close(peer);
  });
  std::string line, block;
  // The returned length counts the terminator: "1: stream: OK\n" is 14 bytes and "second line\r\n"
  // is 13.
  EXPECT_EQ(s->read_line(line, 100, 5), 14);
  EXPECT_EQ(line, "1: stream: OK\n");
  EXPECT_EQ(s->read_line(line, 100, 5), 13);
  EXPECT_EQ(line, "second line\r\n");
  // "BLOCK-OF-10" is exactly 11 bytes, which leaves "tail" for read_all.
  EXPECT_TRUE(s->read_exact(block, 11, 5));
  EXPECT_EQ(block, "BLOCK-OF-10");
  std::string rest;
  EXPECT_TRUE(s->read_all(rest, 100, 5));
  EXPECT_EQ(rest, "tail");
  writer.join();
  // A line past the limit makes the connection unusable.
  int p2;
  std::unique_ptr<Stream> t = pair_end(&p2);
  std::string long_line(50, 'x');
  send(p2, long_line.data(), long_line.size(), MSG_NOSIGNAL);
  // 50 bytes with no newline against a limit of 10 gives -1.
  EXPECT_EQ(t->read_line(line, 10, 1), -1);
  close(p2);
}

TEST(Stream, WritesToAClosedPeerFailWithoutSignal) {
  int peer;
  std::unique_ptr<Stream> s = pair_end(&peer);
  close(peer);
  std::string big(1 << 20, 'x');
  // One MiB to a closed peer must return false. The test passes only if the write does not raise
  // SIGPIPE, which would kill the process.
  EXPECT_FALSE(s->send_all(big, 1));
  // After the failed write, the stream is no longer offered as an idle connection to reuse.
  EXPECT_FALSE(s->idle_usable());
}

}  // namespace
