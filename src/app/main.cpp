// brightgate, the launcher.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/termination.h"
#include "platform/kill_point.h"
#include "platform/share_mode.h"

int main(int argc, char** argv) {
  mirval::app::catch_termination_signals();
  ::signal(SIGPIPE, SIG_IGN);
#ifdef MIRVAL_TEST_HOOKS
  // Crash tests name the point where the process is to die.
  if (const char* point = std::getenv("MIRVAL_KILL_POINT")) mirval::platform::fault::arm_kill_point(point);
#endif
  // Held as Windows holds a running program's image: the updater cannot replace the
  // executable while the launcher runs.
  auto image = mirval::platform::hold_own_executable();
  const std::vector<std::string> args(argv, argv + argc);
  auto ran = mirval::app::run_main(args, mirval::app::production_entry_services());
  if (!ran) {
    std::fputs(mirval::app::error_line(ran.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
