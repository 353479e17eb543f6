#pragma once

// Whether the client folder's volume can take the files a repair is about to write, in
// words the player understands, and whether a failed write means the disk is full.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/client_files/file_entry.h"
#include "platform/io_error.h"

namespace mirval {

// Added to every estimate, so that the game and the system keep room to work.
inline constexpr std::uint64_t kInstallSpaceReserve = 104'857'600;

// Bytes the volume holding `path` can still take for the calling user. A path yet to be
// created is measured on its nearest existing ancestor.
std::expected<std::uint64_t, std::string> free_disk_bytes(const std::filesystem::path& path);

// Bytes the entries need in the client folder: for each entry with a safe path, how much
// its target size (original size, else compressed size) exceeds the file there now, plus
// the reserve. Saturates instead of wrapping; never fails.
std::uint64_t estimate_install_space(std::span<const FileEntry> entries, const std::filesystem::path& client_folder);

// Success when the client folder's volume can take the entries, or when its free space
// cannot be determined; otherwise the refusal in Russian with the three sizes.
std::expected<void, std::string> free_space_check(std::span<const FileEntry> entries,
                                                  const std::filesystem::path& client_folder);

// True for an error of the storage-full kind, or whose text names a full disk.
bool is_disk_full_error(const platform::IoError& error);

// A byte count as the player reads it: "{} МБ" rounded up below 1 GiB, else "{:.1} ГБ".
std::string size_text(std::uint64_t bytes);

}  // namespace mirval
