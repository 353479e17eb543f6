/*
 * Runs the tray pump over the Qt tray platform and a real QWidget, with the launcher fixture
 * behind them. The test calls poll() by hand, so no timer is involved: each activate marker is
 * written first and one poll has to bring the window back. Icon clicks are checked a step earlier,
 * by emitting Qt's own signal and taking the translated events straight from the platform before a
 * poll can use them.
 */
#include "app/tray/qt_tray.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <QWidget>

#include "../model/launcher_fixture.h"
#include "app/ui/icons.h"
#include "app/ui/ui_test_app.h"

namespace mirval::app::test {
namespace {

class QtTrayTest : public LauncherTest {
 public:
  // Qt needs its application object before a QWidget is constructed, so it is set up ahead of the
  // test body.
  void SetUp() override {
    LauncherTest::SetUp();
    mirval::test::ensure_ui_app();
  }
};

// A second start brings back a main window that was hidden to the tray or minimised, and
// the real icon's clicks reach the pump as released clicks of that icon.
TEST_F(QtTrayTest, ActivateRestoresAHiddenOrMinimisedWindow) {
  auto launcher = build();
  QWidget main_window;
  main_window.resize(400, 300);
  auto icon = ui::TrayIcon::create(ui::launcher_icon(), "MIRVAL Game");
  ASSERT_TRUE(icon) << icon.error();
  ui::QtNativeMenu menu;
  auto platform = std::make_shared<QtTrayPlatform>(std::move(*icon), nullptr, menu);
  TrayPumpParts parts;
  parts.data_folder = data_;
  parts.platform = platform;
  parts.tray_menu = tray_;
  parts.window = std::make_shared<QtTrayWindow>(&main_window, nullptr);
  parts.launcher = launcher;
  TrayEventPump pump(std::move(parts));

  for (bool minimise : {false, true}) {
    if (minimise) {
      main_window.showMinimized();
    } else {
      main_window.hide();
    }
    // Written again in each round, because a poll that handles the marker also deletes it.
    ASSERT_TRUE(write_activate_marker(data_));
    pump.poll();
    EXPECT_TRUE(main_window.isVisible());
    EXPECT_FALSE(main_window.isMinimized());
  }

  // Events come out in the order of the signals: Context as a right button release, then
  // MiddleClick as Middle, then nothing.
  emit platform->icon().native().activated(QSystemTrayIcon::Context);
  emit platform->icon().native().activated(QSystemTrayIcon::MiddleClick);
  const std::optional<TrayIconEvent> right = platform->take_icon_event();
  ASSERT_TRUE(right);
  EXPECT_EQ(right->icon_id, platform->icon_id());
  EXPECT_EQ(right->button, TrayIconButton::Right);
  EXPECT_EQ(right->action, TrayIconAction::Release);
  EXPECT_EQ(platform->take_icon_event()->button, TrayIconButton::Middle);
  EXPECT_EQ(platform->take_icon_event(), std::nullopt);
}

}  // namespace
}  // namespace mirval::app::test
