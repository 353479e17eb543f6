#pragma once

#include <expected>
#include <string>

namespace mirval {

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits without hyphens,
// from the system's cryptographic random source. Fails only when that source does.
std::expected<std::string, std::string> random_uuid_hex();

}  // namespace mirval
