#pragma once

// Every path inside the game client folder arrives as text from outside (manifests,
// caches, plans, journals). These rules turn such a text into a safe client path, tell
// server files from shared ones, and refuse links on the way into the folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/metadata.h"

namespace mirval {

// The relative path with "/" as its only separator and the letter case kept, or
// "Absolute or empty path", "Unsafe path component" or "Reserved Windows path".
std::expected<std::string, std::string> sanitize_rel_path(std::string_view text);

// One of "system/user.ini", "system/option.ini", "system/chatfilter.ini",
// "system/windowsinfo.ini", in any letter case.
bool is_user_file(std::string_view path);

// A path under "system/" that is not a user file; only these differ between servers.
bool is_server_file(std::string_view path);

// The entry's own metadata (links are not followed), or a failure text: the I/O error's,
// or "Путь содержит ссылку или reparse point: {path}" for a link.
std::expected<platform::Metadata, std::string> reject_reparse_point(const std::filesystem::path& path);

// `root` joined with the sanitised relative path, once the root and every prefix under it
// exist and are not links.
std::expected<std::filesystem::path, std::string> join_under_root_checked(const std::filesystem::path& root,
                                                                          std::string_view relative);

struct ValidatedFolder {
  std::filesystem::path path;  // canonical
  bool has_entries = false;
};

// Checks a folder the player chose as the game folder.
std::expected<ValidatedFolder, std::string> validate_game_folder(const std::filesystem::path& folder);

}  // namespace mirval
