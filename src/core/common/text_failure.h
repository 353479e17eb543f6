#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mirval {

// A failure as the error of a result whose error is a display text.
inline std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace mirval
