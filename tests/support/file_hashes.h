#pragma once

// File hashes for tests: of a content, or given as text.

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/client_files/file_hash.h"
#include "core/common/sha256.h"

namespace mirval {

// Failed expectations show the digest as its text.
inline void PrintTo(const FileHash& hash, std::ostream* out) { *out << '"' << hash.text().view() << '"'; }

namespace test {

// The hash of `content`, as a manifest lists it.
inline FileHash hash_of(std::string_view content) {
  Sha256 digest;
  digest.update(content);
  return digest.finish();
}

// The hash written as `text`, which must be 64 hexadecimal digits.
inline FileHash hash_from_text(std::string_view text) {
  auto hash = FileHash::from_hex(text);
  if (!hash) throw std::invalid_argument("not a SHA-256 text: " + std::string(text));
  return *hash;
}

// The hash whose text is `digit` 64 times.
inline FileHash repeated_hash(char digit) { return hash_from_text(std::string(64, digit)); }

}  // namespace test
}  // namespace mirval
