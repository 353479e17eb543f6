#pragma once

// Where the frameless main window may stand. Its header is all there is to move, minimise or
// close it, so the window is kept where the header can be reached: within the screen's
// available area, and where it is larger than that area (a high scale on a small screen, the
// window's size holds), with its top at the area's top and its right end, where the header's
// buttons are, at the area's right edge.

#include "app/ui/chrome_geometry.h"

namespace mirval::ui {

struct PxPoint {
  int x = 0;
  int y = 0;
  friend bool operator==(const PxPoint&, const PxPoint&) = default;
};

// The top-left corner for `window` (its place now, or where it would open) within `available`:
// the window's own corner where it already lies within the area, otherwise the nearest corner
// that does; a window wider than the area stands with its right edge at the area's right edge,
// one taller with its top at the area's top. An empty area leaves the window where it is.
PxPoint reachable_position(const PxRect& window, const PxRect& available);

// The top-left corner of `window` centred in `available` and then made reachable: where the
// window opens. An empty area leaves the window where it is.
PxPoint opening_position(const PxRect& window, const PxRect& available);

}  // namespace mirval::ui
