#pragma once

#include <chrono>

namespace mirval::test {

// How long a test waits for a program's answer (a window, a painted frame, a line): generous,
// as a loaded two-core machine running the sanitizer build may delay any event that long.
inline constexpr std::chrono::seconds kEventLimit{120};

}  // namespace mirval::test
