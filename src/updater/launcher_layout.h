#pragma once

// The launcher executable and the files beside it through which the updater replaces it,
// and the small file operations the replacement is built from.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/metadata.h"
#include "updater/updater_error.h"

namespace mirval::updater {

struct LauncherLayout {
  std::filesystem::path folder;    // canonical folder of the launcher
  std::filesystem::path exe;       // the installed launcher
  std::filesystem::path rollback;  // the old launcher while a new one is unconfirmed
  std::filesystem::path previous;  // the prior launcher, kept after a confirmed replacement
  std::filesystem::path recovery;  // the recovery record

  std::filesystem::path attempt_folder(std::string_view attempt_id) const;
};

inline constexpr std::string_view kAttemptFolderPrefix = ".update-attempt-";

UpdaterResult<LauncherLayout> resolve_launcher_layout(const std::filesystem::path& launcher_exe);

// The entry's own metadata, links not followed; nothing when it does not exist. A folder
// or a link is refused: "unsafe launcher recovery path: " and the path.
UpdaterResult<std::optional<platform::Metadata>> inspect_plain_file(const std::filesystem::path& path);

// The SHA-256 of a plain file as 64 lower-case hexadecimal digits, nothing when it does not
// exist. Opened sharing read access only, so a file someone is writing cannot be hashed.
UpdaterResult<std::optional<std::string>> hash_file_if_present(const std::filesystem::path& path);

// Copies the launcher into a new file at `snapshot` (flushed), holding the launcher open
// against writers meanwhile, and gives the digest of the copy on disk.
UpdaterResult<std::string> snapshot_original_launcher(const std::filesystem::path& launcher,
                                                      const std::filesystem::path& snapshot);

}  // namespace mirval::updater
