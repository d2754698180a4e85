// Checked allocation and the assertion convention.
#pragma once

#include <cstddef>

// Zero-filled block, or null after logging. Size 0 is an assertion failure.
void *xmalloc(size_t size);
// Reallocation; a null block gives a zero-filled one. Null on failure (the
// old block stays valid). Size 0 is an assertion failure.
void *xrealloc(void *block, size_t size);
char *xstrdup(const char *text);
char *xstrndup(const char *text, size_t n);

// Handler for failed object allocations (std::set_new_handler).
[[noreturn]] void out_of_memory();

// Logs the assertion lines ("System Unstable: Please Restart",
// "ASSERTION: %s:%d in function %s", and for allocations "Failed to allocate
// %u bytes of memory" when alloc_size is non-zero), prints the first line on
// standard output and ends the process through the termination sequence.
[[noreturn]] void assertion_failure(const char *module, int line, const char *function,
                                    size_t alloc_size = 0);

// Each source file names its module once: static constexpr const char
// *KV_MODULE = "src/hash";
#define KV_ASSERT(cond)                                             \
  do {                                                              \
    if (__builtin_expect(!(cond), 0))                               \
      assertion_failure(KV_MODULE, __LINE__, __func__);             \
  } while (0)
