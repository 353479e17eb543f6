/*
 * Does the pixel arithmetic for a frameless window's borders: scaled sizes, the edge a point lies
 * on, and the rectangle a drag produces. The functions keep no state, and an Edge found by
 * hit_test is what resize_rect needs to choose the sides that move.
 */
#include "app/ui/chrome_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mirval::ui {

int round_saturated(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // The limits are tested before the cast because converting a double outside int's range is
  // undefined; infinities end up here too.
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) {
    return std::numeric_limits<int>::min();
  }
  return static_cast<int>(rounded);
}

int resize_border_width(double scale) { return round_saturated(6.0 * scale); }
int corner_ellipse(double scale) { return round_saturated(24.0 * scale); }

Edge hit_test(const PxRect& w, int x, int y, int b, bool maximised) {
  if (maximised) return Edge::None;
  const bool top = w.top <= y && y < w.top + b;
  const bool bottom = w.bottom - b <= y && y < w.bottom;
  const bool left = w.left <= x && x < w.left + b;
  const bool right = w.right - b <= x && x < w.right;
  if (left) return top ? Edge::TopLeft : bottom ? Edge::BottomLeft : Edge::Left;
  if (right) return top ? Edge::TopRight : bottom ? Edge::BottomRight : Edge::Right;
  if (top) return Edge::Top;
  if (bottom) return Edge::Bottom;
  return Edge::None;
}

PxRect resize_rect(const PxRect& s, Edge edge, int dx, int dy, int min_width, int min_height) {
  const int mw = std::max(min_width, 1);
  const int mh = std::max(min_height, 1);
  const bool moves_left = edge == Edge::Left || edge == Edge::TopLeft || edge == Edge::BottomLeft;
  const bool moves_right =
      edge == Edge::Right || edge == Edge::TopRight || edge == Edge::BottomRight;
  const bool moves_top = edge == Edge::Top || edge == Edge::TopLeft || edge == Edge::TopRight;
  const bool moves_bottom =
      edge == Edge::Bottom || edge == Edge::BottomLeft || edge == Edge::BottomRight;
  PxRect r = s;
  // The dragged side stops at the minimum size measured from the opposite side, which stays put:
  // with left 100, right 500, mw 300 and dx 250, min(350, 200) gives left 200.
  if (moves_left) r.left = std::min(s.left + dx, s.right - mw);
  if (moves_right) r.right = std::max(s.right + dx, s.left + mw);
  if (moves_top) r.top = std::min(s.top + dy, s.bottom - mh);
  if (moves_bottom) r.bottom = std::max(s.bottom + dy, s.top + mh);
  return r;
}

}  // namespace mirval::ui
