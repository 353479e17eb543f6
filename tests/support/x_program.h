#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "support/event_limit.h"
#include "support/xvfb.h"

namespace mirval::test {

// What the start routine needs to know of the program it starts on a test X server.
struct XProgramHooks {
  // Starts the program; DISPLAY already names the fresh server. Called again for every
  // further attempt, which replaces the program started before.
  std::function<void()> start;
  // Whether the program is up as the test needs it (its window mapped, say).
  std::function<bool()> shown;
  // Whether the program has ended.
  std::function<bool()> ended;
  // Its standard error so far.
  std::function<std::string()> error;
};

struct XProgramStart {
  // The server the program runs against (DISPLAY names it); null when it never started.
  std::unique_ptr<Xvfb> server;
  // Empty when the program is shown; otherwise why not, with the program's standard error.
  std::string failure;
  int attempts = 0;
};

// Whether a program's standard error says that it could not use the X server at all (it
// could not connect, so its toolkit found no platform plugin it could initialize, or the
// launcher, asking the display first, found it refused).
bool refused_by_display(const std::string& error);

// Starts a fresh X server, waits until it accepts a client, starts the program against it
// and waits up to `limit` until it is shown. When the program ends before that because it
// could not use the server, a fresh server is started and the program again, up to three
// times in all; any other early end, or a program that runs but never shows in time, is
// the program's own failure and is reported at once.
XProgramStart start_on_own_x(const XProgramHooks& hooks, std::chrono::milliseconds limit = kEventLimit);

}  // namespace mirval::test
