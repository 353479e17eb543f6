/*
 * Turns the text fields of one record into a typed FileEntry, giving up at the first field that
 * does not convert. convert_raw_file drives the work and passes a helper's failure text up
 * unchanged, except for the hash, whose text it supplies itself. The number and flag parsers trim
 * their own input, while the compression name, hash, status and url are trimmed by the caller.
 */
#include "core/client_files/file_entry.h"

#include "core/client_files/safe_path.h"
#include "core/common/unicode.h"

namespace mirval {
namespace {

// The name wins and must match exactly; `compressed` is not even parsed when a name is present, so
// a malformed flag beside "none" goes unreported.
std::expected<Compression, std::string> parse_compression(std::string_view compression, std::string_view compressed) {
  if (compression == "lz4-frame") return Compression::Lz4Frame;
  if (compression == "none") return Compression::None;
  if (compression == "zstd") return Compression::Zstd;
  if (!compression.empty()) return std::unexpected("Unknown compression");
  // Older manifests only carry the flag.
  auto flag = parse_xml_bool(compressed);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return *flag ? Compression::Zstd : Compression::None;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_file_size(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return 0;
  // Only one sign is dropped: "+5" gives 5, "++5" fails in the loop, and a lone "+" is an error
  // although blank text is 0.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("Invalid file size");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("Invalid file size");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `value` cannot wrap: at 1844674407370955161 a next digit 5
    // still fits (UINT64_MAX), while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected("Invalid file size");
    value = value * 10 + digit;
  }
  return value;
}

std::expected<bool, std::string> parse_xml_bool(std::string_view text) {
  text = trim_white_space(text);
  if (text == "true") return true;
  if (text == "false" || text.empty()) return false;
  return std::unexpected("Invalid boolean");
}

std::expected<FileEntry, std::string> convert_raw_file(const RawFile& raw) {
  FileEntry entry;
  auto path = sanitize_rel_path(raw.path);
  if (!path) return std::unexpected(std::move(path.error()));
  entry.path = std::move(*path);

  auto compression = parse_compression(trim_white_space(raw.compression), raw.compressed);
  if (!compression) return std::unexpected(std::move(compression.error()));
  entry.compression = *compression;

  const auto hash = FileHash::from_text(trim_white_space(raw.hash));
  if (!hash) return std::unexpected(std::string("Invalid SHA-256"));
  entry.hash = *hash;

  const std::string_view status = trim_white_space(raw.status);
  // A blank status leaves the entry's default "UNKNOWN" in place.
  if (!status.empty()) entry.status = status;

  for (auto [text, field] : {std::pair{raw.original_size, &entry.original_size},
                             std::pair{raw.compressed_size, &entry.compressed_size}}) {
    auto size = parse_file_size(text);
    if (!size) return std::unexpected(std::move(size.error()));
    *field = *size;
  }

  entry.url = trim_white_space(raw.url);

  for (auto [text, field] : {std::pair{raw.critical, &entry.critical},
                             std::pair{raw.existence_only, &entry.existence_only}}) {
    auto flag = parse_xml_bool(text);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *field = *flag;
  }
  return entry;
}

}  // namespace mirval
