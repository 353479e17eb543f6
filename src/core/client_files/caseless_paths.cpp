#include "core/client_files/caseless_paths.h"

#include <functional>

#include "core/common/ascii_case.h"
#include "core/common/unicode.h"

namespace mirval {

void lower_path_into(std::string_view path, std::string& out) {
  out.clear();
  append_lower(out, path);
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
