// brightgate, the launcher: the entry decides whether this process is the launcher, and the
// window runs it until it quits (or SIGTERM or SIGINT asks it to).

#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include "app/app_start.h"
#include "app/entry.h"
#include "app/termination.h"
#include "platform/share_mode.h"

namespace {

using mirval::app::StartupInputs;

mirval::app::EntryServices production_services(int& argc, char** argv, int& exit_code) {
  mirval::app::EntryServices services;
  // No migration from the older launcher is built in yet: a receiver call is refused
  // without reading its input, no start-up migration runs, nothing can be retired.
  services.receive_migration = [](const std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("Данные Electron повреждены или не поддерживаются; перенос не выполнен"));
  };
  services.run_migration = [](const std::filesystem::path&) -> std::expected<std::optional<std::string>, std::string> {
    return std::nullopt;
  };
  services.probe_retirement = [](const std::filesystem::path&) -> std::expected<bool, std::string> { return false; };
  services.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  services.run_loop = [&argc, argv, &exit_code](StartupInputs inputs) -> std::expected<void, std::string> {
    mirval::app::quiet_toolkit_messages();
    QApplication app(argc, argv);
    // The instance lock, inside the inputs, is held until the window has quit.
    auto ran = mirval::app::run_app(app, std::move(inputs));
    if (!ran) return std::unexpected(std::move(ran.error()));
    exit_code = *ran;
    return {};
  };
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  mirval::app::catch_termination_signals();
  ::signal(SIGPIPE, SIG_IGN);
  // Held as Windows holds a running program's image: the updater cannot replace the
  // executable while the launcher runs.
  auto image = mirval::platform::hold_own_executable();
  const std::vector<std::string> args(argv, argv + argc);
  int exit_code = 0;
  auto ran = mirval::app::run_main(args, production_services(argc, argv, exit_code));
  if (!ran) {
    std::fputs(mirval::app::error_line(ran.error()).c_str(), stderr);
    return 1;
  }
  return exit_code;
}
