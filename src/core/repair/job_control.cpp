/*
 * Polls the job's atomic flags and turns a raised cancel into the error text that the steps return
 * to their callers.
 */
#include "core/repair/job_control.h"

#include <chrono>
#include <thread>

namespace mirval {

bool wait_until_resumed(const std::atomic<bool>& pause, const std::atomic<bool>& cancel,
                        const std::atomic<bool>& stop) {
  for (;;) {
    // Read before the pause flag, so a cancel or stop raised during a pause ends the wait at the
    // next poll, and a cancel raised while nothing is paused still gives false.
    if (cancel.load() || stop.load()) return false;
    if (!pause.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::expected<void, std::string> wait_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel) {
  // Stays lowered, so that pause and cancel alone decide the shared wait.
  static const std::atomic<bool> never = false;
  if (!wait_until_resumed(pause, cancel, never)) return std::unexpected(std::string(kCancelledText));
  return {};
}

std::expected<void, std::string> check_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(std::string(kCancelledText));
  return {};
}

std::string verdict_failure(const FileCheckStatus& status, std::string_view path,
                            fmt::format_string<std::string_view, const FileCheckStatus&> fault,
                            std::string_view cancelled) {
  if (status == FileCheckStatus::Cancelled) return std::string(cancelled);
  return fmt::format(fault, std::string_view(path), status);
}

}  // namespace mirval
