/*
 * Manages the files of a staging folder, named by plan index and suffix, and turns a finished
 * partial file into a verified one. prepare_artifact ties a partial file to its entry through a
 * JSON record, so that leftovers of a changed entry are dropped rather than continued.
 * verify_staged_file then copies "part" to "transport" and decodes that into "verified" through
 * copy_with_size_check, which counts and hashes the bytes and hands them to a ChunkSink, for large
 * files on a second thread. Failed copies are removed, because their names are opened with
 * create_new and must be free for the next try.
 */
#include "core/repair/downloads/staging.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "core/common/data_folder.h"
#include "core/common/sha256.h"
#include "core/common/strict_json.h"
#include "core/net/thread_state.h"
#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/file_transfer.h"
#include "core/repair/job_control.h"
#include "platform/file_system.h"
#include "platform/writeback.h"

namespace mirval {

namespace {

using platform::io_failure;

using platform::io_error_text;

std::atomic<std::uint64_t> staging_counter{0};

// Removes a file; one that does not exist is no failure.
std::expected<void, std::string> remove_if_present(const fs::path& path) {
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().kind != platform::ErrorKind::NotFound) return io_failure(std::move(removed.error()));
  return {};
}

// An existing file makes the open fail instead of being overwritten, so leftovers must be removed
// beforehand.
constexpr platform::OpenOptions kCreateNew{.read = false, .write = true, .create_new = true};

// Copies above this size write and hash on a second thread.
constexpr std::uint64_t kPipelinedCopyThreshold = 4 * kCopyBufferSize;

// Writes chunks to a file and feeds them to a SHA-256, either at once on the calling
// thread or on a thread of its own, one chunk behind the caller. A chunk handed over must
// stay untouched until the next `submit` or `finish` returns.
class ChunkSink {
 public:
  ChunkSink(platform::File& destination, bool threaded) : destination_(destination) {
    // Started in the constructor body, when the semaphores and the digest that run() uses already
    // exist.
    if (threaded) thread_ = std::jthread([this] { run(); });
  }
  // Needed when a copy returns early: run() does not look at the jthread's stop token, so a plain
  // join would wait forever on ready_.
  ~ChunkSink() { (void)finish(); }
  ChunkSink(const ChunkSink&) = delete;
  ChunkSink& operator=(const ChunkSink&) = delete;

  // With a thread, the error of one chunk shows only at the next submit or in finish, since this
  // returns before the chunk is written.
  platform::IoResult<void> submit(std::span<const std::byte> chunk) {
    if (!thread_.joinable()) return consume(chunk);
    idle_.acquire();  // the previous chunk is written and hashed
    if (error_) {
      // Gives the token back, or the later finish() would block forever on idle_.
      idle_.release();
      return std::unexpected(*error_);
    }
    // Written only while idle_ is held, when the worker is waiting on ready_; the release then
    // hands the chunk over. This is why pending_ needs no lock.
    pending_ = chunk;
    ready_.release();
    return {};
  }

  // Waits for the last chunk and gives the digest of everything written.
  platform::IoResult<Sha256Digest> finish() {
    if (thread_.joinable()) {
      idle_.acquire();
      // Set with idle_ held, so the last chunk is done and the worker is waiting. After the join
      // the thread is no longer joinable, and a second call, such as the destructor's, skips this
      // block.
      stopping_ = true;
      ready_.release();
      thread_.join();
    }
    // Checked before the digest, which after a failed write would cover only part of the data.
    if (error_) return std::unexpected(*error_);
    return digest_.finish();
  }

 private:
  platform::IoResult<void> consume(std::span<const std::byte> chunk) {
    // Written first, hashed second, so that a chunk whose write failed never enters the digest.
    if (auto w = destination_.write_all(chunk); !w) return w;
    digest_.update(chunk);
    return {};
  }
  void run() {
    const net::OpensslThreadStateRelease release;  // the digest's per-thread state
    for (;;) {
      ready_.acquire();
      // The wake-up from finish() carries no new chunk; pending_ still names the old one and must
      // not be consumed twice.
      if (stopping_) return;
      if (!error_) {
        if (auto w = consume(pending_); !w) error_ = std::move(w.error());
      }
      // Released after a failed write too, as the caller would otherwise wait forever; it reads
      // error_ once it holds the token.
      idle_.release();
    }
  }

  platform::File& destination_;
  Sha256 digest_;
  std::span<const std::byte> pending_;
  std::optional<platform::IoError> error_;
  bool stopping_ = false;
  // The two semaphores pass one token back and forth. idle_ starts at 1, so the first submit goes
  // through at once, and ready_ at 0, so the worker waits for it.
  std::binary_semaphore ready_{0};
  std::binary_semaphore idle_{1};
  std::jthread thread_;
};

}  // namespace

std::string Artifact::to_json() const {
  Json object = Json::object();
  object["version"] = version;
  object["url"] = url;
  object["hash"] = hash;
  object["original_size"] = original_size;
  object["compressed_size"] = compressed_size;
  object["compression"] = std::string(compression_json_name(compression));
  object["etag"] = etag ? Json(*etag) : Json(nullptr);
  // Gives one compact line. The replace handler swaps invalid UTF-8, possible in a tag sent by a
  // server, for a replacement character where dump would otherwise throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Artifact> Artifact::from_json(std::string_view bytes) {
  auto document = parse_strict_json(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  auto version = require_u64(*document, "version");
  auto url = require_string(*document, "url");
  auto hash = require_string(*document, "hash");
  auto original = require_u64(*document, "original_size");
  auto compressed = require_u64(*document, "compressed_size");
  auto compression_name = require_string(*document, "compression");
  // The version is bounded before it is narrowed to 32 bits: 4294967297 would otherwise turn into
  // 1 and pass as a known version.
  if (!version || *version > UINT32_MAX || !url || !hash || !original || !compressed || !compression_name) {
    return std::nullopt;
  }
  auto compression = compression_from_json_name(*compression_name);
  if (!compression) return std::nullopt;
  Artifact artifact{static_cast<std::uint32_t>(*version), std::move(*url), std::move(*hash), *original, *compressed,
                    *compression, std::nullopt};
  // An absent tag and a null one mean the same; a tag of another type rejects the whole record.
  auto etag = document->find("etag");
  if (etag != document->end() && !etag->is_null()) {
    if (!etag->is_string()) return std::nullopt;
    artifact.etag = etag->get<std::string>();
  }
  return artifact;
}

// The etag is left out, since it describes the server's answer and not the entry. Any other
// difference makes prepare_artifact start the file afresh.
bool Artifact::matches(const FileEntry& entry) const {
  return version == 1 && url == entry.url && entry.hash.has_text(hash) && original_size == entry.original_size &&
         compressed_size == entry.compressed_size && compression == entry.compression;
}

// Index 3 with suffix "part" gives "3.part" in the staging folder.
fs::path staged_file(const fs::path& staging, std::uint64_t index, std::string_view suffix) {
  return staging / fmt::format("{}.{}", index, suffix);
}

// The number of bytes the server sends: for an uncompressed entry compressed_size is ignored.
std::uint64_t transport_size_of(const FileEntry& entry) {
  return entry.compression == Compression::None ? entry.original_size : entry.compressed_size;
}

std::expected<fs::path, std::string> create_staging_dir() {
  auto root = data_subfolder("staging");
  if (!root) return std::unexpected(root.error());
  const std::int64_t now = platform::now_unix_ns();
  if (now < 0) return std::unexpected(std::string("системные часы установлены раньше 1970 года"));
  // Process id, clock and counter together: process 812 at time 5000 makes "812-5000-0" on its
  // first call. The counter keeps two calls apart that read the same time.
  const fs::path folder = *root / fmt::format("{}-{}-{}", ::getpid(), now, staging_counter.fetch_add(1));
  if (auto created = platform::create_dir(folder, false); !created) return io_failure(std::move(created.error()));
  return folder;
}

// The record is rewritten in place. A write cut short leaves incomplete JSON, which from_json
// rejects, and prepare_artifact then starts the file afresh.
std::expected<void, std::string> write_artifact_meta(const fs::path& path, const Artifact& artifact) {
  const std::string text = artifact.to_json();
  auto file = platform::File::open(path, {.read = false, .write = true, .create = true, .truncate = true});
  if (!file) return io_failure(std::move(file.error()));
  if (auto w = file->write_all(text); !w) return io_failure(std::move(w.error()));
  if (auto f = file->flush(); !f) return io_failure(std::move(f.error()));
  if (auto c = file->close(); !c) return io_failure(std::move(c.error()));
  return {};
}

std::expected<Artifact, std::string> prepare_artifact(const fs::path& staging, std::uint64_t index,
                                                      const FileEntry& entry) {
  const fs::path record = staged_file(staging, index, "meta");
  auto bytes = platform::read_file_limited(record, kPlanRecordLimit, "Artifact record too large");
  if (bytes) {
    // Only a matching record keeps the partial file and its tag. A damaged record or one of
    // another entry falls through to the fresh start below, like a missing one.
    if (auto stored = Artifact::from_json(*bytes); stored && stored->matches(entry)) return *stored;
  } else if (bytes.error().kind != platform::ErrorKind::NotFound && bytes.error().kind != platform::ErrorKind::InvalidData) {
    // Other read errors say nothing about the record's content, so the partial file is kept and
    // the call fails.
    return io_failure(std::move(bytes.error()));
  }
  // The old files go before the new record is written. In the other order, a stop in between would
  // leave old bytes beside a record that matches the new entry, and they would be continued.
  for (std::string_view suffix : {"part", "transport", "verified"}) {
    if (auto removed = remove_if_present(staged_file(staging, index, suffix)); !removed) {
      return std::unexpected(removed.error());
    }
  }
  Artifact fresh{1, entry.url, entry.hash.hex(), entry.original_size, entry.compressed_size, entry.compression, std::nullopt};
  if (auto written = write_artifact_meta(record, fresh); !written) return std::unexpected(written.error());
  return fresh;
}

// For 10 expected bytes the buffer holds min(10, kCopyBufferSize - 1) + 1 = 11, so a single read
// can already show that the source is too long; large files get kCopyBufferSize. On an error the
// destination may hold part of the data, and removing it is up to the caller.
std::expected<Sha256Digest, std::string> copy_with_size_check(ByteSource& source, platform::File& destination,
                                                              std::uint64_t expected_size,
                                                              std::atomic<bool>& cancel) {
  // Large copies write and hash each chunk on a second thread while the next chunk is read
  // (decoding is the other half of the work); small ones are not worth a thread.
  const bool pipelined = expected_size > kPipelinedCopyThreshold;
  // A small file needs no more than its size and one byte (which shows data past the
  // expected end); the buffers are not zero-filled, as every byte handed on is read first.
  const std::size_t buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, kCopyBufferSize - 1)) + 1;
  // The buffers outlive the sink, whose thread may still be reading the last chunk.
  const std::unique_ptr<std::byte[]> buffers[2] = {std::make_unique_for_overwrite<std::byte[]>(buffer_size),
                                                   std::make_unique_for_overwrite<std::byte[]>(pipelined ? buffer_size : 0)};
  ChunkSink sink(destination, pipelined);
  std::uint64_t count = 0;
  // With a thread the buffers alternate 0, 1, 0, 1: submitting buffer 1 returns only when buffer 0
  // has been written and hashed, so buffer 0 is free for the next read. Without one, buffer 0
  // serves every turn.
  for (int turn = 0;; turn = pipelined ? 1 - turn : 0) {
    if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
    auto n = source.read(std::span(buffers[turn].get(), buffer_size));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) {
      // The end of the source. In the threaded case a failed write of the last chunk shows up only
      // here, so it is reported before the size is judged.
      auto digest = sink.finish();
      if (!digest) return std::unexpected(write_failure_text(std::move(digest.error()), cancel));
      if (count != expected_size) return std::unexpected(std::string("Данные короче ожидаемого размера"));
      return *digest;
    }
    if (count > UINT64_MAX - *n) return std::unexpected(std::string("Переполнение размера"));
    count += *n;
    // Tested before the chunk is handed on, so the file never grows past its expected size: with
    // 10 expected and 8 counted, a read of 3 gives 11 and stops here.
    if (count > expected_size) return std::unexpected(std::string("Данные превышают ожидаемый размер"));
    if (auto taken = sink.submit(std::span<const std::byte>(buffers[turn].get(), *n)); !taken) {
      return std::unexpected(write_failure_text(std::move(taken.error()), cancel));
    }
  }
}

// Takes over the partial file and closes it after the first copy, so the caller can then remove it
// by path. On success only the verified file remains of the two made here.
std::expected<void, std::string> verify_staged_file(platform::File partial, const FileEntry& entry,
                                                    const fs::path& staging, std::uint64_t index,
                                                    std::uint64_t transport_size, std::atomic<bool>& cancel,
                                                    StagedFlush flush) {
  const bool flush_each = flush == StagedFlush::EachFile;
  // The copies fill the disk as the download did: a full one stops the job with its words.
  auto write_failed = [&](platform::IoError error) {
    return std::unexpected(write_failure_text(std::move(error), cancel));
  };
  const fs::path transport_path = staged_file(staging, index, "transport");
  const fs::path verified_path = staged_file(staging, index, "verified");

  // Copy the partial file into the transport file, exactly the transport size.
  {
    auto transport = platform::File::open(transport_path, kCreateNew);
    if (!transport) return write_failed(std::move(transport.error()));
    // The lambda gathers every failure of the copy in one result, so that closing and removing the
    // transport file is written once.
    auto copied = [&]() -> std::expected<void, std::string> {
      std::vector<std::byte> buffer(kCopyBufferSize);
      std::uint64_t count = 0;
      for (;;) {
        if (auto c = check_cancelled(cancel); !c) return std::unexpected(c.error());
        auto n = partial.read(buffer);
        if (!n) return io_failure(std::move(n.error()));
        if (*n == 0) break;
        if (count > UINT64_MAX - *n) return std::unexpected(std::string("Переполнение размера"));
        count += *n;
        if (count > transport_size) return std::unexpected(std::string("Данные превышают ожидаемый размер"));
        if (auto w = transport->write_all(std::span<const std::byte>(buffer.data(), *n)); !w) {
          return write_failed(std::move(w.error()));
        }
      }
      if (count != transport_size) return std::unexpected(std::string("Данные короче ожидаемого размера"));
      if (flush_each) {
        if (auto f = transport->flush(); !f) return write_failed(std::move(f.error()));
      }
      // The result of close counts, since a delayed write error may appear only then.
      if (auto c = transport->close(); !c) return write_failed(std::move(c.error()));
      return {};
    }();
    (void)partial.close();
    if (!copied) {
      (void)transport->close();
      (void)platform::remove_file(transport_path);
      return copied;
    }
  }

  // Opened anew because the handle from kCreateNew could only write.
  auto transport = platform::File::open_read(transport_path);
  if (!transport) {
    (void)platform::remove_file(transport_path);
    return io_failure(std::move(transport.error()));
  }
  std::unique_ptr<ByteSource> source;
  if (entry.compression == Compression::Zstd) {
    auto decoder = zstd_file_source(*transport);
    if (!decoder) {
      (void)platform::remove_file(transport_path);
      return std::unexpected(decoder.error());
    }
    source = std::move(*decoder);
  } else {
    source = file_source(*transport);
  }

  auto verified = platform::File::open(verified_path, kCreateNew);
  if (!verified) {
    (void)platform::remove_file(transport_path);
    return write_failed(std::move(verified.error()));
  }
  auto result = [&]() -> std::expected<void, std::string> {
    // The expected size and hash are those of the decoded content; the transport bytes were
    // checked for length alone.
    auto digest = copy_with_size_check(*source, *verified, entry.original_size, cancel);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != entry.hash) return std::unexpected(fmt::format("SHA-256 не совпадает: {}", entry.path));
    if (flush_each) {
      if (auto f = verified->flush(); !f) return write_failed(std::move(f.error()));
    } else {
      platform::start_writeback(*verified);  // ahead of the caller's flush of the volume
    }
    return {};
  }();
  // The source reads through the transport handle, so it is destroyed before that handle is
  // closed.
  source.reset();
  (void)transport->close();
  if (!result) {
    (void)verified->close();
    (void)platform::remove_file(verified_path);
    (void)platform::remove_file(transport_path);
    return result;
  }
  // Treated like a failed write: the verified name must not remain for a file whose data may be
  // incomplete.
  if (auto closed = verified->close(); !closed) {
    (void)platform::remove_file(verified_path);
    (void)platform::remove_file(transport_path);
    return write_failed(std::move(closed.error()));
  }
  (void)platform::remove_file(transport_path);
  return {};
}

// Three times the original size covers an uncompressed file held as part, transport and verified
// at once; twice the compressed size covers the two transport copies of a compressed one. A single
// file of 100 bytes, 40 compressed, adds 300 + 80 to the base, giving 67109244. No value means
// that the sum overflowed.
std::optional<std::uint64_t> estimate_required_space(const std::vector<FileEntry>& files) {
  std::uint64_t total = 67'108'864;
  for (const FileEntry& entry : files) {
    std::uint64_t original = 0;
    std::uint64_t compressed = 0;
    if (__builtin_mul_overflow(entry.original_size, std::uint64_t{3}, &original)) return std::nullopt;
    if (__builtin_mul_overflow(entry.compressed_size, std::uint64_t{2}, &compressed)) return std::nullopt;
    if (__builtin_add_overflow(total, original, &total)) return std::nullopt;
    if (__builtin_add_overflow(total, compressed, &total)) return std::nullopt;
  }
  return total;
}

std::expected<void, std::string> write_verified_files_list(const fs::path& staging,
                                                           const std::vector<FileEntry>& files) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The number is the position in `files`, so the list must be in the order used for staging, or
    // the names would point at the wrong copies.
    text += fmt::format("{}.verified\t{}\t{}\n", i, files[i].hash, files[i].path);
  }
  auto file = platform::File::open(staging / "verified-files.tsv",
                                   {.read = false, .write = true, .create = true, .truncate = true});
  if (!file) return io_failure(std::move(file.error()));
  if (auto w = file->write_all(text); !w) return io_failure(std::move(w.error()));
  if (auto c = file->close(); !c) return io_failure(std::move(c.error()));
  return {};
}

}  // namespace mirval
