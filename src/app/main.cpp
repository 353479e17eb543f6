// brightgate, the launcher: the entry decides whether this process is the launcher, and the
// window runs it until it quits (or SIGTERM or SIGINT asks it to; before the window they end
// the process at once).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>

#include "app/app_start.h"
#include "app/entry.h"
#include "app/feed/feed_service.h"
#include "app/model/body_worker_main.h"
#include "app/model/body_worker_protocol.h"
#include "app/termination.h"
#include "app/ui/session_bus.h"
#include "platform/kill_point.h"
#include "platform/share_mode.h"

// The version this program reports to its updater: the build's, unless a test build of a
// second launcher names another.
#ifndef MIRVAL_OWN_VERSION
#define MIRVAL_OWN_VERSION MIRVAL_LAUNCHER_VERSION
#endif

namespace {

using mirval::app::StartupInputs;

mirval::app::EntryServices production_services(int& argc, char** argv, int& exit_code) {
  auto services = mirval::app::production_entry_services(std::vector<std::string>(argv, argv + argc));
  services.run_loop = [&argc, argv, &exit_code](StartupInputs inputs) -> std::expected<void, std::string> {
    // A signal ends the process at once until the start has created the launcher, and from
    // then on ends the launcher through its window.
    mirval::app::quiet_toolkit_messages();
    mirval::ui::avoid_unanswered_session_bus(mirval::ui::session_bus_limit());
    // The command line is the launcher's: the toolkit gets only the program name, so that
    // none of its own options ("-platform", "-style" ...) can change or abort the start.
    // What the toolkit needs from the system it reads from the environment.
    int toolkit_argc = 1;
    char* toolkit_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("brightgate"), nullptr};
    QApplication app(toolkit_argc, toolkit_argv);
    // The instance lock, inside the inputs, is held until the window has quit.
    auto ran = mirval::app::run_app(app, std::move(inputs), {}, MIRVAL_OWN_VERSION);
    // The window dropped its feed services without waiting for them; they end here.
    mirval::feed::join_ended_feed_services(mirval::feed::FeedTimings{}.join_bound);
    if (!ran) return std::unexpected(std::move(ran.error()));
    exit_code = *ran;
    return {};
  };
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  // The launcher renders article bodies in a copy of this program: that copy is no launcher.
  if (argc == 2 && argv[1] == mirval::app::kBodyWorkerArgument) {
    return mirval::app::run_update_body_worker(STDIN_FILENO, STDOUT_FILENO);
  }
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
  int exit_code = 0;
  auto ran = mirval::app::run_main(args, production_services(argc, argv, exit_code));
  mirval::app::own_end_reached();
  if (!ran) {
    std::fputs(mirval::app::error_line(ran.error()).c_str(), stderr);
    return 1;
  }
  return exit_code;
}
