#pragma once

// A short busy look before a thread goes to sleep on a condition: when the other side
// answers within microseconds, as a busy producer does, waking a sleeping thread costs far
// more than the wait itself.

#include <chrono>
#include <mutex>

namespace mirval {

// Tells the processor that this thread only waits, so that the other thread on its core
// runs meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Tests `done` until it holds or `limit` has passed; true when it held.
template <class Done>
bool spin_until(Done done, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1; !done(); ++i) {
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

// Locks `mutex`, trying a little while before sleeping on it: a lock held for a few
// instructions at a time is soon free, and sleeping on it costs both sides a wake-up.
template <class Mutex>
std::unique_lock<Mutex> lock_spinning(Mutex& mutex) {
  for (int i = 0; i < 256; ++i) {
    if (mutex.try_lock()) return std::unique_lock<Mutex>(mutex, std::adopt_lock);
    cpu_relax();
  }
  return std::unique_lock<Mutex>(mutex);
}

}  // namespace mirval
