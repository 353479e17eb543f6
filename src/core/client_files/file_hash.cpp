/*
 * Converts between a SHA-256 digest and its hexadecimal text, keeping an absent digest distinct
 * from a malformed one.
 */
#include "core/client_files/file_hash.h"

#include "core/common/hex_digest.h"

namespace mirval {

std::optional<FileHash> FileHash::from_hex(std::string_view text) {
  Sha256Digest digest;
  if (text.size() != 2 * digest.size() || !read_hex(text, digest)) return std::nullopt;
  return FileHash(digest);
}

std::optional<FileHash> FileHash::from_text(std::string_view text) {
  // Returns an engaged optional holding an empty hash, so callers don't treat absence as failure.
  if (text.empty()) return FileHash();
  return from_hex(text);
}

FileHashText FileHash::text() const {
  FileHashText text;
  if (!present_) return text;
  write_hex(digest_, text.digits_);
  text.size_ = 64;
  return text;
}

}  // namespace mirval
