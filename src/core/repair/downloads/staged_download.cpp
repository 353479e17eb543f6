/*
 * Turns one file entry into a verified file in the staging folder. Entries that cannot be staged
 * are refused before any transfer starts; the rest take one of two paths, chosen by compression
 * and transport size. The memory path decodes a zstd body from RAM straight into the verified
 * file. The disk path keeps a part file and a meta record, so that an interrupted transfer can go
 * on, and leaves decoding and hashing to verify_staged_file.
 */
#include "core/repair/downloads/staged_download.h"

#include <fmt/format.h>

#include "core/repair/downloads/download_url.h"
#include "core/repair/downloads/staging.h"
#include "core/repair/job_control.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/writeback.h"

namespace mirval {

namespace {

using platform::io_error_text;
using Result = std::expected<void, std::string>;

// The transport never reaches the disk here, so after a failure or cancel the next call fetches
// the whole body again.
Result stage_in_memory(const net::HttpClient& client, const FileEntry& entry, const std::filesystem::path& staging,
                       std::uint64_t index, std::uint64_t transport_size, const std::string& url,
                       const TransferControl& control, const OnProgress& on_progress, StagedFlush flush) {
  if (auto w = wait_while_paused(control.pause, control.cancel); !w) return w;
  std::vector<std::byte> transport;
  // The caller takes this path only up to kInMemoryTransportLimit, which bounds the reservation.
  transport.reserve(transport_size);
  if (auto fetched = download_transport(client, url, transport, transport_size, control, on_progress); !fetched) {
    return fetched;
  }
  const auto verified_path = staged_file(staging, index, "verified");
  // Opened only once the whole body has arrived, so a failed transfer leaves no verified file to
  // block the next create_new.
  auto verified = platform::File::open(verified_path, {.read = false, .write = true, .create_new = true});
  if (!verified) return std::unexpected(write_failure_text(std::move(verified.error()), control.cancel));
  auto decoder = zstd_memory_source(transport);
  if (!decoder) return std::unexpected(decoder.error());
  auto digest = copy_with_size_check(**decoder, *verified, entry.original_size, control.cancel);
  // Starts as success, so that with ByCaller, where nothing is flushed here, the check below
  // passes.
  platform::IoResult<void> flushed;
  if (flush == StagedFlush::EachFile) {
    flushed = verified->flush();
  } else if (digest && *digest == entry.hash) {
    // The caller's one flush of the volume then finds these bytes already on their way.
    platform::start_writeback(*verified);
  }
  (void)verified->close();
  // A copy error (cancel, wrong size, failed write) is reported with its own text; the hash
  // message is for a complete copy with the wrong content.
  if (!digest || *digest != entry.hash) {
    (void)platform::remove_file(verified_path);
    if (!digest) return std::unexpected(digest.error());
    return std::unexpected(fmt::format("SHA-256 не совпадает: {}", entry.path));
  }
  if (!flushed) return std::unexpected(write_failure_text(std::move(flushed.error()), control.cancel));
  return {};
}

Result stage_streamed(const net::HttpClient& client, const FileEntry& entry, const std::filesystem::path& staging,
                      std::uint64_t index, std::uint64_t transport_size, const std::string& url,
                      const TransferControl& control, const OnProgress& on_progress, StagedFlush flush) {
  const auto part_path = staged_file(staging, index, "part");
  // Must come before the transfer: it drops a part file that belongs to a different entry, which
  // the transfer would otherwise continue.
  auto artifact = prepare_artifact(staging, index, entry);
  if (!artifact) return std::unexpected(artifact.error());
  if (auto w = wait_while_paused(control.pause, control.cancel); !w) return w;
  const auto meta_path = staged_file(staging, index, "meta");
  // Saves the entity tag beside the part file, so that a later run can validate its range request.
  // The transfer takes its own copy of the known tag, so changing artifact->etag here does not
  // affect it.
  RecordEtag record_etag = [&](const std::optional<std::string>& etag) -> Result {
    artifact->etag = etag;
    return write_artifact_meta(meta_path, *artifact);
  };
  if (auto fetched = download_transport_resumable(client, url, part_path, transport_size, control, artifact->etag,
                                                  record_etag, on_progress);
      !fetched) {
    // The part and meta files stay on failure; the next call resumes from them.
    return fetched;
  }
  auto partial = platform::File::open_read(part_path);
  if (!partial) return std::unexpected(io_error_text(std::move(partial.error())));
  // The part file is removed after this whatever the verdict: after a hash mismatch it would
  // already have its full length, and the next call would verify the same wrong bytes again.
  auto verified =
      verify_staged_file(std::move(*partial), entry, staging, index, transport_size, control.cancel, flush);
  (void)platform::remove_file(part_path);
  return verified;
}

}  // namespace

std::expected<void, std::string> download_verified_file(const net::HttpClient& client, const FileEntry& entry,
                                                        const std::filesystem::path& staging, std::uint64_t index,
                                                        const TransferControl& control,
                                                        const OnProgress& on_progress, StagedFlush flush) {
  if (auto c = check_cancelled(control.cancel); !c) return c;
  // Without a hash the result could not be verified, so nothing is fetched.
  if (entry.hash.empty()) return std::unexpected(fmt::format("Нет SHA-256: {}", entry.path));
  if (entry.compression == Compression::Lz4Frame) return std::unexpected(std::string("LZ4 пока не подключён"));
  auto url = allowed_download_url(entry.url);
  if (!url) return std::unexpected(url.error());
  const std::uint64_t transport_size = transport_size_of(entry);
  // For an uncompressed entry this is the original size, so an empty uncompressed file is refused
  // here too.
  if (transport_size == 0) return std::unexpected(std::string("Не указан транспортный размер"));
  // Uncompressed files go to disk whatever their size, as does zstd above the limit.
  if (entry.compression == Compression::Zstd && transport_size <= kInMemoryTransportLimit) {
    return stage_in_memory(client, entry, staging, index, transport_size, *url, control, on_progress, flush);
  }
  return stage_streamed(client, entry, staging, index, transport_size, *url, control, on_progress, flush);
}

}  // namespace mirval
