/*
 * Drives the menu and the tray icon through the Qt objects beneath them, so no desktop shell has
 * to click anything. A menu item is first created, which gives its id, and is listed only once
 * that id is appended. Clicks arrive as Qt signals, wait in a queue and are taken one at a time
 * until it is empty. Each test calls ensure_ui_app() before it makes a menu or an icon, since Qt
 * widgets need the application object.
 */
#include "app/ui/native_menu.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTest>

#include "app/ui/ui_test_app.h"
#include "support/event_limit.h"

namespace mirval::ui {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(NativeMenu, ItemsKeepTheirOrderTextsAndProcessUniqueIds) {
  test::ensure_ui_app();
  QtNativeMenu menu;
  const std::string open = menu.create_item("Открыть MIRVAL Game");
  const std::string exit = menu.create_item("Выход");
  ASSERT_TRUE(menu.append(open).has_value());
  ASSERT_TRUE(menu.append(exit).has_value());
  const std::string account = menu.create_item("player — main (Соррел)");
  // The account item exists by now but is not appended, so only two items are listed.
  EXPECT_EQ(menu.items(), (Items{{open, "Открыть MIRVAL Game"}, {exit, "Выход"}}));
  ASSERT_TRUE(menu.append(account).has_value());

  // A new text leaves the item's id and its place as they were.
  menu.set_text(open, "Open MIRVAL Game");
  menu.set_text(exit, "Exit");
  ASSERT_TRUE(menu.remove(account).has_value());
  const std::string again = menu.create_item("player — main (Sorrel)");
  ASSERT_TRUE(menu.append(again).has_value());
  EXPECT_EQ(menu.items(),
            (Items{{open, "Open MIRVAL Game"}, {exit, "Exit"}, {again, "player — main (Sorrel)"}}));

  // Ids are never reused, not even across menus.
  QtNativeMenu other;
  // Both menus are alive here: ids counted per menu would give this first item the same id as
  // `open`.
  const std::string foreign = other.create_item("x");
  for (const std::string& id : {open, exit, account, again}) EXPECT_NE(foreign, id);
  EXPECT_NE(again, account);
  // An id already removed is refused, as is one that no menu gave out.
  EXPECT_FALSE(menu.remove(account).has_value());
  EXPECT_FALSE(menu.append("tray-item-unknown").has_value());
}

TEST(NativeMenu, ClicksQueueTheirIdsUpToABound) {
  test::ensure_ui_app();
  QtNativeMenu menu;
  const std::string open = menu.create_item("Open");
  const std::string exit = menu.create_item("Exit");
  ASSERT_TRUE(menu.append(open).has_value());
  ASSERT_TRUE(menu.append(exit).has_value());
  EXPECT_EQ(menu.take_triggered(), std::nullopt);
  // Clicked from the bottom up, so that the queue must show the order of the clicks and not that
  // of the menu.
  menu.menu()->actions()[1]->trigger();
  menu.menu()->actions()[0]->trigger();
  EXPECT_EQ(menu.take_triggered(), exit);
  EXPECT_EQ(menu.take_triggered(), open);
  EXPECT_EQ(menu.take_triggered(), std::nullopt);
  // Nothing is taken during the loop, so the ten clicks past the bound find the queue full and are
  // dropped.
  for (std::size_t i = 0; i < QtNativeMenu::kMaxQueuedClicks + 10; ++i) {
    menu.menu()->actions()[0]->trigger();
  }
  std::size_t taken = 0;
  while (menu.take_triggered()) ++taken;
  EXPECT_EQ(taken, QtNativeMenu::kMaxQueuedClicks);
}

TEST(NativeMenu, OpensAtAPhysicalPoint) {
  test::ensure_ui_app();
  QtNativeMenu menu;
  const std::string open = menu.create_item("Open");
  ASSERT_TRUE(menu.append(open).has_value());
  menu.show_at(QPoint(200, 150));
  // Runs the event loop until the menu shows; its position is read only after that.
  QTRY_VERIFY_WITH_TIMEOUT(menu.menu()->isVisible(), mirval::test::kEventLimitMs);
  EXPECT_EQ(menu.menu()->pos(), QPoint(200, 150));  // the offscreen screen has scale 1
  menu.menu()->hide();
}

}  // namespace
}  // namespace mirval::ui

#include "app/ui/icons.h"
#include "app/ui/tray_icon.h"

#include <QSystemTrayIcon>

namespace mirval::ui {
namespace {

TEST(TrayIconTest, CreatedWithoutATrayHostAndQueuesReleasedClicks) {
  test::ensure_ui_app();
  auto tray = TrayIcon::create(launcher_icon(), "MIRVAL Game");
  ASSERT_TRUE(tray.has_value()) << tray.error();
  // Unwraps the result, then the pointer in it; `tray` keeps the icon alive.
  TrayIcon& icon = **tray;
  EXPECT_EQ(icon.native().toolTip(), "MIRVAL Game");
  EXPECT_EQ(icon.take_click(), std::nullopt);
  // Three signals make two clicks: the context one gives the right button, the double click and
  // the trigger together a single left.
  emit icon.native().activated(QSystemTrayIcon::Context);
  emit icon.native().activated(QSystemTrayIcon::DoubleClick);
  emit icon.native().activated(QSystemTrayIcon::Trigger);
  const auto first = icon.take_click();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->button, TrayButton::Right);
  EXPECT_EQ(icon.take_click()->button, TrayButton::Left);
  EXPECT_EQ(icon.take_click(), std::nullopt);

  // An icon without an image is an error.
  EXPECT_FALSE(TrayIcon::create(QIcon(), "MIRVAL Game").has_value());
}

}  // namespace
}  // namespace mirval::ui
