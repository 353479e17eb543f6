#include "core/client_files/file_hash.h"

#include "core/common/hex_digest.h"

namespace mirval {
namespace {

// Each byte's value as a hexadecimal digit in either case, or -1 for a byte that is none.
constexpr std::array<std::int8_t, 256> kDigitValue = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return table;
}();

}  // namespace

std::optional<FileHash> FileHash::from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Sha256Digest digest;
  int faults = 0;  // any digit that is none turns a bit on, so one test after the loop suffices
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = kDigitValue[static_cast<unsigned char>(text[2 * i])];
    const int low = kDigitValue[static_cast<unsigned char>(text[2 * i + 1])];
    faults |= high | low;
    digest[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  if (faults < 0) return std::nullopt;
  return FileHash(digest);
}

FileHashText FileHash::text() const {
  FileHashText text;
  if (!present_) return text;
  write_hex(digest_, text.digits_);
  text.size_ = 64;
  return text;
}

}  // namespace mirval
