/*
 * Makes the zstd input of the download tests: frames from a single call or a stream with a chosen
 * window, and repeatable bytes to put in them.
 */
#include "zstd_vectors.h"

#include <stdexcept>

#include <zstd.h>

namespace mirval::test {

std::string zstd_compress(const std::string& data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string zstd_compress_with_window(const std::string& data, int window_log) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  // With no content size in the header, a decoder has only the announced window to judge its
  // memory need by.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // Fed in two steps, so the encoder cannot shrink the window to the content's size.
  ZSTD_inBuffer first{data.data(), data.size() / 2, 0};
  ZSTD_compressStream2(context, &output, &first, ZSTD_e_continue);
  ZSTD_inBuffer rest{data.data() + data.size() / 2, data.size() - data.size() / 2, 0};
  // With ZSTD_e_end the call returns how many bytes it still holds back, so zero means the frame
  // is closed.
  std::size_t left = 0;
  do {
    left = ZSTD_compressStream2(context, &output, &rest, ZSTD_e_end);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
  } while (left != 0);
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

std::string sample_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Xorshift never leaves zero, so the added 1 starts seed 0 at 1.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Roughly one byte in seven is noise; the others follow a 13-letter cycle by position, 'a' to
    // 'm', which gives the encoder matches.
    out[i] = static_cast<char>((x % 7 == 0) ? (x >> 8) : 'a' + (i % 13));
  }
  return out;
}

}  // namespace mirval::test
