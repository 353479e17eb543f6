/*
 * Gives callers bytes through one read call, either straight from a file or decoded from zstd. The
 * factory functions for zstd first obtain a decoder, taking the thread's spare when there is one,
 * and hand it to the source, whose destruction keeps it for reuse or frees it. Files are borrowed,
 * so each must outlive the source that reads it.
 */
#include "core/repair/downloads/byte_source.h"

#include <utility>
#include <vector>

#include <zstd.h>

namespace mirval {

namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(platform::File& file) : file_(file) {}
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    auto n = file_.read(buffer);
    if (!n) return std::unexpected(platform::io_error_text(std::move(n.error())));
    return *n;
  }

 private:
  platform::File& file_;
};

// A thread keeps its last decoder, with the window buffers it has grown, for its next file:
// a fresh decoder allocates and first-touches them again for every small file.
struct SpareDecoder {
  ~SpareDecoder() { ZSTD_freeDCtx(context); }
  ZSTD_DCtx* context = nullptr;
};
thread_local SpareDecoder spare_decoder;

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const {
    // The reset drops a half-decoded frame, which would otherwise run into the next file. When the
    // slot is already taken, as when two sources lived on one thread, this decoder is freed
    // instead.
    if (spare_decoder.context == nullptr && ZSTD_isError(ZSTD_DCtx_reset(context, ZSTD_reset_session_only)) == 0) {
      spare_decoder.context = context;
    } else {
      ZSTD_freeDCtx(context);
    }
  }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

std::string zstd_text(std::size_t code) { return std::string("zstd: ") + ZSTD_getErrorName(code); }

std::expected<DCtxPtr, std::string> make_decoder() {
  // The slot is emptied at once, so a second source opened on this thread in the meantime gets a
  // decoder of its own.
  DCtxPtr context(std::exchange(spare_decoder.context, nullptr));
  if (!context) context.reset(ZSTD_createDCtx());
  if (!context) return std::unexpected(std::string("zstd: cannot allocate a decoder"));
  // A new decoder needs the limit before its first frame; on a reused one this sets the same value
  // again.
  std::size_t set = ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
  if (ZSTD_isError(set)) return std::unexpected(zstd_text(set));
  return context;
}

// The streaming decoder over an input that is either refilled from a file or given whole.
class ZstdSource final : public ByteSource {
 public:
  ZstdSource(DCtxPtr context, platform::File* file, std::span<const std::byte> memory)
      : context_(std::move(context)), file_(file) {
    if (file_ != nullptr) {
      input_storage_.resize(ZSTD_DStreamInSize());
      input_ = {input_storage_.data(), 0, 0};
    } else {
      input_ = {memory.data(), memory.size(), 0};
      // All input is already present, so read never reaches the null file.
      input_ended_ = true;
    }
  }

  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer) override {
    if (buffer.empty()) return 0;
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    for (;;) {
      if (input_.pos == input_.size && !input_ended_) {
        auto n = file_->read(std::as_writable_bytes(std::span(input_storage_)));
        if (!n) return std::unexpected(platform::io_error_text(std::move(n.error())));
        input_ = {input_storage_.data(), *n, 0};
        if (*n == 0) input_ended_ = true;
      }
      const bool exhausted = input_.pos == input_.size && input_ended_;
      // A frame that ended exactly here and was flushed completely: the end of the data.
      if (exhausted && started_ && last_hint_ == 0) return 0;
      const std::size_t consumed_before = input_.pos;
      // Still called once the input is exhausted, because the decoder may hold output that did not
      // fit the previous buffer.
      const std::size_t hint = ZSTD_decompressStream(context_.get(), &output, &input_);
      if (ZSTD_isError(hint)) return std::unexpected(zstd_text(hint));
      // Only a call that made progress counts: empty input leaves started_ false, so a repeated
      // read fails again instead of reporting a normal end.
      if (input_.pos != consumed_before || output.pos > 0) {
        last_hint_ = hint;
        started_ = true;
      }
      if (output.pos > 0) return output.pos;
      // All input fed, nothing more comes out, and the frame is not complete.
      if (exhausted) return std::unexpected(std::string("zstd: truncated or empty frame"));
    }
  }

 private:
  DCtxPtr context_;
  platform::File* file_;
  std::vector<std::byte> input_storage_;
  ZSTD_inBuffer input_{};
  bool input_ended_ = false;
  bool started_ = false;
  // Zero means the last frame was fully decoded and flushed; if input remains, the next frame
  // continues the same stream.
  std::size_t last_hint_ = 0;
};

}  // namespace

std::unique_ptr<ByteSource> file_source(platform::File& file) { return std::make_unique<FileSource>(file); }

std::expected<std::unique_ptr<ByteSource>, std::string> zstd_file_source(platform::File& file) {
  auto context = make_decoder();
  if (!context) return std::unexpected(context.error());
  return std::make_unique<ZstdSource>(std::move(*context), &file, std::span<const std::byte>{});
}

std::expected<std::unique_ptr<ByteSource>, std::string> zstd_memory_source(std::span<const std::byte> transport) {
  auto context = make_decoder();
  if (!context) return std::unexpected(context.error());
  return std::make_unique<ZstdSource>(std::move(*context), nullptr, transport);
}

}  // namespace mirval
