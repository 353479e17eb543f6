#pragma once

// The game program's place in the client. The manifests list it under its Windows name on
// every system, and the launcher starts that same file, so the file the check vouches for is
// the file that is started.

#include <algorithm>
#include <string_view>

namespace mirval {

inline constexpr std::string_view kGameProgramFolder = "system";
inline constexpr std::string_view kGameProgramFile = "l2.exe";
inline constexpr std::string_view kGameProgramPath = "system/l2.exe";

// Whether a manifest path names the game program, ASCII case ignored as Windows compares.
inline bool is_game_program_path(std::string_view path) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(path, kGameProgramPath, {}, lower);
}

}  // namespace mirval
