#pragma once

// What a layout check looks at: rectangles in window coordinates, in logical pixels, as
// 32-bit floats, and the ordering the checks compare them by.

#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace mirval::ui::layout_check {

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  float left() const { return x; }
  float top() const { return y; }
  float right() const { return x + width; }
  float bottom() const { return y + height; }
  float center_x() const { return x + width / 2.0f; }
  float center_y() const { return y + height / 2.0f; }
  bool operator==(const Rect&) const = default;
};

// The window's content size.
struct Viewport {
  float width = 0;
  float height = 0;
};

// The comparisons of the checks. They order floats numerically except that a negative
// zero counts as less than a positive zero (so `ge(-0.0f, 0.0f)` is false, unlike
// `-0.0f >= 0.0f`); NaN compares as nothing.
bool lt(float a, float b);
bool le(float a, float b);
bool gt(float a, float b);
bool ge(float a, float b);

// A broken layout promise: the exact message and where in the source it is stated.
struct Failure {
  std::string message;
  std::source_location where;
};

// What a check gives: nothing when every condition holds, else the first broken one.
using Outcome = std::optional<Failure>;

// A failure with the message, at the caller's source position.
Failure fail(std::string message, std::source_location where = std::source_location::current());

// An equality condition that does not hold: the report of both values, with the optional
// text: "assertion `left == right` failed[: text]\n  left: L\n right: R".
Failure unequal(std::string_view left, std::string_view right, std::string_view text = {},
                std::source_location where = std::source_location::current());
Failure unequal(float left, float right, std::string_view text = {},
                std::source_location where = std::source_location::current());
Failure unequal(std::size_t left, std::size_t right, std::string_view text = {},
                std::source_location where = std::source_location::current());

// A child that is not there: "index out of bounds: the len is N but the index is I".
Failure out_of_range(std::size_t len, std::size_t index,
                     std::source_location where = std::source_location::current());

// How the formatted messages print a rectangle and a size.
std::string describe(const Rect& rect);
std::string describe_size(const Rect& rect);

}  // namespace mirval::ui::layout_check
