// A stand-in for the game client. Tests install it as the client's game program.
//
// FAKE_GAME_REPORT: a file that receives {"argv": [...], "cwd": "...", "pid": N,
//   "ignored_signals": [...], "blocked_signals": [...]} as JSON: the signals the game found
//   ignored and blocked when it started (a game started afresh finds both lists empty).
// FAKE_GAME_SCRIPT: steps separated by ';', run in order, then the program exits 0:
//   window       opens a mapped viewport window of the game's class
//   iconify      marks the viewport window iconic (WM_STATE), as a minimised window
//   restore      marks it normal again
//   replace      closes the viewport window and opens a new one
//   dialog       opens a "#32770" dialog window
//   crashbox     opens a crash box window
//   sleep MS     waits MS milliseconds
//   await        waits until the test sends SIGUSR1 (one sent earlier is kept until then)
//   hold         runs on until killed or until the process that started it ends (at most
//                ten minutes), so no wait of a test outlasts the game by accident
//   exit N       ends at once with exit code N
// The script may also be given as a file named by FAKE_GAME_SCRIPT_FILE.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

Display* display = nullptr;
Window viewport = 0;

Display* connect() {
  if (display == nullptr) display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "fake_game: no X11 display\n");
    std::exit(70);
  }
  return display;
}

void set_wm_state(Window window, long state) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const long data[2] = {state, None};
  XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data), 2);
}

Window open_window(const char* class_name) {
  Display* d = connect();
  const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 640, 480, 0, 0, 0);
  XClassHint hint{};
  hint.res_name = const_cast<char*>("l2");
  hint.res_class = const_cast<char*>(class_name);
  XSetClassHint(d, window, &hint);
  const long pid = ::getpid();
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  set_wm_state(window, NormalState);
  XMapWindow(d, window);
  XSync(d, False);
  return window;
}

void record(int argc, char** argv, const sigset_t& blocked) {
  const char* report = std::getenv("FAKE_GAME_REPORT");
  if (report == nullptr) return;
  nlohmann::json out;
  out["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) out["argv"].push_back(argv[i]);
  std::error_code error;
  out["cwd"] = std::filesystem::current_path(error).string();
  out["pid"] = ::getpid();
  out["ignored_signals"] = nlohmann::json::array();
  out["blocked_signals"] = nlohmann::json::array();
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      out["ignored_signals"].push_back(number);
    }
    if (sigismember(&blocked, number) == 1) out["blocked_signals"].push_back(number);
  }
  const std::string temporary = std::string(report) + ".tmp";
  std::ofstream(temporary) << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::filesystem::rename(temporary, report, error);  // the test never sees half a report
}

std::string script() {
  if (const char* text = std::getenv("FAKE_GAME_SCRIPT")) return text;
  if (const char* file = std::getenv("FAKE_GAME_SCRIPT_FILE")) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked from the start: a go-ahead the test sends before the script reaches `await`
  // stays pending instead of ending the game.
  sigset_t go;
  sigemptyset(&go);
  sigaddset(&go, SIGUSR1);
  sigset_t inherited;
  sigprocmask(SIG_BLOCK, &go, &inherited);
  record(argc, argv, inherited);
  std::istringstream steps(script());
  std::string step;
  while (std::getline(steps, step, ';')) {
    std::istringstream words(step);
    std::string verb;
    long number = 0;
    words >> verb >> number;
    if (verb == "window") {
      viewport = open_window("UnrealWWindowsViewportWindow");
    } else if (verb == "iconify" || verb == "restore") {
      set_wm_state(viewport, verb == "iconify" ? IconicState : NormalState);
      XSync(display, False);
    } else if (verb == "replace") {
      XDestroyWindow(connect(), viewport);
      viewport = open_window("UnrealWWindowsViewportWindow");
    } else if (verb == "dialog") {
      open_window("#32770");
    } else if (verb == "crashbox") {
      open_window("UnrealWCrashBoxDialog");
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number));
    } else if (verb == "await") {
      int signal = 0;
      sigwait(&go, &signal);
    } else if (verb == "hold") {
      const pid_t parent = ::getppid();
      const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      while (::getppid() == parent && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    } else if (verb == "exit") {
      return static_cast<int>(number);
    } else if (!verb.empty()) {
      std::fprintf(stderr, "fake_game: unknown step %s\n", verb.c_str());
      return 64;
    }
  }
  return 0;
}
