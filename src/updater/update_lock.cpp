/*
 * Opens or creates a lock file in the launcher folder, tries once to lock it, and moves the open
 * file into the result, so the lock lasts as long as the caller keeps that result.
 */
#include "updater/update_lock.h"

#include <cerrno>

#include "platform/file_lock.h"

namespace mirval::updater {

namespace {
constexpr std::string_view kBusy = "another updater is replacing this launcher";
}

UpdaterResult<UpdateLock> lock_launcher_update(const LauncherLayout& layout, bool* held_elsewhere) {
  if (held_elsewhere) *held_elsewhere = false;
  auto path = layout.folder / ".launcher-update.lock";
  // An inspection error ends the attempt before the open below could create the file.
  if (auto inspected = inspect_plain_file(path); !inspected) return std::unexpected(inspected.error());
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = platform::File::open(path, options);
  if (!file) return fail_io(file.error());
  auto outcome = platform::try_lock_open_file(*file);
  // A lock call that fails outright gives the same busy text, but `*held_elsewhere` stays false.
  if (!outcome) return fail(std::string(kBusy), UpdaterError::from_io(outcome.error()));
  if (*outcome == platform::FileLock::Outcome::Busy) {
    if (held_elsewhere) *held_elsewhere = true;
    return fail(std::string(kBusy), UpdaterError::from_io(platform::os_error(EWOULDBLOCK)));
  }
  return UpdateLock{std::move(*file)};
}

}  // namespace mirval::updater
