#pragma once

// The migration files in the data folder: "migration.lock" (locked while a bundle is stored
// or imported), "migration.pending" (the received bundle, protected for the current user,
// behind a 19-byte header), "migration.done" (the import's marker, 64 hexadecimal digits)
// and their temporary sibling "migration.tmp". The plain bundle is never written anywhere.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_lock.h"

namespace mirval::migration {

inline constexpr std::string_view kMigrationLockName = "migration.lock";
inline constexpr std::string_view kMigrationPendingName = "migration.pending";
inline constexpr std::string_view kMigrationDoneName = "migration.done";
inline constexpr std::string_view kMigrationHeader = "MIRVAL-MIGRATION-1\n";
inline constexpr std::uint64_t kMaxPendingBytes = 1'048'576;
inline constexpr std::uint64_t kDoneMarkerBytes = 64;

// The exclusive lock over "migration.lock", taken without waiting; it lasts until the
// object is destroyed. Another holder gives "Перенос уже выполняется".
std::expected<platform::FileLock, std::string> lock_migration(const std::filesystem::path& data_folder);

// Checks the bundle against the nonce, then stores it protected as "migration.pending"
// under the lock, unless a pending bundle is already there.
std::expected<void, std::string> store_migration_bundle(const std::filesystem::path& data_folder,
                                                        std::string_view bundle, const std::string& nonce);

// Replaces `target` in one step through "migration.tmp".
std::expected<void, std::string> write_migration_file(const std::filesystem::path& target, std::string_view bytes);

// The whole file, of at most `cap` bytes.
std::expected<std::string, std::string> read_protected_migration(const std::filesystem::path& path,
                                                                 std::uint64_t cap);

// True when "migration.done" holds a valid marker, false when there is none.
std::expected<bool, std::string> check_migration_done(const std::filesystem::path& data_folder);

}  // namespace mirval::migration
