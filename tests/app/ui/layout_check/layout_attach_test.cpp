/*
 * Tests how a layout check is tied to a widget: set_layout_check gives an element a callback, and
 * a paint or run_layout_check hands it a Frame with the children's rectangles in window
 * coordinates. The first test records such frames inside this process. The last one runs child
 * processes, because a broken promise ends the program that paints it.
 */
#include "app/ui/layout_check/attach.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/ui_test_app.h"
#include "support/event_limit.h"
#include "support/child_process.h"

namespace mirval::ui::layout_check {
namespace {

TEST(LayoutAttachTest, ChecksSeeTheChildrenInWindowCoordinatesAtEachPaint) {
  test::ensure_ui_app();
  QWidget window;
  window.resize(400, 300);
  auto* outer = new QVBoxLayout(&window);
  outer->setContentsMargins(20, 30, 20, 30);
  auto* row = new QWidget;
  outer->addWidget(row);
  auto* columns = new QHBoxLayout(row);
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(12);
  auto* first = new QWidget;
  auto* hidden = new QWidget;
  auto* nested = new QVBoxLayout;
  auto* second = new QWidget;
  first->setFixedSize(100, 40);
  second->setFixedSize(50, 40);
  columns->addWidget(first);
  columns->addWidget(hidden);
  columns->addLayout(nested);
  // second is held by a nested layout, yet its parent widget is row, so it is found only if
  // sub-layouts are walked too.
  nested->addWidget(second);
  hidden->hide();

  std::vector<Frame> frames;
  set_layout_check(row, true, [&](const Frame& frame) {
    frames.push_back(frame);
    return Outcome{};
  });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, mirval::test::kEventLimitMs));
  ASSERT_TRUE(run_layout_check(row));
  ASSERT_FALSE(frames.empty());
  const Frame& frame = frames.back();
  EXPECT_EQ(frame.element, row);
  ASSERT_EQ(frame.children.size(), 2u);  // the hidden one is not drawn
  EXPECT_EQ(frame.children[0], window_bounds(first));
  EXPECT_EQ(frame.children[1], window_bounds(second));
  EXPECT_EQ(frame.children[0].x, static_cast<float>(first->mapTo(&window, QPoint()).x()));
  EXPECT_GE(frame.children[0].y, 30.0f);
  EXPECT_EQ(frame.children[0].width, 100.0f);
  EXPECT_EQ(frame.viewport.width, 400.0f);
  EXPECT_EQ(frame.viewport.height, 300.0f);
  EXPECT_GT(frame.rem, 0.0f);

  // A paint runs the check; a check attached again replaces it; without the flag none runs.
  const std::size_t seen = frames.size();
  row->repaint();
  EXPECT_GT(frames.size(), seen);
  int replaced = 0;
  set_layout_check(row, true, [&](const Frame&) {
    ++replaced;
    return Outcome{};
  });
  // repaint paints at once, so the counts can be compared right after it: the old callback adds no
  // frame, and exactly 1 for the new one means that attaching it ran nothing by itself.
  const std::size_t before = frames.size();
  row->repaint();
  EXPECT_EQ(frames.size(), before);
  EXPECT_EQ(replaced, 1);
  // This callback fails whenever it runs; false from run_layout_check below tells that there was
  // no check to run.
  set_layout_check(row, false, [](const Frame&) { return Outcome{fail("never")}; });
  row->repaint();
  EXPECT_FALSE(run_layout_check(row));

  // Without a layout the child widgets count in creation order.
  QWidget loose;
  auto* a = new QWidget(&loose);
  auto* b = new QWidget(&loose);
  EXPECT_EQ(layout_children(&loose), (std::vector<QWidget*>{a, b}));
}

TEST(LayoutAttachTest, FailureTextNamesTheSourcePosition) {
  // The failure carries the position of this call, which must stay two lines above the __LINE__
  // below.
  const Failure failure = fail("Expected server name and rate");
  EXPECT_EQ(failure_text(failure), std::string("Expected server name and rate\n  at ") + __FILE__ + ":" +
                                       std::to_string(__LINE__ - 2) + ":" + std::to_string(failure.where.column()));
}

// A broken promise ends the check-layout preview at its first paint, with the message on
// standard error and the failure status; without the flag the same window runs normally.
TEST(LayoutAttachTest, ABrokenPromiseStopsOnlyTheCheckLayoutPreview) {
  const std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
  {
    test::ChildProcess checked(MIRVAL_BROKEN_LAYOUT, {"--ui-preview", "--ui-preview-check-layout"}, env);
    checked.close_input();
    EXPECT_EQ(checked.wait(), kFailureStatus);
    const std::string err = checked.read_error();
    // broken_layout puts its element at y 10 of the window and the two children at 10 and 12
    // inside it, hence 20 and 22.
    EXPECT_TRUE(err.starts_with("assertion `left == right` failed\n  left: 20\n right: 22\n  at "))
        << err;
    EXPECT_NE(err.find("checks.cpp:"), std::string::npos) << err;
  }
  {
    test::ChildProcess plain(MIRVAL_BROKEN_LAYOUT, {"--ui-preview"}, env);
    plain.close_input();
    EXPECT_EQ(plain.wait(), 0);
    EXPECT_EQ(plain.read_error(), "");
  }
}

}  // namespace
}  // namespace mirval::ui::layout_check
