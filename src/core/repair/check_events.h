#pragma once

// The messages of a check job to the user interface, and the flags the interface uses to
// steer it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/common/bounded_channel.h"

namespace mirval {

// The result of a check job.
struct CheckSummary {
  bool cancelled = false;
  bool full_check = false;
  bool fingerprint_matched = false;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t files_checked = 0;
  std::uint64_t files_needing_repair = 0;

  friend bool operator==(const CheckSummary&, const CheckSummary&) = default;
};

// One message of a check job, tagged in the order of the variant: Log 0, Progress 1,
// Finished 2, Prepared 3, Installed 4, Failed 5. Finished, Prepared and Failed are last.
struct CheckEvent {
  struct Log {
    std::uint8_t level = 0;  // 0 information, 1 success, 2 warning, 3 error
    std::string text;
  };
  struct Progress {
    std::uint8_t percent = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string text;
  };
  struct Finished {
    CheckSummary summary;
  };
  struct Prepared {
    std::uint64_t count = 0;
    std::filesystem::path staging;
  };
  struct Installed {
    std::uint64_t count = 0;
  };
  struct Failed {
    std::string text;
  };

  std::variant<Log, Progress, Finished, Prepared, Installed, Failed> value;
};

inline constexpr std::size_t kCheckEventCapacity = 64;

using CheckEventSender = ChannelSender<CheckEvent>;
using CheckEventReceiver = ChannelReceiver<CheckEvent>;

// Percent of `done` in `total`, 0 when total is 0, at most 100; an overflowing product
// counts as the largest 64-bit value.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);

// Sends a Progress. While the channel is full and its newest message is a Progress, this one
// takes its place instead of waiting: the interface shows only the latest progress anyway,
// and the job must not be held back by a receiver that drains at its own pace. Every other
// message keeps its place and order. False when the receiver is gone.
bool send_progress(CheckEventSender& events, CheckEvent::Progress progress);

// Sends Progress with the text "Докачка: {text}"; a closed receiver is ignored.
void send_progress_event(CheckEventSender& events, std::uint64_t done, std::uint64_t total, std::string_view text);

// Sends a Log line; a closed receiver is ignored.
void send_log(CheckEventSender& events, std::uint8_t level, std::string text);

}  // namespace mirval
