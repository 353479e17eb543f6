#pragma once

// The single test behind every verdict of the repair pipeline: does one client file on
// disk match its manifest entry?

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/client_files/client_folder_walk.h"
#include "core/client_files/file_entry.h"
#include "core/client_files/verified_cache.h"

namespace mirval {

// The verdict on one client file.
struct FileCheckStatus {
  enum Kind : std::uint8_t {
    Valid,              // matches: by digest, by the cache, or exempt from content checks
    Missing,            // the file, a folder on its way or the root does not exist
    SizeMismatch,       // the entry states a size other than 0 and the file's differs
    HashMismatch,       // the digest differs from the entry's hash
    HashRequired,       // exists with an acceptable size, but the entry has no hash
    Skipped,            // not examined: only critical entries were asked for
    Cancelled,          // the job's cancel flag was raised
    ChangedDuringRead,  // size or last-write time changed while reading, or the byte count differs
    UnsafePath,         // refused path, a link on the way, or a folder or link where the file should be
    IoError,            // any other I/O failure; `error` holds its text
  };

  FileCheckStatus(Kind k = Valid) : kind(k) {}  // NOLINT: a plain verdict converts implicitly
  static FileCheckStatus io_error(std::string text) {
    FileCheckStatus status(IoError);
    status.error = std::move(text);
    return status;
  }

  Kind kind;
  std::string error;

  bool operator==(const FileCheckStatus&) const = default;
  bool operator==(Kind k) const { return kind == k; }
};

// The display form used in messages: the variant's name, and for an I/O error
// IoError("text") with the text escaped as a debug rendering escapes strings.
std::string to_string(const FileCheckStatus& status);

// Missing, SizeMismatch or HashMismatch: what downloading the file again can mend.
inline bool is_repairable(const FileCheckStatus& status) {
  return status == FileCheckStatus::Missing || status == FileCheckStatus::SizeMismatch ||
         status == FileCheckStatus::HashMismatch;
}

struct FileCheckResult {
  std::string path;                 // the entry's path exactly as given
  std::optional<CachedFile> record;  // only for Valid whose content was proven
  FileCheckStatus status;
};

// Checks one file under `root` against its entry; never fails otherwise than by status.
// `force` checks the content in full (no skipping, cached record ignored);
// `critical_only` gives Skipped for entries that are not critical unless forced; `cached`
// is this entry's record in the verified-files cache, if any. The cancel flag is tested
// at the start and before every read of a chunk.
FileCheckResult check_file_entry(const std::filesystem::path& root, const FileEntry& entry, bool force,
                                 bool critical_only, const CachedFileView* cached, const std::atomic<bool>& cancel);

// The same check for one of a series of files under one root: `walk` keeps the folders it
// opened for the next file. The verdicts are those of the form above.
FileCheckResult check_file_entry(ClientFolderWalk& walk, const FileEntry& entry, bool force, bool critical_only,
                                 const CachedFileView* cached, const std::atomic<bool>& cancel);

#ifdef MIRVAL_TEST_HOOKS
namespace test_hooks {
// Called after each chunk fed to the digest with the file's path and the bytes hashed so
// far; tests use it to change a file while it is being read. An empty function removes it.
void set_after_hashed_chunk(std::function<void(const std::filesystem::path&, std::uint64_t)> hook);
}  // namespace test_hooks
#endif

}  // namespace mirval

template <>
struct fmt::formatter<mirval::FileCheckStatus> : fmt::formatter<std::string_view> {
  auto format(const mirval::FileCheckStatus& status, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(mirval::to_string(status), ctx);
  }
};
