#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirval {

// Full Unicode lower-casing (locale independent), UTF-8 in and out. Invalid sequences
// become U+FFFD.
std::string to_lower(std::string_view utf8);
// Appends `utf8` lower-cased as to_lower() gives it.
void append_lower(std::string& out, std::string_view utf8);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view utf8);

bool is_white_space(char32_t code_point);
bool is_valid_utf8(std::string_view bytes);
// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos when there is none.
std::size_t first_invalid_utf8(std::string_view bytes);
// Writes the code point (at most U+10FFFF) as UTF-8 into `out`, which has room for 4
// bytes; gives the count written.
std::size_t encode_utf8(char32_t code_point, char* out);
// Appends the code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t code_point);
// Whether valid UTF-8 holds a control character. Decodes code points, so the bytes 0x80 to
// 0x9F inside a Cyrillic letter's encoding are no control characters.
bool has_control_character(std::string_view utf8);
// Number of code points in valid UTF-8.
std::size_t code_point_count(std::string_view utf8);

}  // namespace mirval
