#pragma once

#include <expected>
#include <string>

namespace mirval::test {

// The error text of a result, or "" when it succeeded (for one-line assertions).
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

}  // namespace mirval::test
