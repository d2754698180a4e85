/*
 * Tests the allocation wrappers: xmalloc, and xrealloc of a null pointer, return zero-filled
 * memory; xrealloc keeps contents while growing; the strdup variants pass null through and cut at
 * n. Death tests check that a zero-size request ends the process, that its message reaches stdout,
 * and that a failed new[] ends in out_of_memory once it is the new handler.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "base/mem/mem.h"

TEST(Mem, XmallocZeroFills) {
  auto *p = static_cast<unsigned char *>(xmalloc(4096));
  ASSERT_NE(p, nullptr);
  // ASSERT stops at the first nonzero byte, so one failure is reported, with its index.
  for (int i = 0; i < 4096; i++) ASSERT_EQ(p[i], 0) << "byte " << i;
  free(p);
}

TEST(Mem, XreallocOfNullIsZeroFilledAndKeepsContents) {
  auto *p = static_cast<char *>(xrealloc(nullptr, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
  strcpy(p, "kept");
  // 1 << 20 is 1048576 bytes; whatever happens to the block, its first bytes must still read
  // "kept".
  p = static_cast<char *>(xrealloc(p, 1 << 20));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "kept");
  free(p);
}

TEST(Mem, StrdupVariants) {
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  EXPECT_EQ(xstrndup(nullptr, 3), nullptr);
  char *a = xstrdup("hello");
  char *b = xstrndup("hello", 3);
  // An n past the source length copies only up to the terminator: "hi" with n = 10 gives "hi".
  char *c = xstrndup("hi", 10);
  EXPECT_STREQ(a, "hello");
  EXPECT_STREQ(b, "hel");
  EXPECT_STREQ(c, "hi");
  free(a);
  free(b);
  free(c);
}

TEST(MemDeathTest, ZeroSizeAllocationIsAnAssertionFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The predicate accepts death by signal or a nonzero exit status; only a clean exit 0 fails. The
  // empty pattern matches any stderr.
  EXPECT_EXIT(xmalloc(0), [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
              "");
  EXPECT_EXIT(xrealloc(nullptr, 0),
              [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; }, "");
}

TEST(MemDeathTest, AssertionPrintsWarningOnStdout) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Death tests match what the child writes to stderr. Route the child's
  // stdout there and silence its own stderr, so only the stdout line counts.
  EXPECT_EXIT(
      {
        int captured = dup(2);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        dup2(captured, 1);
        xmalloc(0);
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
      "(^|\n)\nSystem Unstable: Please Restart");
}

TEST(MemDeathTest, FailedObjectAllocationEndsInTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With out_of_memory installed, a failed new[] calls it; the test passes only if the child
  // process dies.
  EXPECT_DEATH(
      {
        std::set_new_handler(out_of_memory);
        volatile size_t huge = SIZE_MAX / 2;
        char *p = new char[huge];
        p[0] = 1;  // not reached: the handler aborts instead of returning
        delete[] p;
      },
      "");
}
