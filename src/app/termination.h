#pragma once

// SIGTERM, SIGINT and SIGHUP (the terminal or the session hung up) as a request to quit. Until
// the run loop takes them over, a signal ends the process at once with exit code 0: before the
// window nothing of the launcher's can be left half-done on disk (every file it writes there is
// replaced as a whole, and a pending migration bundle is only ever removed after its import is
// recorded), and a wait such as receiver mode's read of its input must not outlast the request.
// The one exception is a step that started something outside the process (the migration's
// bridge with its copy of the older runtime): while it runs, the signal is recorded, the step
// ends what it started and cleans up, and the process ends right after it. From the launcher's
// creation on, the signals are caught and waited for by the run loop, which ends the launcher
// in order. That order needs the interface thread, which the toolkit can hold in a call of its
// own for 25 s at a time (a session bus that stops answering, say): so from then on a request
// to end (a signal, or a close the window allowed) is also honoured off that thread, and the
// process ends within `kEndBound` of the first request whatever that thread is blocked on.
// Ending there loses nothing that must be kept: a repair's journals and the account store are
// safe to end at any point, and every other file is replaced as a whole.

#include <atomic>
#include <chrono>

namespace mirval::app {

// Installs the handlers; call once, first thing in the process.
void catch_termination_signals();

// From now on a signal is recorded for the run loop instead of ending the process; one that
// arrives while this is being switched is recorded too. Starts the watch that bounds the end.
void defer_termination_to_run_loop();

// How long after the first request to end the process ends at the latest once the run loop
// has the signals, as its parent sees it (the process gone and collected): an orderly end
// takes a fraction of it.
inline constexpr std::chrono::milliseconds kEndBound{2'500};

// What the process's own exit takes after the watch has ended it (its memory, windows and
// connections given back, its parent told): 15 to 30 ms on a quiet machine, more on a busy
// one. The watch ends the process this long before the bound, so that the exit falls within it.
inline constexpr std::chrono::milliseconds kExitAllowance{400};

// Asks for the end within `kEndBound` (counted from the first such request; later ones change
// nothing), with the exit code the orderly end would have (0 unless `set_end_code` said
// otherwise). Safe in a signal handler and on any thread; without effect before
// `defer_termination_to_run_loop`.
void bound_the_end() noexcept;

// When the end was first asked for; now when it has not been.
std::chrono::steady_clock::time_point end_asked_at();

// The exit code of the orderly end once it is known to differ from 0 (the updater's
// acknowledgement could not be written), for an end that the bound cuts short.
void set_end_code(int code);

// The process has come to its own end (the run loop and the window are gone): what is left
// is the process's exit, which the bound no longer cuts short.
void own_end_reached();

// While one lives (before the run loop has taken the signals over), a signal is recorded in
// `termination_requested()` instead of ending the process; when it ends and a signal was
// recorded, the process ends with exit code 0 as it would have at the signal.
class OrderlyStopScope {
 public:
  OrderlyStopScope();
  ~OrderlyStopScope();
  OrderlyStopScope(const OrderlyStopScope&) = delete;
  OrderlyStopScope& operator=(const OrderlyStopScope&) = delete;
};

// Raised once one of the signals has arrived inside an `OrderlyStopScope`.
const std::atomic<bool>& termination_requested();

// Blocks until one of the signals has arrived (at once when one already has).
void wait_for_termination_signal();

// A descriptor that turns readable once one of the signals has arrived, for an event loop to
// watch; -1 before the handlers are installed.
int termination_signal_fd();

// Takes the signals that have arrived so far, leaving the descriptor unreadable until the
// next one: whether there were any.
bool take_termination_signals();

}  // namespace mirval::app
