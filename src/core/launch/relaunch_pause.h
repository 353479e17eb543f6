#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mirval::launch {

// What the relaunch pause needs of a stored account.
struct LaunchAccount {
  std::string id;
  std::string login;   // stored trimmed and lower-cased
  std::string server;  // "1", "2" or "26"
};

// Account id -> time of its last successful start (ms since the UNIX epoch). In memory
// only: empty after every program start, carried over store replacements.
using LaunchTimes = std::unordered_map<std::string, std::uint64_t>;

inline constexpr std::uint64_t kRelaunchPauseMs = 15'000;

// The system time in milliseconds since the UNIX epoch; 0 before it.
std::uint64_t unix_time_ms();

// The id of the first account with this login (trimmed, lower-cased) and server, or
// nothing; fails with "Повторный запуск через {} с" while that account is paused.
std::expected<std::optional<std::string>, std::string> check_relaunch_cooldown(
    std::span<const LaunchAccount> accounts, const LaunchTimes& launch_times, std::string_view login,
    std::string_view server_id, std::uint64_t now_ms);

// Whole seconds of pause left for the account (a begun second counts whole), 0 for none.
std::uint64_t relaunch_cooldown_secs(const LaunchTimes& launch_times, const std::string& account_id,
                                     std::uint64_t now_ms);

void record_launch_time(LaunchTimes& launch_times, const std::string& account_id, std::uint64_t time_ms);

}  // namespace mirval::launch
