// Process life cycle: the termination sequence and the actions that
// subsystems register for shutdown and HUP.
#pragma once

// Actions run, in registration order, by the termination sequence (close
// listeners, cache graceful exit, categorisation cache write) and by HUP.
typedef void (*lifecycle_action)();
void lifecycle_on_shutdown(lifecycle_action action);

// Logs text (level 0) when non-null, runs the shutdown actions, deletes the
// PID file and ends the process with status. Safe to call from any thread;
// only the first caller proceeds.
[[noreturn]] void process_terminate(int status, const char *text);

// Installs the signal thread and the crash handlers.
void signal_setup();
