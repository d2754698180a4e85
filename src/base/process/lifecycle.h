// Process life cycle: the termination sequence, the signal thread and the
// actions that subsystems register for shutdown, HUP and log rotation.
#pragma once

#include <atomic>

// Actions run, in registration order, by the termination sequence (close
// listeners, cache graceful exit, categorisation cache write) and by HUP.
typedef void (*lifecycle_action)();
void lifecycle_on_shutdown(lifecycle_action action);
// Actions run by HUP before the configuration is read again (cache
// graceful exit, categorisation cache write, pooled server connections
// closed); the process keeps running, and nothing here may cut a request
// or a kept-alive client connection.
void lifecycle_on_hup(lifecycle_action action);
// Actions run by HUP after those: reading the configuration again and
// reconciling the listeners with it (those that stay are never closed).
void lifecycle_on_reload(lifecycle_action action);
// Actions run by TERM before the termination sequence: stop accepting, and
// let what is in progress finish for a while.
void lifecycle_on_stop(lifecycle_action action);
// Actions run by USR1 after the diagnostic, access and extended logs were
// rotated (the performance log).
void lifecycle_on_rotate(lifecycle_action action);

// Actions run by QUIT: start the new binary with the listeners, and end
// this process once it serves (or go on serving when it failed).
void lifecycle_on_upgrade(lifecycle_action action);

// Logs text (level 0) when non-null, runs the shutdown actions, deletes the
// PID file and ends the process with status. Safe to call from any thread;
// only the first caller proceeds.
[[noreturn]] void process_terminate(int status, const char *text);

// Blocks the signals the signal thread handles (HUP, QUIT, TERM, USR1, USR2,
// PIPE)
// in the calling thread. Called by main before any thread exists, so every
// thread inherits the mask and only the signal thread receives them.
void signal_block();

// Installs the signal thread and the crash handlers.
void signal_setup();

// Marks start-up as complete: HUP, USR1 and USR2 received before are acted
// on from now (TERM never waits).
void lifecycle_started();

// Set once this process wrote the PID file: termination removes it only then.
extern std::atomic<bool> pidfile_owned;
