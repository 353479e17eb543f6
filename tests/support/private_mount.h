#pragma once

// Tests that need a small file system of their own (a real full disk, exact free-space
// figures) run again in a child process inside a private mount namespace, where they
// mount a tmpfs that the host never sees.

#include <cstdint>
#include <filesystem>

#include <gtest/gtest.h>

namespace mirval::test {

enum class RerunOutcome { InChild, Passed, Failed, Refused };

// In the parent: runs the current test again under `unshare -m` and reports a failure of
// the child. In the child: InChild, and the test goes on.
RerunOutcome rerun_in_private_mount_namespace();

// A tmpfs of `bytes` mounted on `where` (an existing folder) until the object goes away.
// Must only be used in the child; a refused mount ends the child as skipped.
class TmpfsMount {
 public:
  TmpfsMount(std::filesystem::path where, std::uint64_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::filesystem::path& path() const { return where_; }

 private:
  std::filesystem::path where_;
};

}  // namespace mirval::test

// First statement of a test that mounts file systems: in the parent it reruns the test in
// a private mount namespace and returns (skipping where that is refused).
#define MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE()                                                  \
  do {                                                                                           \
    auto mirval_outcome = ::mirval::test::rerun_in_private_mount_namespace();                   \
    if (mirval_outcome == ::mirval::test::RerunOutcome::InChild) break;                          \
    if (mirval_outcome == ::mirval::test::RerunOutcome::Refused)                                 \
      GTEST_SKIP() << "no private mount namespace here (unshare -m or the tmpfs mount refused)"; \
    return;                                                                                      \
  } while (false)
