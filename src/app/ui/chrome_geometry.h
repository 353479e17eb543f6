#pragma once

// The frameless window's own resize borders, in physical pixels. Rectangles keep their right and
// bottom edges exclusive (left + width, top + height).

namespace mirval::ui {

enum class Edge {
  None = 0,
  Left = 10,
  Right = 11,
  Top = 12,
  TopLeft = 13,
  TopRight = 14,
  Bottom = 15,
  BottomLeft = 16,
  BottomRight = 17,
};

struct PxRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  friend bool operator==(const PxRect&, const PxRect&) = default;
};

// round(value), saturated to int; NaN gives 0.
int round_saturated(double value);

// The resize border width, round(6 x scale).
int resize_border_width(double scale);
// The corner ellipse's width and height, round(24 x scale).
int corner_ellipse(double scale);

// The border under a point: corners first, top over bottom and left over right where the bands
// overlap; None inside (left to the window's own handling) and for a maximised window.
Edge hit_test(const PxRect& window, int x, int y, int border, bool maximised);

// The window rectangle while dragging `edge` by (dx, dy) from the drag's start rectangle, never
// smaller than the minimum size (each dimension at least 1).
PxRect resize_rect(const PxRect& start, Edge edge, int dx, int dy, int min_width, int min_height);

}  // namespace mirval::ui
