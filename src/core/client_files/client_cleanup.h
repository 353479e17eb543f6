#pragma once

// Removes from the game client folder the files and folders that the manifest does not
// name. Conservative by design: it needs a complete manifest naming the game executable,
// never touches the folder's top-level files, keeps the player's own files and folders and
// any installation of the older launcher, stops at the first link, and collects everything
// before it deletes anything.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "core/client_files/file_entry.h"

namespace mirval {

// What the clean-up needs of the check that just finished.
struct ManifestScope {
  std::span<const FileEntry> files;         // the check's entries
  std::span<const std::string> known_paths;  // every path the manifest names, "/"-separated
  bool complete = false;                     // the manifest is complete and safe
};

struct CleanupCounts {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
};

std::expected<CleanupCounts, std::string> cleanup_client_folder(const std::filesystem::path& client_folder,
                                                                const ManifestScope& scope,
                                                                const std::atomic<bool>& cancel);

// Top-level entries the clean-up never enters: names beginning with "." and the player's
// "screenshot", "screenshots", "temp" and "logs" folders (any letter case).
bool is_preserved_top_level_name(std::string_view name);

// The folder holds the older launcher: "MIRVAL Launcher.exe" and
// "Uninstall MIRVAL Launcher.exe" are both regular files in it (a link at `folder` itself
// holds nothing).
bool legacy_launcher_installed_in(const std::filesystem::path& folder);

#ifdef MIRVAL_TEST_HOOKS
namespace test_hooks {
// Called before each deletion with the number of entries removed so far; tests use it to
// raise the cancel flag half-way. An empty function removes it.
void set_before_cleanup_deletion(std::function<void(std::uint64_t removed)> hook);
}  // namespace test_hooks
#endif

}  // namespace mirval
