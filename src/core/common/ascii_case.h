#pragma once

// Letter case of the ASCII letters A to Z only: protocol words (header names, URL schemes)
// and the texts that rules compare "without regard to ASCII case". Every other byte,
// Cyrillic letters included, is left as it is.

#include <algorithm>
#include <string>
#include <string_view>

namespace mirval {

constexpr bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

constexpr bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

}  // namespace mirval
