/*
 * Keeps two JSON records per client folder, a download plan and a pending plan, each holding the
 * folder, the server profile, the staging folder and the file entries. Writing resolves the paths,
 * serialises the record, checks its size and replaces the target through a temporary file. Reading
 * goes from strict JSON to typed fields and stops at the first bad one. The ownership checks read
 * only a record's version, root and profile, and move a plan of another profile out of the way. No
 * state is held in memory between calls, so the files on disk decide what each call sees.
 */
#include "core/repair/downloads/download_plan.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/client_files/client_folder_key.h"
#include "core/client_files/safe_path.h"
#include "core/common/data_folder.h"
#include "core/common/strict_json.h"
#include "core/common/unicode.h"
#include "core/install/replace_file.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace mirval {

namespace {

using platform::io_failure;

using platform::io_error_text;

std::expected<void, std::string> replace_file_overwriting(const fs::path& source, const fs::path& target) {
  return install::replace_file(source, target, true);
}

// An empty name or one that is not valid UTF-8 becomes "marker", so that the names derived from it
// can be formatted as text.
std::string file_name_or_marker(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "marker";
  return name;
}

// The file name is a key of the canonical folder path, so different spellings of one folder lead
// to the same record. A folder that cannot be resolved has no record path, and the callers fail
// with it.
std::expected<fs::path, std::string> record_path(const fs::path& client_folder, std::string_view subfolder) {
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return io_failure(std::move(canonical.error()));
  auto folder = data_subfolder(subfolder);
  if (!folder) return std::unexpected(folder.error());
  return *folder / fmt::format("{}.json", folder_key_of_canonical(*canonical));
}

// Test of existence with links followed: false for a missing file (or a dangling link).
std::expected<bool, std::string> exists_followed(const fs::path& path) {
  auto meta = platform::metadata(path);
  if (meta) return true;
  if (meta.error().kind == platform::ErrorKind::NotFound) return false;
  return io_failure(std::move(meta.error()));
}

// The keys written here are those entry_from_json requires; a field added or renamed on one side
// must change on the other too.
Json entry_to_json(const FileEntry& entry) {
  Json object = Json::object();
  object["path"] = entry.path;
  object["hash"] = entry.hash.hex();
  object["original_size"] = entry.original_size;
  object["compressed_size"] = entry.compressed_size;
  object["url"] = entry.url;
  object["compression"] = std::string(compression_json_name(entry.compression));
  object["status"] = entry.status;
  object["critical"] = entry.critical;
  object["existence_only"] = entry.existence_only;
  return object;
}

// Every field is required and none has a default, so a record lacking one is refused as a whole.
// The values are moved into the entry only after all checks have passed.
std::expected<FileEntry, std::string> entry_from_json(const Json& object) {
  if (!object.is_object()) return std::unexpected(std::string("file entry must be an object"));
  FileEntry entry;
  auto path = require_string(object, "path");
  if (!path) return std::unexpected(path.error());
  auto hash_text = require_string(object, "hash");
  if (!hash_text) return std::unexpected(hash_text.error());
  const auto hash = FileHash::from_text(*hash_text);
  if (!hash) return std::unexpected(fmt::format("`hash` is not a SHA-256: `{}`", *hash_text));
  auto original = require_u64(object, "original_size");
  if (!original) return std::unexpected(original.error());
  auto compressed = require_u64(object, "compressed_size");
  if (!compressed) return std::unexpected(compressed.error());
  auto url = require_string(object, "url");
  if (!url) return std::unexpected(url.error());
  auto compression_name = require_string(object, "compression");
  if (!compression_name) return std::unexpected(compression_name.error());
  auto compression = compression_from_json_name(*compression_name);
  if (!compression) return std::unexpected(compression.error());
  auto status = require_string(object, "status");
  if (!status) return std::unexpected(status.error());
  auto critical = require_bool(object, "critical");
  if (!critical) return std::unexpected(critical.error());
  auto existence_only = require_bool(object, "existence_only");
  if (!existence_only) return std::unexpected(existence_only.error());
  entry.path = std::move(*path);
  entry.hash = *hash;
  entry.original_size = *original;
  entry.compressed_size = *compressed;
  entry.url = std::move(*url);
  entry.compression = *compression;
  entry.status = std::move(*status);
  entry.critical = *critical;
  entry.existence_only = *existence_only;
  return entry;
}

// Looks at three fields only, so the owner can still be read when the staging path or the file
// list of the record is unusable.
std::expected<Owner, std::string> owner_from_document(const Json& document) {
  if (!document.is_object()) return std::unexpected(std::string("record must be a JSON object"));
  auto version = require_u64(document, "version");
  if (!version) return std::unexpected(version.error());
  // Checked before the cast to 32 bits: 4294967297 would otherwise wrap to 1 and pass for the
  // supported version.
  if (*version > UINT32_MAX) return std::unexpected(std::string("version out of range"));
  auto root = require_string(document, "root");
  if (!root) return std::unexpected(root.error());
  auto profile = require_string(document, "profile");
  if (!profile) return std::unexpected(profile.error());
  return Owner{static_cast<std::uint32_t>(*version), fs::path(*root), std::move(*profile)};
}

// Both kinds of record are written here; is_plan selects the target path and whether an existing
// record blocks the write. Nothing is written until the paths are resolved and the text is built
// and measured.
std::expected<void, std::string> write_record(const fs::path& client_folder, std::string_view profile,
                                              const fs::path& staging, const std::vector<FileEntry>& files,
                                              std::string_view too_large, bool is_plan) {
  auto canonical_root = platform::canonical_path(client_folder);
  if (!canonical_root) return io_failure(std::move(canonical_root.error()));
  auto canonical_staging = platform::canonical_path(staging);
  if (!canonical_staging) return io_failure(std::move(canonical_staging.error()));
  PlanRecord record;
  record.root = *canonical_root;
  record.profile = std::string(profile);
  record.staging = *canonical_staging;
  record.files.reserve(files.size());
  for (const FileEntry& entry : files) record.files.push_back(clone(entry));
  auto text = plan_record_to_json(record);
  if (!text) return std::unexpected(text.error());
  // The limit applies to the serialised bytes, not to the number of files. A text of exactly the
  // limit is accepted, and check_plan_owner accepts the same size when reading.
  if (text->size() > kPlanRecordLimit) return std::unexpected(std::string(too_large));
  auto path = is_plan ? download_plan_path(client_folder) : pending_plan_path(client_folder);
  if (!path) return std::unexpected(path.error());
  // A download plan is never written over an existing one; it has to be removed or set aside
  // first. A pending plan replaces its predecessor.
  if (is_plan) {
    auto exists = exists_followed(*path);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::unexpected(std::string("Уже существует незавершённый план загрузки"));
  }
  return write_file_atomic(*path, *text);
}

// Splits a path into parts for comparison. Doubled and trailing separators and "." vanish, while
// ".." stays an ordinary part and is not resolved. For example "C:\a\.\b/" gives "C:", "a", "b".
std::vector<std::string> components(const fs::path& path) {
  // Both "/" and "\\" separate: records may come from a system that writes either.
  std::vector<std::string> parts;
  const std::string& text = path.native();
  std::size_t begin = 0;
  // The leading separator is kept as a part of its own, so that "/a" and the relative "a" stay
  // different.
  if (!text.empty() && (text[0] == '/' || text[0] == '\\')) parts.emplace_back("/");
  while (begin <= text.size()) {
    std::size_t end = text.find_first_of("/\\", begin);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    begin = end + 1;
  }
  return parts;
}

}  // namespace

// These names are stored in the records and must match compression_from_json_name exactly;
// changing one makes records already on disk unreadable.
std::string_view compression_json_name(Compression compression) {
  switch (compression) {
    case Compression::None: return "None";
    case Compression::Zstd: return "Zstd";
    case Compression::Lz4Frame: return "Lz4Frame";
  }
  // Reached only by a value outside the enumerators.
  return "None";
}

std::expected<Compression, std::string> compression_from_json_name(std::string_view name) {
  if (name == "None") return Compression::None;
  if (name == "Zstd") return Compression::Zstd;
  if (name == "Lz4Frame") return Compression::Lz4Frame;
  return std::unexpected(fmt::format("unknown compression `{}`", name));
}

FileEntry clone(const FileEntry& entry) { return entry; }

// Gives a record only when every entry is valid; one bad entry fails the whole list. The version
// is copied without being compared to a supported one, so that check is left to the caller.
std::expected<PlanRecord, std::string> PlanRecord::from_json(std::string_view bytes) {
  auto document = parse_strict_json(bytes);
  if (!document) return std::unexpected(document.error());
  auto owner = owner_from_document(*document);
  if (!owner) return std::unexpected(owner.error());
  auto staging = require_string(*document, "staging");
  if (!staging) return std::unexpected(staging.error());
  auto files = require_field(*document, "files");
  if (!files) return std::unexpected(files.error());
  if (!(*files)->is_array()) return std::unexpected(std::string("field `files` must be an array"));
  PlanRecord record;
  record.version = owner->version;
  record.root = std::move(owner->root);
  record.profile = std::move(owner->profile);
  record.staging = fs::path(*staging);
  record.files.reserve((*files)->size());
  for (const Json& item : **files) {
    auto entry = entry_from_json(item);
    if (!entry) return std::unexpected(entry.error());
    record.files.push_back(std::move(*entry));
  }
  return record;
}

// Plan and Pending share one format and differ only in type, so the text itself does not tell
// which of the two it was written as.
std::expected<Plan, std::string> Plan::from_json(std::string_view bytes) {
  auto record = PlanRecord::from_json(bytes);
  if (!record) return std::unexpected(record.error());
  return Plan{std::move(*record)};
}

std::expected<Pending, std::string> Pending::from_json(std::string_view bytes) {
  auto record = PlanRecord::from_json(bytes);
  if (!record) return std::unexpected(record.error());
  return Pending{std::move(*record)};
}

// The whole text must still parse as strict JSON, but the file entries are not converted or
// checked.
std::expected<Owner, std::string> Owner::from_json(std::string_view bytes) {
  auto document = parse_strict_json(bytes);
  if (!document) return std::unexpected(document.error());
  return owner_from_document(*document);
}

// Paths are stored as native text, so they are tested for UTF-8 first and get a clear message
// instead of a serialiser error.
std::expected<std::string, std::string> plan_record_to_json(const PlanRecord& record) {
  if (!is_valid_utf8(record.root.native()) || !is_valid_utf8(record.staging.native())) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  Json document = Json::object();
  document["version"] = record.version;
  document["root"] = record.root.native();
  document["profile"] = record.profile;
  document["staging"] = record.staging.native();
  Json files = Json::array();
  for (const FileEntry& entry : record.files) files.push_back(entry_to_json(entry));
  document["files"] = std::move(files);
  // The other strings are not tested beforehand; an exception thrown while dumping becomes an
  // error text here and does not leave the function.
  try {
    return document.dump();
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
}

std::expected<fs::path, std::string> download_plan_path(const fs::path& client_folder) {
  return record_path(client_folder, "downloads");
}

std::expected<fs::path, std::string> pending_plan_path(const fs::path& client_folder) {
  return record_path(client_folder, "pending");
}

// An empty list is refused here, whereas write_pending_plan accepts one.
std::expected<void, std::string> write_download_plan(const fs::path& client_folder, std::string_view profile,
                                                     const fs::path& staging, const std::vector<FileEntry>& files) {
  if (files.empty()) return std::unexpected(std::string("Пустой план загрузки"));
  return write_record(client_folder, profile, staging, files, "План загрузки превышает 32 MiB", true);
}

std::expected<void, std::string> write_pending_plan(const fs::path& client_folder, std::string_view profile,
                                                    const fs::path& staging, const std::vector<FileEntry>& files) {
  return write_record(client_folder, profile, staging, files, "План восстановления превышает 32 MiB", false);
}

// A plan that is already gone counts as removed, so the call can be repeated.
std::expected<void, std::string> remove_download_plan(const fs::path& client_folder) {
  auto path = download_plan_path(client_folder);
  if (!path) return std::unexpected(path.error());
  auto removed = platform::remove_file(*path);
  if (!removed && removed.error().kind != platform::ErrorKind::NotFound) return io_failure(std::move(removed.error()));
  return {};
}

// Only the presence of the record is tested, not its content, so a damaged one counts too. Links
// are not followed: a dangling link also gives true, unlike in exists_followed.
std::expected<bool, std::string> pending_install_exists(const fs::path& client_folder) {
  auto path = pending_plan_path(client_folder);
  if (!path) return std::unexpected(path.error());
  auto meta = platform::symlink_metadata(*path);
  if (meta) return true;
  if (meta.error().kind == platform::ErrorKind::NotFound) return false;
  return io_failure(std::move(meta.error()));
}

// Profiles "1" and "26" count as one server: "1" with "26" is the same, "2" with "26" is not. Any
// other profile matches only itself.
bool same_server_profile(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto shared = [](std::string_view p) { return p == "1" || p == "26"; };
  return shared(a) && shared(b);
}

// True means that the record belonged to another profile and has already been moved aside, so the
// call changes the disk. False covers a missing record, one of the same server and one that cannot
// be attributed; these stay where they are. Failures to reach or move the file are errors.
std::expected<bool, std::string> check_plan_owner(const fs::path& client_folder, std::string_view profile,
                                                  const fs::path& record_file) {
  auto exists = exists_followed(record_file);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  // Runs before the content is read, so that a refused record is never opened.
  if (auto guarded = reject_reparse_point(record_file); !guarded) return std::unexpected(guarded.error());
  auto bytes = read_record_bytes(record_file);
  if (!bytes) return io_failure(std::move(bytes.error()));
  // read_record_bytes stops one byte past the limit, so a larger size here means the record was
  // too long and the text is cut off.
  if (bytes->size() > kPlanRecordLimit) return false;
  auto owner = Owner::from_json(*bytes);
  if (!owner || owner->version != 1) return false;
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return io_failure(std::move(canonical.error()));
  // A record naming another folder is left alone, even though it was found under this folder's
  // key.
  if (!same_path(owner->root, *canonical)) return false;
  // An unknown profile is not treated as a conflict. With "3" in the record and "1" requested the
  // answer is false and the file stays.
  if (owner->profile != "1" && owner->profile != "2" && owner->profile != "26") return false;
  if (same_server_profile(owner->profile, profile)) return false;
  // If the move fails the caller gets the error, not true, because the old plan would still occupy
  // the path.
  if (auto moved = set_aside_stale_plan(record_file); !moved) return std::unexpected(moved.error());
  return true;
}

std::expected<bool, std::string> plan_owner_conflict(const fs::path& client_folder, std::string_view profile) {
  auto path = download_plan_path(client_folder);
  if (!path) return std::unexpected(path.error());
  return check_plan_owner(client_folder, profile, *path);
}

std::expected<bool, std::string> pending_owner_conflict(const fs::path& client_folder, std::string_view profile) {
  auto path = pending_plan_path(client_folder);
  if (!path) return std::unexpected(path.error());
  return check_plan_owner(client_folder, profile, *path);
}

// Readers of the target see the old content or the new, not a half-written file, since the bytes
// go to a temporary first and the replacement comes last.
std::expected<void, std::string> write_file_atomic(const fs::path& target, std::string_view bytes) {
  // The temporary lies in the target's own folder, so the replacement stays on one file system.
  // The process id keeps two processes from writing the same temporary.
  const fs::path temporary = target.parent_path() / fmt::format("{}.tmp-{}", file_name_or_marker(target), ::getpid());
  auto written = [&]() -> platform::IoResult<void> {
    auto file = platform::File::open(temporary, {.read = false, .write = true, .create = true, .truncate = true});
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto w = file->write_all(bytes); !w) return w;
    if (auto f = file->flush(); !f) return f;
    // The result of closing counts as part of the write: an error reported this late must still
    // prevent the replacement.
    return file->close();
  }();
  if (!written) {
    (void)platform::remove_file(temporary);
    return io_failure(std::move(written.error()));
  }
  return replace_file_overwriting(temporary, target);
}

// The content is kept under a new name for as long as possible: "k.json" becomes "k.json.corrupt-"
// and the process id. A second corrupt file of that name in the same process replaces the first.
void set_aside_corrupt_file(const fs::path& path) {
  const fs::path aside = path.parent_path() / fmt::format("{}.corrupt-{}", file_name_or_marker(path), ::getpid());
  // If the rename fails the file is deleted, so that it does not block the path; a failure of that
  // deletion is ignored.
  if (!replace_file_overwriting(path, aside)) (void)platform::remove_file(path);
}

// Unlike set_aside_corrupt_file this never deletes the record; when the move fails the plan stays
// in place and the caller is told.
std::expected<void, std::string> set_aside_stale_plan(const fs::path& path) {
  const std::int64_t now = platform::now_unix_ns();
  fs::path aside = path;
  // The extension is replaced, not appended: "k.json" becomes "k.stale-" and the time in
  // nanoseconds, so successive plans get names of their own. A clock before 1970 gives 0.
  aside.replace_extension(fmt::format("stale-{}", now < 0 ? 0 : now));
  auto moved = replace_file_overwriting(path, aside);
  if (!moved) return std::unexpected(fmt::format("Не удалось отложить устаревший план обновления: {}", moved.error()));
  return {};
}

// Returns at most one byte more than kPlanRecordLimit, which lets the caller tell a record that is
// too long without loading all of it.
platform::IoResult<std::string> read_record_bytes(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::string bytes;
  char chunk[65536];
  while (bytes.size() <= kPlanRecordLimit) {
    // With 10 bytes left to the limit this asks for 11, so the extra byte is read if there is one.
    // The loop condition keeps the request at 1 or more.
    const std::size_t want = std::min<std::uint64_t>(sizeof chunk, kPlanRecordLimit + 1 - bytes.size());
    auto n = file->read(std::as_writable_bytes(std::span(chunk, want)));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    bytes.append(chunk, *n);
  }
  return bytes;
}

// Compares text only: letter case matters, links are not resolved and neither path has to exist.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whole parts are compared, so "/a/bc" is not within "/a/b", as a plain prefix test would claim. A
// path is within itself, and an empty outer path contains every path.
bool path_is_within(const fs::path& inner, const fs::path& outer) {
  auto in = components(inner);
  auto out = components(outer);
  // The size test comes first because std::equal would otherwise read past the end of the shorter
  // inner list.
  return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace mirval
