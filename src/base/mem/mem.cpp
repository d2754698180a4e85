/*
 * Wraps the C allocator so that callers get zero-filled blocks and logged failures. xmalloc and
 * xrealloc log and return null, leaving recovery to the caller, while the string copies treat
 * failure as fatal through assertion_failure. assertion_failure logs, echoes the warning on
 * standard output and hands over to process_terminate, so shutdown actions run before the exit.
 */
#include "base/mem/mem.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/log/log.h"
#include "base/process/lifecycle.h"

static constexpr const char *KV_MODULE = "src/base/mem";

void assertion_failure(const char *module, int line, const char *function, size_t alloc_size) {
  putlog(L_ADVICE, "System Unstable: Please Restart");
  putlog(L_ADVICE, "ASSERTION: %s:%d in function %s", module, line, function);
  if (alloc_size) putlog(L_ADVICE, "Failed to allocate %zu bytes of memory", alloc_size);
  fputs("\nSystem Unstable: Please Restart\n", stdout);
  fflush(stdout);
  // A broken invariant is a failure: the process reports it in its status.
  process_terminate(1, "Received Signal for Termination");
}

void *xmalloc(size_t size) {
  KV_ASSERT(size != 0);
  // calloc with a count of 1 gives the zero fill; blocks grown by realloc get no such fill in
  // their new part.
  void *p = calloc(1, size);
  if (!p)
    putlog(L_ERROR, "[system: malloc:%d:%s], in %s, unable to allocate memory", errno,
           strerror(errno), "xmalloc");
  return p;
}

void *xrealloc(void *block, size_t size) {
  KV_ASSERT(size != 0);
  if (!block) return xmalloc(size);
  void *p = realloc(block, size);
  if (!p)
    putlog(L_ERROR, "[system: realloc:%d:%s], in %s, unable to reallocate %zu memory", errno,
           strerror(errno), "xrealloc", size);
  return p;
}

char *xstrdup(const char *text) {
  if (!text) return nullptr;
  char *p = strdup(text);
  if (!p) assertion_failure(KV_MODULE, __LINE__, __func__, strlen(text) + 1);
  return p;
}

char *xstrndup(const char *text, size_t n) {
  if (!text) return nullptr;
  char *p = strndup(text, n);
  if (!p) assertion_failure(KV_MODULE, __LINE__, __func__, n + 1);
  return p;
}

void out_of_memory() {
  putlog(L_ERROR, "Out of memory: %s:%d in function %s", KV_MODULE, __LINE__, "out_of_memory");
  abort();
}
