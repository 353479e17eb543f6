#pragma once

// The tray pump's platform and window on Qt: the notification-area icon and the native
// menu's click queue, and the main window with the tray popup.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "app/tray/tray_pump.h"
#include "app/ui/native_menu.h"
#include "app/ui/tray_icon.h"

namespace mirval::app {

// Qt reports only released clicks (Trigger as the left button, Context as the right,
// MiddleClick as the middle one) at the pointer's physical position; a session without a
// tray host reports none.
class QtTrayPlatform final : public TrayPlatform {
 public:
  // `menu` is kept alive by `menu_owner`.
  QtTrayPlatform(std::unique_ptr<ui::TrayIcon> icon, std::shared_ptr<void> menu_owner, ui::QtNativeMenu& menu);

  std::uint64_t icon_id() const override;
  std::optional<TrayIconEvent> take_icon_event() override;
  std::optional<std::string> take_menu_click() override;
  void show_native_menu(IntPoint at) override;

  ui::TrayIcon& icon() { return *icon_; }

 private:
  std::unique_ptr<ui::TrayIcon> icon_;
  std::shared_ptr<void> menu_owner_;
  ui::QtNativeMenu& menu_;
};

// The main window, and the popups opened by `open_popup` (a shown window, or the reason it
// cannot open).
class QtTrayWindow final : public TrayWindow {
 public:
  using PopupOpener = std::function<std::expected<QWidget*, std::string>(PhysicalPoint)>;

  QtTrayWindow(QWidget* main_window, PopupOpener open_popup);

  bool alive() const override { return window_ != nullptr; }
  void bring_to_front() override;
  std::expected<PhysicalPoint, std::string> anchor_point() override;
  std::expected<PopupId, std::string> open_popup(PhysicalPoint at) override;
  void close_popup(PopupId popup) override;

 private:
  QPointer<QWidget> window_;
  PopupOpener opener_;
  PopupId next_popup_ = 1;
  std::map<PopupId, QPointer<QWidget>> popups_;
};

}  // namespace mirval::app
