#include "core/client_files/verified_cache.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "core/client_files/client_folder_key.h"
#include "core/client_files/safe_path.h"
#include "core/common/distinct_texts.h"
#include "core/common/hex_digest.h"
#include "core/common/unicode.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::IoResult;

constexpr std::size_t kCopyChunk = 1 << 20;

// The general JSON reader alone, for files the fast reader leaves to it.
std::expected<CacheFile, std::string> parse_cache_file_general(std::string_view json, std::size_t max_records);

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

// Reads a cache file laid out as write_cache_file lays it out, without a general parser:
// this is the whole cost of loading a large cache. It knows only what that layout holds —
// the known keys once each in any order, strings, unsigned integers, true and false,
// white space — and gives up on anything else (an unknown or repeated key, a negative,
// fractional or overlong number, null, a surrogate escape, a byte-order mark, any fault),
// leaving the general reader to decide. So it never accepts a text that reader refuses,
// nor reads one differently.
//
// Each record goes to `take_record(CacheRecord&)` as soon as it is read; that may move its
// strings out, and returns false to stop the reading. The returned file holds no records.
//
// It reads either a whole text or a file streamed through a window of its own, refilled
// before each member and record so that the window then holds the next kStreamRoom bytes:
// a large cache then never sits in memory whole. A member or record longer than that runs
// into the window's end and fails the reading like any other fault.
class CacheFileFastReader {
 public:
  // Reads more of a streamed text into the span; 0 at its end.
  using ReadMore = std::function<IoResult<std::size_t>(std::span<char>)>;

  CacheFileFastReader(std::string_view json, std::size_t max_records) : json_(json), max_records_(max_records) {}
  CacheFileFastReader(ReadMore read_more, std::size_t max_records)
      : max_records_(max_records), read_more_(std::move(read_more)), at_end_(false) {}

  // The read failure that ended a streamed reading, if one did.
  const std::optional<platform::IoError>& read_error() const { return read_error_; }

  template <class TakeRecord>
  std::optional<CacheFile> read(TakeRecord&& take_record) {
    CacheFile file;
    unsigned seen = 0;
    refill();
    skip_blank();
    if (!take('{')) return std::nullopt;
    do {
      refill();
      skip_blank();
      std::string_view key;
      if (!read_key(key)) return std::nullopt;
      const unsigned bit = key == "version"    ? 1
                           : key == "root"     ? 2
                           : key == "profile"  ? 4
                           : key == "verified" ? 8
                           : key == "files"    ? 16
                                               : 0;
      if (bit == 0 || (seen & bit) != 0) return std::nullopt;
      seen |= bit;
      skip_blank();
      bool ok = false;
      switch (bit) {
        case 1: {
          std::uint64_t version = 0;
          ok = read_unsigned(version) && version <= std::numeric_limits<std::uint32_t>::max();
          file.version = static_cast<std::uint32_t>(version);
          break;
        }
        case 2: ok = read_string(file.root); break;
        case 4: ok = read_string(file.profile); break;
        case 8: ok = read_bool(file.verified); break;
        default: ok = read_records(take_record); break;
      }
      if (!ok) return std::nullopt;
      skip_blank();
    } while (take(','));
    if (!take('}') || (seen & 23) != 23) return std::nullopt;  // all but "verified" required
    refill();
    skip_blank();
    if (at_ != json_.size() || !at_end_) return std::nullopt;
    return file;
  }

  // Bytes a streamed window holds ahead of the reading when it can, and that it reads at a time.
  static constexpr std::size_t kStreamRoom = 64 << 10;
  static constexpr std::size_t kStreamRead = 1 << 20;

 private:
  // One record at a time in the same storage, so that a path's room is allocated once.
  template <class TakeRecord>
  bool read_records(TakeRecord& take_record) {
    if (!take('[')) return false;
    skip_blank();
    if (take(']')) return true;
    std::size_t count = 0;
    CacheRecord record;
    do {
      refill();
      skip_blank();
      if (count >= max_records_ || !take('{')) return false;
      ++count;
      unsigned seen = 0;
      do {
        skip_blank();
        std::string_view key;
        if (!read_key(key)) return false;
        const unsigned bit = key == "path" ? 1 : key == "size" ? 2 : key == "modified" ? 4 : key == "hash" ? 8 : 0;
        if (bit == 0 || (seen & bit) != 0) return false;
        seen |= bit;
        skip_blank();
        const bool ok = bit == 1   ? read_string(record.path)
                        : bit == 2 ? read_unsigned(record.size)
                        : bit == 4 ? read_unsigned(record.modified)
                                   : read_string(record.hash);
        if (!ok) return false;
        skip_blank();
      } while (take(','));
      if (!take('}') || seen != 15 || !take_record(record)) return false;
      skip_blank();
    } while (take(','));
    return take(']');
  }

  // A key with neither escapes nor anything but ASCII, then the colon.
  bool read_key(std::string_view& key) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    while (at_ < json_.size() && json_[at_] != '"') {
      const auto c = static_cast<unsigned char>(json_[at_]);
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++at_;
    }
    if (at_ == json_.size()) return false;
    key = json_.substr(start, at_ - start);
    ++at_;
    skip_blank();
    return take(':');
  }

  bool read_string(std::string& out) {
    if (!take('"')) return false;
    const std::size_t start = at_;
    out.clear();
    for (std::size_t run = at_;; run = at_) {  // plain runs are copied in one piece
      if (!skip_plain_run()) return false;
      out.append(json_.substr(run, at_ - run));
      if (json_[at_] == '"') break;
      if (!read_escape(out)) return false;
    }
    // Escapes are ASCII, so the raw text is UTF-8 exactly when what it stands for is.
    if (!is_valid_utf8(json_.substr(start, at_ - start))) return false;
    ++at_;
    return true;
  }

  // Passes over bytes that stand for themselves in a string; true when a quote or a
  // backslash follows, false at the end or a control character.
  bool skip_plain_run() {
    while (at_ < json_.size()) {
      const auto c = static_cast<unsigned char>(json_[at_]);
      if (c == '"' || c == '\\') return true;
      if (c < 0x20) return false;
      ++at_;
    }
    return false;
  }

  bool read_escape(std::string& out) {
    if (at_ + 1 >= json_.size()) return false;
    const char c = json_[at_ + 1];
    at_ += 2;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    if (at_ + 4 > json_.size()) return false;
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit_value(json_[at_++]);
      if (digit < 0) return false;
      code = code * 16 + static_cast<std::uint32_t>(digit);
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;  // pairs are for the general reader
    append_utf8(out, code);
    return true;
  }

  // Digits without a leading zero, fitting 64 bits, not followed by a fraction or exponent.
  bool read_unsigned(std::uint64_t& value) {
    const std::size_t start = at_;
    value = 0;
    while (at_ < json_.size() && json_[at_] >= '0' && json_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(json_[at_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    const std::size_t length = at_ - start;
    if (length == 0 || (length > 1 && json_[start] == '0')) return false;
    return at_ == json_.size() || (json_[at_] != '.' && json_[at_] != 'e' && json_[at_] != 'E');
  }

  bool read_bool(bool& value) {
    const std::string_view rest = json_.substr(at_);
    if (rest.starts_with("true")) {
      value = true;
      at_ += 4;
    } else if (rest.starts_with("false")) {
      value = false;
      at_ += 5;
    } else {
      return false;
    }
    return true;
  }

  void skip_blank() {
    while (at_ < json_.size() && (json_[at_] == ' ' || json_[at_] == '\n' || json_[at_] == '\r' || json_[at_] == '\t')) {
      ++at_;
    }
  }

  bool take(char c) {
    if (at_ >= json_.size() || json_[at_] != c) return false;
    ++at_;
    return true;
  }

  // For a streamed text: unless the window holds kStreamRoom bytes ahead or the text's
  // end, moves what is left of it to its start and reads more behind.
  void refill() {
    if (at_end_ || json_.size() - at_ >= kStreamRoom) return;
    const std::size_t left = json_.size() - at_;
    if (window_.size() < kStreamRoom + kStreamRead) {
      window_.resize_and_overwrite(kStreamRoom + kStreamRead, [](char*, std::size_t size) { return size; });
    }
    if (left > 0) std::memmove(window_.data(), json_.data() + at_, left);
    std::size_t filled = left;
    while (!at_end_ && filled < kStreamRoom) {
      auto n = read_more_(std::span(window_.data() + filled, window_.size() - filled));
      if (!n) {
        read_error_ = n.error();
        at_end_ = true;  // the reading fails at the window's end
        filled = 0;
        break;
      }
      if (*n == 0) at_end_ = true;
      filled += *n;
    }
    json_ = std::string_view(window_.data(), filled);
    at_ = 0;
  }

  std::string_view json_;
  std::size_t max_records_;
  std::size_t at_ = 0;
  ReadMore read_more_;
  bool at_end_ = true;  // no more text to read behind the window
  std::string window_;
  std::optional<platform::IoError> read_error_;
};

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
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
        out += "\\u00";
        out.push_back(kHex[(c >> 4) & 0xF]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

// The cache file up to its first record: the keys before "files", in their order.
void append_cache_head(std::string& out, std::uint32_t version, std::string_view root, std::string_view profile,
                       bool verified) {
  out += "{\"version\":";
  append_unsigned(out, version);
  out += ",\"root\":";
  append_json_string(out, root);
  out += ",\"profile\":";
  append_json_string(out, profile);
  out += verified ? ",\"verified\":true,\"files\":[" : ",\"verified\":false,\"files\":[";
}

void append_cache_record(std::string& out, std::string_view path, std::uint64_t size, std::uint64_t modified,
                         std::string_view hash) {
  out += "{\"path\":";
  append_json_string(out, path);
  out += ",\"size\":";
  append_unsigned(out, size);
  out += ",\"modified\":";
  append_unsigned(out, modified);
  out += ",\"hash\":";
  append_json_string(out, hash);
  out.push_back('}');
}

constexpr std::string_view kCacheTail = "]}";

// Room for a cache file's text: its records written without escapes, at most `limit` and a little.
std::size_t cache_text_room(std::size_t head, std::size_t records, std::size_t record_texts, std::uint64_t limit) {
  constexpr std::size_t kRecordFrame = 82;  // keys, quotes, punctuation and two 20-digit numbers
  return static_cast<std::size_t>(std::min<std::uint64_t>(head + records * kRecordFrame + record_texts, limit + 1024));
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

// Adds one record read from a cache file; false when the record makes the file unreadable:
// an unsafe path or a hash that is no digest. A path listed twice makes it unreadable too,
// which the index of the records tells once every record is in.
bool add_record(LoadedCache& cache, CacheRecord& record) {
  auto path = sanitize_rel_path(record.path);
  if (!path) return false;
  if (!lower_hex_digest_in_place(record.hash)) return false;
  const CachedFileView file(record.hash, record.size, platform::FileTime::from_unix_ns(record.modified));
  cache.records.append(*path, file);
  return true;
}

// Whether the file read belongs to this folder and profile; the cache takes its flag.
bool belongs_here(LoadedCache& cache, const CacheFile& head, const fs::path& client_folder,
                  std::string_view profile) {
  if (!cache.records.index_appended()) return false;
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return false;
  std::string_view root = is_valid_utf8(canonical->native()) ? std::string_view(canonical->native()) : "";
  if (head.version != 1 || head.profile != profile || head.root != root) return false;
  cache.verified = head.verified;
  return true;
}

// Reads a cache file of `size` bytes in the writer's own layout, each record straight into
// `cache`: the file's head, or nothing. `refused` is set when a record makes the file
// unreadable (the general reader would read it alike).
std::optional<CacheFile> read_records(CacheFileFastReader& reader, std::uint64_t size, LoadedCache& cache,
                                      bool& refused) {
  // About as many records as a usual file holds; their paths cannot take more than the file.
  cache.records.reserve(std::min<std::uint64_t>(kMaxCacheRecords, size / 128), size);
  return reader.read([&](CacheRecord& record) {
    refused = !add_record(cache, record);
    return !refused;
  });
}

// The records of a cache file in the writer's own layout, read as the file streams in, that
// belongs to this folder and profile. Nothing when the file is anything else (longer than a
// cache file may be, in another layout, damaged, foreign): the whole file then decides.
IoResult<std::optional<LoadedCache>> accept_streamed_cache(platform::File& file, std::uint64_t size,
                                                           const fs::path& client_folder, std::string_view profile) {
  LoadedCache cache;
  std::uint64_t total = 0;
  CacheFileFastReader reader(
      [&](std::span<char> room) -> IoResult<std::size_t> {
        if (total > kMaxCacheFileBytes) return 0;
        auto n = file.read(std::as_writable_bytes(room));
        if (n) total += *n;
        return n;
      },
      kMaxCacheRecords);
  bool refused = false;
  std::optional<CacheFile> head = read_records(reader, size, cache, refused);
  if (reader.read_error()) return std::unexpected(*reader.read_error());
  if (refused || !head || total > kMaxCacheFileBytes) return std::nullopt;
  if (!belongs_here(cache, *head, client_folder, profile)) return std::nullopt;
  return std::optional<LoadedCache>(std::move(cache));
}

// The records of a readable cache file that belongs to this folder and profile, or
// nothing when the file must be set aside. A file in the writer's own layout goes straight
// into the records as it is read, with no list of raw records between.
std::optional<LoadedCache> accept_cache(std::string_view bytes, const fs::path& client_folder,
                                        std::string_view profile) {
  LoadedCache cache;
  CacheFileFastReader reader(bytes, kMaxCacheRecords);
  bool refused = false;
  std::optional<CacheFile> head = read_records(reader, bytes.size(), cache, refused);
  // The general reader would read the refused record alike: the file is unreadable either way.
  if (refused) return std::nullopt;
  if (!head) {
    auto parsed = parse_cache_file_general(bytes, kMaxCacheRecords);
    if (!parsed) return std::nullopt;
    cache.records.clear();
    for (CacheRecord& record : parsed->files) {
      if (!add_record(cache, record)) return std::nullopt;
    }
    head = std::move(*parsed);
  }
  if (!belongs_here(cache, *head, client_folder, profile)) return std::nullopt;
  return cache;
}

// The whole file, or nothing when it holds more than a cache file may. It is read straight
// into the text, with room for its measured size and a byte more to see its end; only a
// file that grew since it was measured needs more room.
IoResult<std::optional<std::string>> read_within_limit(platform::File& file) {
  auto meta = file.metadata();
  if (!meta) return std::unexpected(meta.error());
  if (meta->size > kMaxCacheFileBytes) return std::optional<std::string>();
  std::string bytes;
  std::size_t filled = 0;
  std::size_t room = static_cast<std::size_t>(meta->size) + 1;
  for (;;) {  // to the end, since the file may have grown since it was measured
    if (filled == bytes.size()) {
      // The new room is not filled in first: only the bytes read into it count.
      bytes.resize_and_overwrite(room, [](char*, std::size_t size) { return size; });
      room = std::min<std::size_t>(2 * room, kMaxCacheFileBytes + 1);
    }
    auto n = file.read(std::as_writable_bytes(std::span(bytes.data() + filled, bytes.size() - filled)));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
    if (filled > kMaxCacheFileBytes) return std::optional<std::string>();
  }
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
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
  std::vector<CacheRecord> records;
  records.reserve(std::min(max_records, json.size() / 128));  // about as many as a usual file holds
  auto file = CacheFileFastReader(json, max_records).read([&](CacheRecord& record) {
    records.push_back(std::move(record));
    return true;
  });
  if (!file) return parse_cache_file_general(json, max_records);
  file->files = std::move(records);
  return std::move(*file);
}

namespace {

std::expected<CacheFile, std::string> parse_cache_file_general(std::string_view json, std::size_t max_records) {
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

}  // namespace

std::optional<std::string> write_cache_file(const CacheFile& file, std::uint64_t limit) {
  std::size_t record_texts = 0;
  for (const CacheRecord& record : file.files) record_texts += record.path.size() + record.hash.size();
  std::string out;
  out.reserve(cache_text_room(file.root.size() + file.profile.size() + 64, file.files.size(), record_texts, limit));
  append_cache_head(out, file.version, file.root, file.profile, file.verified);
  for (std::size_t i = 0; i < file.files.size(); ++i) {
    if (i > 0) out.push_back(',');
    const CacheRecord& record = file.files[i];
    append_cache_record(out, record.path, record.size, record.modified, record.hash);
    if (out.size() > limit) return std::nullopt;
  }
  out += kCacheTail;
  if (out.size() > limit) return std::nullopt;
  return out;
}

IoResult<fs::path> cache_file_path(const fs::path& cache_dir, const fs::path& client_folder, std::string_view profile) {
  if (auto valid = check_profile(profile); !valid) return std::unexpected(valid.error());
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(canonical.error());
  return cache_file_in(cache_dir, *canonical, profile);
}

namespace {

// The cache file of the folder and profile, with its path, opened for reading; no file when
// there is none.
struct OpenedCache {
  fs::path path;
  std::optional<platform::File> file;
};

IoResult<OpenedCache> open_cache_file(const fs::path& cache_dir, const fs::path& client_folder,
                                      std::string_view profile) {
  auto path = cache_file_path(cache_dir, client_folder, profile);
  if (!path) return std::unexpected(path.error());
  auto file = platform::File::open_read(*path);
  if (!file) {
    if (file.error().kind == ErrorKind::NotFound) return OpenedCache{std::move(*path), std::nullopt};
    return std::unexpected(file.error());
  }
  return OpenedCache{std::move(*path), std::move(*file)};
}

}  // namespace

IoResult<CacheRead> read_verified_cache(const fs::path& cache_dir, const fs::path& client_folder,
                                        std::string_view profile) {
  auto opened = open_cache_file(cache_dir, client_folder, profile);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->file) return CacheRead{};
  platform::File* file = &*opened->file;
  // The writer's own layout is read as it streams in; anything else is read whole again,
  // so that the general reader decides on the whole text.
  auto meta = file->metadata();
  if (!meta) return std::unexpected(meta.error());
  if (meta->size <= kMaxCacheFileBytes) {
    auto streamed = accept_streamed_cache(*file, meta->size, client_folder, profile);
    if (!streamed) return std::unexpected(streamed.error());
    if (*streamed) return CacheRead{std::move(**streamed), false};
    if (auto rewound = file->seek(0); !rewound) return std::unexpected(rewound.error());
  }
  auto bytes = read_within_limit(*file);
  if (!bytes) return std::unexpected(bytes.error());
  std::optional<LoadedCache> cache;
  if (*bytes) cache = accept_cache(**bytes, client_folder, profile);
  if (cache) return CacheRead{std::move(*cache), false};
  return CacheRead{{}, true};
}

IoResult<void> set_aside_verified_cache(const fs::path& cache_dir, const fs::path& client_folder,
                                        std::string_view profile) {
  auto opened = open_cache_file(cache_dir, client_folder, profile);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->file) return {};
  return set_aside(*opened->file, opened->path);
}

IoResult<LoadedCache> load_verified_cache(const fs::path& cache_dir, const fs::path& client_folder,
                                          std::string_view profile) {
  auto read = read_verified_cache(cache_dir, client_folder, profile);
  if (!read) return std::unexpected(read.error());
  if (read->damaged) {
    if (auto aside = set_aside_verified_cache(cache_dir, client_folder, profile); !aside) {
      return std::unexpected(aside.error());
    }
  }
  return std::move(read->cache);
}

IoResult<void> save_verified_cache(const fs::path& cache_dir, const fs::path& client_folder, std::string_view profile,
                                   bool verified, const std::vector<std::pair<std::string, CachedFile>>& records) {
  if (auto valid = check_profile(profile); !valid) return valid;
  if (records.size() > kMaxCacheRecords) {
    return std::unexpected(platform::custom_error(ErrorKind::InvalidData, "Слишком много записей кэша"));
  }
  VerifiedCacheWriter writer(records.size());
  for (const auto& [path, cached] : records) writer.add(path, cached);
  return writer.save(cache_dir, client_folder, profile, verified);
}

VerifiedCacheWriter::VerifiedCacheWriter(std::size_t most_records)
    : most_(std::min(most_records, kMaxCacheRecords)), seen_(paths_, most_) {
  paths_.reserve(most_);  // never moves: `seen_` reads the paths in place
  // Room for records of 64-digit hashes and paths of up to 64 bytes written without escapes;
  // pages not written to cost no memory.
  records_text_.reserve(cache_text_room(0, most_, most_ * 128, kMaxCacheFileBytes));
}

void VerifiedCacheWriter::add(std::string_view raw_path, const CachedFile& cached) {
  if (paths_.size() == most_) {
    too_many_ = true;
    return;
  }
  // A record that cannot be stored still takes part in the duplicate test.
  auto path = sanitize_rel_path(raw_path);
  if (!path) {
    if (!record_fault_) record_fault_ = platform::custom_error(ErrorKind::InvalidInput, path.error());
    return;
  }
  paths_.push_back(std::move(*path));
  if (!seen_.add(paths_.size() - 1) && !record_fault_) {
    record_fault_ = platform::custom_error(ErrorKind::InvalidInput, "Повторяющийся путь кэша");
  }
  if (record_fault_) return;
  auto modified = cached.modified.unix_ns();
  if (!modified || !is_valid_utf8(paths_.back()) || !is_valid_utf8(cached.hash)) return;
  if (records_text_.size() > kMaxCacheFileBytes) return;  // refused at save; the records are still checked
  if (!records_text_.empty()) records_text_.push_back(',');
  append_cache_record(records_text_, paths_.back(), cached.size, *modified, cached.hash);
}

IoResult<void> VerifiedCacheWriter::save(const fs::path& cache_dir, const fs::path& client_folder,
                                         std::string_view profile, bool verified) {
  if (auto valid = check_profile(profile); !valid) return valid;
  if (too_many_) return std::unexpected(platform::custom_error(ErrorKind::InvalidData, "Слишком много записей кэша"));
  if (auto created = platform::create_dirs(cache_dir); !created) return created;
  auto canonical = platform::canonical_path(client_folder);
  if (!canonical) return std::unexpected(canonical.error());
  // Faults of the records come before a root that is not UTF-8, and that before the size limit.
  if (record_fault_) return std::unexpected(*record_fault_);
  const std::string& root = canonical->native();
  if (!is_valid_utf8(root)) {
    return std::unexpected(platform::custom_error(ErrorKind::InvalidInput, "Путь клиента не UTF-8"));
  }
  std::string head;
  append_cache_head(head, 1, root, profile, verified);
  if (head.size() + records_text_.size() + kCacheTail.size() > kMaxCacheFileBytes) {
    return std::unexpected(platform::custom_error(ErrorKind::InvalidData, "Кэш превышает 32 MiB"));
  }

  fs::path target = cache_file_in(cache_dir, *canonical, profile);
  fs::path temporary = target;
  temporary += ".tmp";
  {
    auto out = platform::File::open(temporary, {.read = false, .write = true, .create = true, .truncate = true});
    if (!out) return std::unexpected(out.error());
    for (std::string_view part : {std::string_view(head), std::string_view(records_text_), kCacheTail}) {
      if (auto written = out->write_all(part); !written) return written;
    }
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
