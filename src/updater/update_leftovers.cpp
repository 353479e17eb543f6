#include "updater/update_leftovers.h"

#include <algorithm>
#include <string_view>

#include "platform/directory.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPackagePrefix = ".launcher-update-";
constexpr std::string_view kPackageSuffix = ".tmp";
constexpr std::size_t kIdDigits = 32;

bool is_id(std::string_view text) {
  return text.size() == kIdDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_package_name(std::string_view name) {
  return name.size() == kPackagePrefix.size() + kIdDigits + kPackageSuffix.size() && name.starts_with(kPackagePrefix) &&
         name.ends_with(kPackageSuffix) && is_id(name.substr(kPackagePrefix.size(), kIdDigits));
}

bool is_attempt_name(std::string_view name) {
  return name.starts_with(kAttemptFolderPrefix) && is_id(name.substr(kAttemptFolderPrefix.size()));
}

platform::OpenOptions hold_options() {
  platform::OpenOptions options;
  options.read = false;
  options.write = true;  // the hold is a write lock, which wants a file open for writing
  options.non_blocking = true;
  return options;
}

// Empties the attempt folder `name` of `parent` and removes it. Only its plain entries go (a
// link there is removed itself, never followed); anything else keeps the folder.
void remove_attempt_folder_entries(const platform::Directory& parent, std::string_view name) {
  auto attempt = parent.open_folder(name);
  if (!attempt) return;
  auto entries = attempt->list();
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type != platform::FileType::Directory) (void)attempt->remove_file(entry.name);
  }
  attempt->close();
  (void)parent.remove_folder(name);
}

}  // namespace

UpdaterResult<platform::File> hold_package_file(const fs::path& path) {
  auto file = platform::File::open(path, hold_options());
  if (!file) return fail_io(file.error());
  auto locked = platform::try_lock_open_file(*file);
  if (!locked) return fail_io(locked.error());
  if (*locked != platform::FileLock::Outcome::Acquired) return fail("package file is held by another updater");
  return std::move(*file);
}

void remove_abandoned_packages(const fs::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type != platform::FileType::Regular || !is_package_name(entry.name)) continue;
    // Its updater holds it for as long as it runs: a file that can be held here has none.
    auto file = platform::File::open(folder / entry.name, hold_options());
    if (!file) continue;
    auto locked = platform::try_lock_open_file(*file);
    if (locked && *locked == platform::FileLock::Outcome::Acquired) (void)platform::remove_file(folder / entry.name);
  }
}

void remove_update_leftovers(const LauncherLayout& layout, const UpdateLock&) {
  remove_abandoned_packages(layout.folder);
  // A pending record names the attempt its recovery finishes, and removes that folder itself;
  // the others wait for a run that finds no record.
  auto record = inspect_plain_file(layout.recovery);
  if (!record || *record) return;
  auto folder = platform::Directory::open(layout.folder);
  if (!folder) return;
  auto entries = folder->list();
  if (!entries) return;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type == platform::FileType::Directory && is_attempt_name(entry.name)) {
      remove_attempt_folder_entries(*folder, entry.name);
    }
  }
}

}  // namespace mirval::updater
