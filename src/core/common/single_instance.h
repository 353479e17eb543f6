#pragma once

// The two files through which the launcher runs at most once per user: "instance.lock" in
// the data folder, locked by the running launcher for its whole life, and "activate",
// which a later start (or the updater's launch mode) writes to ask the running launcher to
// show its window.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_lock.h"
#include "platform/io_error.h"

namespace mirval {

inline constexpr std::string_view kInstanceLockName = "instance.lock";
inline constexpr std::string_view kActivateMarkerName = "activate";
// What "activate" holds: these 8 bytes, no line end. Only the file's existence counts.
inline constexpr std::string_view kActivateMarkerContent = "activate";

std::filesystem::path instance_lock_path(const std::filesystem::path& data_folder);
std::filesystem::path activate_marker_path(const std::filesystem::path& data_folder);

// The open "instance.lock" holding its exclusive lock; dropping it releases the lock.
using InstanceLock = platform::FileLock;

struct SingleInstanceError {
  bool held_elsewhere = false;  // another instance holds the lock
  std::string text;             // "another instance is already running", or the system's text
};

// Opens (creating, never truncating) and locks the lock file without waiting.
std::expected<InstanceLock, SingleInstanceError> acquire_single_instance(const std::filesystem::path& lock_path);

// Writes "activate" into the data folder, creating or replacing the file (a link in its
// place is refused, not followed).
platform::IoResult<void> write_activate_marker(const std::filesystem::path& data_folder);

}  // namespace mirval
