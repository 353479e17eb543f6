#pragma once

// The update lock: keeps two updaters (and the recover and launch modes) from working on
// one launcher folder at the same time.

#include "platform/file.h"
#include "updater/launcher_layout.h"

namespace mirval::updater {

// The held lock: the open lock file, whose closing (on destruction, or when the process
// ends) releases the lock.
struct UpdateLock {
  platform::File file;
};

// Takes ".launcher-update.lock" in the launcher folder, without waiting. When another
// process holds it: "another updater is replacing this launcher" with the lock violation
// as cause, and `*held_elsewhere` (when given) set.
UpdaterResult<UpdateLock> lock_launcher_update(const LauncherLayout& layout, bool* held_elsewhere = nullptr);

}  // namespace mirval::updater
