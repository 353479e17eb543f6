/*
 * Opens the tray popup on a fixed screen and drives it with key, pointer and window events,
 * checking its geometry, its selection and the action it reports. The tests split into those that
 * open the popup directly and record its actions in the fixture, and those that go through the
 * opener that connects it to a launcher or the tray event pump. A chosen action arrives only after
 * the popup has closed, on a later turn of the event loop, so the tests check the state right
 * after a key and then wait.
 */
#include "app/ui/views/tray/tray_popup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QPointer>
#include <QTest>

#include "../../../model/launcher_fixture.h"
#include "../../../tray/tray_fakes.h"
#include "app/ui/main_window.h"
#include "app/ui/ui_test_app.h"
#include "support/event_limit.h"

namespace mirval::ui {
namespace {

using app::TrayAction;

// Ignores the point and always answers with a 1920x1040 area at scale 1.0, so expected positions
// do not depend on the machine's real screen.
std::expected<PopupScreen, std::string> full_hd(app::PhysicalPoint) {
  return PopupScreen{app::ScreenRect{0, 0, 1920, 1040}, 1.0};
}

class TrayPopupTest : public app::test::LauncherTest {
 public:
  void SetUp() override {
    LauncherTest::SetUp();
    test::ensure_ui_app();
  }

  // A popup with the given favourites (labels), whose chosen actions are recorded with
  // whether the popup was gone when they ran.
  QPointer<TrayPopup> open(std::vector<std::string> favourites = {}) {
    std::vector<std::pair<std::string, std::string>> items;
    std::vector<app::TrayAccountItem> ids;
    // Label i gets the ids "m<i>" and "acc-<i>" in both lists, so a launched account can be traced
    // back to its place in the input.
    for (std::size_t i = 0; i < favourites.size(); ++i) {
      items.emplace_back("m" + std::to_string(i), favourites[i]);
      ids.push_back({"m" + std::to_string(i), "acc-" + std::to_string(i)});
    }
    // The callback is built before the popup exists and runs after this function has returned, so
    // both share a slot that is filled once opening succeeds.
    auto popup_slot = std::make_shared<QPointer<TrayPopup>>();
    auto opened = open_tray_popup(
        app::tray_popup_content(app::Language::Russian, items, ids), {600, 600},
        [this, popup_slot](TrayAction action) {
          actions.push_back(action);
          // The null test comes first because the popup may already be destroyed; hidden counts as
          // gone too.
          popup_gone.push_back(popup_slot->isNull() || !(*popup_slot)->isVisible());
        },
        full_hd);
    EXPECT_TRUE(opened) << opened.error();
    *popup_slot = *opened;
    EXPECT_TRUE(QTest::qWaitForWindowExposed(*opened, mirval::test::kEventLimitMs));
    return *opened;
  }

  void key(QWidget* popup, Qt::Key k) { QTest::keyClick(popup, k); }

  // Accumulates over all popups opened in one test; popup_gone holds the matching flag at the same
  // index.
  std::vector<TrayAction> actions;
  std::vector<bool> popup_gone;
};

TEST_F(TrayPopupTest, KeysChooseRowsAndTheActionRunsOnceThePopupIsGone) {
  QPointer<TrayPopup> popup = open();
  // The popup starts at the click's x and ends 4 px above its y: 600 - 157 - 4 gives a top of 439.
  EXPECT_EQ(popup->geometry(), QRect(600, 600 - 157 - 4, 292, 157));
  EXPECT_EQ(popup->row(0)->objectName(), "tray-row0");
  EXPECT_EQ(popup->selected(), std::nullopt);
  key(popup, Qt::Key_Up);
  EXPECT_EQ(popup->selected(), 4u);  // the exit row
  key(popup, Qt::Key_Down);
  EXPECT_EQ(popup->selected(), 0u);  // wrapped
  key(popup, Qt::Key_End);
  EXPECT_EQ(popup->selected(), 4u);
  key(popup, Qt::Key_Home);
  EXPECT_EQ(popup->selected(), 0u);
  key(popup, Qt::Key_Down);
  EXPECT_EQ(popup->selected(), 1u);

  // The pointer on a row clears the keyboard's highlight.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(popup->row(3), &enter);
  EXPECT_EQ(popup->selected(), std::nullopt);

  // Enter with nothing selected opens the main window.
  key(popup, Qt::Key_Return);
  // Nothing has run yet when the key press returns; the action needs the event loop.
  EXPECT_TRUE(actions.empty());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !actions.empty(); }, mirval::test::kEventLimitMs));
  EXPECT_EQ(actions, std::vector<TrayAction>{TrayAction{TrayAction::Open{}}});
  EXPECT_EQ(popup_gone, std::vector<bool>{true});
  EXPECT_TRUE(QTest::qWaitFor([&] { return popup.isNull(); }, mirval::test::kEventLimitMs));

  // Down from nothing is the first row; escape closes without an action.
  QPointer<TrayPopup> second = open();
  key(second, Qt::Key_Down);
  EXPECT_EQ(second->selected(), 0u);
  key(second, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }, mirval::test::kEventLimitMs));
  // Still the one action from the first popup, so escape added none.
  EXPECT_EQ(actions.size(), 1u);
}

TEST_F(TrayPopupTest, ExitClosesFirstThenAsksTheLauncherToExit) {
  auto launcher = build();
  QWidget main_window;
  auto opener = tray_popup_opener(launcher, &main_window, tray_, [] {
    return std::vector<std::pair<std::string, std::string>>{};
  }, full_hd);
  auto opened = opener({600, 600});
  ASSERT_TRUE(opened) << opened.error();
  QPointer<QWidget> popup = *opened;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup, mirval::test::kEventLimitMs));
  key(popup, Qt::Key_End);
  key(popup, Qt::Key_Enter);
  // The popup is hidden at once but not yet deleted, and the quit request has not been made until
  // events run.
  EXPECT_FALSE(popup->isVisible());
  EXPECT_EQ(window_->quits, 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window_->quits == 1; }, mirval::test::kEventLimitMs));
}

TEST_F(TrayPopupTest, ActivatingAnotherWindowClosesItWithoutAnAction) {
  QWidget other;
  other.resize(200, 200);
  other.show();
  QPointer<TrayPopup> popup = open();
  // The popup must be active first, or activating the other window would take nothing away from
  // it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(popup, mirval::test::kEventLimitMs));
  other.activateWindow();
  EXPECT_TRUE(QTest::qWaitFor([&] { return popup.isNull(); }, mirval::test::kEventLimitMs));
  // Gives an action still queued at closing the chance to arrive before the list is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(actions.empty());
}

TEST_F(TrayPopupTest, FavouritesWithTheirHeadingAndALongLabelCut) {
  QPointer<TrayPopup> popup =
      open({"short", "a-very-long-login-name-for-the-row — a comment that goes on and on (Соррел)", "third"});
  EXPECT_EQ(popup->height(), 302 - 28);  // eight rows with the heading
  ASSERT_EQ(popup->content().heading, "Избранные аккаунты");
  // Four fixed rows come before the favourites, so row 5 is the second one, with the long label.
  auto* label = popup->row(5)->findChild<BoxLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->shown_text().endsWith(QStringLiteral("…"))) << label->shown_text().toStdString();
  EXPECT_LE(popup->row(5)->geometry().right(), 292);
  // Down selects row 0, up wraps to the last of eight rows, 7, and up again reaches 6, the third
  // favourite, hence "acc-2".
  key(popup, Qt::Key_Down);
  key(popup, Qt::Key_Up);
  key(popup, Qt::Key_Up);
  EXPECT_EQ(popup->selected(), 6u);
  key(popup, Qt::Key_Space);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !actions.empty(); }, mirval::test::kEventLimitMs));
  EXPECT_EQ(actions.back(), (TrayAction{TrayAction::LaunchAccount{"acc-2"}}));
}

TEST_F(TrayPopupTest, ItsKeysNeverReachTheLaunchersInterceptor) {
  QWidget main_window;
  int intercepted = 0;
  new KeyObserver(&main_window, [&](const KeyStroke&) {
    ++intercepted;
    return false;
  });
  main_window.show();
  QPointer<TrayPopup> popup = open();
  key(popup, Qt::Key_Down);
  key(popup, Qt::Key_A);
  key(popup, Qt::Key_Escape);
  EXPECT_EQ(intercepted, 0);
  // Shows that the observer does count keys sent to the main window, which gives the zero above
  // its meaning.
  QTest::keyClick(&main_window, Qt::Key_A);
  EXPECT_EQ(intercepted, 1);
}

// A popup that cannot find its screen: the pump says why and shows the native menu at the
// rounded click.
TEST_F(TrayPopupTest, AScreenFailureFallsBackToTheNativeMenu) {
  auto launcher = build();
  QWidget main_window;
  auto tray = std::make_shared<app::test::FakeTray>();
  app::TrayPumpParts parts;
  parts.data_folder = data_;
  parts.platform = tray;
  parts.tray_menu = tray_;
  parts.window = std::make_shared<app::QtTrayWindow>(
      &main_window, tray_popup_opener(launcher, &main_window, tray_, [] {
        return std::vector<std::pair<std::string, std::string>>{};
      }, [](app::PhysicalPoint) -> std::expected<PopupScreen, std::string> {
        return std::unexpected(std::string("no screen shows the notification area"));
      }));
  parts.launcher = launcher;
  app::TrayEventPump pump(std::move(parts));
  // The fake holds the click until the pump polls; 1700.5 rounds up to 1701 and 1060.4 down to
  // 1060.
  tray->click(app::TrayIconButton::Right, {1700.5, 1060.4});
  testing::internal::CaptureStderr();
  pump.poll();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tray popup: no screen shows the notification area\n");
  EXPECT_EQ(tray->native_menus, (std::vector<app::IntPoint>{{1701, 1060}}));
}

}  // namespace
}  // namespace mirval::ui
