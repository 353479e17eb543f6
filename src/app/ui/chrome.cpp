/*
 * Gives a frameless window its rounded corners and border resizing, and holds the helpers that
 * hide it, bring it back and find its anchor point. An event filter on the whole application
 * drives the frame: size, state and screen changes renew the mask, a press on a border starts a
 * drag, moves resize the window, and release, hiding or deactivation ends the drag. Hit testing
 * and resizing work in physical pixels, while Qt's geometry and masks are logical, so values are
 * converted at each crossing. The mouse grab and the override cursor must each be undone once set.
 */
#include "app/ui/chrome.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <cstdio>

#include "platform/compositing.h"

namespace mirval::ui {
namespace {

// Full screen counts as maximised, so the mask is dropped in both states.
bool is_maximised(const QWidget* window) {
  return (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
}

Qt::CursorShape edge_cursor(Edge edge) {
  switch (edge) {
    case Edge::Left:
    case Edge::Right: return Qt::SizeHorCursor;
    case Edge::Top:
    case Edge::Bottom: return Qt::SizeVerCursor;
    case Edge::TopLeft:
    case Edge::BottomRight: return Qt::SizeFDiagCursor;
    case Edge::TopRight:
    case Edge::BottomLeft: return Qt::SizeBDiagCursor;
    case Edge::None: break;
  }
  return Qt::ArrowCursor;
}

// At scale 1.5 a global x of 101 becomes 151.5 and rounds to 152.
QPoint physical_point(const QPointF& global, qreal scale) {
  return QPoint(round_saturated(global.x() * scale), round_saturated(global.y() * scale));
}

}  // namespace

// Transparent pixels show as such only where a compositing manager draws the desktop. On a
// bare X server a translucent window is redirected and blended by the server itself at every
// frame (several milliseconds when it first maps) for nothing, and its transparent pixels show
// black: the mask cuts the corners away instead, and the window paints its own colour up to it.
bool translucency_shown() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  // Without a display there is nothing to ask, so translucency is assumed to show.
  return x11 == nullptr || x11->display() == nullptr ||
         platform::compositing_manager_running(x11->display());
}

void set_rounded_mask(QWidget* window, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(QRectF(window->rect()), radius, radius);
  // A region holds whole pixels, so the curve becomes a stepped edge with no smoothing.
  window->setMask(QRegion(path.toFillPolygon().toPolygon()));
}

PxRect physical_rect(const QWidget* window) {
  const qreal scale = window->devicePixelRatioF();
  const QRect g = window->geometry();
  const int left = round_saturated(g.x() * scale);
  const int top = round_saturated(g.y() * scale);
  // The right edge is the rounded left plus the rounded width, so the size does not depend on the
  // position. At scale 1.5, x 1 and width 101 give left 2, width 152 and right 154, where rounding
  // the right edge itself would give 153.
  return PxRect{left, top, left + round_saturated(g.width() * scale),
                top + round_saturated(g.height() * scale)};
}

std::expected<void, std::string> setup_window_chrome(QWidget* window) {
  if (window == nullptr) return std::unexpected("Нет дескриптора окна");
  if (is_maximised(window)) {
    // A mask left from the normal state would keep cutting the corners of a window that now fills
    // the screen.
    window->clearMask();
    return {};
  }
  const qreal scale = window->devicePixelRatioF();
  // The ellipse is a diameter in physical pixels and the mask wants a logical radius: 24 at scale
  // 1.5 gives 24 / 2 / 1.5 = 8.
  set_rounded_mask(window, corner_ellipse(scale) / 2.0 / scale);
  return {};
}

// The window is the parent and so owns this object. The current bounds are recorded here without
// setting a mask, so the first mask comes from `apply` or from a later change of bounds.
WindowChrome::WindowChrome(QWidget* window) : QObject(window), window_(window) {
  window_->setWindowFlag(Qt::FramelessWindowHint, true);
  window_->setAttribute(Qt::WA_TranslucentBackground, translucency_shown());
  last_size_ = window_->size();
  last_scale_ = window_->devicePixelRatioF();
  last_maximised_ = is_maximised(window_);
  // Installed on the application because the filter needs events of both the widget and its native
  // window handle, and the handle may not exist yet.
  qApp->installEventFilter(this);
}

WindowChrome::~WindowChrome() {
  // The override cursor belongs to the application and would outlast this object.
  show_edge_cursor(Edge::None);
  if (qApp != nullptr) qApp->removeEventFilter(this);
}

std::expected<void, std::string> WindowChrome::apply() { return setup_window_chrome(window_); }


// The drag is cleared before the grab is released, so events caused by the release find no drag. A
// grab held by another widget is left alone.
void WindowChrome::end_drag() {
  if (!drag_) return;
  drag_.reset();
  if (QWidget::mouseGrabber() == window_) window_->releaseMouse();
}

Edge WindowChrome::edge_at(const QPointF& global) const {
  const qreal scale = window_->devicePixelRatioF();
  const QPoint at = physical_point(global, scale);
  return hit_test(physical_rect(window_), at.x(), at.y(), resize_border_width(scale),
                  is_maximised(window_));
}

void WindowChrome::show_edge_cursor(Edge edge) {
  // The resize cursor shows over the borders whatever widget lies beneath them.
  if (edge == cursor_edge_) return;
  // Qt keeps override cursors on a stack. Restoring the old one before setting the next keeps at
  // most one entry from this object, and `cursor_edge_` tells whether it is there.
  if (cursor_edge_ != Edge::None) QGuiApplication::restoreOverrideCursor();
  cursor_edge_ = edge;
  if (edge != Edge::None) QGuiApplication::setOverrideCursor(edge_cursor(edge));
}

void WindowChrome::observe_bounds() {
  const QSize size = window_->size();
  const qreal scale = window_->devicePixelRatioF();
  const bool maximised = is_maximised(window_);
  // One change can arrive as several events, and only the first one that differs renews the mask.
  // The new values are stored before `apply`, so a failure is reported once and not repeated until
  // the bounds change again.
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
      if (watched == window_) {
        // The release may never reach a window that is hidden or inactive, so the drag and its
        // grab end here.
        end_drag();
        show_edge_cursor(Edge::None);
      }
      return false;
    case QEvent::MouseButtonPress: {
      // Presses are looked at where the system delivers them, on the native window, before
      // any widget under the pointer sees them.
      if (drag_ || watched != window_->windowHandle()) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      const Edge edge = edge_at(mouse->globalPosition());
      if (edge == Edge::None) return false;
      const qreal scale = window_->devicePixelRatioF();
      const QPoint at = physical_point(mouse->globalPosition(), scale);
      const QSize minimum = window_->minimumSize();
      // The minimum size is converted to physical pixels too, since `resize_rect` compares it with
      // the physical rectangle.
      drag_ = Drag{physical_rect(window_),
                   at.x(),
                   at.y(),
                   round_saturated(minimum.width() * scale),
                   round_saturated(minimum.height() * scale),
                   edge};
      // The grab keeps moves coming when the pointer outruns the border. Returning true keeps the
      // press from the widget under it.
      window_->grabMouse(edge_cursor(edge));
      return true;
    }
    case QEvent::MouseMove: {
      if (watched != window_->windowHandle()) return false;
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (!drag_) {
        // A held button means some other drag, such as a text selection, which should not show a
        // resize cursor on crossing the border.
        show_edge_cursor(mouse->buttons() == Qt::NoButton ? edge_at(mouse->globalPosition())
                                                          : Edge::None);
        return false;
      }
      const qreal scale = window_->devicePixelRatioF();
      const QPoint at = physical_point(mouse->globalPosition(), scale);
      const PxRect r = resize_rect(drag_->start, drag_->edge, at.x() - drag_->start_x,
                                   at.y() - drag_->start_y, drag_->min_width, drag_->min_height);
      // Going back to logical pixels loses precision: at scale 1.5 a width of 151 becomes 101,
      // which would read back as 152. The drag therefore works from its stored start and not from
      // the window's present geometry.
      window_->setGeometry(round_saturated(r.left / scale), round_saturated(r.top / scale),
                           round_saturated(r.width() / scale),
                           round_saturated(r.height() / scale));
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (!drag_ || watched != window_->windowHandle()) return false;
      end_drag();
      return true;
    case QEvent::Leave:
      // During a drag the pointer may leave the window, and the cursor state stays as it is.
      if (watched == window_->windowHandle() && !drag_) show_edge_cursor(Edge::None);
      return false;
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
    // Only the minimised bit is cleared, so a window that was maximised before comes back
    // maximised.
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
  } else if (!window->isVisible()) {
    window->show();
  }
  window->raise();
  window->activateWindow();
  // The native handle exists only once the window has been created, hence the check.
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
  // Changing a window flag hides a visible widget, so visibility is read first and restored
  // afterwards; a hidden popup stays hidden.
  const bool visible = popup->isVisible();
  popup->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (visible) popup->show();
  return {};
}

}  // namespace mirval::ui
