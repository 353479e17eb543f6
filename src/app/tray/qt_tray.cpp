/*
 * Adapts the Qt tray icon, native menu and main window to the interfaces the tray pump works with,
 * converting points, buttons and errors on the way. Clicks are taken by polling, with an empty
 * result when none is waiting. Popups are handed out as numbers; the guarded pointers behind them
 * turn null once Qt has destroyed the widget, so a late close by number is harmless.
 */
#include "app/tray/qt_tray.h"

#include <QPoint>

#include "app/ui/chrome.h"

namespace mirval::app {

QtTrayPlatform::QtTrayPlatform(std::unique_ptr<ui::TrayIcon> icon, std::shared_ptr<void> menu_owner,
                               ui::QtNativeMenu& menu)
    : icon_(std::move(icon)), menu_owner_(std::move(menu_owner)), menu_(menu) {}

// The icon object's address serves as the id, so it stays the same for as long as this object
// holds the icon, and every event taken here carries it.
std::uint64_t QtTrayPlatform::icon_id() const { return reinterpret_cast<std::uintptr_t>(icon_.get()); }

std::optional<TrayIconEvent> QtTrayPlatform::take_icon_event() {
  std::optional<ui::TrayClick> click = icon_->take_click();
  if (!click) return std::nullopt;
  TrayIconEvent event;
  event.icon_id = icon_id();
  event.action = TrayIconAction::Release;
  switch (click->button) {
    case ui::TrayButton::Left: event.button = TrayIconButton::Left; break;
    case ui::TrayButton::Right: event.button = TrayIconButton::Right; break;
    case ui::TrayButton::Middle: event.button = TrayIconButton::Middle; break;
  }
  event.position = PhysicalPoint{click->position.x(), click->position.y()};
  return event;
}

std::optional<std::string> QtTrayPlatform::take_menu_click() { return menu_.take_triggered(); }

void QtTrayPlatform::show_native_menu(IntPoint at) { menu_.show_at(QPoint(at.x, at.y)); }

QtTrayWindow::QtTrayWindow(QWidget* main_window, PopupOpener open_popup)
    : window_(main_window), opener_(std::move(open_popup)) {}

void QtTrayWindow::bring_to_front() {
  // The guarded pointer becomes null when the main window is destroyed, and the request is then
  // ignored.
  if (window_ != nullptr) ui::bring_window_to_front(window_);
}

std::expected<PhysicalPoint, std::string> QtTrayWindow::anchor_point() {
  std::expected<QPointF, std::string> anchor = ui::window_anchor_point(window_);
  if (!anchor) return std::unexpected(anchor.error());
  return PhysicalPoint{anchor->x(), anchor->y()};
}

std::expected<TrayWindow::PopupId, std::string> QtTrayWindow::open_popup(PhysicalPoint at) {
  if (!opener_) return std::unexpected(std::string("the tray popup is not available"));
  std::expected<QWidget*, std::string> popup = opener_(at);
  if (!popup) return std::unexpected(popup.error());
  // A popup destroyed without close_popup leaves a null entry behind; clearing these at each
  // opening keeps the map from growing.
  std::erase_if(popups_, [](const auto& entry) { return entry.second == nullptr; });
  // Numbers start at 1 and are not handed out again, so a stale one cannot close a newer popup.
  const PopupId id = next_popup_++;
  popups_.emplace(id, QPointer<QWidget>(*popup));
  return id;
}

void QtTrayWindow::close_popup(PopupId popup) {
  const auto it = popups_.find(popup);
  if (it == popups_.end()) return;
  if (it->second != nullptr) it->second->close();
  popups_.erase(it);
}

}  // namespace mirval::app
