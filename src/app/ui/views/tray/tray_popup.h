#pragma once

// The tray popup: the small frameless window beside the notification-area icon with the
// launcher's destinations, the favourite accounts and exit. Keys and the pointer choose a
// row; choosing one closes the popup, and the row's action runs once the popup is gone.
// The popup closes without an action when another window is activated after it has been
// active.

#include <QWidget>

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray/qt_tray.h"
#include "app/tray/tray_popup_layout.h"
#include "app/ui/kit/box.h"

namespace mirval::ui {

class TrayPopup : public QWidget {
 public:
  using RunAction = std::function<void(app::TrayAction)>;

  // `run_action` carries out a chosen row after the popup has closed.
  TrayPopup(app::TrayPopupContent content, RunAction run_action);

  std::optional<std::size_t> selected() const { return selected_; }
  const app::TrayPopupContent& content() const { return content_; }
  Box* row(std::size_t index) const { return rows_.at(index); }

  // Closes the popup and then, deferred, runs the row's action.
  void activate_row(std::size_t index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void select(std::optional<std::size_t> index);

  app::TrayPopupContent content_;
  RunAction run_action_;
  std::vector<Box*> rows_;
  std::vector<BoxStyle> base_styles_;
  std::optional<std::size_t> selected_;
  bool was_active_ = false;
};

// The screen under a physical point as the popup is placed on it.
struct PopupScreen {
  app::ScreenRect work;  // physical pixels
  double scale = 1;
};
// The screen nearest to a physical point, from the toolkit's screens (physical = logical ×
// pixel ratio); an error when there is none.
std::expected<PopupScreen, std::string> popup_screen_at(app::PhysicalPoint click);

using ScreenLookup = std::function<std::expected<PopupScreen, std::string>(app::PhysicalPoint)>;

// Opens the popup for the content beside a physical click, shows it without activating it,
// keeps it on top (a failure there goes to standard error as "Tray popup position: …")
// and then activates it. The error text when no screen can be found.
std::expected<TrayPopup*, std::string> open_tray_popup(app::TrayPopupContent content, app::PhysicalPoint click,
                                                       TrayPopup::RunAction run_action,
                                                       const ScreenLookup& screens = popup_screen_at);

// The native menu's items in menu order: (id, current text).
using MenuItems = std::function<std::vector<std::pair<std::string, std::string>>()>;

// What the tray pump opens at a right click: a popup for the launcher's language and the
// tray menu's favourites; its rows run through `run_tray_action` on the main window.
app::QtTrayWindow::PopupOpener tray_popup_opener(std::weak_ptr<app::Launcher> launcher, QWidget* main_window,
                                                std::shared_ptr<app::TrayMenu> tray_menu, MenuItems menu_items,
                                                ScreenLookup screens = popup_screen_at);

}  // namespace mirval::ui
