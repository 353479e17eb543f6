#include "core/repair/job_control.h"

#include <chrono>
#include <thread>

namespace mirval {

std::expected<void, std::string> wait_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel) {
  for (;;) {
    if (cancel.load()) return std::unexpected(std::string(kCancelledText));
    if (!pause.load()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::expected<void, std::string> check_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(std::string(kCancelledText));
  return {};
}

}  // namespace mirval
