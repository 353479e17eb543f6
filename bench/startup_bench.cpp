// `brightgate` from process start to its first painted frame, and its resident memory once
// idle, beside a minimal Qt Widgets program of ours that opens one window (the floor on this
// machine), alternating in one run. Run it on an X display, for example:
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" build/release/bench/startup_bench
//
// A frame counts as painted once the pixel in the middle of the program's window is no
// longer the server's empty black. Each run gets a fresh data folder; the program is ended
// with SIGTERM after its memory is read. MIRVAL_BENCH_ROUNDS (10) sets the number of runs
// per program; the figures are medians. MIRVAL_BENCH_OTHER_BRIGHTGATE names another build of
// brightgate (an earlier one, say) to run in the same rounds. Targets: time ratio at most 1.3,
// memory ratio at most 1.5.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/window_enumerator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
  double first_frame_ms = 0;
  double idle_rss_mib = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// True once the middle pixel of the window differs from black.
bool painted(Display* display, std::uint64_t handle) {
  XWindowAttributes attributes{};
  const auto window = static_cast<Window>(handle);
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, attributes.width / 2, attributes.height / 2, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFUL;
  XDestroyImage(image);
  return pixel != 0;
}

double resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::optional<Run> run_once(const std::string& program, Display* display) {
  const fs::path data = fs::temp_directory_path() / ("mirval-startup-bench-" + std::to_string(::getpid()));
  fs::remove_all(data);
  fs::create_directories(data);
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("LOCALAPPDATA=", 0) != 0) env_text.emplace_back(*entry);
  }
  env_text.push_back("LOCALAPPDATA=" + data.string());
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};

  auto enumerator = mirval::platform::system_window_enumerator();
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return std::nullopt;
  std::optional<Run> run;
  while (Clock::now() - start < std::chrono::seconds(60)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "%s ended before it painted\n", program.c_str());
      fs::remove_all(data);
      return std::nullopt;
    }
    auto windows = enumerator->top_level_windows();
    bool done = false;
    if (windows) {
      for (const auto& window : *windows) {
        if (window.process_id == static_cast<std::uint32_t>(pid) && window.visible && painted(display, window.handle)) {
          done = true;
          break;
        }
      }
    }
    if (done) {
      run = Run{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (run) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // idle: start-up work has settled
    run->idle_rss_mib = resident_mib(pid);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(data);
  return run;
}

}  // namespace

int main() {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "startup_bench needs an X display (run it under xvfb-run)\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_x_errors);
  const char* rounds_text = std::getenv("MIRVAL_BENCH_ROUNDS");
  const int rounds = rounds_text != nullptr && *rounds_text != '\0' ? std::atoi(rounds_text) : 10;

  // Another build of brightgate (an earlier one, say) runs in the same rounds when named.
  std::vector<std::pair<std::string, std::string>> programs = {{"brightgate", MIRVAL_BRIGHTGATE},
                                                               {"minimal window", MIRVAL_MINIMAL_WINDOW}};
  if (const char* other = std::getenv("MIRVAL_BENCH_OTHER_BRIGHTGATE"); other != nullptr && *other != '\0') {
    programs.emplace_back("other build", other);
  }
  std::vector<std::vector<double>> times(programs.size());
  std::vector<std::vector<double>> memory(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t which = 0; which < programs.size(); ++which) {
      auto run = run_once(programs[which].second, display);
      if (!run) {
        std::fprintf(stderr, "no painted window from %s\n", programs[which].second.c_str());
        return 1;
      }
      times[which].push_back(run->first_frame_ms);
      memory[which].push_back(run->idle_rss_mib);
    }
  }
  XCloseDisplay(display);

  std::printf("%-16s %12s %14s %8s %8s\n", "program", "first frame", "idle memory", "ratio", "ratio");
  for (std::size_t which = 0; which < programs.size(); ++which) {
    std::printf("%-16s %9.1f ms %10.1f MiB %8.2f %8.2f\n", programs[which].first.c_str(), median(times[which]),
                median(memory[which]), median(times[which]) / median(times[1]), median(memory[which]) / median(memory[1]));
  }
  std::printf("(ratios to the minimal window, time then memory; targets: at most 1.3 and 1.5; medians of %d runs)\n",
              rounds);
  return 0;
}
