/*
 * Checks Atom's reference count: a new Atom holds one reference and New adds one, returning the
 * same object. Delete returns true only when the last reference goes, and destroying a
 * still-referenced Atom fails an assertion.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "base/atom/atom.h"

TEST(Atom, CountsReferences) {
  auto *a = new Atom;
  EXPECT_EQ(a->count(), 1);
  EXPECT_EQ(a->New(), a);
  EXPECT_EQ(a->count(), 2);
  EXPECT_FALSE(a->Delete());
  EXPECT_TRUE(a->Delete());  // the last reference
  EXPECT_EQ(a->count(), 0);
  delete a;
}

TEST(AtomDeathTest, DestroyingAReferencedAtomIsAnAssertionFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failed = [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; };
  EXPECT_EXIT({ Atom a; }, failed, "");
}
