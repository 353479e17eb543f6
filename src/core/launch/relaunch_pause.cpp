/*
 * Holds back a second start of the same account for a short time after the last one. The caller
 * supplies the current time and the map of start times, so the calculation itself reads no clock.
 */
#include "core/launch/relaunch_pause.h"

#include <fmt/format.h>

#include "core/common/unicode.h"
#include "platform/file_system.h"

namespace mirval::launch {

std::uint64_t unix_time_ms() {
  const std::int64_t ns = platform::now_unix_ns();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
}

std::expected<std::optional<std::string>, std::string> check_relaunch_cooldown(
    std::span<const LaunchAccount> accounts, const LaunchTimes& launch_times, std::string_view login,
    std::string_view server_id, std::uint64_t now_ms) {
  // Stored logins are already in this form, so only the typed one is converted.
  const std::string key = to_lower(trim_white_space(login));
  for (const LaunchAccount& account : accounts) {
    if (account.login != key || account.server != server_id) continue;
    if (const std::uint64_t secs = relaunch_cooldown_secs(launch_times, account.id, now_ms); secs != 0) {
      return std::unexpected(fmt::format("Повторный запуск через {} с", secs));
    }
    return account.id;
  }
  return std::optional<std::string>{};
}

std::uint64_t relaunch_cooldown_secs(const LaunchTimes& launch_times, const std::string& account_id,
                                     std::uint64_t now_ms) {
  const auto found = launch_times.find(account_id);
  if (found == launch_times.end()) return 0;
  // If the system clock was set back, the start lies in the future. It then counts as just made,
  // where a plain subtraction would wrap around.
  const std::uint64_t elapsed = now_ms > found->second ? now_ms - found->second : 0;
  if (elapsed >= kRelaunchPauseMs) return 0;
  // With 14,001 ms elapsed this is 1998 / 1000 = 1. The result is at least 1 here, so 0 always
  // means no pause.
  return (kRelaunchPauseMs + 999 - elapsed) / 1000;  // a begun second counts whole
}

void record_launch_time(LaunchTimes& launch_times, const std::string& account_id, std::uint64_t time_ms) {
  launch_times[account_id] = time_ms;
}

}  // namespace mirval::launch
