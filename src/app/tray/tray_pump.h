#pragma once

// The launcher's answer to the world outside its window: the tray and instance event pump
// (a second start's "activate", clicks on the notification-area icon and on the native
// tray menu, the end of a prepared update's updater), the hourly self-update check, and
// the actions the tray popup chooses. Everything here runs on the user-interface thread;
// the timers, the tray and the window side are interfaces so that tests drive them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/model/services.h"
#include "app/model/tray_menu.h"
#include "app/ui_preview_options.h"
#include "core/common/single_instance.h"

namespace mirval::app {

class Launcher;

// A point in physical screen pixels, as the notification area reports its clicks.
struct PhysicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

struct IntPoint {
  int x = 0;
  int y = 0;
  bool operator==(const IntPoint&) const = default;
};

// The native menu's point for a popup position: each coordinate to the nearest whole
// pixel (halves away from zero), limited to the signed 32-bit range, NaN taken as 0.
IntPoint native_menu_point(PhysicalPoint position);

enum class TrayIconButton : std::uint8_t { Left, Right, Middle };
enum class TrayIconAction : std::uint8_t { Press, Release, DoubleClick, Enter, Move, Leave };

// One event of a notification-area icon.
struct TrayIconEvent {
  std::uint64_t icon_id = 0;
  TrayIconButton button = TrayIconButton::Left;
  TrayIconAction action = TrayIconAction::Release;
  PhysicalPoint position;
};

// The notification area as the pump sees it: the process-wide queues of icon events and
// of native-menu clicks, both read without waiting, and the native menu shown as the
// icon's context menu.
class TrayPlatform {
 public:
  virtual ~TrayPlatform() = default;
  // The id of the launcher's own icon; events of other icons carry other ids.
  virtual std::uint64_t icon_id() const = 0;
  virtual std::optional<TrayIconEvent> take_icon_event() = 0;
  // The id of the oldest native-menu item clicked and not yet taken.
  virtual std::optional<std::string> take_menu_click() = 0;
  virtual void show_native_menu(IntPoint at) = 0;
};

// The main window and the tray popup as the pump reaches them. Every operation does
// nothing (or fails) once the main window is gone.
class TrayWindow {
 public:
  using PopupId = std::uint64_t;
  virtual ~TrayWindow() = default;
  // Whether the main window still exists.
  virtual bool alive() const = 0;
  // Restores a minimised or hidden main window, raises and activates it.
  virtual void bring_to_front() = 0;
  // Halfway across the main window's screen rectangle, 80 pixels above its bottom edge.
  virtual std::expected<PhysicalPoint, std::string> anchor_point() = 0;
  // Opens the tray popup at a click position; the error text when it cannot open.
  virtual std::expected<PopupId, std::string> open_popup(PhysicalPoint at) = 0;
  // Closes a popup this pump opened; one that closed itself meanwhile is no matter.
  virtual void close_popup(PopupId popup) = 0;
};

// What a row of the tray popup asks for.
struct TrayAction {
  struct Open {
    bool operator==(const Open&) const = default;
  };
  struct ShowPage {
    LauncherPage page;
    bool operator==(const ShowPage&) const = default;
  };
  struct LaunchAccount {
    std::string account_id;
    bool operator==(const LaunchAccount&) const = default;
  };
  struct Exit {
    bool operator==(const Exit&) const = default;
  };
  std::variant<Open, ShowPage, LaunchAccount, Exit> value;
  bool operator==(const TrayAction&) const = default;
};

// Carries out a popup's action on the main window: Open and ShowPage bring it forward
// (ShowPage switches the page: Home, Settings and GameUpdates end a key-combination
// capture, Accounts keeps it; GameUpdates marks the visible feed entries read) and redraw;
// LaunchAccount plays that account without bringing the window forward; Exit does nothing
// here (the popup asks the launcher to exit itself). Nothing happens once the window or
// the launcher is gone.
void dispatch_tray_action(const TrayAction& action, TrayWindow& window, const std::weak_ptr<Launcher>& launcher);

// Carries out a chosen popup row once the popup is gone: Exit asks the launcher to exit;
// the others go to `dispatch_tray_action`.
void run_tray_action(const TrayAction& action, TrayWindow& window, const std::weak_ptr<Launcher>& launcher);

// What the pump owns for its whole life.
struct TrayPumpParts {
  std::filesystem::path data_folder;
  std::shared_ptr<TrayPlatform> platform;
  // Only held: released when the pump ends with the application.
  std::optional<InstanceLock> instance_lock;
  std::shared_ptr<TrayMenu> tray_menu;
  std::shared_ptr<TrayWindow> window;
  std::weak_ptr<Launcher> launcher;
  // The tray-menu preview: the first poll opens the popup at the window's anchor point.
  bool open_popup_at_start = false;
};

class TrayEventPump {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{200};

  explicit TrayEventPump(TrayPumpParts parts);

  // One poll: the updater's end, "activate" (and then "migration.pending"), the preview's
  // popup, the icon's clicks, the native menu's clicks, and then the window brought
  // forward or the popup opened (the native menu when the popup cannot open, with
  // "Tray popup: " and the reason on standard error).
  void poll();

  // The popup this pump opened last and has not closed.
  std::optional<TrayWindow::PopupId> open_popup() const { return open_popup_; }

 private:
  TrayPumpParts parts_;
  std::shared_ptr<TrayAccountIds> account_ids_;
  bool first_poll_ = true;
  std::optional<TrayWindow::PopupId> open_popup_;
};

// Polls the pump every 200 ms for as long as the timers live; the pump (and the instance
// lock it holds) lives as long as its next poll is pending.
void start_tray_event_pump(std::shared_ptr<Timers> timers, std::shared_ptr<TrayEventPump> pump);

inline constexpr std::chrono::seconds kFirstSelfUpdateCheck{5};
inline constexpr std::chrono::seconds kSelfUpdateCheckInterval{3600};

// Looks for a launcher update `first` from now (5 s) and then an hour after the end of each
// round, while the launcher exists (`Launcher::run_scheduled_self_update`).
void start_hourly_self_update_check(std::shared_ptr<Timers> timers, std::weak_ptr<Launcher> launcher,
                                    std::chrono::milliseconds first = kFirstSelfUpdateCheck);

}  // namespace mirval::app
