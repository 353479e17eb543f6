/*
 * Turns tray clicks, menu clicks and marker files into calls on the launcher and the window, by
 * polling. A poll first drains both queues into two local wishes, show the window or open a popup
 * at a point, and acts on them once at its end, so several clicks within one interval open at most
 * one popup. The launcher is held weakly and locked for each use, since it may end before the pump
 * does. Both timer loops arm their next run from inside the current one.
 */
#include "app/tray/tray_pump.h"

#include <cstdio>
#include <system_error>

#include "app/model/launcher.h"
#include "app/ui/chrome_geometry.h"
#include "core/migration/migration_files.h"
#include "platform/file_system.h"

namespace mirval::app {
namespace {

// Looks at the entry itself without following a link, so a dangling symbolic link counts as
// present. A status that cannot be read gives an unknown type, which counts as absent, and no
// exception leaves the poll.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

IntPoint native_menu_point(PhysicalPoint position) {
  return IntPoint{ui::round_saturated(position.x), ui::round_saturated(position.y)};
}

void dispatch_tray_action(const TrayAction& action, TrayWindow& window, const std::weak_ptr<Launcher>& weak) {
  if (!window.alive()) return;
  // The strong reference keeps the launcher alive until the action has finished.
  const std::shared_ptr<Launcher> launcher = weak.lock();
  if (launcher == nullptr) return;
  if (std::holds_alternative<TrayAction::Open>(action.value)) {
    window.bring_to_front();
  } else if (const auto* show = std::get_if<TrayAction::ShowPage>(&action.value)) {
    window.bring_to_front();
    if (show->page != LauncherPage::Accounts) launcher->hotkey_capture.reset();
    launcher->set_page(show->page);
    if (show->page == LauncherPage::GameUpdates) launcher->mark_visible_feed_read();
    launcher->services().window->redraw();
  } else if (const auto* launch = std::get_if<TrayAction::LaunchAccount>(&action.value)) {
    launcher->play_account(launch->account_id);
  }
}

void run_tray_action(const TrayAction& action, TrayWindow& window, const std::weak_ptr<Launcher>& weak) {
  // Exit is handled before the window check in `dispatch_tray_action`, so it works even when the
  // main window is gone.
  if (std::holds_alternative<TrayAction::Exit>(action.value)) {
    if (std::shared_ptr<Launcher> launcher = weak.lock()) launcher->request_exit();
    return;
  }
  dispatch_tray_action(action, window, weak);
}

// `account_ids_` is read from the member `parts_`, because the parameter has already been moved
// from. This relies on `parts_` being declared first in the class, and on a tray menu that is not
// null.
TrayEventPump::TrayEventPump(TrayPumpParts parts)
    : parts_(std::move(parts)), account_ids_(parts_.tray_menu->account_item_ids()) {}

void TrayEventPump::poll() {
  // 2. A prepared update whose updater has ended is released.
  if (std::shared_ptr<Launcher> launcher = parts_.launcher.lock()) launcher->check_update_helper_exit();

  // 3. A second start asks for the window.
  bool show = false;
  std::optional<PhysicalPoint> popup_at;
  if (entry_exists(activate_marker_path(parts_.data_folder))) {
    show = true;
    (void)platform::remove_file(activate_marker_path(parts_.data_folder));  // seen again next poll
    // The pending migration is looked for only together with the activate marker; on its own it
    // causes no notice.
    if (entry_exists(parts_.data_folder / std::string(migration::kMigrationPendingName))) {
      if (std::shared_ptr<Launcher> launcher = parts_.launcher.lock()) launcher->notice_migration_pending();
    }
  }

  // 4. The tray-menu preview opens the popup by itself once.
  if (std::exchange(first_poll_, false) && parts_.open_popup_at_start && parts_.window->alive()) {
    // The first-poll flag is already cleared here, so an anchor that cannot be found means no
    // preview popup, without another try.
    if (auto anchor = parts_.window->anchor_point()) popup_at = *anchor;
  }

  // 5. Released clicks of the launcher's own icon.
  while (std::optional<TrayIconEvent> event = parts_.platform->take_icon_event()) {
    // Events of other icons are taken from the shared queue and dropped, as are presses, moves and
    // double clicks.
    if (event->icon_id != parts_.platform->icon_id() || event->action != TrayIconAction::Release) continue;
    if (event->button == TrayIconButton::Left) {
      show = true;
    } else if (event->button == TrayIconButton::Right) {
      // The last right click wins and also replaces the preview's anchor.
      popup_at = event->position;
    }
  }

  // 6. Clicks of the native menu.
  while (std::optional<std::string> id = parts_.platform->take_menu_click()) {
    if (*id == parts_.tray_menu->exit_item_id()) {
      if (std::shared_ptr<Launcher> launcher = parts_.launcher.lock()) launcher->request_exit();
    } else if (*id == parts_.tray_menu->open_item_id()) {
      show = true;
    } else {
      std::optional<std::string> account;
      // An id without a pair leaves `account` empty, and the click is then ignored.
      for (const TrayAccountItem& item : account_ids_->snapshot()) {
        if (item.item_id == *id) account = item.account_id;
      }
      if (account && parts_.window->alive()) {
        if (std::shared_ptr<Launcher> launcher = parts_.launcher.lock()) launcher->play_account(*account);
      }
    }
  }

  // 7. The window, or else the popup (or the native menu in its place).
  if (!parts_.window->alive()) return;
  // Showing the window wins over a popup wanted in the same poll. The stored id is cleared before
  // `close_popup` runs, so it is not closed a second time.
  if (show) {
    if (open_popup_) parts_.window->close_popup(*std::exchange(open_popup_, std::nullopt));
    parts_.window->bring_to_front();
  } else if (popup_at) {
    if (open_popup_) parts_.window->close_popup(*std::exchange(open_popup_, std::nullopt));
    // The old popup's id is gone by now, so a failed opening leaves `open_popup_` empty.
    std::expected<TrayWindow::PopupId, std::string> opened = parts_.window->open_popup(*popup_at);
    if (opened) {
      open_popup_ = *opened;
    } else {
      std::fprintf(stderr, "Tray popup: %s\n", opened.error().c_str());
      parts_.platform->show_native_menu(native_menu_point(*popup_at));
    }
  }
}

// The callback owns the pump but holds the timers weakly, so a pending poll does not keep the
// timers alive. The next wait starts after `poll` returns: a poll of 50 ms puts the next one about
// 250 ms after its start.
void start_tray_event_pump(std::shared_ptr<Timers> timers, std::shared_ptr<TrayEventPump> pump) {
  std::weak_ptr<Timers> weak_timers = timers;
  timers->start(TrayEventPump::kPollInterval, [weak_timers, pump]() mutable {
    pump->poll();
    if (std::shared_ptr<Timers> alive = weak_timers.lock()) start_tray_event_pump(std::move(alive), std::move(pump));
  });
}

namespace {

void schedule_self_update_check(const std::shared_ptr<Timers>& timers, std::weak_ptr<Launcher> weak,
                                std::chrono::milliseconds delay) {
  std::weak_ptr<Timers> weak_timers = timers;
  timers->start(delay, [weak_timers, weak] {
    const std::shared_ptr<Launcher> launcher = weak.lock();
    if (launcher == nullptr) return;
    launcher->run_scheduled_self_update();
    // Armed only after the check returns, so checks do not overlap; a launcher that is gone ends
    // the chain above.
    if (std::shared_ptr<Timers> alive = weak_timers.lock()) {
      schedule_self_update_check(alive, weak, kSelfUpdateCheckInterval);
    }
  });
}

}  // namespace

void start_hourly_self_update_check(std::shared_ptr<Timers> timers, std::weak_ptr<Launcher> launcher,
                                    std::chrono::milliseconds first) {
  schedule_self_update_check(timers, std::move(launcher), first);
}

}  // namespace mirval::app
