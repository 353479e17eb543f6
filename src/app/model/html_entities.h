#pragma once

// The named character references of HTML, for Markdown text that writes a character as
// "&name;".

#include <optional>
#include <string_view>

namespace mirval::app {

// The UTF-8 text of the named reference `name` (without "&" and ";"); none for a name HTML
// does not define.
std::optional<std::string_view> html_entity_text(std::string_view name);

}  // namespace mirval::app
