/*
 * Checks the pure arithmetic behind a frameless window: how wide the resize bands are at a given
 * scale, which edge a pixel belongs to, and what rectangle a drag produces. No window or
 * QApplication is involved, since the functions take plain numbers and rectangles. Rectangles are
 * left, top, right, bottom, with right and bottom exclusive.
 */
#include "app/ui/chrome_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirval::ui {
namespace {

TEST(ChromeGeometry, BorderAndCornerFollowTheScale) {
  struct Case {
    double scale;
    int border;
    int corner;
  };
  // The base values are 6 and 24 pixels, multiplied by the scale and rounded: 6 x 1.25 = 7.5 gives
  // 8, and 24 x 1.25 = 30. A scale that is not a number gives 0.
  for (const Case& c : {Case{1.0, 6, 24}, Case{1.25, 8, 30}, Case{1.5, 9, 36}, Case{2.0, 12, 48},
                        Case{std::nan(""), 0, 0}}) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(resize_border_width(c.scale), c.border);
    EXPECT_EQ(corner_ellipse(c.scale), c.corner);
  }
  // Results beyond the range of int are clamped to its limits, because converting such a double
  // directly is undefined behaviour.
  EXPECT_EQ(resize_border_width(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(resize_border_width(-1e300), std::numeric_limits<int>::min());
}

TEST(ChromeGeometry, HitTestPicksCornersFirstAndKeepsRightAndBottomExclusive) {
  const PxRect w{100, 50, 1150, 750};  // 1050 x 700
  const int b = 9;
  struct Case {
    int x, y;
    Edge edge;
  };
  // With a band of 9, left covers x 100 to 108, right 1141 to 1149, top y 50 to 58 and bottom 741
  // to 749. The cases sit on both sides of these limits: x 1141 is Right, x 1140 is None.
  const Case cases[] = {
      {100, 50, Edge::TopLeft},      {108, 58, Edge::TopLeft},     {109, 58, Edge::Top},
      {600, 50, Edge::Top},          {600, 58, Edge::Top},         {600, 59, Edge::None},
      {1149, 50, Edge::TopRight},    {1141, 700, Edge::Right},     {1140, 700, Edge::None},
      {1149, 749, Edge::BottomRight}, {100, 749, Edge::BottomLeft}, {105, 400, Edge::Left},
      {600, 741, Edge::Bottom},      {600, 740, Edge::None},
      // Right and bottom edges are exclusive: the pixel just outside is not the window's.
      {1150, 400, Edge::None},       {600, 750, Edge::None},       {99, 400, Edge::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(hit_test(w, c.x, c.y, b, false), c.edge);
  }
  // A maximised window answers nothing of its own.
  EXPECT_EQ(hit_test(w, 100, 50, b, true), Edge::None);
}

TEST(ChromeGeometry, OverlappingBandsPreferTopAndLeft) {
  // Ten pixels with eight-pixel bands: every band overlaps its opposite.
  const PxRect tiny{0, 0, 10, 10};
  // Bands of 8 cover 0 to 7 and 2 to 9, so 5 lies in both and resolves to left and top, while 9
  // lies only in the right or bottom band.
  EXPECT_EQ(hit_test(tiny, 5, 5, 8, false), Edge::TopLeft);
  EXPECT_EQ(hit_test(tiny, 9, 5, 8, false), Edge::TopRight);
  EXPECT_EQ(hit_test(tiny, 5, 9, 8, false), Edge::BottomLeft);
  const PxRect wide{0, 0, 100, 10};
  EXPECT_EQ(hit_test(wide, 50, 5, 8, false), Edge::Top);
  EXPECT_EQ(hit_test(wide, 50, 9, 8, false), Edge::Bottom);
  EXPECT_EQ(hit_test(wide, 95, 5, 8, false), Edge::TopRight);
}

TEST(ChromeGeometry, ResizeMovesOnlyTheDraggedEdgesAndStopsAtTheMinimum) {
  const PxRect s{100, 100, 1150, 800};
  struct Case {
    Edge edge;
    int dx, dy;
    PxRect want;
  };
  // The edge opposite the dragged one stays fixed, and movement across the edge's axis is ignored.
  // Dragging Left by 500 would reach 600 but stops at 1150 - 860 = 290; dragging Top by 400 would
  // reach 500 but stops at 800 - 600 = 200.
  const Case cases[] = {
      {Edge::Left, -50, 30, {50, 100, 1150, 800}},
      {Edge::Left, 500, 0, {290, 100, 1150, 800}},  // min width 860: the right edge stays
      {Edge::Right, 40, 40, {100, 100, 1190, 800}},
      {Edge::Right, -900, 0, {100, 100, 960, 800}},
      {Edge::Top, 10, -20, {100, 80, 1150, 800}},
      {Edge::Top, 0, 400, {100, 200, 1150, 800}},
      {Edge::Bottom, 0, -400, {100, 100, 1150, 700}},
      {Edge::TopLeft, -10, -10, {90, 90, 1150, 800}},
      {Edge::TopRight, 10, 1000, {100, 200, 1160, 800}},
      {Edge::BottomLeft, 1000, 5, {290, 100, 1150, 805}},
      {Edge::BottomRight, -1000, -1000, {100, 100, 960, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.edge));
    EXPECT_EQ(resize_rect(s, c.edge, c.dx, c.dy, 860, 600), c.want);
  }
  // A minimum of zero still keeps one pixel.
  EXPECT_EQ(resize_rect(s, Edge::Left, 5000, 0, 0, 0), (PxRect{1149, 100, 1150, 800}));
}

}  // namespace
}  // namespace mirval::ui
