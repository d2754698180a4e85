// The process entry: command line, daemonising, PID file, privileges and the
// start-up sequence.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <vector>

int korvane_main(int argc, char **argv);

// Writes the help text to out: standard output when asked for, standard
// error with a refused command line.
void show_help(char **argv, FILE *out);
// Parses the options into the process settings. Returns -1 to go on, or the
// status the process must exit with (help, version, a malformed -P).
int options_parse(int argc, char **argv);

// Constructs every section in the fixed order.
void config_sections_create();
// --check: loads and validates what a start would (schema, configuration,
// listeners, log files) without serving; prints the problems and returns
// the exit status.
int config_check();
// Tells the parent of a daemon that start-up succeeded (it then exits 0);
// nothing for a process in the foreground.
void startup_ready();
// Builds all shared state, in the fixed start-up order.
void config();
// Runs config, then serves connections; never returns.
[[noreturn]] void mainloop();

// PID-file protocol: 0 when this process now owns the file, the other
// process's id when it is alive, 1 when the file cannot be written. A file
// naming replacing (the process this one upgrades) is taken over.
int pid_check(const char *path, int replacing = 0);
// The daemons a check runs beside: the live process named by the PID file
// when one is given, otherwise every other process of this program.
std::vector<pid_t> running_daemons(const char *pidfile);

// Upgrade (QUIT): keeps what starting the new binary takes (the command
// line as given, the directory, the binary's path) and installs the action.
// Before the arguments are hidden.
void upgrade_init(int argc, char **argv);
// The process this one was started to replace (0: none).
int upgrade_replaced_pid();
// Tells the process that started this one for an upgrade that it serves.
void upgrade_ready();
// Privilege change: with no user (group) given only record the current one.
void fix_gid();
void fix_uid();
