/*
 * Takes a lock on a path and checks that a second attempt, from the same process or from a forked
 * one, is told the lock is busy until the holder lets go. Busy is an outcome of a successful call,
 * not an error, so the tests check the result first and the outcome after it.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace mirval::platform {
namespace {

TEST(FileLock, SecondOpenInTheSameProcessIsBusyUntilReleased) {
  test::TempDir dir;
  auto first = FileLock::try_acquire(dir / "folder.lock");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, FileLock::Outcome::Acquired);
  {
    auto second = FileLock::try_acquire(dir / "folder.lock");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, FileLock::Outcome::Busy);
    EXPECT_FALSE(second->second.held());
  }
  // Assigning an empty lock over the held one releases it, so the third attempt can succeed.
  first->second = FileLock{};
  auto third = FileLock::try_acquire(dir / "folder.lock");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->first, FileLock::Outcome::Acquired);
}

TEST(FileLock, AnotherProcessIsRefusedWhileHeld) {
  test::TempDir dir;
  auto held = FileLock::try_acquire(dir / "folder.lock");
  ASSERT_TRUE(held && held->first == FileLock::Outcome::Acquired);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens the lock file itself and reports through its exit status. It leaves by _exit
  // so that the test's destructors and the rest of the test run do not happen twice.
  if (child == 0) {
    auto attempt = FileLock::try_acquire(dir / "folder.lock");
    ::_exit(attempt && attempt->first == FileLock::Outcome::Busy ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(mirval::test::reap_within(child, status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace mirval::platform
