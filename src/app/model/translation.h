#pragma once

// The English interface shows the launcher's Russian messages through a fixed table of
// Russian/English pairs, applied to whole messages: "{}" in a template stands for a
// variable part, a leading "[hh:mm:ss] " time stamp and a leading "done/total: " count are
// kept as they are, and the cause that an error message carries is translated in turn.
// What the table does not know is shown in Russian. Everything here is a pure function.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch/language.h"

namespace mirval::app {

using launch::Language;

// Which capture of a template is itself a message, translated in turn.
enum class Nest : std::uint8_t { None, Last, First };

struct MessageRow {
  std::string_view ru;
  std::string_view en;
  Nest nest = Nest::None;
};

// The table in scan order: the first row that matches a message wins.
std::span<const MessageRow> message_table();

// How deep callers let a translation nest.
inline constexpr int kTranslationDepth = 4;

// An error template ends with ": {}" and begins with "Ошибка", "Не удалось" or "Нельзя", or
// holds "не сохран", "не прочитан", "не выполнено", "недоступ" or "не завершена"; its last
// capture is the failure's cause.
bool is_error_template(std::string_view ru);

// The English text of a Russian message, or nothing when no rule or row applies (the
// message then stays as it is). Each nested step uses one level of `depth`; at 0 nothing
// is translated.
std::optional<std::string> translate_message(std::string_view text, int depth);

// What the interface shows for a message: its translation in the English interface when the
// message holds a character outside ASCII and a translation exists, else the message itself.
std::string translate_log_line(Language language, std::string_view text);

// `translate_log_line` over several messages, in order (the copied operation log).
std::vector<std::string> translate_log_lines(Language language, std::span<const std::string_view> texts);

}  // namespace mirval::app
