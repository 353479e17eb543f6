#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/launch/game_start.h"
#include "platform/window_enumerator.h"

namespace mirval::launch {

inline constexpr std::chrono::seconds kGameWindowDeadline{120};
inline constexpr std::chrono::milliseconds kGameWindowLookInterval{250};
inline constexpr std::chrono::seconds kGameWindowSteady{5};

// What one look over the top-level windows found for the game's process.
struct GameWindowSearch {
  bool found = false;
  std::uint64_t window = 0;  // the last qualifying viewport window in enumeration order
  bool crash_seen = false;   // a crash box or a dialog of the game is showing
  std::uint32_t process_id = 0;
};

// Takes one window of the enumeration into the search.
void find_game_window(const platform::WindowInfo& window, GameWindowSearch& search);

// The watch's time source and its pause between looks.
class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

WatchClock& steady_watch_clock();

// True once the same usable viewport window of process `process_id` has stayed for 5 s;
// false when a crash box or dialog shows, the game ends (`running` false or failing) or
// 120 s pass. Blocks its thread for the watch's duration.
bool watch_game_window(std::uint32_t process_id, const std::function<platform::IoResult<bool>()>& running,
                       platform::WindowEnumerator& windows, WatchClock& clock);

// The watch over a started game; the game's handle is closed when it ends, the game is
// never touched.
bool wait_for_game_window(GameProcess process, platform::WindowEnumerator& windows,
                          WatchClock& clock = steady_watch_clock());

}  // namespace mirval::launch
