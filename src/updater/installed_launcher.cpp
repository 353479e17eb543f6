/*
 * Brings the launcher beside the updater into a settled state after an interrupted replacement
 * and, on request, starts it. Both entry points resolve the layout, take the update lock, and then
 * run recovery and the clean-up of leftovers while that lock is held. The opening path goes on to
 * start the launcher only after recovery succeeded. When the lock is held elsewhere it turns to a
 * running launcher instead, found by probing its instance lock and addressed through a marker
 * file.
 */
#include "updater/installed_launcher.h"

#include "core/common/data_folder.h"
#include "core/common/single_instance.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/job_guard.h"
#include "updater/launcher_layout.h"
#include "updater/recovery_record.h"
#include "updater/update_leftovers.h"
#include "updater/update_lock.h"

namespace mirval::updater {

namespace fs = std::filesystem;

namespace {

// Another updater is at work: when a launcher runs, ask it to show itself. `lock_error`
// is what the caller gets whenever no running launcher can be found.
UpdaterResult<void> activate_running_launcher(UpdaterError lock_error) {
  auto data = data_folder();
  if (!data) return std::unexpected(std::move(lock_error));
  const fs::path instance_lock = instance_lock_path(*data);
  auto present = inspect_plain_file(instance_lock);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::unexpected(std::move(lock_error));
  platform::OpenOptions options;
  options.write = true;
  auto file = platform::File::open(instance_lock, options);
  if (!file) return fail_io(file.error());
  // The probe holds the launcher's instance lock only for this moment when it is free.
  auto probe = platform::try_lock_open_file(*file);
  // A lock that the probe can take has no launcher behind it to act on a marker, so the caller
  // gets the lock error; a probe that fails is treated the same way.
  if (!probe || *probe == platform::FileLock::Outcome::Acquired) return std::unexpected(std::move(lock_error));

  if (auto inspected = inspect_plain_file(activate_marker_path(*data)); !inspected) {
    return std::unexpected(inspected.error());
  }
  if (auto written = write_activate_marker(*data); !written) return fail_io(written.error());
  return {};
}

}  // namespace

UpdaterResult<void> recover_launcher(const fs::path& launcher_exe) {
  auto layout = resolve_launcher_layout(launcher_exe);
  if (!layout) return std::unexpected(layout.error());
  auto lock = lock_launcher_update(*layout);
  if (!lock) return std::unexpected(lock.error());
  // The result is kept rather than returned at once, so that leftovers are cleared even when
  // recovery failed.
  auto recovered = recover_interrupted_update(*layout);
  remove_update_leftovers(*layout, *lock);
  return recovered;
}

UpdaterResult<void> open_installed_launcher(const fs::path& launcher_exe, bool electron_transition) {
  auto layout = resolve_launcher_layout(launcher_exe);
  if (!layout) return std::unexpected(layout.error());
  bool held_elsewhere = false;
  auto lock = lock_launcher_update(*layout, &held_elsewhere);
  if (!lock) {
    if (held_elsewhere) return activate_running_launcher(lock.error());
    return std::unexpected(lock.error());
  }
  auto recovered = recover_interrupted_update(*layout);
  remove_update_leftovers(*layout, *lock);
  if (!recovered) return recovered;
  // Recovery without a record succeeds without looking at the executable, so it can still be
  // absent here.
  auto present = inspect_plain_file(layout->exe);
  if (!present) return std::unexpected(present.error());
  if (!*present) return fail("installed launcher is missing");
  platform::JobStart start;
  start.program = layout->exe;
  if (electron_transition) start.args.push_back("--electron-transition");
  start.working_dir = layout->folder;
  if (auto started = platform::spawn_detached(start); !started) {
    return fail("cannot open the installed launcher", UpdaterError::from_io(started.error()));
  }
  return {};
}

}  // namespace mirval::updater
