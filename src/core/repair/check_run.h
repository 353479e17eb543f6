#pragma once

// The first phase of a check job: folder lock, manifests, the check of every file, the
// report and the verified-files cache. Runs that repair continue into the repair run.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/client_files/client_folder_walk.h"
#include "core/client_files/file_check.h"
#include "core/client_files/file_entry.h"
#include "core/client_files/server_overlay.h"
#include "core/client_files/verified_cache.h"
#include "core/common/sha256.h"
#include "core/repair/check_job.h"

namespace mirval {

// The working state of one run, shared by the check and the repair steps.
struct CheckRun {
  CheckRequest& request;
  bool full_verify;          // the run's own copy; the start-of-run steps may raise it
  std::string run_profile;   // "26" as "1"
  CheckMode mode;
  EffectiveManifest manifest;  // its files are the run list
  Sha256Digest fingerprint{};
  bool fingerprint_matched = false;
  bool cancelled_at_start = false;
  std::vector<FileEntry> repair_list;
};

// Runs the whole job; it sends its own messages, the last one included, and gives an error
// text for the job thread to report.
std::expected<void, std::string> run_check_and_update(CheckRequest& request);

// Whether checking an entry is expected to read none of its content.
using ReadsNothing = std::function<bool(const FileEntry&)>;

// Checks `entries` on the checking threads, each walking the client folder with its own open
// folders, and hands the verdicts to `take` in the order of `entries` until it returns false.
// A paused job starts no new file and takes no verdict; a cancel ends the run without taking
// the verdicts of files not started, and once the run has ended no file starts at all.
// Given `reads_nothing`, the calling thread checks alone at first, and starts the threads at
// the first entry expected to be read, or once the rest at its pace would take it more than
// a few milliseconds.
void check_in_order(CheckRequest& request, std::span<const FileEntry* const> entries,
                    const std::function<FileCheckResult(const FileEntry&, ClientFolderWalk&)>& check,
                    const std::function<bool(const FileEntry&, FileCheckResult&)>& take,
                    const ReadsNothing& reads_nothing = {});

// Reads a local manifest or overlay of at most 32 MiB, as UTF-8.
std::expected<std::string, std::string> read_xml_file_capped(const std::filesystem::path& path);

// Some entry is "system/l2.exe" (ASCII case ignored), not existence-only, with a 64-byte hash.
bool has_verifiable_game_exe(std::span<const FileEntry> entries);

// All entries in order, or only the critical ones.
std::vector<const FileEntry*> collect_entries_to_check(std::span<const FileEntry> entries, bool critical_only);

// The common (non-server) entries keyed by their lower-cased path, sorted by that key
// (entries of equal keys in the order given). The keys share one block of text, so that a
// list of 200,000 files costs a few allocations instead of one per key.
struct CommonFileKeys {
  struct Key {
    std::size_t at = 0;
    std::size_t size = 0;
    const FileEntry* entry = nullptr;
  };
  std::string text;
  std::vector<Key> keys;

  std::string_view of(const Key& key) const { return std::string_view(text).substr(key.at, key.size); }
};
CommonFileKeys common_file_keys(std::span<const FileEntry> entries);

// The digest of the common files' paths, hashes, sizes and existence-only flags: equal for
// two lists exactly when they list the common files alike.
Sha256Digest fingerprint_file_list(std::span<const FileEntry> entries);

// The "cache" folder of the data folder, created when missing.
std::expected<std::filesystem::path, std::string> cache_dir();

}  // namespace mirval
