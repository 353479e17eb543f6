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

inline constexpr char kLowerDigits[] = "0123456789abcdef";

// Each byte's value as a hexadecimal digit in either case, or -1 for a byte that is none.
inline constexpr std::array<std::int8_t, 256> kDigitValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

}  // namespace hex_digest_detail

// The value of a hexadecimal digit in either case, or -1 for a character that is none.
inline int hex_digit_value(char c) { return hex_digest_detail::kDigitValue[static_cast<unsigned char>(c)]; }
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// True when `text` is exactly `length` hexadecimal digits, in either case.
inline bool is_hex_digits(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

// Lower-cases `digest` when it is exactly 64 hexadecimal digits in either case; false, with
// `digest` unchanged, otherwise.
inline bool lower_hex_digest_in_place(std::string& digest) {
  if (digest.size() != 64) return false;
  char lowered[64];
  int faults = 0;  // a byte that is no digit turns the sign bit on
  for (std::size_t i = 0; i < 64; ++i) {
    const int value = hex_digit_value(digest[i]);
    faults |= value;
    lowered[i] = hex_digest_detail::kLowerDigits[value & 0xF];
  }
  if (faults < 0) return false;
  std::memcpy(digest.data(), lowered, 64);
  return true;
}

// Writes `bytes` as lower-case hexadecimal digits, two per byte, into `out`, which holds
// twice as many characters as `bytes`.
inline void write_hex(std::span<const std::uint8_t> bytes, std::span<char> out) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digest_detail::kLowerDigits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digest_detail::kLowerDigits[bytes[i] & 0xF];
  }
}

// Reads `text`, two hexadecimal digits in either case per byte, into `out`, which holds half
// as many bytes as `text` has characters; false when a character is no digit.
inline bool read_hex(std::string_view text, std::span<std::uint8_t> out) {
  int faults = 0;  // a byte that is no digit turns the sign bit on: one test after the loop
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    faults |= high | low;
    out[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return faults >= 0;
}

}  // namespace mirval
