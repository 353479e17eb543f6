#pragma once

// Puts one verified staged file into the client folder so that the target is either the
// old file or the complete new one, never a mixture. The staged file is read again and its
// size and SHA-256 proven while it is copied; links are refused on the whole way from the
// client folder to the target, once before the copy and once right before the final move.
// Everything is done through the folders on the way held open, never by path: a folder
// swapped for a link after it was examined cannot make the installer create, change or
// delete anything outside the client folder.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/client_files/file_entry.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace mirval::install {

inline constexpr std::uint64_t kInstallMargin = 64ull << 20;

// Fails unless the volume holding `path` has at least `need` bytes free.
std::expected<void, std::string> ensure_free_space(const std::filesystem::path& path, std::uint64_t need);

// The same for the volume of a held folder.
std::expected<void, std::string> ensure_free_space(const platform::Directory& folder, std::uint64_t need);

// Fails when the path is a link or cannot be examined.
std::expected<void, std::string> reject_reparse_target(const std::filesystem::path& path);

// An install target with the folders from the client folder down to its own held open.
struct HeldTarget {
  platform::HeldWay way;       // the deepest held folder holds the target
  std::string name;            // the target's name in that folder
  std::filesystem::path path;  // the target's full path, for messages
};

// The target of `relative` under `root`: every existing component is examined and every
// missing folder created, one level at a time, each opened below the one before without
// following a link.
std::expected<HeldTarget, std::string> hold_install_target(const std::filesystem::path& root,
                                                           std::string_view relative);
std::expected<std::filesystem::path, std::string> check_install_target(const std::filesystem::path& root,
                                                                        std::string_view relative);

// Installs the staged file as the entry's path under the client folder.
std::expected<void, std::string> install_file(const std::filesystem::path& client_folder,
                                              const std::filesystem::path& staged, const FileEntry& entry,
                                              const std::atomic<bool>& cancel);

// Copies the staged file into `destination`, proving its size and digest on the way, and
// flushes it.
std::expected<void, std::string> copy_prepared_file(const std::filesystem::path& staged,
                                                    const std::atomic<bool>& cancel, const FileEntry& entry,
                                                    platform::File& destination);

// The last examination of the way to the target and the move of the temporary file (a name
// in the target's held folder) onto it. The way is examined once more after the move, so a
// folder swapped for a link at the last instant is reported even though the move stayed in
// the held folder.
std::expected<void, std::string> commit_installed_file(const std::atomic<bool>& cancel, const HeldTarget& target,
                                                       bool user_file, std::string_view temporary);

}  // namespace mirval::install
