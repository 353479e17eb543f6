#include "app/ui/window_placement.h"

#include <gtest/gtest.h>

#include <random>

namespace mirval::ui {
namespace {

PxRect at(PxPoint corner, const PxRect& window) {
  return {corner.x, corner.y, corner.x + window.width(), corner.y + window.height()};
}

// The rule itself, as the player sees it: the header's top never above the area's top, and
// the window's right end, where the header's buttons are, never past its right edge nor left
// of its left edge; a window that fits lies wholly inside, and one already there stays where
// it is (not so where it opens: centred).
void expect_reachable(const PxRect& window, const PxRect& area, PxPoint corner, bool from_own_place) {
  const PxRect placed = at(corner, window);
  EXPECT_GE(placed.top, area.top);
  EXPECT_LE(placed.right, area.right);
  EXPECT_GT(placed.right, area.left);
  if (window.height() <= area.height()) {
    EXPECT_LE(placed.bottom, area.bottom);
  } else {
    EXPECT_EQ(placed.top, area.top) << "the header at the top of an area lower than the window";
  }
  if (window.width() <= area.width()) {
    EXPECT_GE(placed.left, area.left);
  } else {
    EXPECT_EQ(placed.right, area.right) << "the buttons at the right edge of an area narrower than the window";
  }
  const bool inside = window.left >= area.left && window.top >= area.top && window.right <= area.right &&
                      window.bottom <= area.bottom;
  if (from_own_place && inside) {
    EXPECT_EQ(corner, (PxPoint{window.left, window.top})) << "a window already inside stays";
  }
}

TEST(WindowPlacement, TheWindowOpensAndStaysWhereItsHeaderCanBeReached) {
  struct Case {
    const char* name;
    PxRect window;
    PxRect area;
    PxPoint opens;  // centred, then reachable
    PxPoint stays;  // from the window's own place
  };
  // Logical pixels, as the toolkit gives them: 1050 x 700 at scale 2 on 1920 x 1080 is 960 x 540.
  const Case cases[] = {
      {"fits, centred", {0, 0, 1050, 700}, {0, 0, 1920, 1080}, {435, 190}, {0, 0}},
      {"scale 2 on 1920 x 1080", {-45, -80, 1005, 620}, {0, 0, 960, 540}, {-90, 0}, {-90, 0}},
      {"scale 1.5 on 1366 x 768", {-70, -94, 980, 606}, {0, 0, 911, 512}, {-139, 0}, {-139, 0}},
      {"a panel at the top", {0, 0, 1050, 700}, {0, 40, 1280, 800}, {115, 70}, {0, 40}},
      {"above and left of the area", {-300, -200, 750, 500}, {0, 0, 1920, 1080}, {435, 190}, {0, 0}},
      {"below and right of it", {1500, 900, 2550, 1600}, {0, 0, 1920, 1080}, {435, 190}, {870, 380}},
      {"a second screen to the right", {2000, 100, 3050, 800}, {1920, 0, 3840, 1080}, {2355, 190}, {2000, 100}},
      {"exactly the area", {0, 0, 860, 600}, {0, 0, 860, 600}, {0, 0}, {0, 0}},
      {"one pixel wider and taller", {0, 0, 861, 601}, {0, 0, 860, 600}, {-1, 0}, {-1, 0}},
      {"no area", {10, 20, 1060, 720}, {0, 0, 0, 0}, {10, 20}, {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opening_position(c.window, c.area), c.opens);
    EXPECT_EQ(reachable_position(c.window, c.area), c.stays);
  }

  // Seeded windows and areas of every relation: inside, across each edge, larger on either axis.
  std::mt19937 random(88);
  std::uniform_int_distribution<int> coordinate(-3000, 3000);
  std::uniform_int_distribution<int> extent(1, 2500);
  for (int round = 0; round < 20000; ++round) {
    const int ax = coordinate(random), ay = coordinate(random);
    const PxRect area{ax, ay, ax + extent(random), ay + extent(random)};
    const int wx = coordinate(random), wy = coordinate(random);
    const PxRect window{wx, wy, wx + extent(random), wy + extent(random)};
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expect_reachable(window, area, reachable_position(window, area), true);
    expect_reachable(window, area, opening_position(window, area), false);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace mirval::ui
