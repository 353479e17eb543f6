#pragma once

// One client file as the manifest or a server overlay lists it, and the conversion of a
// "file" record of those documents into it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/client_files/file_hash.h"

namespace mirval {

// How a file's transport is encoded.
enum class Compression : std::uint8_t {
  None,      // the transport is the file itself
  Zstd,      // one zstd frame
  Lz4Frame,  // an LZ4 frame (listed by manifests, refused when downloading)
};

// The small members sit together after the digest: a manifest holds up to 200,000 entries.
struct FileEntry {
  std::string path{};  // safe client path, "/" separated, letter case as in the document
  FileHash hash{};     // empty when the document gives none
  Compression compression = Compression::None;
  bool critical = false;
  bool existence_only = false;
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;
  std::string url{};
  std::string status = "UNKNOWN";

  bool operator==(const FileEntry&) const = default;
};

// One "file" record as read from the document: the text of each field element, with
// references resolved and space, tab, CR and LF trimmed; empty when the element is absent.
// The texts borrow from the document (or from its reader), which must outlive the record.
struct RawFile {
  std::string_view path{};
  std::string_view hash{};
  std::string_view original_size{};
  std::string_view compressed_size{};
  std::string_view url{};
  std::string_view compressed{};
  std::string_view compression{};
  std::string_view status{};
  std::string_view critical{};
  std::string_view existence_only{};
};

// Validates one record; the first faulty field, in the order path, compression, hash,
// status, sizes, url, flags, decides the failure text.
std::expected<FileEntry, std::string> convert_raw_file(const RawFile& raw);

// An unsigned decimal with an optional "+" (blank means 0), or "Invalid file size".
std::expected<std::uint64_t, std::string> parse_file_size(std::string_view text);

// "true", "false" or blank (false), or "Invalid boolean".
std::expected<bool, std::string> parse_xml_bool(std::string_view text);

}  // namespace mirval
