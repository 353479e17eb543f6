// brightgate, the launcher: the entry decides whether this process is the launcher, and the
// window runs it until it quits (or SIGTERM, SIGINT or SIGHUP asks it to; before the window
// they end the process at once; a lost display ends it as display_loss.h says).

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <fmt/format.h>

#include "app/app_start.h"
#include "app/entry.h"
#include "app/feed/feed_service.h"
#include "app/model/body_worker_main.h"
#include "app/model/body_worker_protocol.h"
#include "app/termination.h"
#include "app/ui/session_bus.h"
#include "app/ui/x_display.h"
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
    // The display first: without it there is no window, and the toolkit would wait for it
    // for good, the instance lock held. Giving up here frees the lock with the inputs.
    // The display's accepted connection is held until the toolkit has its own.
    auto display = mirval::ui::check_x_display(mirval::ui::kDisplayLimit);
    if (!display) return std::unexpected(std::move(display.error()));
    mirval::ui::avoid_unanswered_session_bus(mirval::ui::session_bus_limit());
    // The command line is the launcher's: the toolkit gets only the program name, so that
    // none of its own options ("-platform", "-style" ...) can change or abort the start.
    // What the toolkit needs from the system it reads from the environment.
    int toolkit_argc = 1;
    char* toolkit_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("brightgate"), nullptr};
    std::optional<mirval::app::DisplayOpening> opening(std::in_place, mirval::ui::unopened_display_words(),
                                                       display->fd());
    QApplication app(toolkit_argc, toolkit_argv);
    opening.reset();
    display->close();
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

// The descriptors the launcher needs at once at its busiest: the toolkit's connections and
// wake-up pipes, a check's downloads and installs, the bodies' worker, the buses. Far below
// every desktop's usual limit; a process held below it would die in the toolkit or fail a
// repair half-way, so it is told at the start instead.
constexpr rlim_t kNeededDescriptors = 256;

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(folder);
    if (count > 0) --count;  // the folder's own
  }
  return count;
}

// Raises the soft limit of open files as far as the launcher needs (never past the hard
// limit, and no further: the programs it starts inherit it); the text that ends the start
// when even the hard limit leaves too few.
std::expected<void, std::string> secure_descriptors() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return {};
  const rlim_t wanted = kNeededDescriptors + open_descriptors();
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    const rlim_t raised = files.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, files.rlim_max);
    rlimit more = files;
    more.rlim_cur = raised;
    if (raised > files.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &more) == 0) files.rlim_cur = raised;
  }
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    return std::unexpected(fmt::format("Предел открытых файлов слишком мал: разрешено {}, нужно не меньше {}",
                                       files.rlim_cur, wanted));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The launcher renders article bodies in a copy of this program: that copy is no launcher.
  if (argc == 2 && argv[1] == mirval::app::kBodyWorkerArgument) {
    return mirval::app::run_update_body_worker(STDIN_FILENO, STDOUT_FILENO);
  }
  if (auto descriptors = secure_descriptors(); !descriptors) {
    std::fputs(mirval::app::error_line(descriptors.error()).c_str(), stderr);
    return 1;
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
