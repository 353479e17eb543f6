#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

namespace mirval::test {

// How long a test waits for a program's answer (a window, a painted frame, a line): generous,
// as a loaded two-core machine running the sanitizer build may delay any event that long.
inline constexpr std::chrono::seconds kEventLimit{120};
// The same for Qt's waits, which take milliseconds.
inline constexpr int kEventLimitMs = static_cast<int>(std::chrono::milliseconds(kEventLimit).count());

// What a loaded machine (load 20, the sanitizer build) may add to a wait the product promises
// to cut short: a stop, a signal or a limit that ends a wait within a second or a few. A test
// of such a promise allows the promise plus this; the fault it guards against is the whole
// wait the promise cuts short, tens of seconds or more, so it still shows.
inline constexpr std::chrono::seconds kLoadAllowance{5};

// The environment entry ("NAME=value") that turns the sanitizer's leak check at exit off for
// a child whose end a test measures: the check is the sanitizer's work, no part of the
// program's end, and takes seconds on a loaded machine. The test that measures says which
// run of the same road keeps the check.
inline std::string without_leak_check() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return "ASAN_OPTIONS=" + std::string(options ? options : "") + ":detect_leaks=0";
}

}  // namespace mirval::test
