/*
 * Orders floats for the layout checks and builds the failures they report. The four comparisons
 * all go through one three-way ordering, so they agree on NaN and signed zeros. The number
 * versions of the equality report format their values and hand them to the text version, which
 * alone sets the message layout.
 */
#include "app/ui/layout_check/geometry.h"

#include <cmath>

#include <fmt/format.h>

namespace mirval::ui::layout_check {
namespace {

// -1, 0 or 1 by the checks' order; nothing for NaN.
std::optional<int> order(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  if (a < b) return -1;
  if (a > b) return 1;
  // Equal numbers: only the zeros differ, by their sign.
  const bool neg_a = std::signbit(a);
  const bool neg_b = std::signbit(b);
  if (neg_a == neg_b) return 0;
  return neg_a ? -1 : 1;
}

}  // namespace

// An empty optional never equals -1, so a NaN on either side gives false.
bool lt(float a, float b) { return order(a, b) == -1; }
bool le(float a, float b) {
  const auto o = order(a, b);
  return o && *o <= 0;
}
bool gt(float a, float b) { return order(a, b) == 1; }
bool ge(float a, float b) {
  const auto o = order(a, b);
  return o && *o >= 0;
}

Failure fail(std::string message, std::source_location where) { return Failure{std::move(message), where}; }

Failure unequal(std::string_view left, std::string_view right, std::string_view text, std::source_location where) {
  std::string message = "assertion `left == right` failed";
  if (!text.empty()) message += fmt::format(": {}", text);
  message += fmt::format("\n  left: {}\n right: {}", left, right);
  return Failure{std::move(message), where};
}

Failure unequal(float left, float right, std::string_view text, std::source_location where) {
  // Passing where on keeps the check's own position; the default argument would record this line
  // instead.
  return unequal(fmt::format("{}", left), fmt::format("{}", right), text, where);
}

Failure unequal(std::size_t left, std::size_t right, std::string_view text, std::source_location where) {
  return unequal(fmt::format("{}", left), fmt::format("{}", right), text, where);
}

Failure out_of_range(std::size_t len, std::size_t index, std::source_location where) {
  return Failure{fmt::format("index out of bounds: the len is {} but the index is {}", len, index), where};
}

std::string describe(const Rect& rect) {
  // Doubled braces are fmt's escape for a single printed brace.
  return fmt::format("Bounds {{ origin: ({}, {}), size: {} x {} }}", rect.x, rect.y, rect.width, rect.height);
}

std::string describe_size(const Rect& rect) { return fmt::format("{} x {}", rect.width, rect.height); }

}  // namespace mirval::ui::layout_check
