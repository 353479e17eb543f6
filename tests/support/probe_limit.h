#pragma once

// The limit a probe of the start (the buses, the display) is asked with in a table of
// cases, and the check of the time it took against it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace mirval::test {

// Whether a probe that stopped asking at `returned`, before the limit it was given at
// `started`, did so by its own rule (a probe that judges a peer by the pace of its answers).
using EarlyEnd = std::function<bool(std::chrono::steady_clock::time_point started,
                                    std::chrono::steady_clock::time_point returned, std::chrono::milliseconds limit)>;

// Runs `ask` with a short limit where the whole of it is to be waited (`waits`), and then
// checks it was waited, a little more allowed, unless `early_end` finds that the probe's rule
// let it stop sooner; elsewhere with one that a loaded machine cannot reach by slowness
// alone, which must not be reached.
inline void ask_within_probe_limit(bool waits, const std::function<void(std::chrono::milliseconds)>& ask,
                                   const EarlyEnd& early_end = {}) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds limit = waits ? 500ms : 20s;
  const auto started = std::chrono::steady_clock::now();
  ask(limit);
  const auto returned = std::chrono::steady_clock::now();
  const auto took = returned - started;
  if (waits) {
    if (took < limit) {
      EXPECT_TRUE(early_end && early_end(started, returned, limit))
          << "stopped after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
          << " ms of a limit of " << limit.count() << " ms, with no answer slow enough to let it";
    }
    EXPECT_LT(took, limit + 5s);
  } else {
    EXPECT_LT(took, limit);
  }
}

}  // namespace mirval::test
