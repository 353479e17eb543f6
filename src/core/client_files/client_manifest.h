#pragma once

// The reader of the client manifest "manifest.xml": every file of the game client with its
// digest, sizes, download address and transport encoding.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client_files/file_entry.h"

namespace mirval {

struct BaseManifest {
  std::string version;              // empty when the document gives none
  std::optional<std::string> date;  // absent when the document gives none
  std::vector<FileEntry> files;     // document order; 1 to 200,000; no two paths equal ignoring case
};

// Reads "manifest.xml". Fails with the first fault: the size cap ("Manifest exceeds 32
// MiB"), the pre-scan's texts, the XML reader's texts, "Ambiguous file containers",
// "Invalid file count", a record's conversion text or "Duplicate file path".
std::expected<BaseManifest, std::string> parse_base_manifest(std::string_view document);

}  // namespace mirval
