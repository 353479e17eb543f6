#pragma once

// What the main window's controls do outside the accounts page, each on the launcher it is
// given (the listeners check that the launcher still exists). Controls that map onto one
// launcher operation call it directly; these are the ones with steps of their own.

#include <QPointF>

#include <expected>
#include <memory>
#include <string>

#include "app/model/ui_state.h"

class QWidget;

namespace mirval::app {
class Launcher;
}

namespace mirval::ui {

// A rail item: leaving Accounts drops the keyboard focus; every page but Accounts ends a
// hotkey capture; Game updates also marks the shown entries read.
void rail_switch(app::Launcher& launcher, app::LauncherPage page);
// The header's accounts button: only the page changes (capture and focus stay).
void header_accounts(app::Launcher& launcher);
// Hides the window to the tray; a failure shows in the status line and the log.
void hide_to_tray(app::Launcher& launcher, QWidget* window);
// Play without an account, or the folder picker while no client folder is set.
void home_play(app::Launcher& launcher);
// The full check with repair, or the folder picker while no client folder is set.
void home_update(app::Launcher& launcher);
// The new-entry toast's buttons.
void open_toast(app::Launcher& launcher);
void close_toast(app::Launcher& launcher);
// The restart prompt's "restart now": the prepared update installs once the program ends.
void restart_now(app::Launcher& launcher);

// Where the tray popup opens by itself: halfway across the window's native rectangle, 80
// pixels above its bottom edge, in screen coordinates.
std::expected<QPointF, std::string> read_main_window_rect(const QWidget* window);

}  // namespace mirval::ui
