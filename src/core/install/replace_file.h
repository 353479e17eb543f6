#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/directory.h"

namespace mirval::install {

// Moves `source` onto `target` in one step, written through to disk. With
// `replace_existing` an existing target is replaced; without it an existing target fails
// the move at once. A move refused because the file is in use (access denied, sharing or
// lock violation; on POSIX EACCES, EPERM, EBUSY, ETXTBSY) is tried again after 200, 400,
// 600 and 800 ms, five attempts in all; any other failure, or the fifth, gives
// "Не удалось заменить файл (возможно, он занят игрой): {}" with the system's text.
// The source stays where it is on failure. Safe on any thread; it sleeps on the caller's.
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                              bool replace_existing);

// The same, sleeping through `sleep` between attempts (tests record the schedule).
using RetrySleep = std::function<void(std::chrono::milliseconds)>;
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                              bool replace_existing, const RetrySleep& sleep);

// The same move between two names of one held folder (renameat inside it, the folder
// flushed through the same handle): a folder on the way swapped for a link cannot send the
// file anywhere else.
std::expected<void, std::string> replace_file_in(const platform::Directory& folder, std::string_view source,
                                                 std::string_view target, bool replace_existing,
                                                 const RetrySleep& sleep);
std::expected<void, std::string> replace_file_in(const platform::Directory& folder, std::string_view source,
                                                 std::string_view target, bool replace_existing);
// The same move with its retries, leaving the folder's flush to the caller (who moves many
// files and flushes each folder once).
std::expected<void, std::string> move_file_in(const platform::Directory& folder, std::string_view source,
                                              std::string_view target, bool replace_existing);

}  // namespace mirval::install
