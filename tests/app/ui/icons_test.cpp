/*
 * Checks the artwork built into the program: SVG icons looked up by exact path and drawn in a
 * requested colour, plus the launcher's icon and logo. The icon test walks kIconNames, loading
 * each document, rendering it and inspecting the pixels.
 */
#include "app/ui/icons.h"

#include <gtest/gtest.h>

#include <QSvgRenderer>

#include "app/ui/ui_test_app.h"

namespace mirval::ui {
namespace {

// Counts the clearly opaque pixels and expects each to be within 3 of the colour. Fainter pixels,
// such as smoothed edges, are skipped. A wrong colour is reported but still counted.
int covered_pixels(const QImage& image, const QColor& color) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() > 200) {
        EXPECT_TRUE(test::near(QColor(c.red(), c.green(), c.blue()), color, 3));
        ++count;
      }
    }
  }
  return count;
}

TEST(Icons, EveryServedIconIsAnSvgThatDrawsInTheGivenColour) {
  test::ensure_ui_app();
  const QColor pink(0xFD, 0xA4, 0xAF);
  for (std::string_view name : kIconNames) {
    SCOPED_TRACE(std::string(name));
    const std::string path = "icons/" + std::string(name) + ".svg";
    const auto document = load_icon_asset(path);
    ASSERT_TRUE(document.has_value());
    EXPECT_TRUE(document->starts_with("<svg"));
    EXPECT_TRUE(QSvgRenderer(QByteArray(document->data(), document->size())).isValid());
    // The same bytes on every call: served from the program image.
    EXPECT_EQ(load_icon_asset(path)->data(), document->data());
    // Size 16 at scale 2.0 gives 32 by 32 real pixels. An icon that draws nothing would leave no
    // covered pixels and fail the count below.
    const QImage image = render_icon(name, 16, pink, 2.0);
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_GT(covered_pixels(image, pink), 4);
  }
  // Pins the content of one icon, so a lookup that returned some other valid SVG for this path
  // would be noticed.
  EXPECT_NE(load_icon_asset("icons/close.svg")->find("m6 6 12 12M6 18 18 6"), std::string_view::npos);
}

TEST(Icons, OnlyExactPathsAreServedAndNothingIsListed) {
  // Near misses in case, leading slash, extension, separator, folder and trailing characters must
  // all be refused: the lookup neither normalises a path nor matches part of it.
  for (const char* path : {"icons/Close.svg", "/icons/close.svg", "icons/close", "icons\\close.svg",
                           "icons/search.svg", "icons/close.svg ", "", "close.svg",
                           "icons/star-filled.svgz"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(load_icon_asset(path).has_value());
  }
  EXPECT_TRUE(render_icon("search", 16, Qt::white, 1.0).isNull());
  for (const char* prefix : {"", "icons/", "icons/close"}) {
    EXPECT_TRUE(list_icon_assets(prefix).empty());
  }
}

TEST(Icons, TheLauncherIconIs256Square) {
  test::ensure_ui_app();
  const QIcon icon = launcher_icon();
  ASSERT_FALSE(icon.isNull());
  // value(0) yields an invalid size when the list is empty, so that case fails the comparison
  // instead of reading out of range.
  EXPECT_EQ(icon.availableSizes().value(0), QSize(256, 256));
}

TEST(Icons, TheLogoIs128SquareWithAlpha) {
  test::ensure_ui_app();
  const QImage logo = launcher_logo();
  ASSERT_FALSE(logo.isNull());
  EXPECT_EQ(logo.size(), QSize(128, 128));
  // Checked first because pixel() reports full opacity for an image without an alpha channel.
  ASSERT_TRUE(logo.hasAlphaChannel());
  EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0) << "the rounded corner shows what lies under it";
  EXPECT_EQ(qAlpha(logo.pixel(64, 64)), 255);
}

}  // namespace
}  // namespace mirval::ui
