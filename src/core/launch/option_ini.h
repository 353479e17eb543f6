#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/launch/language.h"

namespace mirval::launch {

// Refuses a path that is a link (a reparse point on Windows); a missing path passes.
// Gives "Запрещён reparse point: {path}", or the system's error text when the path's
// attributes cannot be read.
std::expected<void, std::string> ensure_no_reparse_point(const std::filesystem::path& path);

// The whole content of "Option.ini", or nothing when it does not exist. A link in its
// place is refused.
std::expected<std::optional<std::string>, std::string> read_option_ini(const std::filesystem::path& path);

// Sets "IsNative" in every "Control" section of an 8-bit ini text to `value`, or adds the
// key (and the section) when there is none. Changes nothing else: a UTF-8 mark, line
// endings, comments, other keys and sections stay byte for byte.
std::string edit_ini_value(std::string_view content, std::string_view value);

// Maps a 16-bit unit between the machine's order and the file's order.
constexpr std::uint16_t utf16_unit_from_le(std::uint16_t unit) { return unit; }
constexpr std::uint16_t utf16_unit_from_be(std::uint16_t unit) {
  return static_cast<std::uint16_t>((unit << 8) | (unit >> 8));
}

// Moves the prepared temporary file onto "Option.ini" only when the file still holds
// `before` (or is still missing when `before` is nothing). Gives the cause on failure.
std::expected<void, std::string> replace_if_unchanged(const std::filesystem::path& path,
                                                      const std::optional<std::string>& before, Language language,
                                                      const std::filesystem::path& temporary);

// Sets the client's language key in "{system_dir}/Option.ini": "True" for Russian,
// "False" for English. Writes nothing when the value is already there; otherwise
// replaces the file in one step through a temporary sibling, and only when nobody
// changed it meanwhile. The error text is in the interface language.
std::expected<void, std::string> set_option_ini_language(const std::filesystem::path& system_dir,
                                                         Language language);

}  // namespace mirval::launch
