/*
 * Turns the text of a key combination into one normal form, or refuses it. Each piece between plus
 * signs is trimmed, lowercased and checked as a modifier or a key, and a repeat is dropped. The
 * remaining pieces are sorted and joined, so neither their order nor their letter case changes the
 * result.
 */
#include "core/accounts/key_combo.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/common/unicode.h"

namespace mirval::accounts {
namespace {

constexpr std::size_t kMaxTokens = 5;

bool is_modifier(std::string_view token) {
  return token == "ctrl" || token == "alt" || token == "shift" || token == "meta";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "f" and a decimal number 1..24 read as an 8-bit value; leading zeros are allowed and
// kept as written.
bool is_function_key(std::string_view token) {
  if (token.size() < 2 || token[0] != 'f') return false;
  unsigned value = 0;
  for (char c : token.substr(1)) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits cannot wrap the value round into range:
    // "f256" stops here, while "f25" fails the last test.
    if (value > 255) return false;
  }
  return value >= 1 && value <= 24;
}

bool is_key(std::string_view token) {
  static constexpr std::array<std::string_view, 8> kNamed = {"up", "down", "left", "right",
                                                             "tab", "space", "enter", "escape"};
  if (std::ranges::find(kNamed, token) != kNamed.end()) return true;
  if (token.size() == 1) return (token[0] >= 'a' && token[0] <= 'z') || is_digit(token[0]);
  if (token.size() == 4 && token.starts_with("num") && is_digit(token[3])) return true;
  return is_function_key(token);
}

std::string canonical_piece(std::string_view piece) {
  std::string token = to_lower(trim_white_space(piece));
  if (token.starts_with("arrow")) {
    // "arrowup" becomes "up", so both spellings count as one key; "arrowx" stays whole and is
    // refused later.
    std::string_view rest = std::string_view(token).substr(5);
    if (rest == "up" || rest == "down" || rest == "left" || rest == "right") return std::string(rest);
  }
  return token;
}

}  // namespace

std::expected<std::string, std::string> parse_key_combo(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    std::string token = canonical_piece(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    // An empty piece is neither kind, so empty text, "ctrl+" and "a++b" all fail here.
    if (!is_modifier(token) && !is_key(token)) return std::unexpected(std::string("Недопустимая клавиша"));
    if (std::ranges::find(tokens, token) == tokens.end()) tokens.push_back(std::move(token));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const auto keys = std::ranges::count_if(tokens, [](const std::string& token) { return !is_modifier(token); });
  // Repeats are already gone, so "ctrl+ctrl+a" passes, while "ctrl" (no key) and "a+b" (two keys)
  // do not.
  if (tokens.size() > kMaxTokens || keys != 1) return std::unexpected(std::string("Нужна клавиша кроме модификатора"));
  // "Shift+Ctrl+A" comes out as "a+ctrl+shift".
  std::ranges::sort(tokens);
  std::string combo;
  for (const std::string& token : tokens) {
    if (!combo.empty()) combo += '+';
    combo += token;
  }
  return combo;
}

}  // namespace mirval::accounts
