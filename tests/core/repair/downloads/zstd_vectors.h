#pragma once

// zstd transports made at test time with libzstd.

#include <cstdint>
#include <string>

namespace mirval::test {

// One zstd frame of `data`.
std::string zstd_compress(const std::string& data, int level = 3);
// A frame that announces a window of 2^window_log bytes, whatever the content's size.
std::string zstd_compress_with_window(const std::string& data, int window_log);
// Deterministic bytes that compress a little.
std::string sample_bytes(std::size_t size, std::uint32_t seed = 1);

}  // namespace mirval::test
