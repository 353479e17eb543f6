/*
 * Brings a program up on a test X server and tells a display that turned it away from a fault of
 * its own. Each round of start_on_own_x builds a server, starts the program through the hooks and
 * polls them until it shows, ends or runs out of time. Only an early end whose standard error
 * refused_by_display recognizes leads to another round.
 */
#include "support/x_program.h"

#include <thread>

namespace mirval::test {

using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 3;

}  // namespace

bool refused_by_display(const std::string& error) {
  // The toolkit's words, and the launcher's own where it asks the display first or where the
  // toolkit could not open it.
  return error.find("could not connect to display") != std::string::npos ||
         error.find("no Qt platform plugin could be initialized") != std::string::npos ||
         error.find("недоступен: окно лаунчера открыть нельзя") != std::string::npos;
}

XProgramStart start_on_own_x(const XProgramHooks& hooks, std::chrono::milliseconds limit) {
  XProgramStart result;
  while (result.attempts < kAttempts) {
    ++result.attempts;
    // Destroys the old server first: the assignment alone would build the new one while the old
    // still ran.
    result.server.reset();
    result.server = std::make_unique<Xvfb>();
    if (!result.server->running()) {
      result.failure = result.server->failure();
      return result;
    }
    hooks.start();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!hooks.shown() && !hooks.ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (hooks.shown()) {
      result.failure.clear();
      return result;
    }
    const std::string error = hooks.error();
    if (!hooks.ended()) {
      result.failure = "the program showed nothing within " + std::to_string(limit.count()) +
                       " ms; its standard error:\n" + error;
      return result;
    }
    result.failure = "the program ended before it showed (attempt " + std::to_string(result.attempts) +
                     " on " + result.server->display() + "); its standard error:\n" + error;
    if (!refused_by_display(error)) return result;
  }
  // Reached after the third refusal: `failure` keeps the last attempt's text, and `server` the
  // last server.
  return result;
}

}  // namespace mirval::test
