#pragma once

// Lines a process owes on standard error should its end be cut short: words it would have
// said on its way out (the player's changes it could not make, each by its name) had it
// reached its own end. Each line is written once: by the process as it comes to it
// (`tell`), or, for whatever it did not come to, by the cut just before the process ends
// (`write_owed_and_hold`). A line no longer true is dropped first (a change that has begun
// to write may be on disk by the time the process ends).
//
// One table for the process, safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>

namespace mirval::platform::owed_lines {

using Ticket = std::uint64_t;
// No line: `tell` and `drop` ignore it.
inline constexpr Ticket kNone = 0;

// Owes `line` (without its line feed) from now on.
Ticket owe(std::string line);
// Writes the line on standard error now, unless it was written or dropped before; it is then
// owed no more.
void tell(Ticket ticket);
// The line is owed no more, unwritten.
void drop(Ticket ticket);

// The cut: writes every line still owed, in the order they were owed, and holds the table for
// good, so that no line is written twice nor dropped after it was written: the caller ends
// the process next. Waits at most `limit` in all, for the table (a thread writing its own
// line) and for standard error to take the lines; what does not fit in that time is lost.
void write_owed_and_hold(std::chrono::milliseconds limit) noexcept;

}  // namespace mirval::platform::owed_lines
