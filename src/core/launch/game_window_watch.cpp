/*
 * Polls the top-level windows of one process until the same usable viewport window has stayed long
 * enough or the watch gives up. Each look fills a new GameWindowSearch through find_game_window,
 * and only the candidate window and its first sighting carry over to the next look.
 */
#include "core/launch/game_window_watch.h"

#include <optional>
#include <string_view>
#include <thread>

namespace mirval::launch {

namespace {

using Clock = std::chrono::steady_clock;

struct Candidate {
  std::uint64_t window = 0;
  Clock::time_point first_seen;
};

}  // namespace

void find_game_window(const platform::WindowInfo& window, GameWindowSearch& search) {
  if (window.process_id != search.process_id || !window.visible) return;
  if (!window.class_name) return;
  const std::string_view name = *window.class_name;
  if (name == "#32770" || name.ends_with("UnrealWCrashBoxDialog")) search.crash_seen = true;
  // A disabled, minimised or zero-area viewport does not count as found, so a look that sees
  // nothing better drops the candidate.
  if (name.ends_with("UnrealWWindowsViewportWindow") && window.enabled && !window.iconic && window.client_size &&
      window.client_size->first > 0 && window.client_size->second > 0) {
    search.found = true;
    search.window = window.handle;
  }
}

WatchClock& steady_watch_clock() {
  struct Steady final : WatchClock {
    Clock::time_point now() override { return Clock::now(); }
    void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  };
  static Steady clock;
  return clock;
}

bool watch_game_window(std::uint32_t process_id, const std::function<platform::IoResult<bool>()>& running,
                       platform::WindowEnumerator& windows, WatchClock& clock) {
  const Clock::time_point deadline = clock.now() + kGameWindowDeadline;
  std::optional<Candidate> candidate;
  for (;;) {
    if (clock.now() >= deadline) return false;
    if (auto alive = running(); !alive || !*alive) return false;

    GameWindowSearch search;
    search.process_id = process_id;
    if (auto list = windows.top_level_windows()) {
      for (const platform::WindowInfo& window : *list) find_game_window(window, search);
    }
    // Taken after the enumeration, so a slow first listing is not credited to the window as steady
    // time.
    const Clock::time_point looked = clock.now();
    if (search.crash_seen) return false;

    // A failed listing also lands here with nothing found. If a window seen at 10 s is replaced at
    // 13 s, success comes at 18 s at the earliest.
    if (!search.found || !candidate || candidate->window != search.window) {
      candidate.reset();
      if (search.found) candidate = Candidate{search.window, looked};
    } else if (looked - candidate->first_seen >= kGameWindowSteady) {
      // The game may have ended since the check at the top of this look.
      auto alive = running();
      return alive && *alive;
    }
    clock.sleep_for(kGameWindowLookInterval);
  }
}

bool wait_for_game_window(GameProcess process, platform::WindowEnumerator& windows, WatchClock& clock) {
  const std::uint32_t id = game_process_id(process);
  return watch_game_window(id, [&process] { return try_wait_game(process); }, windows, clock);
}

}  // namespace mirval::launch
