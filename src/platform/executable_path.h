#pragma once

#include <filesystem>

#include "platform/io_error.h"

namespace mirval::platform {

// The canonical path of the running program's executable (links resolved).
IoResult<std::filesystem::path> current_executable_path();

// True when `a` and `b` name the same path component by component: repeated and trailing
// separators make no difference; letter case and the kind of prefix do. Nothing is looked
// up on disk.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace mirval::platform
