#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/self_update/status_message.h"
#include "updater/updater_error.h"

namespace mirval::updater {

// The standard streams the updater talks to the launcher over; tests hand in pipes.
struct HandoffStreams {
  int input_fd = 0;
  int output_fd = 1;
};

// Writes one status line: the compact JSON, then "\n". A JSON text of 4096 bytes or more
// is not written at all ("Handoff message exceeds limit"); a write failure gives the
// system's error text, and what was already written stays written.
std::expected<void, std::string> write_handoff_line(int output_fd, const Message& message);

// The download's progress callback: a `Progress` line when the launcher reads status
// lines, nothing otherwise. Failures are ignored.
void report_progress(const HandoffStreams& streams, bool stdio_handoff, std::uint8_t percent);

// How long the launcher has to answer a `Prepared` line with "COMMIT\n".
inline constexpr std::chrono::milliseconds kParentCommitTimeout = std::chrono::seconds(30);

// Announces `version` as `Prepared`, then waits at most `commit_timeout` for the line
// "COMMIT\n" on the input and afterwards, without a limit, for the end of the input: the
// launcher keeps its end open until it exits, so the end of input means the launcher's
// executable is free. The reading happens on a thread of its own that is never joined
// (it may stay blocked on the input until the process ends).
UpdaterResult<void> wait_for_parent_commit(const HandoffStreams& streams, std::string_view version,
                                           std::chrono::milliseconds commit_timeout);

}  // namespace mirval::updater
