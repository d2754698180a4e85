// PID file and privilege change.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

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
