/*
 * Opens a stream socket without blocking and measures each wait and retry against one steady-clock
 * deadline, so repeated attempts share a single time limit.
 */
#include "app/ui/bounded_connect.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace mirval::ui {

int milliseconds_left(ProbeClock::time_point deadline) {
  // Rounded up, so 0.3 ms left gives 1 and poll does not spin on a zero timeout just before the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool wait_ready(int fd, short events, ProbeClock::time_point deadline) {
  pollfd waiter{fd, events, 0};
  for (;;) {
    // The remaining time is computed anew each round, so interrupting signals do not lengthen the
    // wait.
    const int ready = ::poll(&waiter, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

BoundedConnection connect_within(const sockaddr* address, socklen_t size, int family, ProbeClock::time_point deadline) {
  for (;;) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return {};
    if (::connect(fd, address, size) == 0) return {fd};
    const int error = errno;
    if (error == EINPROGRESS) {
      int result = 0;
      socklen_t length = sizeof result;
      const bool ready = wait_ready(fd, POLLOUT, deadline);
      // A failed connect also makes the socket ready; only SO_ERROR tells it from success.
      if (ready && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) == 0 && result == 0) return {fd};
      ::close(fd);
      return {-1, !ready};
    }
    ::close(fd);
    // Nothing to wait on for a full queue but time.
    if (error != EAGAIN) return {};
    if (milliseconds_left(deadline) == 0) return {-1, true};
    // With 5 ms left this sleeps 5 ms, not 20.
    std::this_thread::sleep_until(std::min(ProbeClock::now() + std::chrono::milliseconds(20), deadline));
  }
}

}  // namespace mirval::ui
