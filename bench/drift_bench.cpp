// How late the launcher's interface thread answers a 5 ms timer, first while the window is
// idle, then during a real full check of a large client, in one run. One command builds,
// generates the demo client, starts tools/demo_host and prints the figures:
//
//   bench/drift_bench.sh [work folder]
//
// This program is the measuring half: the real main window and launcher model in this
// process (offscreen unless QT_QPA_PLATFORM names another platform), with the product's Qt
// timers, thread pool and queued redraws. Only the folder picker is answered by the
// benchmark (with the client folder); the check job is the real one, its HTTPS client routed
// to the demo host:
//
//   drift_bench <client folder> --connect-to HOST:443:127.0.0.1:PORT --ca-file PEM
//               [--idle-seconds S]
//
// The run: S seconds (5) of an idle window; then a click on "home-update" opens the picker,
// the folder prompt asks about the non-empty folder, and a click on "directory-confirm"
// starts the full check (server "2", every file read and hashed); the run ends when the
// job does. A tick's drift is how much later than 5 ms after the previous tick it comes.
// Target: p99 drift below 16 ms (one frame at 60 Hz) during the check.
//
// Exit status: 0 when the check ended in order, 1 when it did not, 2 on a usage error.

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_start.h"
#include "app/model/launcher.h"
#include "app/ui/main_window.h"
#include "app/ui/theme.h"
#include "core/net/http_client.h"
#include "bench_launcher.h"
#include "window_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace mirval;
using namespace mirval::app;
using Clock = std::chrono::steady_clock;
using namespace mirval::bench;

struct Arguments {
  fs::path client;
  net::HttpRouting routing;
  double idle_seconds = 5;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  bool have_client = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--connect-to" && has_value) {
      arguments.routing.connect_to.emplace_back(argv[++i]);
    } else if (arg == "--ca-file" && has_value) {
      arguments.routing.extra_ca_file = argv[++i];
    } else if (arg == "--idle-seconds" && has_value) {
      arguments.idle_seconds = std::atof(argv[++i]);
    } else if (!arg.starts_with("--") && !have_client) {
      arguments.client = fs::absolute(arg);
      have_client = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_client || arguments.routing.connect_to.empty()) return std::nullopt;
  return arguments;
}

// The folder picker answers at once with the benchmark's client folder.
class ClientFolderPicker final : public Prompts {
 public:
  explicit ClientFolderPicker(fs::path folder) : folder_(std::move(folder)) {}
  void pick_folder(std::string, Reply<FolderChoice> reply) override {
    reply.answer(FolderChoice{FolderChoice::Kind::Chosen, {folder_}});
  }
  void ask(Question, Reply<std::optional<std::size_t>>) override {}

 private:
  fs::path folder_;
};

// The shown, enabled button named `id`, waiting up to five minutes for it to appear (a loaded
// machine is slow).
QAbstractButton* wait_for_button(QWidget& window, const char* id) {
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(5);
  while (Clock::now() < deadline) {
    settle();
    auto* button = window.findChild<QAbstractButton*>(QString::fromLatin1(id));
    if (button != nullptr && button->isVisible() && button->isEnabled()) return button;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  }
  std::fprintf(stderr, "drift_bench: \"%s\" never became clickable\n", id);
  return nullptr;
}

int run(TimedApplication& app, const Arguments& arguments) {
  ui::setup_ui_fonts(app, false);
  std::optional<BenchLauncher> launched = start_bench_launcher("drift_bench", [&](LauncherServices& services) {
    services.prompts = std::make_shared<ClientFolderPicker>(arguments.client);
    services.check_jobs =
        system_check_jobs([routing = arguments.routing] { return net::build_blocking_http_client(routing); });
  });
  if (!launched) return 1;
  ui::MainWindow* window = launched->window.get();
  const std::shared_ptr<Launcher>& launcher = launched->launcher;
  if (launcher->client_folder) {
    std::fprintf(stderr, "drift_bench: the fresh data folder already names a client\n");
    return 1;
  }
  settle();

  DriftProbe probe;
  const auto idle_limit = std::chrono::milliseconds(static_cast<long>(arguments.idle_seconds * 1000));
  app.begin_phase();
  const std::vector<double> idle = probe.record([] { return false; }, idle_limit);
  const TimedApplication::Phase idle_work = app.end_phase();

  // The folder is chosen through the picker; its prompt asks because the folder has files.
  QAbstractButton* update = wait_for_button(*window, "home-update");
  if (update == nullptr) return 1;
  QTest::mouseClick(update, Qt::LeftButton);
  QAbstractButton* confirm = wait_for_button(*window, "directory-confirm");
  if (confirm == nullptr) return 1;

  const std::size_t log_before = launcher->operation_log.size();
  const Clock::time_point check_start = Clock::now();
  QTest::mouseClick(confirm, Qt::LeftButton);
  bool started = launcher->job_running();
  app.begin_phase();
  const std::vector<double> during = probe.record(
      [&] {
        started = started || launcher->job_running();
        return started && !launcher->job_running();
      },
      std::chrono::hours(2));
  const double check_seconds = std::chrono::duration<double>(Clock::now() - check_start).count();
  const TimedApplication::Phase check_work = app.end_phase();
  settle();

  std::uint64_t client_bytes = 0;
  std::size_t client_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(arguments.client)) {
    if (!entry.is_regular_file()) continue;
    ++client_files;
    client_bytes += entry.file_size();
  }
  fmt::print("drift_bench: {} cores, load {}; client {} files, {} MiB\n", std::thread::hardware_concurrency(),
             load_average(), client_files, client_bytes >> 20);
  fmt::print("{:<14} {:>8} {:>10} {:>10} {:>10}\n", "drift (ms)", "ticks", "median", "p99", "max");
  const Figures during_figures = figures(during);
  print_figures("idle", figures(idle));
  print_figures("during check", during_figures);
  fmt::print("check: {:.1f} s from the click on \"directory-confirm\"; {} log lines; status: {}\n", check_seconds,
             launcher->operation_log.size() - log_before, launcher->status);
  const auto print_work = [](std::string_view phase, const TimedApplication::Phase& work, double seconds) {
    fmt::print("{}: {} deliveries, {:.0f} ms of interface-thread processor time ({:.1f} %); slowest:\n", phase,
               work.count, work.cpu_ms, seconds > 0 ? work.cpu_ms / (seconds * 10) : 0.0);
    for (const auto& delivery : work.slowest) {
      fmt::print("  {:7.2f} ms cpu {:7.2f} ms wall  {}\n", delivery.cpu_ms, delivery.wall_ms, delivery.what);
    }
  };
  print_work("idle", idle_work, arguments.idle_seconds);
  print_work("during check", check_work, check_seconds);
  fmt::print("target: p99 during the check below 16 ms: {}\n", during_figures.p99 < 16 ? "met" : "missed");
  const bool in_order = launcher->job_phase == JobPhase::Done && started;
  if (!in_order) std::fprintf(stderr, "drift_bench: the check did not end in order\n");
  return in_order ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: %s <client folder> --connect-to HOST:443:127.0.0.1:PORT --ca-file PEM [--idle-seconds S]\n",
                 argv[0]);
    return 2;
  }
  // A data folder of its own, so that no settings or cache of a real launcher are touched.
  const fs::path data = fs::temp_directory_path() / fmt::format("mirval-drift-bench-{}", ::getpid());
  fs::remove_all(data);
  fs::create_directories(data);
  ::setenv("LOCALAPPDATA", data.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

  quiet_toolkit_messages();
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  int status = 0;
  {
    TimedApplication app(qt_argc, qt_argv);
    status = run(app, *arguments);
  }
  fs::remove_all(data);
  return status;
}
