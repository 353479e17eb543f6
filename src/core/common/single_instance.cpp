/*
 * Claims the launcher's lock file and writes the activation marker, both placed directly in the
 * data folder. A failed claim says through `held_elsewhere` whether another instance runs or the
 * system refused, so a caller can tell the two apart.
 */
#include "core/common/single_instance.h"

#include "platform/file.h"

namespace mirval {

namespace fs = std::filesystem;

fs::path instance_lock_path(const fs::path& data_folder) { return data_folder / kInstanceLockName; }

fs::path activate_marker_path(const fs::path& data_folder) { return data_folder / kActivateMarkerName; }

std::expected<InstanceLock, SingleInstanceError> acquire_single_instance(const fs::path& lock_path) {
  auto lock = platform::FileLock::try_acquire(lock_path);
  if (!lock) return std::unexpected(SingleInstanceError{false, platform::io_error_text(lock.error())});
  if (lock->first == platform::FileLock::Outcome::Busy) {
    return std::unexpected(SingleInstanceError{true, "another instance is already running"});
  }
  // Moved out of the pair, so the caller becomes the lock's owner.
  return std::move(lock->second);
}

platform::IoResult<void> write_activate_marker(const fs::path& data_folder) {
  platform::OpenOptions options;
  options.read = false;
  options.write = true;
  options.create = true;
  options.truncate = true;
  auto file = platform::File::open(activate_marker_path(data_folder), options);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write_all(kActivateMarkerContent); !written) return written;
  // Closing gives the function's result, so an error first reported there still reaches the
  // caller.
  return file->close();
}

}  // namespace mirval
