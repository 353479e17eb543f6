#pragma once

// The words in which messages name an HTTP status: the code, a blank and its reason
// phrase from a fixed table (never the phrase the server sent).

#include <cstdint>
#include <string>
#include <string_view>

namespace mirval::net {

// The registered reason phrase of `code`, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t code);
// "404 Not Found".
std::string http_status_text(std::uint16_t code);

}  // namespace mirval::net
