#include "app/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/owed_lines.h"

namespace mirval::app {
namespace {

// The handler writes one byte into this pipe; the waiter blocks on its other end.
int g_pipe[2] = {-1, -1};
// Whether the run loop has taken the signals over; until then a signal ends the process.
std::atomic<bool> g_deferred{false};
// How many orderly stops are under way, and whether a signal arrived during one.
std::atomic<int> g_orderly{0};
std::atomic<bool> g_requested{false};
// When the end was first asked for (monotonic nanoseconds, 0 while it was not), the watch's
// wake-up, and whether the process has come to its own end.
std::atomic<std::int64_t> g_end_asked{0};
sem_t g_end_wakeup;
std::atomic<bool> g_watching{false};
std::atomic<bool> g_own_end{false};
std::atomic<int> g_end_code{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free);

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t monotonic_now() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * kNanosPerSecond + now.tv_nsec;
}

// Waits for the first request to end, then until the bound, less what the exit itself takes,
// has passed since it: unless the process came to its own end meanwhile, it ends there.
void watch_the_end() {
  while (::sem_wait(&g_end_wakeup) != 0) {
  }
  const std::int64_t until =
      g_end_asked.load() + std::chrono::duration_cast<std::chrono::nanoseconds>(kEndBound - kExitAllowance).count();
  const timespec at{static_cast<time_t>(until / kNanosPerSecond), static_cast<long>(until % kNanosPerSecond)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  if (g_own_end.load()) return;
  // What the orderly end did not come to tell is told now, within a part of the exit's
  // allowance: a line is a few dozen bytes, and a reader that takes none is not waited for.
  platform::owed_lines::write_owed_and_hold(kExitAllowance / 4);
  ::_exit(g_end_code.load());
}

extern "C" void on_termination(int) {
  if (!g_deferred.load()) {
    if (g_orderly.load() == 0) ::_exit(0);
    g_requested.store(true);
    return;
  }
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(g_pipe[1], &byte, 1);
  bound_the_end();
  errno = saved;
}

}  // namespace

void catch_termination_signals() {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  ::sem_init(&g_end_wakeup, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  // The programs the launcher starts get the default action back at their start.
  ::sigaction(SIGHUP, &action, nullptr);
}

void defer_termination_to_run_loop() {
  if (g_pipe[0] >= 0 && !g_watching.exchange(true)) std::thread(watch_the_end).detach();
  g_deferred.store(true);
}

void bound_the_end() noexcept {
  if (!g_watching.load()) return;
  std::int64_t unasked = 0;
  if (g_end_asked.compare_exchange_strong(unasked, monotonic_now())) ::sem_post(&g_end_wakeup);
}

std::chrono::steady_clock::time_point end_asked_at() {
  // The monotonic clock, as the steady clock reads it.
  const std::int64_t asked = g_end_asked.load();
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(asked != 0 ? asked : monotonic_now()));
}

void set_end_code(int code) { g_end_code.store(code); }

void own_end_reached() { g_own_end.store(true); }

OrderlyStopScope::OrderlyStopScope() { g_orderly.fetch_add(1); }

OrderlyStopScope::~OrderlyStopScope() {
  // A signal after the count has dropped ends the process in the handler itself.
  if (g_orderly.fetch_sub(1) == 1 && g_requested.load() && !g_deferred.load()) ::_exit(0);
}

const std::atomic<bool>& termination_requested() { return g_requested; }

int termination_signal_fd() { return g_pipe[0]; }

bool take_termination_signals() {
  if (g_pipe[0] < 0) return false;
  bool any = false;
  char bytes[64];
  for (ssize_t n; (n = ::read(g_pipe[0], bytes, sizeof bytes)) != 0;) {
    if (n > 0) {
      any = true;
    } else if (errno != EINTR) {
      break;  // EAGAIN: all taken
    }
  }
  return any;
}

void wait_for_termination_signal() {
  if (g_pipe[0] < 0) return;
  pollfd waiter{g_pipe[0], POLLIN, 0};
  while (::poll(&waiter, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace mirval::app
