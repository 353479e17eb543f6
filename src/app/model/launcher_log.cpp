// The operation log, the job progress and messages in the interface language.

#include <fmt/format.h>

#include <algorithm>

#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "app/model/translation.h"

namespace mirval::app {

void Launcher::append_log(std::uint8_t level, std::string message) {
  std::tm now = services_.clock->local_time();
  operation_log.push_back(
      LogEntry{fmt::format("[{:02}:{:02}:{:02}] {}", now.tm_hour, now.tm_min, now.tm_sec, message), level});
  ++log_appended;
  while (operation_log.size() > kOperationLogLimit) operation_log.pop_front();
  log_scroll->scroll_to_bottom();
}

void Launcher::set_progress(std::uint64_t done, std::uint64_t total, std::string_view label, std::uint8_t percent) {
  job_percent = std::min<std::uint8_t>(percent, 99);
  status = fmt::format("{}/{}: {}", done, total, label);
}

void Launcher::clear_operation_log() {
  if (operation_log.empty()) return;
  operation_log.clear();
  append_log(0, std::string(msg::kLogCleared));
  services_.window->redraw();
}

void Launcher::copy_operation_log() {
  if (operation_log.empty()) return;
  std::vector<std::string> lines = translate_log_lines(*this);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  // A write the system refused, or one that another program replaced at once, shows in what
  // the clipboard reads back: the player is told that the log was not copied.
  const bool copied = services_.clipboard->write_text(joined) && services_.clipboard->read_text() == joined;
  if (copied) {
    append_log(0, std::string(msg::kLogCopied));
  } else {
    append_log(2, std::string(msg::kLogNotCopied));
  }
  services_.window->redraw();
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
