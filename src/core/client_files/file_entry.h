#pragma once

#include <cstdint>
#include <string>

namespace mirval {

// How a client file travels from the web host.
enum class Compression { None, Zstd, Lz4Frame };

// One client file as the manifest lists it.
struct FileEntry {
  std::string path;  // safe client path, "/" as the separator
  std::string hash;  // empty, or 64 lower-case hexadecimal digits of the SHA-256
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  std::string url;
  Compression compression = Compression::None;
  std::string status;
  bool critical = false;
  bool existence_only = false;
};

}  // namespace mirval
