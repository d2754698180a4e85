// PID file and privilege change.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "app/main/main.h"
#include "base/misc/misc.h"
#include "base/process/lifecycle.h"
#include "base/runtime/globals.h"

int pid_check(const char *path, int replacing) {
  FILE *f = fopen(path, "re");
  if (f) {
    long other = 0;
    int got = fscanf(f, "%ld", &other);
    fclose(f);
    // Only a positive id names one process: 0 and negative ids would probe
    // process groups. Signal 17 (SIGCHLD) is ignored by default, so the probe
    // harms nothing; EPERM still means the process exists.
    if (got == 1 && other > 0 && other != getpid() && other != replacing) {
      if (kill((pid_t)other, 17) == 0 || errno == EPERM) return (int)other;
    }
  }
  unlink(path);
  // O_EXCL|O_NOFOLLOW: never write through a link planted in place of the
  // stale file.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  char text[32];
  int n = snprintf(text, sizeof(text), "%u\n", (unsigned)getpid());
  bool ok = write(fd, text, (size_t)n) == n;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path);
    return 1;
  }
  pidfile_owned = true;
  return 0;
}

// The target of a symbolic link; empty when it cannot be read.
static std::string link_text(const char *path) {
  char target[PATH_MAX];
  ssize_t n = readlink(path, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::vector<pid_t> running_daemons(const char *path) {
  std::vector<pid_t> out;
  if (path && path[0]) {
    FILE *f = fopen(path, "re");
    if (!f) return out;
    long other = 0;
    int got = fscanf(f, "%ld", &other);
    fclose(f);
    // As pid_check: only a positive id, probed with a signal ignored by default.
    if (got == 1 && other > 0 && other != getpid() && (kill((pid_t)other, 17) == 0 || errno == EPERM))
      out.push_back((pid_t)other);
    return out;
  }
  // A daemon in the foreground writes no PID file: it is known by running
  // this same program file, or one that stood at its path before an
  // upgrade replaced it (the kernel then names it "PATH (deleted)").
  struct stat self;
  std::string self_path = link_text("/proc/self/exe");
  if (stat("/proc/self/exe", &self) != 0) return out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end || pid == getpid()) continue;
    std::string exe = std::string("/proc/") + e->d_name + "/exe";
    struct stat st;
    bool same = stat(exe.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
    if (same || (!self_path.empty() && link_text(exe.c_str()) == self_path + " (deleted)")) out.push_back((pid_t)pid);
  }
  closedir(d);
  return out;
}

void fix_gid() {
  if (!group[0]) {
    struct group *gr = getgrgid(getgid());
    if (gr)
      s_strncpy(group, gr->gr_name, sizeof(group));
    else
      snprintf(group, sizeof(group), "%u", (unsigned)getgid());
    return;
  }
  struct group *gr = getgrnam(group);
  if (!gr) {
    fputs("getgrnam: unknown group\n", stderr);
    exit(1);
  }
  gid_t gid = gr->gr_gid;
  // Drop inherited supplementary groups too (only root may, and only root
  // has any worth dropping); fix_uid adds the user's own.
  if (geteuid() == 0 && setgroups(1, &gid) != 0) {
    perror("setgroups");
    exit(1);
  }
  if (setgid(gid) != 0) {
    perror("setgid");
    exit(1);
  }
}

void fix_uid() {
  if (!username[0]) {
    struct passwd *pw = getpwuid(getuid());
    if (pw)
      s_strncpy(username, pw->pw_name, sizeof(username));
    else
      snprintf(username, sizeof(username), "%u", (unsigned)getuid());
    return;
  }
  struct passwd *pw = getpwnam(username);
  if (!pw) {
    fputs("getpwnam: unknown user\n", stderr);
    exit(1);
  }
  // The supplementary groups become the user's own, not those of the
  // invoking (root) account.
  if (geteuid() == 0 && initgroups(pw->pw_name, getgid()) != 0) {
    perror("initgroups");
    exit(1);
  }
  if (setuid(pw->pw_uid) != 0) {
    perror("setuid");
    exit(1);
  }
}
