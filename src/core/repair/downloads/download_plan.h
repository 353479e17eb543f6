#pragma once

// The two records that let an interrupted repair carry on in the next run: the download
// plan (files a run set out to download, and the staging folder that receives them) and
// the pending install (files staged and verified, waiting to be installed). One of each at
// most per client folder, named by the client folder key in the data folder's "downloads"
// and "pending" folders. Also the record-file primitives they share: the atomic write and
// setting a damaged or outdated record aside.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"
#include "platform/io_error.h"

namespace mirval {

namespace fs = std::filesystem;

// Longest serialised record that is written or read: 32 MiB.
inline constexpr std::uint64_t kPlanRecordLimit = 33'554'432;

// The JSON names of the compression variants: "None", "Zstd", "Lz4Frame".
std::string_view compression_json_name(Compression compression);
std::expected<Compression, std::string> compression_from_json_name(std::string_view name);

// A download plan or a pending install: both have the same five fields.
struct PlanRecord {
  std::uint32_t version = 1;
  fs::path root;
  std::string profile;
  fs::path staging;
  std::vector<FileEntry> files;

  // Reads a record by the strict record rules; the text is for diagnostics only.
  static std::expected<PlanRecord, std::string> from_json(std::string_view bytes);
};
struct Plan : PlanRecord {
  static std::expected<Plan, std::string> from_json(std::string_view bytes);
};
struct Pending : PlanRecord {
  static std::expected<Pending, std::string> from_json(std::string_view bytes);
};

// The front of either record.
struct Owner {
  std::uint32_t version = 1;
  fs::path root;
  std::string profile;

  static std::expected<Owner, std::string> from_json(std::string_view bytes);
};

// An independent copy of an entry.
FileEntry clone(const FileEntry& entry);

std::expected<fs::path, std::string> download_plan_path(const fs::path& client_folder);
std::expected<fs::path, std::string> pending_plan_path(const fs::path& client_folder);

// Writes a new plan; refuses an empty list and never replaces an existing plan.
std::expected<void, std::string> write_download_plan(const fs::path& client_folder, std::string_view profile,
                                                     const fs::path& staging, const std::vector<FileEntry>& files);
// Writes the pending install, replacing an existing one.
std::expected<void, std::string> write_pending_plan(const fs::path& client_folder, std::string_view profile,
                                                    const fs::path& staging, const std::vector<FileEntry>& files);
// A missing plan is success.
std::expected<void, std::string> remove_download_plan(const fs::path& client_folder);

std::expected<bool, std::string> pending_install_exists(const fs::path& client_folder);

// True when a record of another known server was found and set aside as outdated.
std::expected<bool, std::string> check_plan_owner(const fs::path& client_folder, std::string_view profile,
                                                  const fs::path& record_file);
std::expected<bool, std::string> plan_owner_conflict(const fs::path& client_folder, std::string_view profile);
std::expected<bool, std::string> pending_owner_conflict(const fs::path& client_folder, std::string_view profile);

// "1" and "26" share one client and count as the same server.
bool same_server_profile(std::string_view a, std::string_view b);

// Writes beside the target under "{name}.tmp-{pid}", flushes, and moves it over the target.
std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes);
// Moves a damaged file to "{name}.corrupt-{pid}", or deletes it when that fails.
void set_aside_corrupt_file(const fs::path& path);
// Moves an outdated record to its name with the extension replaced by "stale-{ns}".
std::expected<void, std::string> set_aside_stale_plan(const fs::path& path);

// Reads at most kPlanRecordLimit + 1 bytes of a record file (so a longer file shows as
// longer than the limit without being read whole). Links are not followed.
platform::IoResult<std::string> read_record_bytes(const fs::path& path);

// Serialisation of a record in its compact written form. Fails only for a folder path
// that is not valid UTF-8.
std::expected<std::string, std::string> plan_record_to_json(const PlanRecord& record);

// Path equality of the pipeline: equal component sequences, "." and repeated or trailing
// separators ignored.
bool same_path(const fs::path& a, const fs::path& b);
// True when `inner` lies inside `outer` (the components of `outer` are a prefix of its own).
bool path_is_within(const fs::path& inner, const fs::path& outer);

}  // namespace mirval
