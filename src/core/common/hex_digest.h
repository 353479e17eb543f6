#pragma once

// Digests as the documents and caches write them: 64 hexadecimal digits, in either case
// on the way in and lower-case once read. Kept inline so the XML readers need no library.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace mirval {

namespace hex_digest_detail {

// Each byte's lower-case hexadecimal digit, or 0 for a byte that is none.
inline constexpr std::array<char, 256> kLowerHexDigit = [] {
  std::array<char, 256> table{};
  for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = c;
  for (char c = 'a'; c <= 'f'; ++c) table[static_cast<unsigned char>(c)] = c;
  for (char c = 'A'; c <= 'F'; ++c) table[static_cast<unsigned char>(c)] = static_cast<char>(c - 'A' + 'a');
  return table;
}();

}  // namespace hex_digest_detail

// True when `text` is exactly `length` hexadecimal digits, in either case.
inline bool is_hex_digits(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (hex_digest_detail::kLowerHexDigit[static_cast<unsigned char>(c)] == 0) return false;
  }
  return true;
}

// Lower-cases `digest` when it is exactly 64 hexadecimal digits in either case; false, with
// `digest` unchanged, otherwise.
inline bool lower_hex_digest_in_place(std::string& digest) {
  if (digest.size() != 64) return false;
  char lowered[64];
  bool all_digits = true;
  for (std::size_t i = 0; i < 64; ++i) {
    lowered[i] = hex_digest_detail::kLowerHexDigit[static_cast<unsigned char>(digest[i])];
    all_digits &= lowered[i] != 0;
  }
  if (!all_digits) return false;
  std::memcpy(digest.data(), lowered, 64);
  return true;
}

// Writes `bytes` as lower-case hexadecimal digits, two per byte, into `out`, which holds
// twice as many characters as `bytes`.
inline void write_hex(std::span<const std::uint8_t> bytes, std::span<char> out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
}

}  // namespace mirval
