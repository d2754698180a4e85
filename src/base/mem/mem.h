// Checked allocation and the assertion convention.
#pragma once

#include <cstddef>
#include <cstdlib>

// Zero-filled block, or null after logging. Size 0 is an assertion failure.
void *xmalloc(size_t size);
// Reallocation; a null block gives a zero-filled one. Null on failure (the
// old block stays valid). Size 0 is an assertion failure.
void *xrealloc(void *block, size_t size);
char *xstrdup(const char *text);
char *xstrndup(const char *text, size_t n);

// A few emptied blocks of one size (from malloc) that a thread keeps for its
// next use, so that a block filled and emptied by every request is not
// handed back to the allocator and faulted in again each time. Meant as a
// thread_local; whatever it still holds is freed with it.
template <int SLOTS>
struct ThreadBlockCache {
  char *blocks[SLOTS] = {};
  ~ThreadBlockCache() { clear(); }
  char *take() {
    for (char *&b : blocks)
      if (b) {
        char *got = b;
        b = nullptr;
        return got;
      }
    return nullptr;
  }
  // False when full: the caller frees the block.
  bool give(char *block) {
    for (char *&b : blocks)
      if (!b) {
        b = block;
        return true;
      }
    return false;
  }
  void clear();
};

// Handler for failed object allocations (std::set_new_handler).
[[noreturn]] void out_of_memory();

// Logs the assertion lines ("System Unstable: Please Restart",
// "ASSERTION: %s:%d in function %s", and for allocations "Failed to allocate
// %u bytes of memory" when alloc_size is non-zero), prints the first line on
// standard output and ends the process through the termination sequence.
[[noreturn]] void assertion_failure(const char *module, int line, const char *function,
                                    size_t alloc_size = 0);

// Each source file names its module once: static constexpr const char
// *KV_MODULE = "src/base/hash";
#define KV_ASSERT(cond)                                             \
  do {                                                              \
    if (__builtin_expect(!(cond), 0))                               \
      assertion_failure(KV_MODULE, __LINE__, __func__);             \
  } while (0)

template <int SLOTS>
void ThreadBlockCache<SLOTS>::clear() {
  for (char *&b : blocks) {
    std::free(b);
    b = nullptr;
  }
}
