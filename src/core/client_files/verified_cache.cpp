#include "core/client_files/verified_cache.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <unordered_set>

#include "core/client_files/client_folder_key.h"
#include "core/client_files/safe_path.h"
#include "core/common/unicode.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::IoResult;

constexpr std::size_t kCopyChunk = 1 << 20;

// Builds a `CacheFile` straight from the parser's events, so that a cache of 200,000
// records never becomes a generic JSON tree. Values of unknown keys are skipped whole.
class CacheFileReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit CacheFileReader(std::size_t max_records) : max_records_(max_records) {}

  CacheFile file;
  std::string error;

  bool null() override { return scalar(); }
  bool boolean(bool value) override {
    if (skipping()) return true;
    if (pending_ == Field::Verified) {
      file.verified = value;
      pending_ = Field::None;
      return true;
    }
    return scalar();
  }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t value) override {
    if (skipping()) return true;
    switch (pending_) {
      case Field::Version:
        if (value > std::numeric_limits<std::uint32_t>::max()) return fail("\"version\" out of range");
        file.version = static_cast<std::uint32_t>(value);
        break;
      case Field::Size:
        record_.size = value;
        break;
      case Field::Modified:
        record_.modified = value;
        break;
      default:
        return scalar();
    }
    pending_ = Field::None;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (skipping()) return true;
    switch (pending_) {
      case Field::Root:
        file.root = std::move(value);
        break;
      case Field::Profile:
        file.profile = std::move(value);
        break;
      case Field::Path:
        record_.path = std::move(value);
        break;
      case Field::Hash:
        record_.hash = std::move(value);
        break;
      default:
        return scalar();
    }
    pending_ = Field::None;
    return true;
  }
  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override {
    if (enter_skipped()) return true;
    if (where_ == Where::Start) {
      where_ = Where::Top;
      return true;
    }
    if (where_ == Where::Files && pending_ == Field::None) {
      if (file.files.size() >= max_records_) return fail("too many records");
      where_ = Where::Record;
      record_ = CacheRecord{};
      record_seen_ = 0;
      record_unknown_.clear();
      return true;
    }
    return fail("unexpected object");
  }
  bool end_object() override {
    if (leave_skipped()) return true;
    if (where_ == Where::Record) {
      if ((record_seen_ & kRecordRequired) != kRecordRequired) return fail("record lacks a required key");
      file.files.push_back(std::move(record_));
      where_ = Where::Files;
      return true;
    }
    if ((top_seen_ & kTopRequired) != kTopRequired) return fail("cache lacks a required key");
    where_ = Where::Done;
    return true;
  }
  bool start_array(std::size_t) override {
    if (enter_skipped()) return true;
    if (pending_ != Field::Files) return fail("unexpected array");
    pending_ = Field::None;
    where_ = Where::Files;
    return true;
  }
  bool end_array() override {
    if (leave_skipped()) return true;
    where_ = Where::Top;
    return true;
  }
  bool key(string_t& name) override {
    if (skipping()) return true;
    if (where_ == Where::Top) return take_key(name, kTopFields, top_seen_, top_unknown_);
    return take_key(name, kRecordFields, record_seen_, record_unknown_);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(fmt::format("invalid JSON at byte {}: {}", position, ex.what()));
  }

 private:
  enum class Where { Start, Top, Files, Record, Done };
  enum class Field { None, Unknown, Version, Root, Profile, Verified, Files, Path, Size, Modified, Hash };

  struct Known {
    std::string_view name;
    Field field;
    unsigned bit;
  };
  static constexpr Known kTopFields[] = {{"version", Field::Version, 1},
                                         {"root", Field::Root, 2},
                                         {"profile", Field::Profile, 4},
                                         {"verified", Field::Verified, 8},
                                         {"files", Field::Files, 16}};
  static constexpr unsigned kTopRequired = 1 | 2 | 4 | 16;
  static constexpr Known kRecordFields[] = {
      {"path", Field::Path, 1}, {"size", Field::Size, 2}, {"modified", Field::Modified, 4}, {"hash", Field::Hash, 8}};
  static constexpr unsigned kRecordRequired = 1 | 2 | 4 | 8;

  template <std::size_t N>
  bool take_key(const std::string& name, const Known (&fields)[N], unsigned& seen,
                std::vector<std::string>& unknown) {
    for (const Known& known : fields) {
      if (name != known.name) continue;
      if (seen & known.bit) return fail(fmt::format("duplicate key \"{}\"", name));
      seen |= known.bit;
      pending_ = known.field;
      return true;
    }
    for (const std::string& other : unknown) {
      if (other == name) return fail(fmt::format("duplicate key \"{}\"", name));
    }
    unknown.push_back(name);
    pending_ = Field::Unknown;
    return true;
  }

  bool skipping() const { return skip_depth_ > 0; }

  // A container that is the value of an unknown key, or lies inside one.
  bool enter_skipped() {
    if (skip_depth_ > 0 || pending_ == Field::Unknown) {
      ++skip_depth_;
      pending_ = Field::None;
      return true;
    }
    return false;
  }
  bool leave_skipped() {
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }

  // A value no known key of this place takes: fine under an unknown key, else a type error.
  bool scalar() {
    if (skipping()) return true;
    if (pending_ == Field::Unknown) {
      pending_ = Field::None;
      return true;
    }
    return fail("value of the wrong type");
  }

  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }

  std::size_t max_records_;
  Where where_ = Where::Start;
  Field pending_ = Field::None;
  int skip_depth_ = 0;
  unsigned top_seen_ = 0;
  unsigned record_seen_ = 0;
  std::vector<std::string> top_unknown_;
  std::vector<std::string> record_unknown_;
  CacheRecord record_;
};

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

bool is_valid_profile(std::string_view profile) {
  if (profile.empty() || profile.size() > 32) return false;
  for (char c : profile) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

IoResult<void> check_profile(std::string_view profile) {
  if (is_valid_profile(profile)) return {};
  return std::unexpected(platform::custom_error(ErrorKind::InvalidInput, "Недопустимый профиль кэша"));
}

fs::path cache_file_in(const fs::path& cache_dir, const fs::path& canonical_client, std::string_view profile) {
  return cache_dir / fmt::format("{}-{}.json", folder_key_of_canonical(canonical_client), profile);
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The records of a readable cache file that belongs to this folder and profile, or
// nothing when the file must be set aside.
std::optional<LoadedCache> accept_cache(std::string_view bytes, const fs::path& client_folder,
                                        std::string_view profile) {
  auto parsed = parse_cache_file(bytes);
  if (!parsed) return std::nullopt;
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::nullopt;
  std::string_view root = is_valid_utf8(canonical->native()) ? std::string_view(canonical->native()) : "";
  if (parsed->version != 1 || parsed->profile != profile || parsed->root != root) return std::nullopt;
  LoadedCache cache;
  cache.verified = parsed->verified;
  cache.records.reserve(parsed->files.size());
  for (CacheRecord& record : parsed->files) {
    auto path = sanitize_rel_path(record.path);
    if (!path) return std::nullopt;
    if (!is_hex_digest(record.hash)) return std::nullopt;
    for (char& c : record.hash) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    CachedFile cached{std::move(record.hash), record.size, platform::FileTime::from_unix_ns(record.modified)};
    if (!cache.records.emplace(std::move(*path), std::move(cached)).second) return std::nullopt;
  }
  return cache;
}

// The whole file, or nothing when it holds more than a cache file may.
IoResult<std::optional<std::string>> read_within_limit(platform::File& file) {
  auto meta = file.metadata();
  if (!meta) return std::unexpected(meta.error());
  if (meta->size > kMaxCacheFileBytes) return std::optional<std::string>();
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(meta->size));
  std::vector<char> chunk(64 * 1024);
  for (;;) {  // to the end, since the file may have grown since it was measured
    auto n = file.read(std::as_writable_bytes(std::span(chunk)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::optional<std::string>(std::move(bytes));
    if (bytes.size() + *n > kMaxCacheFileBytes) return std::optional<std::string>();
    bytes.append(chunk.data(), *n);
  }
}

// Copies the damaged cache file, unchanged, to "{name}.bad-{ns}" beside it, then deletes it.
IoResult<void> set_aside(platform::File& source, const fs::path& path) {
  std::int64_t now = platform::now_unix_ns();
  fs::path copy_path = path;
  copy_path += fmt::format(".bad-{}", now < 0 ? 0 : now);
  auto copy = platform::File::open(copy_path, {.read = false, .write = true, .create = true, .truncate = true});
  if (!copy) return std::unexpected(copy.error());
  if (auto rewound = source.seek(0); !rewound) return rewound;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyChunk);
  for (;;) {
    auto n = source.read(std::span(buffer.get(), kCopyChunk));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto written = copy->write_all(std::span<const std::byte>(buffer.get(), *n)); !written) return written;
  }
  if (auto closed = copy->close(); !closed) return closed;
  (void)source.close();
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().kind != ErrorKind::NotFound) return removed;
  return {};
}

}  // namespace

std::expected<CacheFile, std::string> parse_cache_file(std::string_view json, std::size_t max_records) {
  CacheFileReader reader(max_records);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string("invalid JSON: ") + ex.what());
  }
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.file);
}

std::optional<std::string> write_cache_file(const CacheFile& file, std::uint64_t limit) {
  std::string out;
  out += fmt::format("{{\"version\":{},\"root\":", file.version);
  append_json_string(out, file.root);
  out += ",\"profile\":";
  append_json_string(out, file.profile);
  out += file.verified ? ",\"verified\":true,\"files\":[" : ",\"verified\":false,\"files\":[";
  bool first = true;
  for (const CacheRecord& record : file.files) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"path\":";
    append_json_string(out, record.path);
    out += fmt::format(",\"size\":{},\"modified\":{},\"hash\":", record.size, record.modified);
    append_json_string(out, record.hash);
    out.push_back('}');
    if (out.size() > limit) return std::nullopt;
  }
  out += "]}";
  if (out.size() > limit) return std::nullopt;
  return out;
}

IoResult<fs::path> cache_file_path(const fs::path& cache_dir, const fs::path& client_folder, std::string_view profile) {
  if (auto valid = check_profile(profile); !valid) return std::unexpected(valid.error());
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(canonical.error());
  return cache_file_in(cache_dir, *canonical, profile);
}

IoResult<LoadedCache> load_verified_cache(const fs::path& cache_dir, const fs::path& client_folder,
                                          std::string_view profile) {
  auto path = cache_file_path(cache_dir, client_folder, profile);
  if (!path) return std::unexpected(path.error());
  auto file = platform::File::open_read(*path);
  if (!file) {
    if (file.error().kind == ErrorKind::NotFound) return LoadedCache{};
    return std::unexpected(file.error());
  }
  auto bytes = read_within_limit(*file);
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<LoadedCache> cache;
  if (*bytes) cache = accept_cache(**bytes, client_folder, profile);
  if (cache) return std::move(*cache);
  if (auto aside = set_aside(*file, *path); !aside) return std::unexpected(aside.error());
  return LoadedCache{};
}

IoResult<void> save_verified_cache(const fs::path& cache_dir, const fs::path& client_folder, std::string_view profile,
                                   bool verified, const std::vector<std::pair<std::string, CachedFile>>& records) {
  if (auto valid = check_profile(profile); !valid) return valid;
  if (records.size() > kMaxCacheRecords) {
    return std::unexpected(platform::custom_error(ErrorKind::InvalidData, "Слишком много записей кэша"));
  }
  if (auto created = platform::create_dirs(cache_dir); !created) return created;
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(canonical.error());

  CacheFile file{.version = 1, .root = canonical->native(), .profile = std::string(profile), .verified = verified, .files = {}};
  file.files.reserve(records.size());
  std::unordered_set<std::string, StringHash, std::equal_to<>> seen;
  seen.reserve(records.size());
  for (const auto& [raw_path, cached] : records) {
    auto path = sanitize_rel_path(raw_path);
    if (!path) return std::unexpected(platform::custom_error(ErrorKind::InvalidInput, path.error()));
    if (!seen.insert(*path).second) {
      return std::unexpected(platform::custom_error(ErrorKind::InvalidInput, "Повторяющийся путь кэша"));
    }
    auto modified = cached.modified.unix_ns();
    if (!modified || !is_valid_utf8(*path) || !is_valid_utf8(cached.hash)) continue;
    file.files.push_back(CacheRecord{std::move(*path), cached.size, *modified, cached.hash});
  }
  if (!is_valid_utf8(file.root)) {
    return std::unexpected(platform::custom_error(ErrorKind::InvalidInput, "Путь клиента не UTF-8"));
  }
  auto json = write_cache_file(file);
  if (!json) return std::unexpected(platform::custom_error(ErrorKind::InvalidData, "Кэш превышает 32 MiB"));

  fs::path target = cache_file_in(cache_dir, *canonical, profile);
  fs::path temporary = target;
  temporary += ".tmp";
  {
    auto out = platform::File::open(temporary, {.read = false, .write = true, .create = true, .truncate = true});
    if (!out) return std::unexpected(out.error());
    if (auto written = out->write_all(*json); !written) return written;
    if (auto flushed = out->flush(); !flushed) return flushed;
    if (auto closed = out->close(); !closed) return closed;
  }
  if (auto moved = rename_over(temporary, target); !moved) {
    (void)platform::remove_file(temporary);
    return moved;
  }
  return {};
}

IoResult<void> rename_over(const fs::path& source, const fs::path& target) {
  auto moved = platform::rename_over(source, target);
  if (moved) return moved;
  // The move itself may have happened with only the flush of the folder failing: then the
  // target is the new file and must not be deleted.
  if (auto gone = platform::symlink_metadata(source); !gone && gone.error().kind == ErrorKind::NotFound) return moved;
  if (!platform::symlink_metadata(target)) return moved;
  if (auto removed = platform::remove_file(target); !removed) return removed;
  return platform::rename_over(source, target);
}

}  // namespace mirval
