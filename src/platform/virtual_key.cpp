#include "platform/virtual_key.h"

#include <string_view>

namespace mirval::platform {
namespace {

// Consecutive keycodes of the four rows of the main block, from their first key.
struct KeyRow {
  std::uint32_t first;
  std::string_view keys;
};

constexpr KeyRow kRows[] = {
    {10, "1234567890"},
    {24, "qwertyuiop"},
    {38, "asdfghjkl"},
    {52, "zxcvbnm"},
};

}  // namespace

std::optional<char> virtual_key_letter(std::uint32_t native_scan_code) {
  for (const KeyRow& row : kRows) {
    if (native_scan_code >= row.first && native_scan_code - row.first < row.keys.size()) {
      return row.keys[native_scan_code - row.first];
    }
  }
  return std::nullopt;
}

}  // namespace mirval::platform
