#pragma once

#include <filesystem>

#include "platform/file.h"
#include "platform/io_error.h"

namespace mirval::platform {

// An exclusive, non-waiting lock over a whole lock file (LockFileEx with
// LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY). The lock belongs to the open file,
// as a Windows handle's does: a second open in the same process conflicts too. It is
// released when the object is destroyed or the process ends. The lock file is created when
// missing and never truncated or deleted.
class FileLock {
 public:
  enum class Outcome { Acquired, Busy };

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Gives Busy (and an unlocked object) when another holder has the lock.
  static IoResult<std::pair<Outcome, FileLock>> try_acquire(const std::filesystem::path& path);
  // Holds an open file that `try_lock_open_file` has just locked (for a caller that tells
  // a failed open from a refused lock).
  static FileLock adopt(File locked) { return FileLock(std::move(locked)); }

  bool held() const { return file_.is_open(); }
  File& file() { return file_; }

 private:
  explicit FileLock(File file) : file_(std::move(file)) {}
  File file_;
};

// Takes the same kind of lock on an already open file (used to stand in for Windows share
// modes: a file held this way is "in use" for every other open that asks for the lock).
IoResult<FileLock::Outcome> try_lock_open_file(File& file);

}  // namespace mirval::platform
