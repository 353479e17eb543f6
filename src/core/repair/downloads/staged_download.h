#pragma once

// Stages one plan file: refuses what may not be downloaded, fetches a small zstd transport
// whole into memory and anything else resumably onto disk, then decodes and verifies it
// into "{i}.verified" of the staging folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/client_files/file_entry.h"
#include "core/net/http_client.h"
#include "core/repair/downloads/file_transfer.h"
#include "core/repair/downloads/staging.h"

namespace mirval {

// On success "{index}.verified" holds exactly `original_size` bytes with the entry's
// SHA-256, flushed (with `ByCaller`, once the caller has flushed the staging volume);
// neither "{index}.verified" nor "{index}.transport" may exist before.
std::expected<void, std::string> download_verified_file(const net::HttpClient& client, const FileEntry& entry,
                                                        const std::filesystem::path& staging, std::uint64_t index,
                                                        const TransferControl& control, const OnProgress& on_progress,
                                                        StagedFlush flush = StagedFlush::EachFile);

}  // namespace mirval
