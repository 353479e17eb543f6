#include "app/ui/chrome.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace mirval::ui {
namespace {

bool is_maximised(const QWidget* window) {
  return (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
}

QPoint physical_point(const QPointF& global, qreal scale) {
  return QPoint(round_saturated(global.x() * scale), round_saturated(global.y() * scale));
}

}  // namespace

PxRect physical_rect(const QWidget* window) {
  const qreal scale = window->devicePixelRatioF();
  const QRect g = window->geometry();
  const int left = round_saturated(g.x() * scale);
  const int top = round_saturated(g.y() * scale);
  return PxRect{left, top, left + round_saturated(g.width() * scale),
                top + round_saturated(g.height() * scale)};
}

std::expected<void, std::string> setup_window_chrome(QWidget* window) {
  if (window == nullptr) return std::unexpected("Нет дескриптора окна");
  if (is_maximised(window)) {
    window->clearMask();
    return {};
  }
  const qreal scale = window->devicePixelRatioF();
  const qreal radius = corner_ellipse(scale) / 2.0 / scale;
  QPainterPath path;
  path.addRoundedRect(QRectF(window->rect()), radius, radius);
  window->setMask(QRegion(path.toFillPolygon().toPolygon()));
  return {};
}

WindowChrome::WindowChrome(QWidget* window) : QObject(window), window_(window) {
  window_->setWindowFlag(Qt::FramelessWindowHint, true);
  window_->setAttribute(Qt::WA_TranslucentBackground, true);
  last_size_ = window_->size();
  last_scale_ = window_->devicePixelRatioF();
  last_maximised_ = is_maximised(window_);
  qApp->installEventFilter(this);
}

WindowChrome::~WindowChrome() {
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

std::expected<void, std::string> WindowChrome::apply() { return setup_window_chrome(window_); }

bool WindowChrome::owns(QObject* object) const {
  auto* widget = qobject_cast<QWidget*>(object);
  return widget != nullptr && widget->window() == window_;
}

void WindowChrome::end_drag() {
  if (!drag_) return;
  drag_.reset();
  if (QWidget::mouseGrabber() == window_) window_->releaseMouse();
}

void WindowChrome::observe_bounds() {
  const QSize size = window_->size();
  const qreal scale = window_->devicePixelRatioF();
  const bool maximised = is_maximised(window_);
  if (size == last_size_ && scale == last_scale_ && maximised == last_maximised_) return;
  last_size_ = size;
  last_scale_ = scale;
  last_maximised_ = maximised;
  if (auto applied = apply(); !applied) {
    std::fprintf(stderr, "Window rounding: %s\n", applied.error().c_str());
  }
}

bool WindowChrome::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::WindowStateChange:
    case QEvent::ScreenChangeInternal:
    case QEvent::Show:
      if (watched == window_) observe_bounds();
      return false;
    case QEvent::WindowDeactivate:
    case QEvent::Hide:
      if (watched == window_) end_drag();
      return false;
    case QEvent::MouseButtonPress: {
      if (drag_ || !owns(watched)) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      const qreal scale = window_->devicePixelRatioF();
      const PxRect rect = physical_rect(window_);
      const QPoint at = physical_point(mouse->globalPosition(), scale);
      const Edge edge =
          hit_test(rect, at.x(), at.y(), resize_border_width(scale), is_maximised(window_));
      if (edge == Edge::None) return false;
      const QSize minimum = window_->minimumSize();
      drag_ = Drag{rect,
                   at.x(),
                   at.y(),
                   round_saturated(minimum.width() * scale),
                   round_saturated(minimum.height() * scale),
                   edge};
      window_->grabMouse();
      return true;
    }
    case QEvent::MouseMove: {
      if (!drag_ || !owns(watched)) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      const qreal scale = window_->devicePixelRatioF();
      const QPoint at = physical_point(mouse->globalPosition(), scale);
      const PxRect r = resize_rect(drag_->start, drag_->edge, at.x() - drag_->start_x,
                                   at.y() - drag_->start_y, drag_->min_width, drag_->min_height);
      window_->setGeometry(round_saturated(r.left / scale), round_saturated(r.top / scale),
                           round_saturated(r.width() / scale),
                           round_saturated(r.height() / scale));
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!drag_ || !owns(watched)) return false;
      end_drag();
      return true;
    default:
      return false;
  }
}

std::expected<void, std::string> hide_main_window(QWidget* window) {
  if (window == nullptr) return std::unexpected("Нет дескриптора окна");
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    window->hide();
  } else {
    window->showMinimized();
  }
  return {};
}

void bring_window_to_front(QWidget* window) {
  if (window == nullptr) {
    std::fprintf(stderr, "Tray restore: %s\n", "Нет дескриптора окна");
    return;
  }
  if (window->isMinimized()) {
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
  } else if (!window->isVisible()) {
    window->show();
  }
  window->raise();
  window->activateWindow();
  if (QWindow* handle = window->windowHandle()) handle->requestActivate();
}

std::expected<QPointF, std::string> window_anchor_point(const QWidget* window) {
  if (window == nullptr) return std::unexpected("Нет дескриптора окна");
  const PxRect r = physical_rect(window);
  // Integer halving truncates toward zero, as the rectangle's own arithmetic does.
  const long long sum = static_cast<long long>(r.left) + r.right;
  return QPointF(static_cast<double>(sum / 2), static_cast<double>(r.bottom) - 80.0);
}

std::expected<void, std::string> set_popup_topmost(QWidget* popup) {
  if (popup == nullptr) return std::unexpected("Нет дескриптора окна");
  const bool visible = popup->isVisible();
  popup->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (visible) popup->show();
  return {};
}

}  // namespace mirval::ui
