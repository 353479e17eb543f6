#pragma once

// The verified-files cache: for one client folder and one server profile, every file a
// check proved to match its manifest hash, with the size and last-write time it had then.
// A later check may accept an unchanged file without reading it. The cache is an
// optimisation only: a damaged or foreign cache file is set aside and read as empty.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client_files/verified_records.h"
#include "core/common/distinct_texts.h"
#include "platform/io_error.h"
#include "platform/metadata.h"

namespace mirval {

// Largest cache file, in bytes, tested on the bytes read or about to be written.
inline constexpr std::uint64_t kMaxCacheFileBytes = 33'554'432;
inline constexpr std::size_t kMaxCacheRecords = 200'000;

// The cache of one folder and profile in memory, keyed by safe client path.
struct LoadedCache {
  VerifiedRecords records;
  bool verified = false;
};

// One element of "files" in the cache file, as stored.
struct CacheRecord {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // ns since the UNIX epoch
  std::string hash;
};

// The cache file as stored: one JSON object, written with its keys in this order.
struct CacheFile {
  std::uint32_t version = 1;
  std::string root;
  std::string profile;
  bool verified = false;
  std::vector<CacheRecord> files;
};

// Reads the JSON of a cache file. Unknown keys are skipped at both levels and "verified"
// may be absent; a repeated key, a missing required key, a value of the wrong type, a
// negative or fractional number, trailing data, or more than `max_records` records make
// it unreadable (an English text says why).
std::expected<CacheFile, std::string> parse_cache_file(std::string_view json,
                                                       std::size_t max_records = kMaxCacheRecords);

// Compact JSON with the keys in their fixed order; nothing when the text would exceed
// `limit` bytes. Every string must be valid UTF-8.
std::optional<std::string> write_cache_file(const CacheFile& file, std::uint64_t limit = kMaxCacheFileBytes);

// "{folder key}-{profile}.json" in `cache_dir`. The profile is 1 to 32 of A-Z, a-z, 0-9,
// "-" and "_", else invalid input "Недопустимый профиль кэша"; the client folder must
// canonicalise.
platform::IoResult<std::filesystem::path> cache_file_path(const std::filesystem::path& cache_dir,
                                                          const std::filesystem::path& client_folder,
                                                          std::string_view profile);

// The cache of the folder and profile. A missing file gives an empty cache; a damaged or
// foreign one is copied to "{name}.bad-{ns}", deleted, and gives an empty cache. Fails
// only when the name cannot be formed, the file cannot be read, or setting it aside fails.
platform::IoResult<LoadedCache> load_verified_cache(const std::filesystem::path& cache_dir,
                                                    const std::filesystem::path& client_folder,
                                                    std::string_view profile);

// load_verified_cache() in its two steps, for a caller that may still fail before it is
// ready to change anything on disk. The first reads and changes nothing: a damaged or
// foreign file gives an empty cache with `damaged` set. The second sets the file aside as
// load_verified_cache() does (a file no longer there is nothing to set aside).
struct CacheRead {
  LoadedCache cache;
  bool damaged = false;
};
platform::IoResult<CacheRead> read_verified_cache(const std::filesystem::path& cache_dir,
                                                  const std::filesystem::path& client_folder,
                                                  std::string_view profile);
platform::IoResult<void> set_aside_verified_cache(const std::filesystem::path& cache_dir,
                                                  const std::filesystem::path& client_folder,
                                                  std::string_view profile);

// Replaces the cache file of the folder and profile by one holding `records` in order.
// A record whose last-write time lies before 1970 or beyond 64-bit nanoseconds, or whose
// path or hash is not valid UTF-8, cannot be stored and is left out: that file is simply
// hashed again next time.
platform::IoResult<void> save_verified_cache(const std::filesystem::path& cache_dir,
                                             const std::filesystem::path& client_folder, std::string_view profile,
                                             bool verified,
                                             const std::vector<std::pair<std::string, CachedFile>>& records);

// A cache file built record by record, for a check that proves its files one after the
// other: the records are tested and their text written as they come, so that saving at the
// end costs little more than the write. Stores what save_verified_cache() stores, with the
// same refusals.
class VerifiedCacheWriter {
 public:
  // Room for `most_records` records; more are refused at save().
  explicit VerifiedCacheWriter(std::size_t most_records);
  VerifiedCacheWriter(const VerifiedCacheWriter&) = delete;
  VerifiedCacheWriter& operator=(const VerifiedCacheWriter&) = delete;

  // The next record. A path that is not safe or comes twice makes save() fail; a record that
  // cannot be stored is left out.
  void add(std::string_view path, const CachedFile& record);

  // Replaces the cache file of the folder and profile by one holding the records added.
  platform::IoResult<void> save(const std::filesystem::path& cache_dir, const std::filesystem::path& client_folder,
                                std::string_view profile, bool verified);

 private:
  std::size_t most_;
  bool too_many_ = false;
  std::optional<platform::IoError> record_fault_;  // the first record refused
  std::vector<std::string> paths_;                 // the records' safe paths, reserved for `most_`
  DistinctTexts seen_;
  std::string records_text_;  // the stored records, comma separated
};

// Moves `source` onto `target` in one step, replacing it. When that fails while the
// target exists, the target is deleted and the move tried once more.
platform::IoResult<void> rename_over(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace mirval
