// Real peers started on loopback for the tunnel tests: child processes in
// the foreground, loopback sinks, and a scratch directory.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/network/net_fixture.h"

extern char **environ;

namespace peers {

inline bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// A scratch directory others can read (daemons drop privileges).
inline std::string scratch_dir() {
  char name[] = "/tmp/korvane-connect-XXXXXX";
  if (!mkdtemp(name)) return "";
  chmod(name, 0755);
  return name;
}

inline void remove_tree(const std::string &dir) {
  if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path) << text;
}

inline std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a command and returns its standard output.
inline std::string run(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// True once something accepts on 127.0.0.1:port, polling for up to ms.
inline bool wait_port(int port, int ms = 10000) {
  long long end = netfx::now_ms() + ms;
  while (netfx::now_ms() < end) {
    int fd = netfx::connect_to(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(50 * 1000);
  }
  return false;
}

// A child process in the foreground; stopped (TERM, then KILL) and reaped
// when destroyed.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string> &args, const std::string &output) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    long long end = netfx::now_ms() + 5000;
    while (netfx::now_ms() < end) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(20 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Loopback server that answers each connection: reads one line and replies
// "<name>: <line>", then closes. Serves until destroyed.
class LineSink {
 public:
  explicit LineSink(std::string name) : name_(std::move(name)) {
    fd_ = netfx::listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LineSink() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      std::string line;
      long long end = netfx::now_ms() + 5000;
      while (line.find('\n') == std::string::npos && netfx::now_ms() < end) {
        bool eof = false;
        line += netfx::read_some(c, 200, &eof);
        if (eof) break;
      }
      netfx::write_all(c, name_ + ": " + line);
      close(c);
    }
  }

  std::string name_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace peers
