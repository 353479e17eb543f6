// Runs the launcher's check-and-repair job on a client folder from the command line and
// prints its messages as they arrive: log lines, progress and the summary.
//
//   demo_check <client folder> [--profile 1|2|26] [--repair] [--full]
//              [--connect-to HOST:PORT:CONNECT-HOST:CONNECT-PORT]... [--ca-file PEM]
//              [--manifest FILE [--overlay FILE]] [--phase-times FILE]
//
// Without --manifest the job fetches "manifest.xml" and "servers.xml" from the service's
// web host; --connect-to and --ca-file route its HTTPS client to another server (the demo
// host on a loopback port) and trust that server's certificate authority besides the
// system's. --repair downloads, stages and installs what the check finds missing or
// changed; --full checks every file's content even where the verified-files cache vouches
// for it. The data folder is the one under LOCALAPPDATA, as for the launcher.
// --phase-times writes, when the job ends, the wall-clock instant (seconds since the UNIX
// epoch, as `strace -ttt` prints them) at which each stage began: "start", "check" (the
// first file's verdict), "checked" (the check's last verdict is in), "download", "install",
// "control", "finished" (the job's last message) and "end", one per line with its name, for
// benchmarks that time a stage of a whole process.
//
// Exit status: 0 when the client is in order at the end, 1 when files still need repair
// or the job failed, 2 on a usage error, 130 when interrupted.

#include <csignal>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/net/http_client.h"
#include "core/repair/check_job.h"

namespace {

using namespace mirval;
using namespace std::chrono_literals;

std::atomic<bool> interrupted = false;

void on_interrupt(int) { interrupted.store(true); }

struct Arguments {
  CheckJobOptions job;
  net::HttpRouting routing;
  std::optional<std::string> phase_times;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments arguments;
  arguments.job.profile = "1";
  bool have_root = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--repair") {
      arguments.job.repair = true;
      arguments.job.install = true;
    } else if (arg == "--full") {
      arguments.job.full_verify = true;
    } else if (arg == "--profile" && has_value) {
      arguments.job.profile = argv[++i];
    } else if (arg == "--connect-to" && has_value) {
      arguments.routing.connect_to.emplace_back(argv[++i]);
    } else if (arg == "--ca-file" && has_value) {
      arguments.routing.extra_ca_file = argv[++i];
    } else if (arg == "--manifest" && has_value) {
      arguments.job.manifest_path = argv[++i];
    } else if (arg == "--overlay" && has_value) {
      arguments.job.overlay_path = argv[++i];
    } else if (arg == "--phase-times" && has_value) {
      arguments.phase_times = argv[++i];
    } else if (!arg.starts_with("--") && !have_root) {
      arguments.job.root = arg;
      have_root = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_root) return std::nullopt;
  return arguments;
}

std::string_view level_mark(std::uint8_t level) {
  switch (level) {
    case 1:
      return "[ок]  ";
    case 2:
      return "[!]   ";
    case 3:
      return "[!!]  ";
    default:
      return "      ";
  }
}

// The stage a progress text names: the prefix before ": " of the pipeline's own texts.
// The check's texts name a file alone, and so does the download's last one per file:
// those belong to the stage already under way.
std::optional<std::string_view> stage_of(std::string_view text) {
  for (std::string_view stage : {"Загрузка", "Установка", "Восстановление", "Контроль", "Докачка"}) {
    if (text.starts_with(stage) && text.substr(stage.size()).starts_with(": ")) return stage;
  }
  return std::nullopt;
}

// Progress arrives at most once per file; a terminal sees it on one line rewritten in place, a log
// file gets a line per tenth of each stage.
class ProgressPrinter {
 public:
  ProgressPrinter() : terminal_(isatty(STDOUT_FILENO) == 1) {}

  void show(const CheckEvent::Progress& progress) {
    const std::string_view stage = stage_of(progress.text).value_or(stage_);
    if (terminal_) {
      std::string text = progress.text;
      if (text.size() > 60) text = "…" + text.substr(text.size() - 59);
      fmt::print("\r\033[K{:3}% {}/{} {}", progress.percent, progress.done, progress.total, text);
      line_open_ = true;
    } else if (stage != stage_ || progress.percent / 10 != tenth_) {
      fmt::print("      {}: {}% ({} из {})\n", stage, progress.percent, progress.done, progress.total);
    }
    stage_ = stage;
    tenth_ = progress.percent / 10;
    std::fflush(stdout);
  }

  // Ends the rewritten line before other output.
  void close_line() {
    if (line_open_) fmt::print("\r\033[K");
    line_open_ = false;
  }

 private:
  bool terminal_;
  bool line_open_ = false;
  std::string_view stage_ = "Проверка";
  int tenth_ = -1;
};

// Finished, Prepared and Failed: the job sends nothing after one of them.
bool is_last_message(const CheckEvent& event) {
  return std::holds_alternative<CheckEvent::Finished>(event.value) ||
         std::holds_alternative<CheckEvent::Prepared>(event.value) ||
         std::holds_alternative<CheckEvent::Failed>(event.value);
}

// The instant each stage of the job began, in the order they began.
class PhaseClock {
 public:
  PhaseClock() { mark("start"); }

  void see(const CheckEvent& event) {
    if (const auto* log = std::get_if<CheckEvent::Log>(&event.value)) {
      if (log->text.starts_with("Проверка завершена")) mark("checked");
      if (log->text.starts_with("Начинается загрузка файлов")) mark("download");
    } else if (const auto* p = std::get_if<CheckEvent::Progress>(&event.value)) {
      const auto stage = stage_of(p->text);
      if (!stage) mark("check");
      if (stage == "Установка") mark("install");
      if (stage == "Контроль") mark("control");
    } else if (is_last_message(event)) {
      mark("finished");
    }
  }

  void mark(std::string_view phase) {
    for (const auto& seen : marks_) {
      if (seen.first == phase) return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    marks_.emplace_back(phase, std::chrono::duration<double>(now).count());
  }

  void write(const std::string& path) const {
    std::ofstream out(path);
    for (const auto& [phase, at] : marks_) out << fmt::format("{} {:.6f}\n", phase, at);
  }

 private:
  std::vector<std::pair<std::string_view, double>> marks_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> arguments = parse_arguments(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: %s <client folder> [--profile 1|2|26] [--repair] [--full] [--connect-to "
                 "HOST:PORT:CONNECT-HOST:CONNECT-PORT]... [--ca-file PEM] [--manifest FILE [--overlay FILE]] "
                 "[--phase-times FILE]\n",
                 argv[0]);
    return 2;
  }
  CheckJobOptions job = std::move(arguments->job);
  job.client_factory = [routing = arguments->routing] { return net::build_blocking_http_client(routing); };
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  SharedFlag cancel = job.cancel;
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);

  PhaseClock phases;
  const auto start = std::chrono::steady_clock::now();
  CheckJobHandle check = spawn_check_job(std::move(job));
  CheckEventReceiver& events = check.events();
  ProgressPrinter progress;
  int status = 1;
  for (bool over = false; !over;) {
    if (interrupted.load()) cancel->store(true);
    CheckEvent event{CheckEvent::Log{}};
    // The messages are taken on a timer, every waiting one at each turn, as the launcher's
    // window takes them: a receiver that sleeps until each message arrives would have the
    // job's thread wake it once per file.
    const auto received = events.try_receive(event);
    if (received == CheckEventReceiver::Status::Closed) break;
    if (received == CheckEventReceiver::Status::Empty) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    phases.see(event);
    over = is_last_message(event);
    if (const auto* p = std::get_if<CheckEvent::Progress>(&event.value)) {
      progress.show(*p);
      continue;
    }
    progress.close_line();
    if (const auto* log = std::get_if<CheckEvent::Log>(&event.value)) {
      fmt::print("{}{}\n", level_mark(log->level), log->text);
    } else if (const auto* finished = std::get_if<CheckEvent::Finished>(&event.value)) {
      const CheckSummary& s = finished->summary;
      fmt::print("Итог: проверено файлов {}, требуют восстановления {}; {}{}{}\n", s.files_checked,
                 s.files_needing_repair, s.full_check ? "полная проверка содержимого" : "проверка по кэшу",
                 s.fingerprint_matched ? ", список файлов подтверждён" : "", s.cancelled ? ", отменено" : "");
      status = s.cancelled ? 130 : (s.files_needing_repair == 0 ? 0 : 1);
    } else if (const auto* prepared = std::get_if<CheckEvent::Prepared>(&event.value)) {
      fmt::print("Подготовлено файлов: {} в {}\n", prepared->count, prepared->staging.string());
      status = 1;
    } else if (const auto* installed = std::get_if<CheckEvent::Installed>(&event.value)) {
      fmt::print("Установлено файлов: {}\n", installed->count);
    } else if (const auto* failed = std::get_if<CheckEvent::Failed>(&event.value)) {
      fmt::print("Ошибка: {}\n", failed->text);
      status = interrupted.load() ? 130 : 1;
    }
    std::fflush(stdout);
  }
  // The job's thread ends right after its last message (or the channel's end).
  check.wait();
  phases.mark("end");
  if (arguments->phase_times) phases.write(*arguments->phase_times);
  progress.close_line();
  fmt::print("Время: {:.2f} с\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return status;
}
