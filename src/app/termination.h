#pragma once

// SIGTERM and SIGINT as a request to quit: caught from the start of the process (so that
// an early one is not lost and does not kill it half-way), and waited for by the run loop.

namespace mirval::app {

// Installs the handlers; call once, first thing in the process.
void catch_termination_signals();

// Blocks until SIGTERM or SIGINT has arrived (at once when one already has).
void wait_for_termination_signal();

// A descriptor that turns readable once SIGTERM or SIGINT has arrived, for an event loop to
// watch; -1 before the handlers are installed.
int termination_signal_fd();

// Takes the signals that have arrived so far, leaving the descriptor unreadable until the
// next one: whether there were any.
bool take_termination_signals();

}  // namespace mirval::app
