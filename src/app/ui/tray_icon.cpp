/*
 * Shows the notification-area icon through QSystemTrayIcon and turns its activations into queued
 * clicks. An activation reaches push_click, which adds the pointer's position, and take_click
 * hands the clicks out oldest first. The queue has no lock, so both ends belong on one thread.
 */
#include "app/ui/tray_icon.h"

#include <QCursor>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

namespace mirval::ui {

void TrayIcon::open_session_bus() { (void)QDBusConnection::sessionBus(); }

namespace {

// The pointer in physical pixels, as the system reports tray clicks.
QPointF physical_cursor() {
  // With a screen at (1920, 0) and a scale of 1.5, a pointer at (2020, 100) becomes (2070, 150):
  // only the distance from the screen's origin is scaled.
  const QPoint logical = QCursor::pos();
  const QScreen* screen = QGuiApplication::screenAt(logical);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return QPointF(logical);
  const qreal scale = screen->devicePixelRatio();
  const QPointF origin = screen->geometry().topLeft();
  return origin + (QPointF(logical) - origin) * scale;
}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(const QIcon& icon,
                                                                       const QString& tooltip) {
  if (icon.isNull()) return std::unexpected("the icon has no image");
  std::unique_ptr<TrayIcon> tray(new TrayIcon);
  tray->icon_ = std::make_unique<QSystemTrayIcon>(icon);
  tray->icon_->setToolTip(tooltip);
  // The bare pointer holds because the tray object owns icon_, and the connection ends with it.
  TrayIcon* self = tray.get();
  QObject::connect(tray->icon_.get(), &QSystemTrayIcon::activated,
                   [self](QSystemTrayIcon::ActivationReason reason) {
                     switch (reason) {
                       case QSystemTrayIcon::Trigger: self->push_click(TrayButton::Left); break;
                       case QSystemTrayIcon::Context: self->push_click(TrayButton::Right); break;
                       case QSystemTrayIcon::MiddleClick:
                         self->push_click(TrayButton::Middle);
                         break;
                       default: break;  // double clicks count for nothing
                     }
                   });
  tray->icon_->show();  // without a tray host this shows nothing, and that is no failure
  return tray;
}

// icon_ stays null here, so native() must not be called on this one.
std::unique_ptr<TrayIcon> TrayIcon::create_unshown() { return std::unique_ptr<TrayIcon>(new TrayIcon); }

// Defined here because deleting icon_ needs the complete QSystemTrayIcon.
TrayIcon::~TrayIcon() = default;

void TrayIcon::push_click(TrayButton button) {
  // A full queue drops the new click and keeps the older ones.
  if (clicks_.size() >= kMaxQueuedClicks) return;
  clicks_.push_back(TrayClick{button, physical_cursor()});
}

std::optional<TrayClick> TrayIcon::take_click() {
  if (clicks_.empty()) return std::nullopt;
  TrayClick click = clicks_.front();
  clicks_.pop_front();
  return click;
}

}  // namespace mirval::ui
