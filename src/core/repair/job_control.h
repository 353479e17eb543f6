#pragma once

// The cancel and pause flags that the user interface raises for a running job, and the
// two routines that every long step polls. Flags are plain atomics: they are only set and
// read, never combined with other state.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/client_files/file_check.h"

namespace mirval {

inline constexpr const char* kCancelledText = "Отменено";

// Waits while `pause` is raised, polling every 100 ms. Gives "Отменено" as soon as
// `cancel` is seen raised, success once both flags are lowered.
std::expected<void, std::string> wait_while_paused(const std::atomic<bool>& pause, const std::atomic<bool>& cancel);

// The same wait for a thread that helps a job and may outlive its part in it: false as soon
// as `cancel` or `stop` is seen raised.
bool wait_until_resumed(const std::atomic<bool>& pause, const std::atomic<bool>& cancel,
                        const std::atomic<bool>& stop);

// "Отменено" when `cancel` is raised.
std::expected<void, std::string> check_cancelled(const std::atomic<bool>& cancel);

// What a step says when the verdict on a file ends it. A cancel seen while the file was
// looked at is the player's stop, not a fault of that file: it is told with the stage's own
// cancel text `cancelled`, naming no file and no verdict. Any other verdict is the fault
// `fault`, filled with the file's path and the verdict in its display form.
std::string verdict_failure(const FileCheckStatus& status, std::string_view path,
                            fmt::format_string<std::string_view, const FileCheckStatus&> fault,
                            std::string_view cancelled = kCancelledText);

}  // namespace mirval
