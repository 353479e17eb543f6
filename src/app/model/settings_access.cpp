/*
 * Joins the settings store to the data folder: each call looks the folder up anew, hands it to the
 * store and passes a failure on as text.
 */
#include "app/model/settings_access.h"

#include "core/common/data_folder.h"

namespace mirval::app {

std::expected<LauncherSettings, SettingsReadFailure> read_launcher_settings() {
  std::expected<std::filesystem::path, std::string> folder = data_dir();
  if (!folder) return std::unexpected(SettingsReadFailure{folder.error(), false});
  settings::SettingsLoad load = settings::load_settings(*folder);
  if (load.ok()) return std::move(load.settings);
  // Only SetAside gives true; a failure with the file in any other state reports false, as a
  // missing folder does above.
  return std::unexpected(SettingsReadFailure{std::move(load.error), load.file == settings::SettingsFile::SetAside});
}

std::expected<void, std::string> write_launcher_settings(const LauncherSettings& settings) {
  std::expected<std::filesystem::path, std::string> folder = data_dir();
  if (!folder) return std::unexpected(folder.error());
  return settings::write_settings(*folder, settings);
}

}  // namespace mirval::app
