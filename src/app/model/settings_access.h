#pragma once

// The launcher state's road to "settings.json" in the data folder. A read tells a damaged
// file (set aside, so it may be replaced) from a file that could not be read or used and is
// still in place (so nothing may overwrite it blindly).

#include <expected>
#include <string>

#include "core/settings/settings_store.h"

namespace mirval::app {

using settings::LauncherSettings;

struct SettingsReadFailure {
  std::string text;
  // The damaged file was set aside: "settings.json" may be written freely.
  bool set_aside = false;
};

// The settings of the data folder (created when missing); no file gives the defaults.
std::expected<LauncherSettings, SettingsReadFailure> read_launcher_settings();
// Writes the settings into the data folder.
std::expected<void, std::string> write_launcher_settings(const LauncherSettings& settings);

}  // namespace mirval::app
