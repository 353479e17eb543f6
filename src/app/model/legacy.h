#pragma once

// The older Electron launcher: importing its data at start-up and removing it afterwards.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirval::app {

// Text of the start-up migration when the older launcher is still open.
inline constexpr std::string_view kLegacyStillOpen = "Закройте старый Electron-лаунчер и повторите перенос";

class LegacyMigration {
 public:
  virtual ~LegacyMigration() = default;
  // Imports the older launcher's accounts and settings when due: a notice, nothing, or an
  // error text (`kLegacyStillOpen` while the older launcher runs).
  virtual std::expected<std::optional<std::string>, std::string> run_startup_migration(
      const std::filesystem::path& data_folder) = 0;
  // Whether removing the older launcher can be offered.
  virtual std::expected<bool, std::string> probe_legacy_retirement(const std::filesystem::path& data_folder) = 0;
};

class LegacyRetirement {
 public:
  virtual ~LegacyRetirement() = default;
  // Removes the verified older installation when confirmed: true when one was removed,
  // false when nothing was (not confirmed, or none found).
  virtual std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path& data_folder,
                                                                  bool confirmed) = 0;
};

// This build has no migration: no notice, nothing to offer, nothing to remove.
std::shared_ptr<LegacyMigration> no_legacy_migration();
std::shared_ptr<LegacyRetirement> no_legacy_retirement();

}  // namespace mirval::app
