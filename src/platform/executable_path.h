#pragma once

#include <filesystem>

#include "platform/io_error.h"

namespace mirval::platform {

// The canonical path of the running program's executable (links resolved): where the
// program's file lies, for what names or locks that file. Once the file has been replaced
// on disk (renamed over by a package manager or an update), this names no file any more.
IoResult<std::filesystem::path> current_executable_path();

// A path that starts the running program's own image again, whatever has become of its file
// on disk since it was started: a child of this process started from it runs the very
// image this process runs, also after the file was renamed over or deleted.
std::filesystem::path running_image_path();

// True when `a` and `b` name the same path component by component: repeated and trailing
// separators make no difference; letter case and the kind of prefix do. Nothing is looked
// up on disk.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace mirval::platform
