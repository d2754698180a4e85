// Placeholder until the diagnostic log is written.
#include "log/log.h"

#include <stdarg.h>
#include <stdio.h>

thread_local unsigned int log_client_id = 0;
void (*logrotate_access_logs)() = nullptr;

void putlog(unsigned int level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}
