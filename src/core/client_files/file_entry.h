#pragma once

#include <cstdint>
#include <string>

namespace mirval {

enum class Compression { None, Zstd, Lz4Frame };

struct FileEntry {
  std::string path;
  std::string hash;
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  std::string url;
  Compression compression = Compression::None;
  std::string status = "UNKNOWN";
  bool critical = false;
  bool existence_only = false;
};

}  // namespace mirval
