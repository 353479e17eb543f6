#include "app/ui/window_placement.h"

#include <algorithm>
#include <cstdint>

namespace mirval::ui {

namespace {

// The start of a span of `size` on the axis [low, high): `start` where the span fits there,
// the nearest start that fits otherwise, and `fallback` where the span is longer than the axis.
std::int64_t placed(std::int64_t start, std::int64_t size, std::int64_t low, std::int64_t high,
                    std::int64_t fallback) {
  if (size > high - low) return fallback;
  return std::clamp(start, low, high - size);
}

int to_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

PxPoint reachable_position(const PxRect& window, const PxRect& available) {
  if (available.width() <= 0 || available.height() <= 0) return {window.left, window.top};
  const std::int64_t width = window.width();
  const std::int64_t height = window.height();
  // Wider: the header's buttons sit at the window's right end. Taller: the header at its top.
  const std::int64_t x = placed(window.left, width, available.left, available.right, available.right - width);
  const std::int64_t y = placed(window.top, height, available.top, available.bottom, available.top);
  return {to_int(x), to_int(y)};
}

PxPoint opening_position(const PxRect& window, const PxRect& available) {
  if (available.width() <= 0 || available.height() <= 0) return {window.left, window.top};
  const std::int64_t left = available.left + (static_cast<std::int64_t>(available.width()) - window.width()) / 2;
  const std::int64_t top = available.top + (static_cast<std::int64_t>(available.height()) - window.height()) / 2;
  const PxRect centred{to_int(left), to_int(top), to_int(left + window.width()), to_int(top + window.height())};
  return reachable_position(centred, available);
}

}  // namespace mirval::ui
