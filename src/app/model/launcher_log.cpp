// The operation log, the job progress and messages in the interface language.

#include <fmt/format.h>

#include <algorithm>

#include "app/model/launcher.h"
#include "app/model/translation.h"

namespace mirval::app {

void Launcher::append_log(std::uint8_t level, std::string message) {
  std::tm now = services_.clock->local_time();
  operation_log.push_back(
      LogEntry{fmt::format("[{:02}:{:02}:{:02}] {}", now.tm_hour, now.tm_min, now.tm_sec, message), level});
  while (operation_log.size() > kOperationLogLimit) operation_log.pop_front();
  log_scroll->scroll_to_bottom();
}

void Launcher::set_progress(std::uint64_t done, std::uint64_t total, std::string_view label, std::uint8_t percent) {
  job_percent = std::min<std::uint8_t>(percent, 99);
  status = fmt::format("{}/{}: {}", done, total, label);
}

std::string translate_log_line(const Launcher& launcher, std::string_view message) {
  return translate_log_line(launcher.language, message);
}

std::vector<std::string> translate_log_lines(const Launcher& launcher) {
  std::vector<std::string> lines;
  lines.reserve(launcher.operation_log.size());
  for (const LogEntry& entry : launcher.operation_log) lines.push_back(translate_log_line(launcher, entry.text));
  return lines;
}

}  // namespace mirval::app
