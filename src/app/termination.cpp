#include "app/termination.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace mirval::app {
namespace {

// The handler writes one byte into this pipe; the waiter blocks on its other end.
int g_pipe[2] = {-1, -1};
// Whether the run loop has taken the signals over; until then a signal ends the process.
std::atomic<bool> g_deferred{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_termination(int) {
  if (!g_deferred.load()) ::_exit(0);
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void catch_termination_signals() {
  if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void defer_termination_to_run_loop() { g_deferred.store(true); }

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
