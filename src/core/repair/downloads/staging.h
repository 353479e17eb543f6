#pragma once

// The staging area: one folder per download plan under the data folder's "staging" folder,
// and the staged files of every plan file, named by its index in the plan:
//   "{i}.meta"      the Artifact record of a streamed transfer (for resuming it),
//   "{i}.part"      the partial transport being downloaded,
//   "{i}.transport" the complete transport, copied from the partial file for verification,
//   "{i}.verified"  the file as it is to be installed, size and SHA-256 checked.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"
#include "core/repair/downloads/byte_source.h"
#include "platform/file.h"

namespace mirval {

namespace fs = std::filesystem;

// A zstd transport up to this size is fetched whole into memory; larger ones, and plain
// files of any size, are streamed to disk and can be resumed.
inline constexpr std::uint64_t kInMemoryTransportLimit = 4'194'304;
// Buffer of every hashing copy.
inline constexpr std::size_t kCopyBufferSize = 1'048'576;

// The record of "{i}.meta": what the partial file beside it is a prefix of.
struct Artifact {
  std::uint32_t version = 1;
  std::string url;
  std::string hash;
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  Compression compression = Compression::None;
  std::optional<std::string> etag;

  std::string to_json() const;
  // Any defect gives no record: a damaged record simply counts as absent.
  static std::optional<Artifact> from_json(std::string_view bytes);
  bool matches(const FileEntry& entry) const;
};

// "{index}.{suffix}" in the staging folder.
fs::path staged_file(const fs::path& staging, std::uint64_t index, std::string_view suffix);

// A new, empty staging folder "{pid}-{ns}-{counter}" under the staging root.
std::expected<fs::path, std::string> create_staging_dir();

// The record to resume with: the stored one when it matches the entry, otherwise a fresh
// one (after removing the index's partial, transport and verified files) written to disk.
std::expected<Artifact, std::string> prepare_artifact(const fs::path& staging, std::uint64_t index,
                                                      const FileEntry& entry);
std::expected<void, std::string> write_artifact_meta(const fs::path& path, const Artifact& artifact);

// Who makes a staged file durable. `EachFile`: the call flushes what it writes before it
// succeeds. `ByCaller`: the caller stages many files and flushes the staging volume once,
// before it writes any record that relies on them (the pending install); a file staged
// but not yet flushed when the process dies is found missing or damaged and fetched again
// by whatever reads the staging folder next, as every reader checks it first.
enum class StagedFlush { EachFile, ByCaller };

// Copies the complete partial file into "{i}.transport", decodes it when compressed, and
// writes "{i}.verified" with its size and SHA-256 checked. Takes the partial file over and
// closes it; removes the transport file in every case, the verified file on failure. The
// transport file never outlives the call, so with `ByCaller` it is not flushed either. A
// write that finds the disk full raises `cancel` (see `write_failure_text`).
std::expected<void, std::string> verify_staged_file(platform::File partial, const FileEntry& entry,
                                                    const fs::path& staging, std::uint64_t index,
                                                    std::uint64_t transport_size, std::atomic<bool>& cancel,
                                                    StagedFlush flush = StagedFlush::EachFile);

// Copies exactly `expected_size` bytes from `source` to `destination` and gives their
// SHA-256. The size is checked before every write; the destination is neither flushed nor
// closed. A write that finds the disk full raises `cancel`.
std::expected<Sha256Digest, std::string> copy_with_size_check(ByteSource& source, platform::File& destination,
                                                              std::uint64_t expected_size,
                                                              std::atomic<bool>& cancel);

// Staging space for a list: 64 MiB + sum(3 x original + 2 x compressed); none on overflow.
std::optional<std::uint64_t> estimate_required_space(const std::vector<FileEntry>& files);

// Writes "verified-files.tsv": "{i}.verified\t{hash}\t{path}\n" per file, whole, in place.
std::expected<void, std::string> write_verified_files_list(const fs::path& staging,
                                                           const std::vector<FileEntry>& files);

// Bytes that travel for an entry: the original size for plain files, else the compressed one.
std::uint64_t transport_size_of(const FileEntry& entry);

}  // namespace mirval
