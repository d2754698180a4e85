// TLS towards servers, against openssl s_server on loopback with a CA and
// certificates made for the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/network/net_fixture.h"
#include "net/network/network.h"
#include "net/socket/socket.h"
#include "net/ssl/ssl.h"

extern char **environ;

using namespace netfx;

namespace {

std::string dir;

bool run(const std::string &cmd) { return system(("cd " + dir + " && " + cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA, a certificate for localhost and one for another name signed by it,
// and a self-signed one for localhost.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    ensure_global();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kvtlsXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=KvTestCA"));
    for (const char *name : {"localhost", "wrong.example"}) {
      std::string n = name;
      ASSERT_TRUE(run("openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n));
      ASSERT_TRUE(run("printf 'subjectAltName=DNS:" + n + "\\n' > " + n + ".ext"));
      ASSERT_TRUE(run("openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + n +
                      ".pem -extfile " + n + ".ext"));
    }
    ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj "
                    "/CN=localhost -addext subjectAltName=DNS:localhost"));
    // The trust store the client context loads.
    setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    SSL_thread_setup();
  }
  void TearDown() override { run("rm -f *.pem *.key *.csr *.ext *.srl"); rmdir(dir.c_str()); }
};
[[maybe_unused]] auto *env = ::testing::AddGlobalTestEnvironment(new Env);

class TlsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server > 0) {
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
    ssl_verify_server = true;
  }

  // Starts s_server echoing reversed lines; extra arguments select the
  // certificates. Returns once it accepts connections (bounded).
  void start(std::vector<std::string> args) {
    port = free_port();
    std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-rev", "-accept",
                                     "127.0.0.1:" + std::to_string(port)};
    for (auto &a : args) argv.push_back(a.find(".pem") != std::string::npos || a.find(".key") != std::string::npos
                                            ? dir + "/" + a
                                            : a);
    std::vector<char *> cargv;
    for (auto &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&server, "openssl", &fa, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    long long end = now_ms() + 5000;
    for (;;) {
      int fd = connect_to(port);
      if (fd >= 0) {
        close(fd);
        return;
      }
      ASSERT_LT(now_ms(), end) << "s_server did not start";
      usleep(50000);
    }
  }

  // Connects and runs the handshake for host; the socket or null.
  Socket *handshake(const char *host) {
    int fd = net_connect("127.0.0.1", port, nullptr, 5);
    if (fd < 0) return nullptr;
    auto *s = new Socket(fd);
    if (s->Encrypt(1, host) != 1) {
      delete s;
      return nullptr;
    }
    return s;
  }

  pid_t server = -1;
  int port = 0;
};

TEST_F(TlsTest, VerifiedHandshakeSendsTheServerNameAndCarriesData) {
  // Only a client that names localhost gets the localhost certificate.
  start({"-cert", "wrong.example.pem", "-key", "wrong.example.key", "-servername", "localhost", "-cert2",
         "localhost.pem", "-key2", "localhost.key"});
  Socket *s = handshake("localhost");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->encrypted);
  s->PutSock("hello\n");
  s->Flush();
  char line[64];
  EXPECT_EQ(s->GetLine(line, sizeof line, 5), 6);
  EXPECT_STREQ(line, "olleh\n");
  delete s;
}

TEST_F(TlsTest, CertificateProblemsFailTheHandshake) {
  struct Case {
    const char *cert;
    const char *host;
    bool verify;
    bool succeeds;
  } cases[] = {
      {"wrong.example", "localhost", true, false},  // name mismatch
      {"self", "localhost", true, false},           // not signed by a trusted CA
      {"wrong.example", "localhost", false, true},  // checks switched off
      {"localhost", "127.0.0.1", true, false},      // the literal is not in the certificate
  };
  for (const auto &c : cases) {
    start({"-cert", std::string(c.cert) + ".pem", "-key", std::string(c.cert) + ".key"});
    ssl_verify_server = c.verify;
    Socket *s = handshake(c.host);
    EXPECT_EQ(s != nullptr, c.succeeds) << c.cert << " for " << c.host << (c.verify ? "" : " unverified");
    delete s;
    TearDown();
    server = -1;
  }
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
  start({"-cert", "localhost.pem", "-key", "localhost.key", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  EXPECT_EQ(handshake("localhost"), nullptr);
}

TEST_F(TlsTest, ASilentServerEndsTheHandshakeAtItsTimeOut) {
  // Accepts (the kernel does, from the backlog) and never speaks.
  int silent = listener(&port);
  ASSERT_GE(silent, 0);
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  Socket s(fd);
  s.Blocking(true);
  long long start = now_ms();
  EXPECT_EQ(s.Encrypt(1, "localhost", 1), 0);
  long long took = now_ms() - start;
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  EXPECT_FALSE(s.encrypted);
  EXPECT_TRUE(log_has("no answer within 1 seconds"));
  close(silent);
}

TEST_F(TlsTest, BlockingReadsAndWritesWorkOnTheNonBlockingDescriptor) {
  // The session runs on a non-blocking descriptor; blocking use is
  // emulated. A large exchange must arrive whole, in order.
  start({"-cert", "localhost.pem", "-key", "localhost.key"});
  Socket *s = handshake("localhost");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(fcntl(s->fd, F_GETFL) & O_NONBLOCK, 0);
  s->Blocking(true);
  std::string line = "z" + std::string(5000, 'a') + "\n";
  std::string all;
  for (int i = 0; i < 40; i++) all += line;
  ASSERT_EQ(s->Write(all.data(), static_cast<ssize_t>(all.size())), static_cast<ssize_t>(all.size()));
  s->Flush();
  std::vector<char> got(line.size() + 1);
  for (int i = 0; i < 40; i++) {
    ssize_t n = s->GetLine(got.data(), static_cast<ssize_t>(got.size()), 5);
    ASSERT_EQ(n, static_cast<ssize_t>(line.size())) << "line " << i;
    EXPECT_EQ(got[line.size() - 2], 'z');  // reversed
  }
  // Silence after that: a waiting read ends at its time-out.
  long long t0 = now_ms();
  char c;
  EXPECT_EQ(s->Read(&c, 1, 1), 0);
  EXPECT_LT(now_ms() - t0, 3000);
  delete s;
}

}  // namespace
