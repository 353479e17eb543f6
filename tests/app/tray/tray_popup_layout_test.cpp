/*
 * Checks the tray popup's pure calculations, with no window or screen: which rows it has and how
 * tall it is, where it goes beside a click, and which row a key selects. Content is built from the
 * native menu's id and label pairs plus the ids of the account items, and the resulting height is
 * what placement works with.
 */
#include "app/tray/tray_popup_layout.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirval::app {
namespace {

std::vector<std::string> labels(const TrayPopupContent& content) {
  std::vector<std::string> out;
  for (const TrayPopupRow& row : content.rows) out.push_back(row.label);
  return out;
}

TEST(TrayPopupContentTest, RowsHeadingAndHeight) {
  // The first and last rows take their labels from these pairs; the three page rows between them
  // come from the chosen language.
  const std::vector<std::pair<std::string, std::string>> plain{{"m1", "Открыть MIRVAL Game"}, {"m2", "Выход"}};
  const TrayPopupContent none = tray_popup_content(Language::Russian, plain, {});
  EXPECT_EQ(labels(none), (std::vector<std::string>{"Открыть MIRVAL Game", "Мои аккаунты", "Обновления игры",
                                                    "Настройки", "Выход"}));
  EXPECT_EQ(none.heading, std::nullopt);
  // Five rows of 28 and a fixed 17 make 157; without favourites there is no heading to add to it.
  EXPECT_EQ(none.height, 157);
  EXPECT_EQ(none.title, "Меню MIRVAL");
  EXPECT_EQ(none.rows[1].action, (TrayAction{TrayAction::ShowPage{LauncherPage::Accounts}}));
  EXPECT_EQ(none.rows[2].action, (TrayAction{TrayAction::ShowPage{LauncherPage::GameUpdates}}));
  EXPECT_EQ(none.rows[4].icon, "close");

  // Favourites in the native menu's order with its labels; ids without a pair are skipped.
  const std::vector<std::pair<std::string, std::string>> menu{
      {"m1", "Open MIRVAL Game"}, {"m2", "Exit"}, {"m5", "c (Sorrel)"}, {"m3", "a — main (Sorrel)"}, {"m4", "b (Sorrel)"}};
  // Here acc-c is last of the known accounts, but its item m5 comes first among the favourites in
  // the menu, so it becomes row 4, right after the four fixed rows.
  const std::vector<TrayAccountItem> ids{{"m3", "acc-a"}, {"m4", "acc-b"}, {"m5", "acc-c"}, {"gone", "acc-x"}};
  const TrayPopupContent three = tray_popup_content(Language::English, menu, ids);
  EXPECT_EQ(labels(three), (std::vector<std::string>{"Open MIRVAL Game", "My accounts", "Game updates", "Settings",
                                                     "c (Sorrel)", "a — main (Sorrel)", "b (Sorrel)", "Exit"}));
  EXPECT_EQ(three.rows[4].action, (TrayAction{TrayAction::LaunchAccount{"acc-c"}}));
  EXPECT_EQ(three.rows[4].icon, "star");
  EXPECT_EQ(three.heading, "Favorite accounts");
  EXPECT_EQ(three.title, "MIRVAL tray menu");
  // The second argument adds 33 for the heading: 9 * 28 + 17 + 33 = 302.
  EXPECT_EQ(tray_popup_height(9, true), 302);
  EXPECT_EQ(three.height, 8 * 28 + 17 + 33);
}

TEST(TrayPopupPlacementTest, BesideTheClickInsideTheWorkArea) {
  // The expected numbers follow from a popup 292 wide and a margin of 4. A click at x 1900 puts
  // the left edge at 1900 - 292 = 1608; at 1919 that would be 1627, so the margin pulls it back to
  // 1920 - 4 - 292 = 1624. Vertically, 500 - 4 - 157 = 339, while a click at 100 would give -61
  // and so flips to 104.
  const ScreenRect work{0, 0, 1920, 1040};
  struct Case {
    const char* name;
    PhysicalPoint click;
    ScreenRect work;
    double height;
    LogicalPoint at;
  };
  for (const Case& c : {
           // Left edge on the click, bottom edge 4 px above it.
           Case{"room everywhere", {500, 500}, work, 157, {500, 339}},
           // A taskbar at the bottom right: right edge on the click, 4 px above the work area's bottom.
           Case{"taskbar bottom right", {1900, 1060}, work, 157, {1608, 879}},
           Case{"taskbar at the far right", {1919, 1060}, work, 157, {1624, 879}},
           // Near the top: below the click, 4 px under it.
           Case{"near the top", {500, 100}, work, 157, {500, 104}},
           Case{"work area narrower than 300", {200, 500}, {100, 0, 250, 1000}, 157, {104, 339}},
           Case{"work area lower than the popup + 8", {500, 100}, {0, 50, 1000, 160}, 157, {500, 54}},
       }) {
    // A scale of 1.0 keeps physical and logical pixels equal, so the cases test placement alone.
    EXPECT_EQ(place_tray_popup(c.click, c.work, 1.0, c.height), c.at) << c.name;
  }
  // The point is divided by the scale and the quotient keeps its fraction: 2000 / 1.5 is about
  // 1333.33.
  const LogicalPoint scaled = logical_click({3000, 2000}, 1.5);
  EXPECT_DOUBLE_EQ(scaled.x, 2000);
  EXPECT_NEAR(scaled.y, 1333.33, 0.005);
  // A coordinate that is not a number becomes 0. The 2.5 becomes 3 although the quotient above was
  // not made whole, so the rounding belongs to the physical point, before the division.
  const LogicalPoint nan = logical_click({std::numeric_limits<double>::quiet_NaN(), 2.5}, 1.0);
  EXPECT_EQ(nan, (LogicalPoint{0, 3}));
}

// With five rows the indexes run from 0 to 4 and the arrows wrap at both ends. With nothing
// selected, up starts at the last row and down at the first. A key that does not move the
// selection gives nullopt, which differs from choosing row 0.
TEST(TrayPopupSelectionTest, Keys) {
  EXPECT_EQ(tray_popup_selection("up", std::nullopt, 5), 4u);
  EXPECT_EQ(tray_popup_selection("up", 0, 5), 4u);
  EXPECT_EQ(tray_popup_selection("up", 3, 5), 2u);
  EXPECT_EQ(tray_popup_selection("down", std::nullopt, 5), 0u);
  EXPECT_EQ(tray_popup_selection("down", 4, 5), 0u);
  EXPECT_EQ(tray_popup_selection("down", 1, 5), 2u);
  EXPECT_EQ(tray_popup_selection("home", 3, 5), 0u);
  EXPECT_EQ(tray_popup_selection("end", std::nullopt, 5), 4u);
  EXPECT_EQ(tray_popup_selection("a", 3, 5), std::nullopt);
}

}  // namespace
}  // namespace mirval::app
