/*
 * Turns clicks on the rail, the header, the home page, the toast and the restart prompt into calls
 * on the launcher. Page switches change the page first and only then ask for a redraw or mark the
 * feed read, so those steps meet the new page. No state is kept here between calls.
 */
#include "app/ui/views/frame/main_actions.h"

#include "app/model/launcher.h"
#include "app/ui/chrome.h"

namespace mirval::ui {

using app::Launcher;
using app::LauncherPage;

void rail_switch(Launcher& launcher, LauncherPage page) {
  if (launcher.ui.page == LauncherPage::Accounts && page != LauncherPage::Accounts) {
    launcher.give_keys(nullptr);
  }
  if (page == LauncherPage::GameUpdates) {
    launcher.hotkey_capture.reset();
    launcher.set_page(page);
    launcher.mark_visible_feed_read();
    return;
  }
  if (page != LauncherPage::Accounts) launcher.hotkey_capture.reset();
  launcher.set_page(page);
  launcher.services().window->redraw();
}

void header_accounts(Launcher& launcher) {
  launcher.set_page(LauncherPage::Accounts);
  launcher.services().window->redraw();
}

void hide_to_tray(Launcher& launcher, QWidget* window) {
  const std::expected<void, std::string> hidden = hide_main_window(window);
  if (hidden) return;
  // The status is set before the log line, which takes its text from it.
  launcher.status = "Не удалось свернуть лаунчер в трей: " + hidden.error();
  launcher.append_log(3, launcher.status);
  launcher.services().window->redraw();
}

void home_play(Launcher& launcher) {
  if (launcher.job_running()) return;
  if (launcher.client_folder) {
    launcher.play_account(std::nullopt);
  } else if (!launcher.game_start_pending) {
    launcher.pick_game_folder();
  }
}

void home_update(Launcher& launcher) {
  if (launcher.client_folder) {
    // Unlike home_play, this passes the request on even while a job runs; only the folder picker
    // is held back by one.
    launcher.start_check_job(true, false, CheckMode{});
  } else if (!launcher.game_start_pending && !launcher.job_running()) {
    launcher.pick_game_folder();
  }
}

void open_toast(Launcher& launcher) {
  launcher.hotkey_capture.reset();
  launcher.set_page(LauncherPage::GameUpdates);
  launcher.mark_visible_feed_read();
}

void close_toast(Launcher& launcher) {
  // MainView shows the toast just while this deadline has a value, so clearing it and redrawing
  // hides the toast.
  launcher.feed.toast_deadline.reset();
  launcher.services().window->redraw();
}

void restart_now(Launcher& launcher) { launcher.answer_update_restart(true); }

std::expected<QPointF, std::string> read_main_window_rect(const QWidget* window) {
  return window_anchor_point(window);
}

}  // namespace mirval::ui
