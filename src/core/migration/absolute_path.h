#pragma once

// Absolute paths written by the older launcher or found in an uninstall entry.

#include <string_view>

namespace mirval::migration {

// Either of the separators of a Windows path.
constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// A Windows absolute path: a drive letter, a colon and a separator; a UNC path (two
// separators, a server, a separator, a share); or the verbatim prefix "\\?\". Either
// separator counts. "C:" without a separator, a single leading separator and relative
// paths are refused.
bool is_windows_absolute_path(std::string_view path);

// The rule this build applies: the Windows forms, and on POSIX builds also "/…", so that
// an installation of the older launcher on this system can be found and migrated.
bool is_native_absolute_path(std::string_view path);

}  // namespace mirval::migration
