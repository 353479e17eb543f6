#pragma once

#include <filesystem>
#include <string>

namespace mirval::test {

// The "LD_PRELOAD=…" entry that loads `library` into a child process before its own
// libraries. In a sanitizer build the sanitizer's runtime must come first of all, so it is
// named first when this process has one loaded.
std::string preload_entry(const std::filesystem::path& library);

}  // namespace mirval::test
