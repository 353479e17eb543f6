#pragma once

#include <QObject>
#include <QPointF>
#include <QSize>

#include <expected>
#include <optional>
#include <string>

#include "app/ui/chrome_geometry.h"

class QWidget;

namespace mirval::ui {

// The main window's own frame: frameless, translucent where the desktop composites windows,
// rounded by a mask while it is neither maximised nor full screen, and resizable from its
// borders with its own drag. The drag runs under a mouse grab and computes every move from the
// drag's start, so rounding never adds up; it ends at release, when the window loses
// activation or when it hides.
class WindowChrome : public QObject {
 public:
  // Makes the window frameless (and translucent where that shows) and watches its bounds and
  // border presses.
  explicit WindowChrome(QWidget* window);
  ~WindowChrome() override;

  // Sets or clears the rounded mask for the window's current state.
  std::expected<void, std::string> apply();

  bool dragging() const { return drag_.has_value(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Drag {
    PxRect start;
    int start_x = 0;
    int start_y = 0;
    int min_width = 1;
    int min_height = 1;
    Edge edge = Edge::None;
  };
  Edge edge_at(const QPointF& global) const;
  void show_edge_cursor(Edge edge);
  void end_drag();
  void observe_bounds();

  QWidget* window_;
  std::optional<Drag> drag_;
  QSize last_size_;
  qreal last_scale_ = 0;
  bool last_maximised_ = false;
  Edge cursor_edge_ = Edge::None;
};

// The window's rectangle in physical pixels (right and bottom exclusive).
PxRect physical_rect(const QWidget* window);

// Whether transparent pixels of a window show the desktop beneath: everywhere but on an X
// server without a compositing manager.
bool translucency_shown();

// Cuts the window's corners away with a mask of rounded corners of that radius.
void set_rounded_mask(QWidget* window, qreal radius);

// The rounded mask (or none when maximised) for the window's current state.
std::expected<void, std::string> setup_window_chrome(QWidget* window);

// Hides the window to the tray; where the system has no tray to bring it back from, the window
// is minimised instead so it stays reachable.
std::expected<void, std::string> hide_main_window(QWidget* window);

// Restores a minimised window, shows a hidden one, then raises and activates it.
void bring_window_to_front(QWidget* window);

// The point 80 physical pixels above the bottom edge, halfway across.
std::expected<QPointF, std::string> window_anchor_point(const QWidget* window);

// Keeps a popup above other windows.
std::expected<void, std::string> set_popup_topmost(QWidget* popup);

}  // namespace mirval::ui
