/*
 * Builds a check job's messages and puts them on its channel; progress may overwrite queued
 * progress, while log lines are sent the ordinary way.
 */
#include "core/repair/check_events.h"

#include <fmt/format.h>

#include <limits>

namespace mirval {

std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(done, std::uint64_t{100}, &product)) product = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t percent = product / total;
  // The division rounds down, so 2 of 3 gives 66 and 100 is not shown before `done` reaches
  // `total`; 5 of 4 gives 125, cut to 100 before narrowing.
  return static_cast<std::uint8_t>(percent > 100 ? 100 : percent);
}

bool send_progress(CheckEventSender& events, CheckEvent::Progress progress) {
  return events.send_replacing_newest(CheckEvent{std::move(progress)}, [](const CheckEvent& newest) {
    return std::holds_alternative<CheckEvent::Progress>(newest.value);
  });
}

void send_progress_event(CheckEventSender& events, std::uint64_t done, std::uint64_t total, std::string_view text) {
  send_progress(events, {progress_percent(done, total), done, total, fmt::format("Докачка: {}", text)});
}

void send_log(CheckEventSender& events, std::uint8_t level, std::string text) {
  events.send(CheckEvent{CheckEvent::Log{level, std::move(text)}});
}

}  // namespace mirval
