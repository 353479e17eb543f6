#pragma once

// The limit a probe of the start (the buses, the display) is asked with in a table of
// cases, and the check of the time it took against it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace mirval::test {

// Runs `ask` with a short limit where the whole of it is to be waited (`waits`), and then
// checks it was waited, a little more allowed; elsewhere with one that a loaded machine
// cannot reach by slowness alone, which must not be reached.
inline void ask_within_probe_limit(bool waits, const std::function<void(std::chrono::milliseconds)>& ask) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds limit = waits ? 500ms : 20s;
  const auto started = std::chrono::steady_clock::now();
  ask(limit);
  const auto took = std::chrono::steady_clock::now() - started;
  if (waits) {
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);
  } else {
    EXPECT_LT(took, limit);
  }
}

}  // namespace mirval::test
