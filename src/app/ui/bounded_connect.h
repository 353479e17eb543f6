#pragma once

// Connecting to a local service within a deadline, for the start's questions to the
// desktop (its message buses, its display) before the toolkit connects to it with no
// bound of its own.

#include <sys/socket.h>

#include <chrono>

namespace mirval::ui {

using ProbeClock = std::chrono::steady_clock;

// What is left of the time until the deadline, in whole milliseconds (0 once it has passed).
int milliseconds_left(ProbeClock::time_point deadline);

// Waits until `fd` is ready for `events` (poll's) or the deadline passes.
bool wait_ready(int fd, short events, ProbeClock::time_point deadline);

// A connected non-blocking socket, or none: refused at once (a client goes on to its next
// address), or `still_waiting` at the deadline.
struct BoundedConnection {
  int fd = -1;
  bool still_waiting = false;
};

// A non-blocking connect that gives up at the deadline. A unix socket whose listen queue
// is full is tried again until then: a client's blocking connect waits there until the
// service takes a connection from it, which a stopped service never does.
BoundedConnection connect_within(const sockaddr* address, socklen_t size, int family, ProbeClock::time_point deadline);

}  // namespace mirval::ui
