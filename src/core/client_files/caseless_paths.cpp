#include "core/client_files/caseless_paths.h"

#include <functional>

#include "core/common/ascii_case.h"
#include "core/common/unicode.h"

namespace mirval {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void lower_path_into(std::string_view path, std::string& out) {
  if (!is_ascii(path)) {
    out = to_lower(path);
    return;
  }
  // No zero-filling first: every byte is written. (The size given to the callback is not
  // relied on: some library versions give the capacity.)
  out.resize_and_overwrite(path.size(), [&](char* data, std::size_t) {
    for (std::size_t i = 0; i < path.size(); ++i) data[i] = ascii_lower(path[i]);
    return path.size();
  });
}

bool same_path_ignoring_case(std::string_view a, std::string_view b) {
  const bool ascii_a = is_ascii(a);
  const bool ascii_b = is_ascii(b);
  if (ascii_a && ascii_b) return equal_ignore_ascii_case(a, b);
  // Some letters outside ASCII lower-case into ASCII (the Kelvin sign into "k"), so a mixed
  // pair is compared by its lower-cased forms too.
  std::string lower_a, lower_b;
  lower_path_into(a, lower_a);
  lower_path_into(b, lower_b);
  return lower_a == lower_b;
}

std::size_t lower_path_hash(std::string_view lower_path) { return std::hash<std::string_view>{}(lower_path); }

}  // namespace mirval
