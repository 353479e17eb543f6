// Mouse events travel the way the system sends them: to the native window first.
#define QTEST_QPA_MOUSE_HANDLING
#include "app/ui/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QShortcut>
#include <QTest>

#include "app/ui/chrome.h"
#include "app/ui/ui_test_app.h"
#include "support/event_limit.h"

namespace mirval::ui {
namespace {

class WindowTest : public testing::Test {
 protected:
  // Qt allows no widget before its QApplication exists, so the application is ensured before any
  // test body builds a window.
  void SetUp() override { test::ensure_ui_app(); }
};

// ASSERT_TRUE leaves only this helper, not the test that called it: after a failed wait the caller
// still runs on and reports its own failures too.
void show_and_wait(QWidget& w) {
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, mirval::test::kEventLimitMs));
}

TEST_F(WindowTest, OpensAtItsSizeAndNeverBelowTheCompactSize) {
  MainWindow normal(false);
  MainWindow compact(true);
  EXPECT_EQ(normal.size(), QSize(1050, 700));
  EXPECT_EQ(compact.size(), QSize(860, 600));
  EXPECT_EQ(normal.windowTitle(), "MIRVAL Game");
  EXPECT_TRUE(normal.windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(normal.testAttribute(Qt::WA_TranslucentBackground));
  // Both sides asked for lie under the minimum, so 400 x 300 comes out as 860 x 600, the size the
  // compact window opens at.
  normal.resize(400, 300);
  EXPECT_EQ(normal.size(), QSize(860, 600));
}

TEST_F(WindowTest, TheActionAfterTheFirstFrameRunsOnceAfterThePaint) {
  MainWindow window(false);
  int runs = 0;
  window.after_first_frame([&] { ++runs; });
  // The window is not shown yet, so processing events brings no paint and the action has to stay
  // pending.
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 0);
  show_and_wait(window);
  QTRY_COMPARE_WITH_TIMEOUT(runs, 1, mirval::test::kEventLimitMs);
  // repaint() paints at once, without waiting for the event loop. A second paint that leaves the
  // count at 1 shows that the action was dropped after its first run.
  window.repaint();
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 1);
}

TEST_F(WindowTest, DraggingTheLeftBorderStopsAtTheMinimumWithTheRightEdgeFixed) {
  MainWindow window(false);
  show_and_wait(window);
  const QRect start = window.geometry();
  // Computed as x plus width because QRect::right() returns one less than that.
  const int right = start.x() + start.width();
  // Two pixels in from the left edge and 300 down: on the left border but far from the corners, so
  // only the width can change.
  const QPoint press_global(start.x() + 2, start.y() + 300);
  // Mapped afresh at each use, because the window's origin moves during the drag. Once the left
  // edge has gone 30 to the left, the press point that was local x 2 is local x 32.
  auto local = [&](QPoint global) { return window.mapFromGlobal(global); };

  // Over the border the pointer shows the resize cursor, whatever lies beneath.
  QTest::mouseMove(&window, local(press_global));
  // Asserted, since the next line dereferences the cursor.
  ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::SizeHorCursor);
  QTest::mouseMove(&window, QPoint(500, 300));
  // In the interior the override must be gone altogether, or the resize cursor would stay over the
  // whole application.
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  QTest::mouseMove(&window, local(press_global));

  QTest::mousePress(&window, Qt::LeftButton, {}, local(press_global));
  ASSERT_TRUE(window.chrome().dragging());
  // Moving left widens the window; every move counts from the press.
  QTest::mouseMove(&window, local(press_global + QPoint(-30, 0)));
  EXPECT_EQ(window.geometry().x(), start.x() - 30);
  EXPECT_EQ(window.geometry().x() + window.width(), right);
  // Far to the right the window stops at its minimum width, the right edge staying put.
  QTest::mouseMove(&window, local(press_global + QPoint(600, 0)));
  // Counted from the press, 600 to the right would leave 1050 - 600 = 450, so the width stops at
  // 860 and the left edge has travelled only 190.
  EXPECT_EQ(window.width(), 860);
  EXPECT_EQ(window.geometry().x() + window.width(), right);
  // Released outside the window: the drag ends and the grab is let go.
  QTest::mouseRelease(&window, Qt::LeftButton, {}, local(press_global + QPoint(2000, 0)));
  EXPECT_FALSE(window.chrome().dragging());
  // A grab left behind would keep sending every mouse event of the application to this window.
  EXPECT_EQ(QWidget::mouseGrabber(), nullptr);
  EXPECT_EQ(window.width(), 860);
}

TEST_F(WindowTest, APressInsideTheBordersIsLeftToTheWindow) {
  MainWindow window(false);
  auto* input = new QLineEdit;
  window.set_root(input);
  show_and_wait(window);
  // The centre of the root widget is far from every border, so the chrome must not take this press
  // as the start of a resize.
  QTest::mousePress(input, Qt::LeftButton, {}, input->rect().center());
  EXPECT_FALSE(window.chrome().dragging());
  QTest::mouseRelease(input, Qt::LeftButton, {}, input->rect().center());
}

TEST_F(WindowTest, MaximisingClearsTheRoundingAndRestoringBringsItBack) {
  MainWindow window(false);
  show_and_wait(window);
  // Checked first because an empty region contains no point: without a mask the corner check below
  // would pass for the wrong reason.
  ASSERT_FALSE(window.mask().isEmpty());
  // The corners are cut, the middle of each side is kept.
  EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));
  // Halfway down the left side of a window 700 high.
  EXPECT_TRUE(window.mask().contains(QPoint(0, 350)));
  window.showMaximized();
  QTRY_VERIFY_WITH_TIMEOUT(window.isMaximized(), mirval::test::kEventLimitMs);
  // An empty mask means that nothing is clipped. The state and the mask are polled one after the
  // other, since the change of state may be seen before the mask follows.
  QTRY_VERIFY_WITH_TIMEOUT(window.mask().isEmpty(), mirval::test::kEventLimitMs);
  window.showNormal();
  QTRY_VERIFY_WITH_TIMEOUT(!window.isMaximized(), mirval::test::kEventLimitMs);
  QTRY_VERIFY_WITH_TIMEOUT(!window.mask().isEmpty(), mirval::test::kEventLimitMs);
  EXPECT_FALSE(window.mask().contains(QPoint(0, 0)));
}

TEST_F(WindowTest, TheCloseHandlerDecides) {
  MainWindow window(false);
  show_and_wait(window);
  int asked = 0;
  bool allow = false;
  // The handler captures by reference, so the same one refuses the first close and permits the
  // second once the flag is flipped.
  window.set_close_handler([&] {
    ++asked;
    return allow;
  });
  EXPECT_FALSE(window.close());
  EXPECT_TRUE(window.isVisible());
  allow = true;
  EXPECT_TRUE(window.close());
  // One question for each close, whether it was refused or allowed.
  EXPECT_EQ(asked, 2);
}

TEST_F(WindowTest, KeyObserverRunsBeforeTheFocusedInputAndShortcutsAndOnlyForItsWindow) {
  MainWindow window(false);
  auto* input = new QLineEdit;
  window.set_root(input);
  int shortcut_fired = 0;
  auto* shortcut = new QShortcut(QKeySequence("Ctrl+F"), &window);
  QObject::connect(shortcut, &QShortcut::activated, [&] { ++shortcut_fired; });
  std::vector<std::string> seen;
  // Returning true consumes the key. "a" and Ctrl+F go no further, which is why the input lacks
  // the "a" and the shortcut never fires; the other keys are recorded and passed on.
  new KeyObserver(&window, [&](const KeyStroke& k) {
    seen.push_back((k.ctrl ? "ctrl+" : "") + k.key);
    return k.key == "a" || (k.ctrl && k.key == "f");
  });
  show_and_wait(window);
  input->setFocus();
  QTRY_VERIFY_WITH_TIMEOUT(input->hasFocus(), mirval::test::kEventLimitMs);

  QTest::keyClick(input, Qt::Key_A);
  QTest::keyClick(input, Qt::Key_B);
  QTest::keyClick(input, Qt::Key_F, Qt::ControlModifier);
  // The keypad modifier changes only the observer's name for the key, "num3"; the input still
  // receives a plain "3".
  QTest::keyClick(input, Qt::Key_3, Qt::KeypadModifier);
  EXPECT_EQ(input->text(), "b3");
  EXPECT_EQ(shortcut_fired, 0);
  // The Control key itself is a key-down of its own.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "ctrl+control", "ctrl+f", "num3"}));

  // Keys of another window never reach it.
  QWidget other;
  auto* other_input = new QLineEdit(&other);
  show_and_wait(other);
  other.activateWindow();
  other_input->setFocus();
  QTRY_VERIFY_WITH_TIMEOUT(other_input->hasFocus(), mirval::test::kEventLimitMs);
  // The observer would consume an "a" in its own window, so its arrival in this input shows that
  // it was not intercepted.
  QTest::keyClick(other_input, Qt::Key_A);
  EXPECT_EQ(other_input->text(), "a");
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(WindowTest, WindowHelpers) {
  MainWindow window(false);
  show_and_wait(window);
  const QRect g = window.geometry();
  const auto anchor = window_anchor_point(&window);
  ASSERT_TRUE(anchor.has_value());
  // Halfway across and 80 above the bottom edge: a window at 0, 0 of 1050 x 700 gives 525, 620.
  EXPECT_EQ(anchor->x(), (g.x() + g.x() + g.width()) / 2);
  EXPECT_EQ(anchor->y(), g.y() + g.height() - 80);

  // Hidden to the tray when there is one, minimised otherwise: either way it comes back.
  ASSERT_TRUE(hide_main_window(&window).has_value());
  QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible() || window.isMinimized(), mirval::test::kEventLimitMs);
  bring_window_to_front(&window);
  QTRY_VERIFY_WITH_TIMEOUT(window.isVisible() && !window.isMinimized(), mirval::test::kEventLimitMs);

  QWidget popup;
  ASSERT_TRUE(set_popup_topmost(&popup).has_value());
  // The popup is never shown here; the flag on the widget is all that is checked.
  EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
}

}  // namespace
}  // namespace mirval::ui
