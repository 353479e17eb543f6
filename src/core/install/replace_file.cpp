/*
 * Runs one file move and repeats it with growing pauses while the error says the file is in use.
 * The public functions differ in the move they pass in, by path or between two names of a held
 * folder, and in who supplies the pause. Both choices go to one retry loop, which also words the
 * final error.
 */
#include "core/install/replace_file.h"

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "platform/file_system.h"

namespace mirval::install {
namespace {

constexpr int kAttempts = 5;

// The POSIX counterparts of ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION and
// ERROR_LOCK_VIOLATION: a file that another program holds may be free a moment later.
bool in_use(int code) { return code == EACCES || code == EPERM || code == EBUSY || code == ETXTBSY; }

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// `move` is called afresh for each attempt, so it has to be repeatable and must not give up what
// it captured.
template <class Move>
std::expected<void, std::string> move_retrying(const Move& move, const RetrySleep& sleep) {
  // The loop has no end condition: it ends through one of the two returns, at the latest on
  // attempt `kAttempts`.
  for (int attempt = 1;; ++attempt) {
    auto moved = move();
    if (moved) return {};
    if (!in_use(moved.error().code) || attempt == kAttempts) {
      return std::unexpected(fmt::format("Не удалось заменить файл (возможно, он занят игрой): {}",
                                         platform::io_error_text(moved.error())));
    }
    // Reached only with an attempt still to come, so no pause follows the last one. Attempt 1 asks
    // for 200 ms and attempt 4 for 800 ms, 2 seconds in all at most.
    sleep(std::chrono::milliseconds(200 * attempt));
  }
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                              bool replace_existing, const RetrySleep& sleep) {
  // The captured references stay valid because the loop makes all its calls before this function
  // returns.
  return move_retrying(
      [&] { return replace_existing ? platform::rename_over(source, target) : platform::move_no_replace(source, target); },
      sleep);
}

std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target,
                                              bool replace_existing) {
  return replace_file(source, target, replace_existing, sleep_for);
}

std::expected<void, std::string> replace_file_in(const platform::Directory& folder, std::string_view source,
                                                 std::string_view target, bool replace_existing,
                                                 const RetrySleep& sleep) {
  return move_retrying([&] { return folder.rename_entry(source, target, replace_existing); }, sleep);
}

std::expected<void, std::string> replace_file_in(const platform::Directory& folder, std::string_view source,
                                                 std::string_view target, bool replace_existing) {
  return replace_file_in(folder, source, target, replace_existing, sleep_for);
}

std::expected<void, std::string> move_file_in(const platform::Directory& folder, std::string_view source,
                                              std::string_view target, bool replace_existing) {
  return move_retrying([&] { return folder.move_entry(source, target, replace_existing); }, sleep_for);
}

}  // namespace mirval::install
