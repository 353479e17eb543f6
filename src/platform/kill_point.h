#pragma once

// Crash points for tests: a test process (usually a forked child) arms a named point, and
// the code under test ends the process with SIGKILL when it reaches that point, leaving
// the disk exactly as a power cut or a killed process would. Release builds compile the
// points out entirely.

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

#else

inline void kill_point(std::string_view) {}

#endif

}  // namespace mirval::platform::fault
