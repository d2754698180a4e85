// Placeholder until the life cycle is written.
#include "main/lifecycle.h"

#include <stdlib.h>
#include <unistd.h>

void lifecycle_on_shutdown(lifecycle_action) {}
void process_terminate(int status, const char *) { _exit(status); }
void signal_setup() {}
