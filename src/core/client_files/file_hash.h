#pragma once

// A client file's SHA-256 as the manifests list it: none, or a digest that documents, caches
// and plans write as 64 lower-case hexadecimal digits. Held as its 32 bytes, so a list of
// 200,000 files costs no allocation for its digests and no text that is not a digest fits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/common/sha256.h"

namespace mirval {

// The text of a `FileHash`, without allocating: 64 lower-case hexadecimal digits, or empty.
class FileHashText {
 public:
  std::string_view view() const { return {digits_.data(), size_}; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return size_; }

 private:
  friend class FileHash;
  std::array<char, 64> digits_{};
  std::uint8_t size_ = 0;
};

class FileHash {
 public:
  FileHash() = default;  // none: the document gives no digest
  // A digest worked out from a file's bytes.
  FileHash(const Sha256Digest& digest) : digest_(digest), present_(true) {}

  // Exactly 64 hexadecimal digits, in either case; nothing for any other text.
  static std::optional<FileHash> from_hex(std::string_view text);
  // As documents and plans write it: empty for none, or a digest as `from_hex` reads it.
  static std::optional<FileHash> from_text(std::string_view text);

  bool empty() const { return !present_; }
  void clear() { *this = FileHash(); }
  // Meaningful only when not empty.
  const Sha256Digest& digest() const { return digest_; }

  FileHashText text() const;
  std::string hex() const { return std::string(text().view()); }
  // True when `text` is this digest's text: the same 64 lower-case digits, or both empty.
  bool has_text(std::string_view text) const { return this->text().view() == text; }

  friend bool operator==(const FileHash&, const FileHash&) = default;

 private:
  Sha256Digest digest_{};
  bool present_ = false;
};

}  // namespace mirval

template <>
struct fmt::formatter<mirval::FileHash> : fmt::formatter<std::string_view> {
  auto format(const mirval::FileHash& hash, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(hash.text().view(), context);
  }
};
