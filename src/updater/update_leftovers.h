#pragma once

// What ended updaters leave beside the launcher. An updater that is ended while it holds a
// prepared update (at logout, say) leaves its package file and its attempt folder with the
// staged candidate, and nothing in the replacement's own recovery removes them: each run
// would add up to twice the package's size for good. So every run of the updater, at its
// start, removes what no running updater still owns: a package file is owned while its
// updater holds it (`hold_package_file`), an attempt folder while its updater holds the
// update lock.

#include <filesystem>

#include "platform/file.h"
#include "updater/launcher_layout.h"
#include "updater/update_lock.h"

namespace mirval::updater {

// Holds the package file at `path`, just created by this run, as this run's own until the
// returned file is closed (at the latest when the process ends): no other updater's start
// removes it meanwhile.
UpdaterResult<platform::File> hold_package_file(const std::filesystem::path& path);

// Removes, best effort, the package files in `folder` that no running updater holds. Only
// plain files of the name the download gives them are touched.
void remove_abandoned_packages(const std::filesystem::path& folder);

// Removes, best effort, what ended updaters left beside the launcher: their package files,
// and, while no recovery record is pending, their attempt folders (the lock, held by the
// caller, says no other updater is working in one). Links are never followed: a link of
// such a name stays, and an attempt folder is emptied through the folder itself.
void remove_update_leftovers(const LauncherLayout& layout, const UpdateLock& held);

}  // namespace mirval::updater
