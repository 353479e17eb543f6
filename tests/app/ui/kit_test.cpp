#include "app/ui/kit/kit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <cstdint>
#include <memory>

#include "app/ui/kit/box_shadow.h"
#include "app/ui/theme.h"
#include "app/ui/ui_test_app.h"
#include "support/event_limit.h"

namespace mirval::ui {
namespace {

using test::near;
using test::pixel;

QColor over_black(Rgba c) {
  return QColor(c.r * c.a / 255, c.g * c.a / 255, c.b * c.a / 255);
}

TEST(ButtonPaletteTable, OnlyTheQuietHoversAreTranslucentAndPlainNeverFills) {
  for (ButtonVariant v : kButtonVariants) {
    SCOPED_TRACE(static_cast<int>(v));
    const ButtonPalette p = button_palette(v);
    EXPECT_EQ(p, button_palette(v));
    const bool quiet = v == ButtonVariant::Subtle || v == ButtonVariant::DangerSubtle;
    const bool plain = v == ButtonVariant::Plain;
    EXPECT_EQ(p.background.a, quiet || plain ? 0 : 255);
    EXPECT_EQ(p.hover_background.a != 0 && p.hover_background.a != 255, quiet);
    EXPECT_EQ(p.active_background.a, plain ? 0 : 255);
    EXPECT_EQ(p.text.a, 255);
    EXPECT_EQ(p.hover_text.a, 255);
  }
  EXPECT_EQ(button_palette(ButtonVariant::Subtle).hover_background, rgb(0xFFFFFF, 0x12));
  EXPECT_EQ(button_palette(ButtonVariant::DangerSubtle).hover_background, rgb(0xFB7185, 0x1C));
  EXPECT_EQ(button_palette(ButtonVariant::DangerSubtle).hover_text, rgb(0xFECACA));
  EXPECT_EQ(button_palette(ButtonVariant::Primary).background, rgb(0xC91749));
}

constexpr QPoint kAwayFromEveryWindow(-10'000, -10'000);

class KitTest : public testing::Test {
 protected:
  void SetUp() override {
    test::ensure_ui_app();
    static bool fonts = (setup_ui_fonts(*qApp, false), true);
    (void)fonts;
    // The pointer belongs to the application, which outlives each test: one test leaves it
    // where its last element was, which is where the next test places its first. Each test
    // starts with it away from every window.
    QCursor::setPos(kAwayFromEveryWindow);
    host_ = std::make_unique<test::BlackHost>();
    layout_ = new QVBoxLayout(host_.get());
    layout_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  // Puts the element into the shown black host and waits until it is laid out.
  template <typename W>
  W* place(W* widget) {
    layout_->addWidget(widget, 0, Qt::AlignLeft);
    host_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host_.get(), mirval::test::kEventLimitMs));
    widget->show();
    layout_->activate();
    QCoreApplication::processEvents();
    return widget;
  }
  QColor fill_at_edge(QWidget* w) {
    // Between the rounded corners and clear of any label.
    return pixel(host_->grab_child(w), 3, w->height() / 2);
  }

  std::unique_ptr<test::BlackHost> host_;
  QVBoxLayout* layout_ = nullptr;
};

TEST_F(KitTest, FixedHeights) {
  EXPECT_EQ(place(button("b", "Play", ButtonVariant::Primary, true))->height(), 32);
  Box* icon = place(icon_button("i", "close", ButtonVariant::DangerSubtle));
  EXPECT_EQ(icon->size(), QSize(32, 32));
  EXPECT_EQ(icon->findChild<BoxIcon*>()->size(), QSize(16, 16));
  Box* small = place(small_icon_button("s", "close"));
  EXPECT_EQ(small->size(), QSize(24, 24));
  EXPECT_EQ(small->findChild<BoxIcon*>()->size(), QSize(12, 12));
  EXPECT_EQ(small->box_style().radius, 6);
  EXPECT_EQ(place(menu_item("m", "Row", false))->height(), 28);
  EXPECT_EQ(place(tab_button("t", "Tab", false))->height(), 36);
  EXPECT_EQ(place(badge("1.2.3", false))->height(), 20);
  EXPECT_EQ(place(badge("7", true))->height(), 20);
  EXPECT_EQ(place(toggle_row("r", "Check", true, true))->height(), 32);
}

TEST_F(KitTest, AnIconIsPaintedInItsButtonsColourOfTheMoment) {
  Box* b = place(icon_button("i", "close", ButtonVariant::DangerSubtle));
  const QPoint middle = b->findChild<BoxIcon*>()->geometry().center();
  for (Look look : {Look::Rest, Look::Hover, Look::Rest}) {
    SCOPED_TRACE(static_cast<int>(look));
    b->force_look(look);
    EXPECT_EQ(pixel(host_->grab_child(b), middle.x(), middle.y()), b->text_color());
  }
  EXPECT_NE(button_palette(ButtonVariant::DangerSubtle).text, button_palette(ButtonVariant::DangerSubtle).hover_text);
}

TEST_F(KitTest, OnlySecondaryHasABorderInEveryLook) {
  for (ButtonVariant v : kButtonVariants) {
    SCOPED_TRACE(static_cast<int>(v));
    Box* b = place(button(QString("b%1").arg(static_cast<int>(v)), "Label", v, true));
    for (Look look : {Look::Rest, Look::Hover, Look::Pressed}) {
      b->force_look(look);
      const QImage image = host_->grab_child(b);
      const QColor edge = pixel(image, 0, b->height() / 2);
      const QColor inside = pixel(image, 3, b->height() / 2);
      if (v == ButtonVariant::Secondary) {
        EXPECT_TRUE(near(edge, qcolor(kSecondaryBorder))) << edge.name().toStdString();
      } else {
        EXPECT_TRUE(near(edge, inside)) << edge.name().toStdString();
      }
    }
  }
}

TEST_F(KitTest, HoverAndPressedColoursComeFromThePointer) {
  for (ButtonVariant v : {ButtonVariant::Primary, ButtonVariant::Subtle, ButtonVariant::DangerSubtle,
                          ButtonVariant::Danger}) {
    SCOPED_TRACE(static_cast<int>(v));
    const ButtonPalette p = button_palette(v);
    Box* b = place(button("b", "Label", v, true));
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(near(fill_at_edge(b), over_black(p.background)));
    QTest::mouseMove(b, QPoint(3, 16));
    QTRY_VERIFY_WITH_TIMEOUT(b->underMouse(), mirval::test::kEventLimitMs);
    EXPECT_TRUE(near(fill_at_edge(b), over_black(p.hover_background)))
        << fill_at_edge(b).name().toStdString();
    EXPECT_EQ(b->text_color(), qcolor(p.hover_text));
    QTest::mousePress(b, Qt::LeftButton, {}, QPoint(3, 16));
    EXPECT_TRUE(near(fill_at_edge(b), over_black(p.active_background)));
    EXPECT_EQ(b->text_color(), qcolor(p.hover_text));
    QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(3, 16));
    QTest::mouseMove(host_.get(), QPoint(590, 190));
    QTRY_VERIFY_WITH_TIMEOUT(!b->underMouse(), mirval::test::kEventLimitMs);
    EXPECT_EQ(b->text_color(), qcolor(p.text));
    delete b;
  }
}

TEST_F(KitTest, ADisabledButtonIsHalfOpaqueAndIgnoresThePointer) {
  Box* b = place(button("b", "Play", ButtonVariant::Primary, false));
  int clicks = 0;
  QObject::connect(b, &QAbstractButton::clicked, [&] { ++clicks; });
  const QColor half(0xC9 / 2, 0x17 / 2, 0x49 / 2);
  EXPECT_TRUE(near(fill_at_edge(b), half)) << fill_at_edge(b).name().toStdString();
  EXPECT_NE(b->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(b, QPoint(3, 16));
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(3, 16));
  EXPECT_TRUE(near(fill_at_edge(b), half));
  EXPECT_EQ(b->look(), Look::Rest);
  EXPECT_EQ(clicks, 0);
}

// A disabled button is drawn at half opacity wherever it stands, also on a surface that casts
// a shadow (a dialog's card), where an element drawn through an effect of its own is lost:
// its fill and its label show half over the ground, never the ground alone.
TEST_F(KitTest, ADisabledButtonIsDrawnHalfOpaqueOnAShadowedSurfaceToo) {
  const auto half_over = [](Rgba c, Rgba ground) {
    return QColor((c.r + ground.r) / 2, (c.g + ground.g) / 2, (c.b + ground.b) / 2);
  };
  const ButtonPalette primary = button_palette(ButtonVariant::Primary);
  struct Case {
    const char* name;
    bool shadowed;
    bool enabled;
  };
  for (const Case& c : {Case{"plain ground, enabled", false, true}, Case{"plain ground, disabled", false, false},
                        Case{"shadowed card, enabled", true, true}, Case{"shadowed card, disabled", true, false}}) {
    SCOPED_TRACE(c.name);
    Box* b = button("b", "Сохранить", ButtonVariant::Primary, c.enabled);
    QWidget* placed = b;
    Rgba ground = rgb(0x000000);
    if (c.shadowed) {
      Box* surface = inset_card();
      surface->row()->setContentsMargins(24, 24, 24, 24);
      surface->row()->addWidget(b);
      placed = surface;
      ground = color::kInset;
    }
    place(placed);
    // Both roads a window is painted by: grabbed (rendered anew) and as the window paints itself.
    const QPoint at = b->mapTo(host_.get(), QPoint(3, b->height() / 2));
    host_->repaint();
    const QImage shown = host_->screen()->grabWindow(host_->winId()).toImage();
    const QColor want_fill = c.enabled ? qcolor(primary.background) : half_over(primary.background, ground);
    for (const QImage& picture : {host_->grab().toImage(), shown}) {
      const QColor fill = pixel(picture, at.x(), at.y());
      EXPECT_TRUE(near(fill, want_fill)) << fill.name().toStdString() << " for " << want_fill.name().toStdString();
    }
    const QWidget* label = b->findChild<QWidget*>(QStringLiteral("label"));
    ASSERT_NE(label, nullptr);
    const QColor ink = test::painted_ink(host_.get(), label);
    // The whole button is laid over the ground at half: its label's stems too.
    const QColor want_ink = c.enabled ? qcolor(primary.text) : half_over(primary.text, ground);
    EXPECT_TRUE(near(ink, want_ink, 6)) << ink.name().toStdString() << " for " << want_ink.name().toStdString();
    delete placed;
  }
}

TEST_F(KitTest, PlainIsUnderlinedOnlyUnderThePointer) {
  Box* b = place(button("p", "Link", ButtonVariant::Plain, true));
  EXPECT_FALSE(b->underlined());
  const QImage rest = host_->grab_child(b);
  QTest::mouseMove(b, QPoint(3, 16));
  QTRY_VERIFY_WITH_TIMEOUT(b->underMouse(), mirval::test::kEventLimitMs);
  EXPECT_TRUE(b->underlined());
  EXPECT_NE(host_->grab_child(b), rest);  // the underline is drawn
  EXPECT_TRUE(near(fill_at_edge(b), Qt::black));
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(3, 16));
  EXPECT_FALSE(b->underlined());
  EXPECT_TRUE(near(fill_at_edge(b), Qt::black));
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(3, 16));
}

TEST_F(KitTest, LabelsElideWhenNarrowedAndEmptyLabelsAddNoChild) {
  const QString text = "A label far too long to fit into the narrow width it was given";
  Box* wide = place(button("w", text, ButtonVariant::Secondary, true));
  BoxLabel* wide_label = wide->findChild<BoxLabel*>();
  ASSERT_NE(wide_label, nullptr);
  EXPECT_EQ(wide_label->shown_text(), text);  // unlimited: as wide as its label

  Box* narrow = button("n", text, ButtonVariant::Secondary, true);
  narrow->setMaximumWidth(120);
  place(narrow);
  EXPECT_EQ(narrow->width(), 120);
  const QString shown = narrow->findChild<BoxLabel*>()->shown_text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();

  Box* row = menu_item("m", text, false);
  row->setFixedWidth(150);
  place(row);
  EXPECT_TRUE(row->findChild<BoxLabel*>()->shown_text().endsWith(QChar(0x2026)));

  EXPECT_EQ(place(button("e", "", ButtonVariant::Primary, true))->findChild<BoxLabel*>(), nullptr);
  EXPECT_EQ(place(menu_item("e2", "", true))->findChild<BoxLabel*>(), nullptr);
  EXPECT_TRUE(place(icon_button("i", "close", ButtonVariant::Subtle))
                  ->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)
                  .size() == 1);
}

TEST_F(KitTest, MenuRowsAndOptions) {
  Box* plain = place(menu_item("m", "Row", false));
  Box* danger = place(menu_item("d", "Delete", true));
  Box* chosen = place(menu_option("o", "Sorrel", true));
  Box* other = place(menu_option("o2", "Proxy", false));
  for (Box* b : {plain, danger, chosen, other}) b->setFixedWidth(240);
  layout_->activate();
  EXPECT_TRUE(near(fill_at_edge(plain), Qt::black));
  EXPECT_EQ(danger->text_color(), QColor(0xFE, 0xCA, 0xCA));
  danger->force_look(Look::Hover);
  EXPECT_TRUE(near(fill_at_edge(danger), QColor(0x48, 0x22, 0x29)));
  plain->force_look(Look::Hover);
  // A selected option at rest looks like a hovered row, with the check mark last at the right.
  EXPECT_TRUE(near(fill_at_edge(chosen), fill_at_edge(plain)));
  auto* check = chosen->findChild<BoxIcon*>();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check->name(), "check");
  EXPECT_EQ(check->size(), QSize(16, 16));
  EXPECT_EQ(chosen->row()->itemAt(chosen->row()->count() - 1)->widget(), check);
  EXPECT_EQ(check->geometry().right() + 1, 240 - rem(0.5));
  EXPECT_EQ(other->findChild<BoxIcon*>(), nullptr);
  EXPECT_TRUE(near(fill_at_edge(other), Qt::black));
}

TEST_F(KitTest, TabsKeepATwoPixelBottomBorder) {
  Box* selected = place(tab_button("t1", "Log", true));
  Box* unselected = place(tab_button("t2", "Settings", false));
  EXPECT_EQ(selected->height(), unselected->height());
  const QImage on = host_->grab_child(selected);
  const QImage off = host_->grab_child(unselected);
  for (int y : {34, 35}) {
    EXPECT_TRUE(near(pixel(on, 1, y), QColor(0xFA, 0xFA, 0xFA)));
    EXPECT_TRUE(near(pixel(off, 1, y), Qt::black));
  }
  EXPECT_TRUE(near(pixel(on, 1, 33), Qt::black));
  EXPECT_EQ(unselected->box_style().border_width, 2);
  EXPECT_EQ(unselected->text_color(), QColor(0xB7, 0xB7, 0xC2));
  unselected->force_look(Look::Hover);
  EXPECT_EQ(unselected->text_color(), QColor(0xFA, 0xFA, 0xFA));
}

// Elements joined into one group keep their corners square where they meet: the corner pixel
// of a square side is filled, that of a rounded side shows what lies below.
TEST_F(KitTest, SquareSidesFillTheirCorners) {
  struct Case {
    bool square_left;
    bool square_right;
  };
  for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    Box* b = place(button("b", QString(), ButtonVariant::Primary, true));
    b->setFixedWidth(60);
    BoxStyle s = b->box_style();
    s.square_left = c.square_left;
    s.square_right = c.square_right;
    b->set_box_style(s);
    layout_->activate();
    QCoreApplication::processEvents();
    const QImage image = host_->grab_child(b);
    const QColor fill = pixel(image, 30, 16);
    EXPECT_FALSE(near(fill, Qt::black));
    for (int y : {0, b->height() - 1}) {
      EXPECT_EQ(near(pixel(image, 0, y), fill), c.square_left) << c.square_left << " " << y;
      EXPECT_EQ(near(pixel(image, b->width() - 1, y), fill), c.square_right) << c.square_right << " " << y;
    }
    delete b;
  }
}

// A tab is at most as wide as the strip that wraps it; its label then ends in "…".
TEST_F(KitTest, ATabIsNeverWiderThanItsStrip) {
  QWidget* strip = place(tab_strip());
  strip->setFixedWidth(120);
  Box* tab = tab_button("t", "A very long list name that does not fit", false);
  strip->layout()->addWidget(tab);
  layout_->activate();
  strip->layout()->activate();
  QCoreApplication::processEvents();
  EXPECT_LE(tab->geometry().right(), strip->width() - 1);
  EXPECT_EQ(tab->width(), 120);
  const auto* label = tab->findChild<BoxLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->shown_text().endsWith(QChar(0x2026))) << label->shown_text().toStdString();
}

// Buttons and tabs show the pointing hand; menu rows set no pointer shape of their own.
TEST_F(KitTest, OnlyMenuRowsKeepTheirParentsPointer) {
  QWidget* menu = place(new QWidget);
  menu->setCursor(Qt::IBeamCursor);
  for (Box* row : {menu_item("m", "Row", false), menu_item("d", "Delete", true), menu_option("o", "Sorrel", true)}) {
    row->setParent(menu);
    EXPECT_FALSE(row->testAttribute(Qt::WA_SetCursor)) << row->objectName().toStdString();
    EXPECT_EQ(row->cursor().shape(), Qt::IBeamCursor);
  }
  for (Box* other : {button("b", "Play", ButtonVariant::Primary, true), tab_button("t", "Log", false)}) {
    EXPECT_EQ(other->cursor().shape(), Qt::PointingHandCursor) << other->objectName().toStdString();
  }
}

// A floating card casts the large shadow as a style sheet draws it: two black layers at 10 %,
// 10 px down with blur 15 px and spread -3 px, and 4 px down with blur 6 px and spread -4 px.
// On a white ground each pixel beside the card shows what the two blurred outlines leave of
// the white; a straight edge blurred by b covers a point x outside it by 1 - Phi(x / (b / 2)).
TEST(BoxShadowTest, AFloatingCardCastsBothLayersOfTheLargeShadow) {
  test::ensure_ui_app();
  QWidget host;
  host.setAutoFillBackground(true);
  QPalette white = host.palette();
  white.setColor(QPalette::Window, Qt::white);
  host.setPalette(white);
  host.resize(400, 300);
  Box* card = inset_card();
  card->setParent(&host);
  card->setGeometry(100, 60, 200, 120);  // edges: left 100, top 60, right 300, bottom 180
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, mirval::test::kEventLimitMs));
  const QImage image = host.grab().toImage();
  const auto covered = [](qreal outside, qreal blur) { return 0.5 * std::erfc(outside / (blur / 2) / std::sqrt(2.0)); };
  const auto ground = [](qreal first, qreal second) { return 255 * (1 - 0.1 * first) * (1 - 0.1 * second); };
  EXPECT_TRUE(near(pixel(image, 200, 120), qcolor(color::kInset)));
  // The d-th pixel row under the middle of the bottom edge: its centre lies d - 0.5 below it,
  // the first layer's edge 7 px below it, the second's on it.
  for (int d : {1, 3, 6, 10, 16, 24}) {
    const qreal y = d - 0.5;
    EXPECT_NEAR(pixel(image, 200, 180 + d - 1).red(), ground(covered(y - 7, 15), covered(y, 6)), 3) << "below " << d;
  }
  // Beside the right edge at mid height the layers are pulled in by their spreads only.
  for (int d : {1, 4, 10}) {
    const qreal x = d - 0.5;
    EXPECT_NEAR(pixel(image, 300 + d - 1, 120).red(), ground(covered(x + 3, 15), covered(x + 4, 6)), 3)
        << "beside " << d;
  }
  // Above the top edge both layers lie too far down to show.
  EXPECT_EQ(pixel(image, 200, 57), QColor(Qt::white));
}

// A card built anew in the place of one of its size (a dialog drawn again as its texts change)
// casts the same shadow without blurring its outline again: the blur of a dialog's two layers
// is the costliest paint of the window. A card of another size has an outline of its own.
TEST(BoxShadowTest, ACardBuiltAgainCastsTheShadowAlreadyBlurred) {
  test::ensure_ui_app();
  QWidget host;
  host.setAutoFillBackground(true);
  host.resize(420, 320);
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, mirval::test::kEventLimitMs));
  // The shadows' two layers over a card of that size, as the host shows them.
  const auto drawn = [&](QSize size, std::uint64_t& blurred) {
    auto card = std::unique_ptr<Box>(inset_card());
    card->setParent(&host);
    card->setGeometry(QRect(QPoint(60, 50), size));
    card->show();
    const std::uint64_t before = shadow_outlines_blurred();
    const QImage image = host.grab().toImage();
    blurred = shadow_outlines_blurred() - before;
    return image;
  };
  // A size no other card of this test program has.
  const QSize size(263, 171);
  std::uint64_t first = 0;
  std::uint64_t again = 0;
  std::uint64_t other = 0;
  const QImage first_image = drawn(size, first);
  const QImage again_image = drawn(size, again);
  drawn(size + QSize(1, 0), other);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(again, 0u);
  EXPECT_EQ(again_image, first_image);
  EXPECT_EQ(other, 2u);
}

TEST_F(KitTest, ToggleKnobSitsLeftWhenOffAndRightWhenOn) {
  host_->resize(600, 200);
  Box* off = place(toggle_row("off", "Check at start", false, true));
  Box* on = place(toggle_row("on", "Download", true, true));
  Box* disabled = place(toggle_row("dis", "Download", true, false));
  for (Box* row : {off, on, disabled}) {
    auto* track = row->findChild<Box*>("switch");
    auto* knob = row->findChild<Box*>("knob");
    ASSERT_NE(track, nullptr);
    ASSERT_NE(knob, nullptr);
    EXPECT_EQ(track->size(), QSize(36, 20));
    EXPECT_EQ(knob->size(), QSize(14, 14));
    EXPECT_EQ(knob->geometry().topLeft(), row == off ? QPoint(3, 3) : QPoint(19, 3));
    // The switch is the row's last child, at its right end.
    EXPECT_EQ(track->geometry().right() + 1, row->width() - 10);
  }
  EXPECT_EQ(off->text_color(), QColor(0xFA, 0xFA, 0xFA));
  // A disabled row is dimmed once, as a whole.
  EXPECT_NE(disabled->graphicsEffect(), nullptr);
  EXPECT_EQ(disabled->findChild<Box*>("switch")->graphicsEffect(), nullptr);
}

TEST_F(KitTest, BadgesWidenForLongLabels) {
  Box* short_badge = place(badge("7", true));
  Box* long_badge = place(badge("A very long badge label that must never be cut", false));
  EXPECT_GT(long_badge->width(), short_badge->width());
  auto* label = long_badge->findChild<BoxLabel*>();
  EXPECT_EQ(label->shown_text(), label->text());
  EXPECT_GE(label->width(), label->sizeHint().width());
  EXPECT_EQ(long_badge->width(), label->sizeHint().width() + 14);
}

}  // namespace
}  // namespace mirval::ui
