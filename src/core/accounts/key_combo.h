#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirval::accounts {

// Normalises a key combination: pieces split at "+", each trimmed and lower-cased (the
// arrow names "arrowup".. stored as "up"..), repeated pieces dropped, the tokens sorted by
// their bytes and joined with "+" ("Shift+Ctrl+F5" gives "ctrl+f5+shift"). Exactly one
// token must be a key other than "ctrl", "alt", "shift", "meta". An unknown or empty piece
// fails with "Недопустимая клавиша"; no key, two keys or more than five tokens fail with
// "Нужна клавиша кроме модификатора". The result parses to itself again.
std::expected<std::string, std::string> parse_key_combo(std::string_view text);

}  // namespace mirval::accounts
