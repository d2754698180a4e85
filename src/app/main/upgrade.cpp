// Binary upgrade (QUIT): the new binary starts with this process's command
// line and inherits its listening sockets; once it says it serves, this
// process stops accepting, lets its requests finish and exits. A new process
// that fails to start changes nothing: this one goes on serving.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/main/main.h"
#include "base/log/log.h"
#include "base/process/lifecycle.h"
#include "base/runtime/globals.h"
#include "core/connection/connection.h"
#include "net/network/network.h"
#include "services/cache/cache.h"

extern char **environ;

namespace {

constexpr const char *READY_ENV = "KORVANE_UPGRADE_FD";
constexpr const char *FROM_ENV = "KORVANE_UPGRADE_PID";
// How long the new process may take to load its configuration and listen.
constexpr int START_SECONDS = 60;
// After the last request, how long kept-alive clients have to send their
// next one (answered with "Connection: close") before this process ends.
constexpr long long QUIET_MS = 1000;

std::vector<std::string> saved_args;
std::string saved_cwd;
std::string saved_exe;
std::atomic<bool> upgrading{false};
int replaced_pid = 0;

bool env_is(const char *entry, const char *name) {
  size_t n = strlen(name);
  return strncmp(entry, name, n) == 0 && entry[n] == '=';
}

void upgrade() {
  if (upgrading.exchange(true)) return;
  std::string fds = net_listen_handover_env();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    putlog(L_ERROR, "upgrade: no pipe (%s): this process goes on serving", strerror(errno));
    upgrading = false;
    return;
  }
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char **e = environ; e && *e; e++)
    if (!env_is(*e, LISTEN_HANDOVER_ENV) && !env_is(*e, READY_ENV) && !env_is(*e, FROM_ENV))
      env_text.push_back(*e);
  env_text.push_back(std::string(LISTEN_HANDOVER_ENV) + "=" + fds);
  env_text.push_back(std::string(READY_ENV) + "=" + std::to_string(ready[1]));
  env_text.push_back(std::string(FROM_ENV) + "=" + std::to_string(getpid()));
  std::vector<char *> envp, argv;
  for (auto &t : env_text) envp.push_back(t.data());
  envp.push_back(nullptr);
  for (auto &a : saved_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    if (!saved_cwd.empty() && chdir(saved_cwd.c_str()) != 0) _exit(127);
    net_listen_handover_prepare();
    fcntl(ready[1], F_SETFD, 0);
    // The signal mask is inherited through exec: the new process blocks
    // its signals itself, others must not stay blocked.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    execve(saved_exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(ready[1]);
  if (child < 0) {
    close(ready[0]);
    putlog(L_ERROR, "upgrade: fork failed (%s): this process goes on serving", strerror(errno));
    upgrading = false;
    return;
  }
  putlog(L_ADVICE, "upgrade: started %s as process %d", saved_exe.c_str(), static_cast<int>(child));
  char mark = 0;
  ssize_t got = -1;
  struct pollfd p = {ready[0], POLLIN, 0};
  for (int waited = 0; waited < START_SECONDS * 1000; waited += 100) {
    int r = poll(&p, 1, 100);
    if (r > 0) {
      got = read(ready[0], &mark, 1);
      break;
    }
    if (r < 0 && errno != EINTR) break;
  }
  close(ready[0]);
  if (got != 1) {
    // Ended, or still starting after the time allowed: either way it does
    // not serve, and must not begin to later.
    if (got != 0) kill(child, SIGTERM);
    int status = 0;
    if (waitpid(child, &status, got == 0 ? 0 : WNOHANG) == child && WIFEXITED(status))
      putlog(L_ERROR, "upgrade: the new process exited with status %d: this process goes on serving",
             WEXITSTATUS(status));
    else
      putlog(L_ERROR, "upgrade: the new process did not start: this process goes on serving");
    upgrading = false;
    return;
  }
  // A daemonised child has already handed over to its own child and ended.
  waitpid(child, nullptr, WNOHANG);
  putlog(L_ADVICE, "upgrade: the new process serves; this one finishes its requests and exits");
  // The PID file names the new process now.
  pidfile_owned = false;
  connections_closing_set();
  net_listen_handed_over();
  // The new process waits for the cache stores: they go before the
  // requests in flight are waited for, not after.
  cache_hand_over();
  if (!requests_settle(QUIET_MS)) requests_drain();
  process_terminate(0, "upgrade: done");
}

}  // namespace

void upgrade_init(int argc, char **argv) {
  for (int i = 0; i < argc; i++) saved_args.push_back(argv[i]);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) saved_cwd = cwd;
  // The path this binary was started from, so the binary installed there
  // since is the one started (not the old file, which may be gone).
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    saved_exe = exe;
    const char *deleted = " (deleted)";
    if (saved_exe.size() > strlen(deleted) &&
        saved_exe.compare(saved_exe.size() - strlen(deleted), std::string::npos, deleted) == 0)
      saved_exe.resize(saved_exe.size() - strlen(deleted));
  }
  if (const char *from = getenv(FROM_ENV)) replaced_pid = atoi(from);
  // Only this process tells it is ready: not the helpers it starts.
  if (const char *fd = getenv(READY_ENV))
    if (atoi(fd) > 2) fcntl(atoi(fd), F_SETFD, FD_CLOEXEC);
  unsetenv(FROM_ENV);
  lifecycle_on_upgrade(upgrade);
}

int upgrade_replaced_pid() { return replaced_pid; }

void upgrade_ready() {
  const char *fd_text = getenv(READY_ENV);
  if (!fd_text) return;
  int fd = atoi(fd_text);
  unsetenv(READY_ENV);
  if (fd < 3) return;
  char mark = 1;
  ssize_t ignored = write(fd, &mark, 1);
  (void)ignored;
  close(fd);
}
