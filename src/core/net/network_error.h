#pragma once

// Sorts the text of a network failure into one of seven classes and gives the short
// Russian title that the user sees for it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mirval::net {

struct NetworkErrorInfo {
  NetworkErrorInfo(std::uint8_t kind, std::string_view title) : kind(kind), title(title) {}

  // 1 name lookup, 2 connection reset, 3 connection refused, 4 time-out, 5 TLS,
  // 6 network unreachable, 0 anything else.
  std::uint8_t kind;
  std::string title;
};

NetworkErrorInfo classify_network_error(std::string_view text);
std::string network_error_title(std::string_view text);

// True when `text` contains any of `patterns`, folding only the ASCII letters A to Z.
bool contains_ignore_case(std::string_view text, std::initializer_list<std::string_view> patterns);

}  // namespace mirval::net
