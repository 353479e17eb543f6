#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mirval {

// Standard-alphabet base64 (RFC 4648, "+" and "/") with "=" fill.
std::string base64_encode(std::span<const std::byte> bytes);
std::string base64_encode(std::string_view bytes);

// Decodes canonical base64 only: the fill characters are required, the unused bits of
// the last character must be zero and nothing else may appear (no line breaks, no
// blanks). Keys and signatures are compared as text elsewhere, so a lenient decoder would
// let two different texts stand for one key. The error names the first fault.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace mirval
