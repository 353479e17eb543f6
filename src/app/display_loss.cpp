#include "app/display_loss.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app/entry.h"
#include "app/termination.h"
#include "platform/owed_lines.h"

// Xlib's display, as its handlers receive it; the library itself is loaded at run time (the
// toolkit loads the same one).
struct _XDisplay;

namespace mirval::app::display_loss {
namespace {

enum class Stage : int { Opening, Up };

std::atomic<Stage> g_stage{Stage::Opening};
// The lines, made before any road can need them and never freed: a fault handler reads them.
std::atomic<const std::string*> g_unopened_line{nullptr};
const std::string* g_lost_line = nullptr;
// The connection that tells whether the server is gone, while the toolkit opens the display.
std::atomic<int> g_held{-1};
std::atomic<bool> g_opening{false};
struct sigaction g_previous_segv {};
struct sigaction g_previous_bus {};
// The interface thread and its drain, set once the window is up.
pthread_t g_interface_thread{};
std::function<void()>* g_drain = nullptr;
std::atomic<bool> g_ending{false};
std::atomic<bool> g_draining{false};

void write_all(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// How long a crash waits for the held connection to show the server gone: a server that is
// being killed closes its listening socket and the toolkit's connection first, and the
// others a moment later (longer on a loaded machine).
constexpr int kGoneWaitMs = 1'000;

// Whether the server on the other end of `fd` is gone, or goes within `kGoneWaitMs`: the
// connection hung up. Only the hang-up is asked for, never data. Safe in a signal handler.
bool server_gone(int fd) noexcept {
  if (fd < 0) return false;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    pollfd probe{fd, POLLRDHUP, 0};
    const int ready = ::poll(&probe, 1, static_cast<int>(std::max(0L, kGoneWaitMs - waited)));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }
}

// The cut of an end under way: what is owed is said, and the process ends as a lost display
// ends it.
[[noreturn]] void cut() noexcept {
  platform::owed_lines::write_owed_and_hold(kExitAllowance / 4);
  ::_exit(1);
}

// The toolkit exits the process once it has reported its connection broken; should it come to
// that exit after all (a step of the drain that met the connection), the end is cut there.
extern "C" void cut_at_exit() { cut(); }

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

extern "C" void on_fault(int number, siginfo_t* info, void*) {
  const int saved = errno;
  if (g_opening.load() && server_gone(g_held.load())) {
    if (const std::string* line = g_unopened_line.load()) write_all(*line);
    ::_exit(1);
  }
  // Not the display's: the crash goes on as it would have without this handler.
  ::sigaction(number, number == SIGSEGV ? &g_previous_segv : &g_previous_bus, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(number);
  errno = saved;
}

void arm_faults() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  ::sigaction(SIGSEGV, &action, &g_previous_segv);
  ::sigaction(SIGBUS, &action, &g_previous_bus);
}

void disarm_faults() {
  ::sigaction(SIGSEGV, &g_previous_segv, nullptr);
  ::sigaction(SIGBUS, &g_previous_bus, nullptr);
}

using IoErrorHandler = int (*)(_XDisplay*);
using IoErrorExitHandler = void (*)(_XDisplay*, void*);

extern "C" int on_xlib_io_error(_XDisplay*) { end(); }
extern "C" void on_xlib_io_error_exit(_XDisplay*, void*) { end(); }

// Sets Xlib's fatal I/O error handler (for every display), and for `display` the handler of
// the exit that follows it, where the installed library has one.
void set_xlib_handlers(_XDisplay* display) {
  static void* const xlib = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (xlib == nullptr) return;
  if (auto* set = reinterpret_cast<IoErrorHandler (*)(IoErrorHandler)>(::dlsym(xlib, "XSetIOErrorHandler"))) {
    set(on_xlib_io_error);
  }
  auto* set_exit =
      reinterpret_cast<void (*)(_XDisplay*, IoErrorExitHandler, void*)>(::dlsym(xlib, "XSetIOErrorExitHandler"));
  if (display != nullptr && set_exit != nullptr) set_exit(display, on_xlib_io_error_exit, nullptr);
}

}  // namespace

void arm(std::string unopened_line, int held_connection) {
  g_unopened_line.store(new std::string(std::move(unopened_line)));
  g_held.store(held_connection);
  if (held_connection >= 0) {
    set_xlib_handlers(nullptr);
    arm_faults();
  }
  g_opening.store(true);
}

bool toolkit_opening() { return g_opening.load(); }

void toolkit_opened(void* xlib_display) {
  if (!g_opening.exchange(false)) return;
  if (g_held.exchange(-1) >= 0) {
    disarm_faults();
    set_xlib_handlers(static_cast<_XDisplay*>(xlib_display));
  }
}

void window_up(std::function<void()> drain) {
  const char* display = std::getenv("DISPLAY");
  std::string line = error_line(fmt::format("Дисплей {} потерян: окно лаунчера закрыто", display != nullptr ? display : ""));
  // Without its line feed: the owed lines are written one to a line.
  if (line.ends_with('\n')) line.pop_back();
  g_lost_line = new std::string(std::move(line));
  g_drain = new std::function<void()>(std::move(drain));
  g_interface_thread = ::pthread_self();
  g_stage.store(Stage::Up);
}

bool reports_broken_connection(std::string_view message) { return message.starts_with("The X11 connection broke"); }

void end() {
  const bool first = !g_ending.exchange(true);
  if (g_stage.load() == Stage::Opening) {
    // Nothing of the player's can wait yet: the start ends as a failed start does.
    if (!first) wait_for_the_end();
    if (const std::string* line = g_unopened_line.load()) write_all(*line);
    ::_exit(1);
  }
  if (first) {
    // The words come last, after the changes named on the way; the end's bound holds them too.
    set_end_code(1);
    platform::owed_lines::owe(*g_lost_line);
    bound_the_end();
    std::atexit(cut_at_exit);
  }
  // Only the interface thread can carry the changes still waiting; any other waits for it,
  // or for the bound.
  if (!::pthread_equal(::pthread_self(), g_interface_thread)) wait_for_the_end();
  // Met again inside the drain (a step of it touched the broken connection): the end comes now.
  if (!g_draining.exchange(true) && g_drain != nullptr) (*g_drain)();
  cut();
}

}  // namespace mirval::app::display_loss
