#pragma once

#include <QPointF>
#include <QString>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

class QIcon;
class QSystemTrayIcon;

namespace mirval::ui {

enum class TrayButton { Left, Right, Middle };

// One released click on the notification-area icon, at a physical screen point.
struct TrayClick {
  TrayButton button = TrayButton::Left;
  QPointF position;
};

// The launcher's icon in the notification area. Creating it never fails for want of a tray
// host (a session without one simply shows nothing); clicks queue for the event pump, which
// takes them without waiting. Where the desktop session's message bus did not answer, the
// icon is one the system never shows (asking that bus for a tray host would wait for ever).
class TrayIcon {
 public:
  static constexpr std::size_t kMaxQueuedClicks = 64;

  // Creating the icon first asks the desktop session's message bus whether a tray host
  // listens there, and connecting to that bus can take a while (without one, the toolkit
  // tries to start it), or for ever (a bus that accepts and never answers). This opens the
  // connection, meant for a thread of its own so that the start goes on meanwhile; `create`
  // then finds it open. The thread must not outlive the application unless the bus never
  // answered; then the toolkit's bus connections must not be touched again in the process.
  static void open_session_bus();

  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(const QIcon& icon,
                                                                     const QString& tooltip);
  // An icon without a system icon behind it: no clicks ever come from it.
  static std::unique_ptr<TrayIcon> create_unshown();
  ~TrayIcon();

  std::optional<TrayClick> take_click();
  QSystemTrayIcon& native() { return *icon_; }

  // Queues a click as the system would report it (the system's own clicks come this way).
  void push_click(TrayButton button);

 private:
  TrayIcon() = default;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::deque<TrayClick> clicks_;
};

}  // namespace mirval::ui
