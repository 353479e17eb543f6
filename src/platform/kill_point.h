#pragma once

// Crash points for tests: a test process (usually a forked child) arms a named point, and
// the code under test ends the process with SIGKILL when it reaches that point, leaving
// the disk exactly as a power cut or a killed process would.
// Race points for tests: the code under test names the moments between examining a path
// and acting on it, and a test hook run there changes the disk as another program could at
// that instant (a folder swapped for a link).
// Release builds compile both kinds of points out entirely.

#include <functional>
#include <string>
#include <string_view>

namespace mirval::platform::fault {

#ifdef MIRVAL_TEST_HOOKS

// Arms `name`: the process kills itself when `kill_point(name)` is reached.
void arm_kill_point(std::string name);
// Disarms every point.
void disarm_kill_points();
// Ends the process at once with SIGKILL when `name` is armed.
void kill_point(std::string_view name);

// Runs at every race point with the point's name; an empty function removes it.
void set_race_hook(std::function<void(std::string_view point)> hook);
// Runs the hook, when one is set.
void race_point(std::string_view name);

#else

inline void kill_point(std::string_view) {}
inline void race_point(std::string_view) {}

#endif

}  // namespace mirval::platform::fault
