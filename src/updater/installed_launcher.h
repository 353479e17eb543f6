#pragma once

// The updater's short modes on the launcher that lies beside it: recovering an
// interrupted update, and opening the installed launcher safely.

#include <filesystem>
#include <string_view>

#include "updater/updater_error.h"

namespace mirval::updater {

// The launcher's executable, beside the updater.
inline constexpr std::string_view kLauncherFileName = "brightgate";

// Finishes or undoes an interrupted replacement of the launcher, under the update lock.
UpdaterResult<void> recover_launcher(const std::filesystem::path& launcher_exe);

// Recovers, then starts the installed launcher (with "--electron-transition" when asked)
// without waiting for it. When another updater holds the update lock and a launcher is
// running, asks that launcher to come to the front through the "activate" file instead.
UpdaterResult<void> open_installed_launcher(const std::filesystem::path& launcher_exe, bool electron_transition);

}  // namespace mirval::updater
