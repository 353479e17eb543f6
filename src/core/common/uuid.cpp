/*
 * Draws sixteen random bytes from OpenSSL, overwrites six bits with the version and variant, and
 * prints them as hex. Digit 13 is thus 4, and digit 17 is 8, 9, a or b.
 */
#include "core/common/uuid.h"

#include <array>
#include <cstdint>

#include <openssl/rand.h>

#include "core/common/sha256.h"

namespace mirval {

std::expected<std::string, std::string> random_uuid_hex() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("the system random source failed"));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(bytes);
}

}  // namespace mirval
