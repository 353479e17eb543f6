#pragma once

// A short busy look before a thread goes to sleep on a condition: when the other side
// answers within microseconds, as a busy producer does, waking a sleeping thread costs far
// more than the wait itself.

#include <chrono>

namespace mirval {

// Tests `done` until it holds or `limit` has passed; true when it held.
template <class Done>
bool spin_until(Done done, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1; !done(); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

}  // namespace mirval
