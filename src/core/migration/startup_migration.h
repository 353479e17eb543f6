#pragma once

// The start-up migration: imports a bundle the receiver stored, or, while this launcher's
// own account store and settings are untouched, runs the bridge for an older installation
// and imports what it handed over. It never overwrites the player's data in this launcher
// and never writes into the older launcher's profile or installation.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/migration/legacy_install.h"
#include "core/migration/migration_bridge.h"

namespace mirval::migration {

// The pending bundle was imported just now; the number of its key bindings left out, when
// there were any.
struct Imported {
  std::optional<std::size_t> unsupported_hotkeys;
  bool operator==(const Imported&) const = default;
};
// The pending bundle had already been imported; its file is now removed.
struct AlreadyApplied {
  bool operator==(const AlreadyApplied&) const = default;
};
// There is no pending bundle.
struct NothingPending {
  bool operator==(const NothingPending&) const = default;
};
using PendingMigration = std::variant<Imported, AlreadyApplied, NothingPending>;

inline constexpr std::string_view kOtherDataRefused = "В Korund уже есть другие данные. Перенос остановлен без перезаписи";
inline constexpr std::string_view kNotUntouched = "Найдены данные Electron. Автоперенос остановлен: в Korund уже есть данные";
inline constexpr std::string_view kRestoredNotice = "Перенос Electron восстановлен и проверен";
inline constexpr std::string_view kAlreadyAppliedNotice = "Данные Electron уже перенесены";

// Imports "migration.pending" of the data folder under the migration lock.
std::expected<PendingMigration, std::string> apply_pending_migration(const std::filesystem::path& data_folder);

// The notice after an import, with the sentence on unsupported key bindings when `count`
// is not zero.
std::string migration_notice(std::size_t count);

// What the start-up migration reaches outside the data folder.
struct StartupMigrationServices {
  std::function<std::expected<std::optional<LegacyInstall>, std::string>()> find_install = find_legacy_install;
  std::function<std::expected<void, std::string>(const std::filesystem::path&, const LegacyInstall&)> run_bridge =
      [](const std::filesystem::path& data_folder, const LegacyInstall& install) {
        return prepare_migration_runtime(data_folder, install);
      };
};

// The migration at start-up: a notice, nothing, or an error text.
std::expected<std::optional<std::string>, std::string> run_startup_migration(
    const std::filesystem::path& data_folder, const StartupMigrationServices& services = {});

}  // namespace mirval::migration
