/*
 * Converts bytes to base64 text and back, holding each group of three bytes or four characters in
 * a 24-bit integer. Both directions rest on one alphabet string: the encoder indexes it, and the
 * decoder uses a reverse table built from it at compile time. Decoding stops at the first fault
 * and returns an error text, never partial output.
 */
#include "core/common/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace mirval {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  // Bytes left at -1 are refused by the decoder; "=" is one of them, so it passes only as counted
  // fill.
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from sign-extending into the other bits
  // of the group.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::span<const std::byte> bytes) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int fill = 0;
    // A "=" third character counts only if the fourth is "=" too: "QQ=A" gets fill 0 and fails at
    // offset 2.
    if (last) fill = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      if (k >= 4 - static_cast<std::size_t>(fill)) continue;  // the fill itself, checked above
      int d = kDecode[c];
      if (d < 0) return std::unexpected(fmt::format("invalid base64 byte {:#04x} at offset {}", c, i + k));
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // "QQ==" gives v = 0x410000 and decodes to "A"; "QR==" gives 0x411000, whose leftover bits are
    // refused.
    if (fill == 2 && (v & 0xFFFF) != 0) return std::unexpected(fmt::format("non-zero trailing bits at offset {}", i + 1));
    if (fill == 1 && (v & 0xFF) != 0) return std::unexpected(fmt::format("non-zero trailing bits at offset {}", i + 2));
    out += static_cast<char>(v >> 16 & 0xFF);
    if (fill < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (fill < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace mirval
