/*
 * Keeps the received bundle and the import marker on disk under one lock file. Storing checks the
 * bundle, takes the lock, refuses when a pending file exists, then protects the text and writes it
 * through a temporary file and a rename. The marker check goes through the same capped reader as
 * the bundle. The writer takes no lock itself, so its callers must already hold the one from
 * lock_migration.
 */
#include "core/migration/migration_files.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <system_error>

#include "core/accounts/secrets_protection.h"
#include "core/common/hex_digest.h"
#include "core/common/text_failure.h"
#include "core/common/whole_file.h"
#include "core/migration/legacy_bundle.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;



}  // namespace

std::expected<platform::FileLock, std::string> lock_migration(const fs::path& data_folder) {
  std::error_code error;
  fs::create_directories(data_folder, error);
  if (error) return fail("Не удалось создать каталог переноса");
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  auto file = platform::File::open(data_folder / kMigrationLockName, options);
  if (!file) return fail("Не удалось открыть блокировку переноса");
  // Held elsewhere or refused for any other reason, the lock is not ours.
  auto locked = platform::try_lock_open_file(*file);
  if (!locked || *locked != platform::FileLock::Outcome::Acquired) return fail("Перенос уже выполняется");
  // The lock lives in the returned object, so the caller must keep it in a named variable while it
  // works on the files.
  return platform::FileLock::adopt(std::move(*file));
}

std::expected<void, std::string> store_migration_bundle(const fs::path& data_folder, std::string_view bundle,
                                                        const std::string& nonce) {
  // Only the verdict is used and the converted data is dropped. Because this runs before the lock,
  // a bad bundle creates neither the data folder nor the lock file.
  if (auto converted = convert_legacy_bundle(bundle, nonce); !converted) return std::unexpected(converted.error());
  auto lock = lock_migration(data_folder);
  if (!lock) return std::unexpected(lock.error());

  std::error_code error;
  if (fs::exists(fs::status(data_folder / kMigrationPendingName, error))) {
    return fail("Есть незавершённый перенос; сначала повторите запуск Korund");
  }
  auto blob = accounts::protect_secrets(bundle, accounts::ProtectDirection::Protect);
  if (!blob) return fail("Не удалось защитить перенос DPAPI");
  std::string content(kMigrationHeader);
  content += *blob;
  // The cap covers header and blob together, as the importer reads them: 1048576 less the 19
  // header bytes leaves 1048557 for the blob.
  if (content.size() > kMaxPendingBytes) return fail(kBundleRefused);
  return write_migration_file(data_folder / kMigrationPendingName, content);
}

std::expected<void, std::string> write_migration_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = temporary_sibling(target);
  // The bytes are flushed before the rename, so that the target name is not switched to content
  // that has yet to reach the disk.
  if (!write_flushed_file(temporary, bytes, 0600)) return fail("Не удалось сохранить перенос");
  platform::fault::kill_point("migration.before_rename");
  if (!platform::rename_over(temporary, target)) return fail("Не удалось завершить сохранение переноса");
  return {};
}

std::expected<std::string, std::string> read_protected_migration(const fs::path& path, std::uint64_t cap) {
  platform::OpenOptions options;
  options.non_blocking = true;
  auto file = platform::File::open(path, options);
  if (!file) return fail("Не удалось открыть защищённый перенос");
  // A folder or any other entry that is no file cannot be opened as one (as on Windows);
  // once the file is open, every failure to read it whole within the cap is damage.
  auto meta = file->metadata();
  if (meta && !meta->is_file()) return fail("Не удалось открыть защищённый перенос");
  if (!meta || meta->size > cap) return fail(kBundleRefused);
  // The extra byte reveals a file that grew after its size was taken: with a cap of 64 the buffer
  // holds 65, and a read of 65 is refused.
  std::string bytes(static_cast<std::size_t>(cap) + 1, '\0');
  auto read = file->read_full(std::as_writable_bytes(std::span(bytes)));
  if (!read || *read > cap) return fail(kBundleRefused);
  bytes.resize(*read);
  return bytes;
}

std::expected<bool, std::string> check_migration_done(const fs::path& data_folder) {
  const fs::path path = data_folder / kMigrationDoneName;
  std::error_code error;
  if (!fs::exists(fs::status(path, error)) || error) return false;
  auto marker = read_protected_migration(path, kDoneMarkerBytes);
  if (!marker) return std::unexpected(marker.error());
  // Only the form is checked, not which bundle the digest belongs to. A longer marker has already
  // failed in the reader.
  if (marker->size() == kDoneMarkerBytes && std::ranges::all_of(*marker, is_hex_digit)) return true;
  return fail("Повреждён маркер переноса; требуется диагностика");
}

}  // namespace mirval::migration
