#pragma once

// Client paths are compared ignoring letter case under the full Unicode lower-case
// mapping: two manifest records whose paths differ only in case name one file. These
// helpers compare and index such paths without keeping a lower-cased copy of each: client
// paths are nearly always ASCII, whose lower case costs a pass over a few bytes. (An
// IndexSet over the paths' hashes, with same_path_ignoring_case as its test, finds repeats.)

#include <cstddef>
#include <string>
#include <string_view>

namespace mirval {

// Writes the lower-cased `path` into `out`, replacing what it held; an ASCII path costs no
// allocation once `out` has room for it.
void lower_path_into(std::string_view path, std::string& out);

// Whether the two paths are equal once lower-cased.
bool same_path_ignoring_case(std::string_view a, std::string_view b);

// The hash of a lower-cased path.
std::size_t lower_path_hash(std::string_view lower_path);

}  // namespace mirval
