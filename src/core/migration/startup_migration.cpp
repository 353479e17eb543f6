/*
 * Moves a stored bundle into the account store and settings, and at start-up decides whether a
 * bundle has to be fetched first. Start-up applies a pending bundle, and only when there is none
 * and no marker does it look for an older installation, run the bridge and apply again. An import
 * writes the store, then the settings, reads both back, writes the marker and last removes the
 * pending file. Each step leaves a state that the next start recognises, so an import cut short is
 * picked up again.
 */
#include "core/migration/startup_migration.h"

#include <algorithm>
#include <system_error>

#include "core/accounts/accounts_storage.h"
#include "core/accounts/secrets_protection.h"
#include "core/common/sha256.h"
#include "core/common/text_failure.h"
#include "core/migration/legacy_bundle.h"
#include "core/migration/migration_files.h"
#include "core/settings/settings_store.h"
#include "platform/kill_point.h"

namespace mirval::migration {
namespace {

namespace fs = std::filesystem;


fs::path accounts_folder(const fs::path& data_folder) { return data_folder / "accounts"; }

std::expected<settings::LauncherSettings, std::string> read_settings(const fs::path& data_folder) {
  settings::SettingsLoad load = settings::load_settings(data_folder);
  if (!load.ok()) return std::unexpected(load.error);
  return std::move(load.settings);
}

// The settings in place and the store in place, or the first failure.
struct StoredData {
  accounts::AccountsStore store;
  settings::LauncherSettings settings;
};

std::expected<StoredData, std::string> read_stored(const fs::path& data_folder) {
  // Damage met here is repaired, and its report left for the launcher's own load, which
  // tells the player in the accounts' words.
  auto store = accounts::load_accounts_store(accounts_folder(data_folder), accounts::AccountsReport::Keep);
  if (!store) return std::unexpected(store.error());
  auto stored_settings = read_settings(data_folder);
  if (!stored_settings) return std::unexpected(stored_settings.error());
  return StoredData{std::move(*store), std::move(*stored_settings)};
}

// `base` with the interface language of the stored settings: the language never counts as
// the player's data and is never changed by an import.
settings::LauncherSettings with_language(settings::LauncherSettings base, const settings::LauncherSettings& stored) {
  base.language = stored.language;
  return base;
}

// The import proper, under the lock; `pending` is the file's whole content.
std::expected<PendingMigration, std::string> import_pending(const fs::path& data_folder, std::string_view pending,
                                                            const std::string& digest) {
  if (!pending.starts_with(kMigrationHeader)) return fail(kBundleRefused);
  auto plain = accounts::protect_secrets(pending.substr(kMigrationHeader.size()), accounts::ProtectDirection::Unprotect);
  if (!plain) return fail("Защищённый перенос недоступен этому пользователю Windows или повреждён");
  // No nonce is passed because none is kept with the pending file; the bundle was checked against
  // it when it was stored.
  auto converted = convert_legacy_bundle(*plain, std::nullopt);
  std::fill(plain->begin(), plain->end(), '\0');
  if (!converted) return std::unexpected(converted.error());

  auto stored = read_stored(data_folder);
  if (!stored) return std::unexpected(stored.error());
  const settings::LauncherSettings target = with_language(converted->settings, stored->settings);
  // Defaults carrying the stored language, so a player who changed nothing but the language still
  // counts as untouched.
  const settings::LauncherSettings reference = with_language(settings::default_settings(), stored->settings);
  // Store and settings are judged separately, each allowed to be untouched or already imported. An
  // import killed between its two writes leaves the new store beside default settings: the store
  // matches the converted one, the settings match the reference, and the import goes on. Any third
  // state is the player's own data and stops it before anything is written.
  const bool store_passes = account_stores_match(stored->store, accounts::new_accounts_store()) ||
                            account_stores_match(stored->store, converted->store);
  const bool settings_pass = stored->settings == reference || stored->settings == target;
  if (!store_passes || !settings_pass) return fail(kOtherDataRefused);

  const fs::path done = data_folder / kMigrationDoneName;
  auto again = read_stored(data_folder);
  if (!again) return std::unexpected(again.error());
  // Both parts are already in place, as after a stop between writing the settings and writing the
  // marker. Only the marker is missing, so nothing else is rewritten.
  if (account_stores_match(again->store, converted->store) && again->settings == target) {
    if (auto marked = write_migration_file(done, digest); !marked) return std::unexpected(marked.error());
    return AlreadyApplied{};
  }

  if (auto saved = accounts::save_accounts_store(accounts_folder(data_folder), converted->store); !saved) {
    return std::unexpected(saved.error());
  }
  platform::fault::kill_point("migration.import.store_saved");
  if (auto written = settings::write_settings(data_folder, target); !written) return std::unexpected(written.error());
  platform::fault::kill_point("migration.import.settings_written");
  platform::fault::race_point("migration.import.settings_written");

  // The data is read back from disk before the marker is written, because a matching marker makes
  // later runs skip the import and delete the pending file, the only copy of the bundle kept here.
  auto written_back = read_stored(data_folder);
  if (!written_back) return std::unexpected(written_back.error());
  if (!account_stores_match(written_back->store, converted->store) || written_back->settings != target) {
    return fail("Проверка сохранённого переноса не прошла; исходный Electron сохранён");
  }
  if (auto marked = write_migration_file(done, digest); !marked) return std::unexpected(marked.error());
  platform::fault::kill_point("migration.import.marker_written");
  Imported imported;
  // Zero stays an empty optional, which start-up answers with the short restored notice; a count
  // of 3 gives the longer notice that names 3.
  if (converted->unsupported_hotkeys != 0) imported.unsupported_hotkeys = converted->unsupported_hotkeys;
  return imported;
}

}  // namespace

std::expected<PendingMigration, std::string> apply_pending_migration(const fs::path& data_folder) {
  // Held until return, so the receiver cannot store a new bundle between the read, the import and
  // the removal. Taking it also creates the data folder, even when nothing is pending.
  auto lock = lock_migration(data_folder);
  if (!lock) return std::unexpected(lock.error());
  const fs::path pending_path = data_folder / kMigrationPendingName;
  std::error_code error;
  if (!fs::exists(fs::status(pending_path, error))) return NothingPending{};

  auto pending = read_protected_migration(pending_path, kMaxPendingBytes);
  if (!pending) return std::unexpected(pending.error());
  // The digest covers the file as stored, header and protected blob included, and its 64
  // hexadecimal digits are what the marker holds.
  const std::string digest = sha256_hex(*pending);

  PendingMigration outcome = AlreadyApplied{};
  const fs::path done = data_folder / kMigrationDoneName;
  bool marked = false;
  if (fs::exists(fs::status(done, error))) {
    auto marker = read_protected_migration(done, kDoneMarkerBytes);
    if (!marker) return std::unexpected(marker.error());
    // A matching marker means that an earlier run stopped just before removing the pending file,
    // so only the removal is left. A marker with another digest belongs to another bundle, and
    // this one goes through the full import with its checks.
    marked = *marker == digest;
  }
  if (!marked) {
    auto imported = import_pending(data_folder, *pending, digest);
    if (!imported) return std::unexpected(imported.error());
    outcome = *imported;
  }
  // A pending file that stays behind is only imported again, which finds the data in place.
  fs::remove(pending_path, error);
  platform::fault::kill_point("migration.import.pending_removed");
  return outcome;
}

std::string migration_notice(std::size_t count) {
  std::string notice = "Аккаунты и настройки Electron перенесены. Подтвердите папку клиента.";
  if (count != 0) notice += " Неподдерживаемых горячих клавиш: " + std::to_string(count) + ". Назначьте их заново.";
  return notice;
}

// An empty optional means that there is nothing to tell the player, while an error text means that
// the migration stopped.
std::expected<std::optional<std::string>, std::string> run_startup_migration(const fs::path& data_folder,
                                                                             const StartupMigrationServices& services) {
  // A start killed during its bridge left the runtime copy behind.
  remove_stale_migration_runtimes(data_folder);
  auto first = apply_pending_migration(data_folder);
  if (!first) return std::unexpected(first.error());
  if (const auto* imported = std::get_if<Imported>(&*first)) {
    if (!imported->unsupported_hotkeys) return std::string(kRestoredNotice);
    return migration_notice(*imported->unsupported_hotkeys);
  }
  if (std::holds_alternative<AlreadyApplied>(*first)) return std::string(kAlreadyAppliedNotice);

  auto done = check_migration_done(data_folder);
  if (!done) return std::unexpected(done.error());
  // The marker outlives the pending file and ends the search here, so an older installation that
  // is still present is not imported at every start.
  if (*done) return std::nullopt;

  auto install = services.find_install();
  if (!install) return std::unexpected(install.error());
  if (!*install) return std::nullopt;

  auto stored_settings = read_settings(data_folder);
  if (!stored_settings) return std::unexpected(stored_settings.error());
  auto store = accounts::load_accounts_store(accounts_folder(data_folder), accounts::AccountsReport::Keep);
  if (!store) return std::unexpected(store.error());
  // Checked before the bridge so that it is not started for data that would be refused. The
  // settings are compared with defaults in their own language, which leaves the language out. No
  // lock is held at this point, and import_pending checks again under it.
  if (*store != accounts::new_accounts_store() ||
      *stored_settings != with_language(settings::default_settings(), *stored_settings)) {
    return fail(kNotUntouched);
  }

  // The lock of the first attempt was released on its return. It has to be free here, because
  // storing a bundle takes it without waiting and fails if it is held.
  if (auto bridged = services.run_bridge(data_folder, **install); !bridged) return std::unexpected(bridged.error());

  auto second = apply_pending_migration(data_folder);
  if (!second) return std::unexpected(second.error());
  std::error_code error;
  // Catches a bridge that reported success but left no bundle: the second attempt then finds
  // nothing pending, which is no error by itself, and the marker is absent.
  if (!fs::is_regular_file(fs::status(data_folder / kMigrationDoneName, error))) {
    return fail("Electron не подтвердил перенос. Исходные данные сохранены");
  }
  const auto* imported = std::get_if<Imported>(&*second);
  // Unlike the first attempt, an import without left-out bindings passes 0 and gets the full
  // notice, which asks to confirm the client folder.
  return migration_notice(imported && imported->unsupported_hotkeys ? *imported->unsupported_hotkeys : 0);
}

}  // namespace mirval::migration
