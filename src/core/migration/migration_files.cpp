#include "core/migration/migration_files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/accounts/secrets_protection.h"
#include "core/common/whole_file.h"
#include "core/migration/legacy_bundle.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<platform::FileLock, std::string> lock_migration(const fs::path& data_folder) {
  std::error_code error;
  fs::create_directories(data_folder, error);
  if (error) return fail("Не удалось создать каталог переноса");
  auto lock = platform::FileLock::try_acquire(data_folder / kMigrationLockName);
  if (!lock) return fail("Не удалось открыть блокировку переноса");
  if (lock->first != platform::FileLock::Outcome::Acquired) return fail("Перенос уже выполняется");
  return std::move(lock->second);
}

std::expected<void, std::string> store_migration_bundle(const fs::path& data_folder, std::string_view bundle,
                                                        const std::string& nonce) {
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
  if (content.size() > kMaxPendingBytes) return fail(kBundleRefused);
  return write_migration_file(data_folder / kMigrationPendingName, content);
}

std::expected<void, std::string> write_migration_file(const fs::path& target, std::string_view bytes) {
  const fs::path temporary = temporary_sibling(target);
  if (!write_flushed_file(temporary, bytes, 0600)) return fail("Не удалось сохранить перенос");
  platform::fault::kill_point("migration.before_rename");
  if (!platform::rename_over(temporary, target)) return fail("Не удалось завершить сохранение переноса");
  return {};
}

std::expected<std::string, std::string> read_protected_migration(const fs::path& path, std::uint64_t cap) {
  constexpr std::string_view kTooLarge = "larger than the cap";
  auto bytes = platform::read_file_limited(path, cap, kTooLarge);
  if (bytes) return std::move(*bytes);
  // More than the cap means damage; anything else (absent, a folder, no access) is a file
  // that cannot be opened as one.
  if (bytes.error().kind == platform::ErrorKind::InvalidData && bytes.error().message == kTooLarge) {
    return fail(kBundleRefused);
  }
  return fail("Не удалось открыть защищённый перенос");
}

std::expected<bool, std::string> check_migration_done(const fs::path& data_folder) {
  const fs::path path = data_folder / kMigrationDoneName;
  std::error_code error;
  if (!fs::exists(fs::status(path, error)) || error) return false;
  auto marker = read_protected_migration(path, kDoneMarkerBytes);
  if (!marker) return std::unexpected(marker.error());
  if (marker->size() == kDoneMarkerBytes && std::ranges::all_of(*marker, is_hex_digit)) return true;
  return fail("Повреждён маркер переноса; требуется диагностика");
}

}  // namespace mirval::migration
