#pragma once

// Pull sources of bytes for the hashing copies of the staging area: a plain file, or the
// zstd decoder reading a transport from a file or from memory. A read of 0 bytes is the end.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/file.h"

namespace mirval {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `buffer.size()` bytes; 0 at the end; a failure gives its text (for the zstd
  // decoder this includes its own message for damaged data).
  virtual std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) = 0;
};

// The largest window the zstd decoder accepts: 2^27 bytes (128 MiB).
inline constexpr int kZstdWindowLogMax = 27;

std::unique_ptr<ByteSource> file_source(platform::File& file);

// Decodes a zstd stream read from `file` through an input buffer of zstd's recommended
// streaming size; the window is limited to 2^27 bytes. Fails with the decoder's text.
std::expected<std::unique_ptr<ByteSource>, std::string> zstd_file_source(platform::File& file);

// Decodes a zstd transport held whole in memory (the span must outlive the source).
std::expected<std::unique_ptr<ByteSource>, std::string> zstd_memory_source(std::span<const std::byte> transport);

}  // namespace mirval
