// The keyboard reads the news page as the wheel does, in the real window on an X server with
// a window manager, the keys delivered to the window as the platform delivers them. After a
// click into a long article's text, Page Down (or Space) reads it a part at a time to its
// last paragraph without a line skipped and without the next card coming into view before,
// and then goes on to the next card; Page Up (or Shift+Space) reads it back to its first
// paragraph; Home and End go to the article's ends and then the page's. With no article
// clicked into, the same keys move the page. Tab goes through the page's controls, each
// drawing its focus mark, and Enter presses the one that has the keys. An article that
// stands in a part of the view is brought up to use it before the keys move its text.
// "Показать ещё" pressed by Enter or a click and "Новые записи" pressed by Enter leave the
// cards where they stood and give no link the keys. An account's key combination still
// starts its account. Each road is walked again after another program's window took the
// keyboard and the window manager gave it back.

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/model/update_body.h"
#include "app/ui/colors.h"
#include "app/ui/theme.h"
#include "app/ui/views/feed/drawn_character.h"
#include "app/ui/views/feed/update_body_view.h"
#include "core/accounts/account_operations.h"
#include "core/common/data_folder.h"
#include "app/ui/x11_hero_fixture.h"

// The core event names clash with the toolkit's.
#undef KeyPress
#undef KeyRelease
#undef FocusIn
#undef FocusOut

namespace mirval::app::test {
namespace {

using ui::UpdateBodyView;

constexpr int kParagraphs = 3'000;
constexpr int kTallestBody = 6'000;  // the tallest a body stands, whatever its text
// The cards, newest first: the long article is the second, with enough short ones below for
// the page to go on a view's height past it and back.
constexpr std::uint64_t kAbove = 40;
constexpr std::uint64_t kLong = 39;
constexpr std::uint64_t kBelow = 38;

feed::Entry article(std::uint64_t id, std::string body) {
  feed::Entry entry;
  entry.id = id;
  entry.server_id = 3;
  entry.version = fmt::format("2.{}", id);
  entry.title = fmt::format("Патч {}", id);
  entry.body = std::move(body);
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'740'000'000 + id * 60));
  entry.updated_at = entry.published_at;
  entry.rendering = render_entry_body(entry);
  return entry;
}

// The news page in the real window, read with real keys: what both walks below look at.
class FeedPageX11Test : public X11HeroTest {
 protected:
  QWidget* card(std::uint64_t id) const { return find<QWidget>(QStringLiteral("game-update-%1").arg(id)); }
  QScrollArea* area() const { return find<QScrollArea>(QStringLiteral("game-update-entries")); }
  // The list's view in the window's coordinates.
  QRect view() const { return in_window(area()->viewport()); }
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(window_->windowHandle(), key, modifiers);
    settle();
  }
};

class FeedKeysTest : public FeedPageX11Test {
 protected:
  void SetUp() override {
    X11HeroTest::SetUp();
    if (HasFatalFailure()) return;
    std::string numbered;
    for (int n = 1; n <= kParagraphs; ++n) numbered += fmt::format("{}\n\n", n);
    std::vector<feed::Entry> entries;
    for (std::uint64_t id = kAbove; id > kAbove - 10; --id) {
      entries.push_back(article(id, id == kLong ? numbered
                                                : fmt::format("Исправлено {}: умение класса больше не применяется "
                                                              "во время осады без затрат маны.",
                                                              id)));
    }
    launcher_->feed.entries = std::move(entries);
    launcher_->feed.loaded = true;
    launcher_->feed.next_cursor = "c2";
    refresh();
    click("rail-game-updates");
    ASSERT_TRUE(QTest::qWaitFor([&] { return (body_ = child<UpdateBodyView>(card(kLong), "game-update-body")); },
                                mirval::test::kEventLimitMs));
    // Laid out a slice at a time, as the window does it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return body_->height_settled() && body_->height() == kTallestBody; }, 120'000));
    settle();
    ASSERT_EQ(body_->block_count(), static_cast<std::size_t>(kParagraphs));
    ASSERT_EQ(body_->block_text(kParagraphs - 1), QString::number(kParagraphs));
  }

  template <class T = QWidget>
  static T* child(const QWidget* in, const char* id) {
    return in == nullptr ? nullptr : dynamic_cast<T*>(in->findChild<QWidget*>(QString::fromLatin1(id)));
  }
  QScrollBar* page() const { return area()->verticalScrollBar(); }
  // The part of the long article the player sees.
  QRect seen() const { return view() & in_window(body_); }

  void lose_and_regain_the_keyboard() {
    another_program_takes_the_keyboard();
    if (HasFatalFailure()) return;
    window_manager_activates();
  }

  // Where the window draws the middle of a paragraph's first character, in its coordinates.
  QPoint paragraph_at(int index) const {
    return body_->mapTo(window_.get(), body_->character_centre(static_cast<std::size_t>(index), 0));
  }
  // The first and the last paragraph whose first character stands in the part seen; none
  // when none does. Paragraphs stand one below the other: found by halving.
  std::optional<std::pair<int, int>> paragraphs_seen() const {
    const QRect part = seen();
    if (part.isEmpty()) return std::nullopt;
    const auto first_at_or_below = [&](int y) {
      int low = 0;
      int high = kParagraphs;
      while (low < high) {
        const int middle = (low + high) / 2;
        if (paragraph_at(middle).y() < y) low = middle + 1;
        else high = middle;
      }
      return low;
    };
    const int first = first_at_or_below(part.top());
    const int after = first_at_or_below(part.bottom() + 1);
    if (first >= after) return std::nullopt;
    return std::pair(first, after - 1);
  }
  // The paragraph's last character is drawn in the part seen: ink there on the card's background.
  bool drawn(int index) const {
    const QString text = body_->block_text(static_cast<std::size_t>(index));
    const QPoint centre = body_->mapTo(
        window_.get(), body_->character_centre(static_cast<std::size_t>(index), static_cast<int>(text.size()) - 1));
    return seen().adjusted(0, 8, 0, -8).contains(centre) && character_drawn(window_->grab().toImage(), centre);
  }
  bool in_view(const QWidget* widget) const { return view().intersects(in_window(widget)); }

  // The player scrolls the card's top to the view's top, the article at its start, and clicks
  // into its text.
  void click_into_article() {
    const int card_top = card(kLong)->mapTo(area()->widget(), QPoint()).y();
    page()->setValue(card_top);
    settle();
    QScrollBar* bar = child<QScrollBar>(card(kLong), "game-update-body-bar");
    ASSERT_NE(bar, nullptr);
    bar->setValue(bar->minimum());
    page()->setValue(card_top);
    settle();
    const QRect part = seen();
    ASSERT_FALSE(part.isEmpty());
    QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, QPoint(part.left() + 40, part.center().y()));
    settle();
    ASSERT_EQ(QApplication::focusWidget(), body_) << "the click gave the article the keys";
  }

  UpdateBodyView* body_ = nullptr;
};

// Reads down with one key and back up with the other: every step shows the line after the
// last one seen before (nothing skipped), the neighbouring card stays out of view until the
// article's far paragraph is drawn, and the next press then moves the page on.
TEST_F(FeedKeysTest, PageKeysReadALongArticleToItsEndsThenGoOn) {
  struct Keys {
    const char* name;
    Qt::Key down;
    Qt::KeyboardModifiers down_with;
    Qt::Key up;
    Qt::KeyboardModifiers up_with;
  };
  const Keys rows[] = {{"Page Down, Page Up", Qt::Key_PageDown, Qt::NoModifier, Qt::Key_PageUp, Qt::NoModifier},
                       {"Space, Shift+Space", Qt::Key_Space, Qt::NoModifier, Qt::Key_Space, Qt::ShiftModifier}};
  for (const Keys& keys : rows) {
    SCOPED_TRACE(keys.name);
    click_into_article();
    if (HasFatalFailure()) return;
    // Each press shows at least a line of new text: the article's text height over a line,
    // and more, bounds the presses.
    const int most_presses = *body_->text_height() / 24 + 10;
    int presses = 0;
    for (const bool down : {true, false}) {
      SCOPED_TRACE(down ? "down" : "up");
      const int far = down ? kParagraphs - 1 : 0;
      const QWidget* beyond = card(down ? kBelow : kAbove);
      while (!drawn(far)) {
        ASSERT_LT(++presses, most_presses) << "the far paragraph is not reached";
        if (presses == 3) {
          lose_and_regain_the_keyboard();
          if (HasFatalFailure()) return;
          ASSERT_EQ(QApplication::focusWidget(), body_) << "the article kept the keys";
        }
        const std::optional<std::pair<int, int>> before = paragraphs_seen();
        press(down ? keys.down : keys.up, down ? keys.down_with : keys.up_with);
        const std::optional<std::pair<int, int>> after = paragraphs_seen();
        ASSERT_TRUE(before && after) << "the article went out of view after press " << presses;
        ASSERT_FALSE(in_view(beyond)) << "the next card came before the article's end, press " << presses
                                      << ", paragraphs " << after->first + 1 << "-" << after->second + 1 << " seen";
        if (down) {
          ASSERT_GT(after->second, before->second) << "press " << presses << " read nothing";
          ASSERT_LE(after->first, before->second + 1) << "press " << presses << " skipped lines";
        } else {
          ASSERT_LT(after->first, before->first) << "press " << presses << " read nothing";
          ASSERT_GE(after->second, before->first - 1) << "press " << presses << " skipped lines";
        }
      }
      // At the article's end the key goes on to the page.
      const int offset = body_->scroll_offset();
      const int page_at = page()->value();
      press(down ? keys.down : keys.up, down ? keys.down_with : keys.up_with);
      EXPECT_EQ(body_->scroll_offset(), offset) << "the article stays at its end";
      if (down) {
        EXPECT_GT(page()->value(), page_at) << "the page goes on";
        EXPECT_TRUE(in_view(beyond)) << "the next card comes";
        // The way back: the page first, then the article from its end.
        press(keys.up, keys.up_with);
        ASSERT_EQ(body_->scroll_offset(), offset);
        ASSERT_TRUE(drawn(kParagraphs - 1)) << "the page came back to the article's end";
      } else {
        EXPECT_LT(page()->value(), page_at) << "the page goes on";
      }
    }
    std::printf("%s: %d presses down and up over %d px of text\n", keys.name, presses, *body_->text_height());
  }
}

// Home and End take the article clicked into to its ends, and then the page to its ends;
// the arrows read a line. A press on the article's own bar is a click into it.
TEST_F(FeedKeysTest, HomeAndEndGoToTheArticlesEndsThenThePages) {
  click_into_article();
  if (HasFatalFailure()) return;
  auto* title = child<QLabel>(card(kLong), "game-update-title");
  ASSERT_NE(title, nullptr);
  QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, in_window(title).center());
  settle();
  ASSERT_EQ(QApplication::focusWidget(), area()) << "a click on the title gives the page the keys";
  QScrollBar* bar = child<QScrollBar>(card(kLong), "game-update-body-bar");
  ASSERT_NE(bar, nullptr);
  // Halfway down the article, as the player's drag of its bar leaves it.
  const QRect bar_at = in_window(bar) & view();
  QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, bar_at.center());
  bar->setValue(bar->value() + body_->scroll_maximum() / 2);
  QTest::mouseRelease(window_->windowHandle(), Qt::LeftButton, {}, bar_at.center());
  settle();
  ASSERT_EQ(QApplication::focusWidget(), body_) << "a press on the article's bar gives the article the keys";
  ASSERT_FALSE(drawn(0));
  ASSERT_FALSE(drawn(kParagraphs - 1));

  // The text as the window shows it: a paragraph in sight.
  const std::optional<std::pair<int, int>> in_sight = paragraphs_seen();
  ASSERT_TRUE(in_sight);
  const int at = paragraph_at(in_sight->first + 1).y();
  press(Qt::Key_Down);
  EXPECT_EQ(paragraph_at(in_sight->first + 1).y(), at - 24) << "Down reads a line";
  press(Qt::Key_Up);
  EXPECT_EQ(paragraph_at(in_sight->first + 1).y(), at) << "Up reads a line back";

  press(Qt::Key_Home);
  EXPECT_TRUE(drawn(0)) << "Home: the article's first paragraph";
  EXPECT_FALSE(in_view(card(kAbove)));
  lose_and_regain_the_keyboard();
  if (HasFatalFailure()) return;
  press(Qt::Key_Home);
  EXPECT_EQ(page()->value(), 0) << "Home again: the page's top";
  press(Qt::Key_End);
  EXPECT_TRUE(drawn(kParagraphs - 1)) << "End: the article's last paragraph";
  EXPECT_FALSE(in_view(card(kBelow)));
  press(Qt::Key_End);
  EXPECT_EQ(page()->value(), page()->maximum()) << "End again: the page's end";
  EXPECT_EQ(QApplication::focusWidget(), body_);
}

// The long article stands in the lower 60 % of the view (or, its text at its end, in the upper
// 60 %), clicked into: the reading keys first bring it up (down) to use the view, moving the
// page by their step but no further than the article's edge reaches the view's and leaving
// its text where it stands in the article; End and Home also take the text to its end. The
// next key, the article over the whole view, moves its text.
TEST_F(FeedKeysTest, ReadingKeysBringTheArticleToUseTheViewBeforeTheyMoveItsText) {
  struct Row {
    const char* name;
    Qt::Key key;
    bool down;
    bool line;  // the page moves a line; else as far as the article's edge (nearer than a page)
  };
  const Row rows[] = {{"Page Down", Qt::Key_PageDown, true, false}, {"Down", Qt::Key_Down, true, true},
                      {"End", Qt::Key_End, true, false},           {"Page Up", Qt::Key_PageUp, false, false},
                      {"Up", Qt::Key_Up, false, true},             {"Home", Qt::Key_Home, false, false}};
  QScrollBar* text_bar = child<QScrollBar>(card(kLong), "game-update-body-bar");
  ASSERT_NE(text_bar, nullptr);
  const int view_height = area()->viewport()->height();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The article's top at 40 % of the view down, its text at its start; or its bottom at 60 %,
    // its text at its end.
    const int body_top = body_->mapTo(area()->widget(), QPoint()).y();
    const int page_at =
        std::max(0, row.down ? body_top - view_height * 2 / 5 : body_top + body_->height() - view_height * 3 / 5);
    page()->setValue(page_at);
    settle();
    text_bar->setValue(row.down ? text_bar->minimum() : text_bar->maximum());
    page()->setValue(page_at);
    settle();
    ASSERT_EQ(page()->value(), page_at);
    const QRect part = seen();
    ASSERT_GE(part.height() * 2, view_height);
    QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, QPoint(part.left() + 40, part.center().y()));
    settle();
    ASSERT_EQ(QApplication::focusWidget(), body_);
    // The article's edge that faces the way read, from the view's edge, and the text's place.
    const auto edge_gap = [&] {
      const QRect at = in_window(body_);
      return row.down ? at.top() - view().top() : view().bottom() - at.bottom();
    };
    const auto text_at = [&] { return paragraph_at(0).y() - in_window(body_).top(); };
    const int gap = edge_gap();
    const int text = text_at();
    ASSERT_GT(gap, 0);
    press(row.key);
    if (row.key == Qt::Key_End || row.key == Qt::Key_Home) {
      // The text at its far end, the article over the whole view.
      EXPECT_TRUE(drawn(row.down ? kParagraphs - 1 : 0)) << "the article's far paragraph";
      EXPECT_TRUE(in_window(body_).contains(QRect(in_window(body_).left(), view().top(), 1, view().height())))
          << "the article does not use the view";
      continue;
    }
    const int moved = gap - edge_gap();
    EXPECT_EQ(text_at(), text) << "the text moved within the article before it used the view";
    EXPECT_GE(edge_gap(), 0) << "the page went past the article's edge";
    if (row.line) {
      EXPECT_EQ(moved, std::min(gap, 24)) << "the page moved by a line";
      continue;
    }
    EXPECT_EQ(edge_gap(), 0) << "the article does not use the view";
    // Over the whole view now: the next key reads the text and the article stays.
    const std::optional<std::pair<int, int>> before = paragraphs_seen();
    press(row.key);
    EXPECT_EQ(edge_gap(), 0) << "the article moved";
    EXPECT_NE(text_at(), text) << "the text did not move";
    const std::optional<std::pair<int, int>> after = paragraphs_seen();
    ASSERT_TRUE(before && after);
    if (row.down) {
      EXPECT_GT(after->second, before->second);
    } else {
      EXPECT_LT(after->first, before->first);
    }
  }
}

// Nothing in the window has the keys, or the player clicked on the page off the article's
// text (a card's title): the keys move the page and leave the article's text where it is.
TEST_F(FeedKeysTest, WithNoArticleClickedIntoTheKeysMoveThePage) {
  const int text_at = body_->scroll_offset();
  for (const bool clicked_title : {false, true}) {
    SCOPED_TRACE(clicked_title ? "a card's title clicked" : "nothing has the keys");
    page()->setValue(0);
    settle();
    if (clicked_title) {
      auto* title = child<QLabel>(card(kAbove), "game-update-title");
      ASSERT_NE(title, nullptr);
      QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, in_window(title).center());
      settle();
      ASSERT_EQ(QApplication::focusWidget(), area());
    } else {
      window_->setFocus();
      settle();
    }
    struct Step {
      const char* name;
      Qt::Key key;
      Qt::KeyboardModifiers with;
      int page_moves;  // 1 down, -1 up
    };
    const Step steps[] = {{"Page Down", Qt::Key_PageDown, Qt::NoModifier, 1},
                          {"Space", Qt::Key_Space, Qt::NoModifier, 1},
                          {"Shift+Space", Qt::Key_Space, Qt::ShiftModifier, -1},
                          {"Page Up", Qt::Key_PageUp, Qt::NoModifier, -1},
                          {"End", Qt::Key_End, Qt::NoModifier, 1},
                          {"Home", Qt::Key_Home, Qt::NoModifier, -1}};
    page()->setValue(page()->maximum() / 3);
    settle();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (std::string(step.name) == "End") {
        lose_and_regain_the_keyboard();
        if (HasFatalFailure()) return;
      }
      const int before = page()->value();
      press(step.key, step.with);
      if (step.page_moves > 0) {
        EXPECT_GT(page()->value(), before);
      } else {
        EXPECT_LT(page()->value(), before);
      }
      EXPECT_EQ(body_->scroll_offset(), text_at) << "the article's text stays";
    }
    EXPECT_EQ(page()->value(), 0);
  }
}

// The pixels of the focus mark's colour in the band along an element's edge, as the window
// draws it (its label, inside, may blend into a like colour at its letters' edges).
int marked_pixels(const QImage& shot, const QRect& element) {
  const QColor mark = ui::qcolor(ui::color::kFocusMark);
  const QRect inner = element.adjusted(4, 4, -4, -4);
  int marked = 0;
  for (int y = element.top(); y <= element.bottom(); ++y) {
    for (int x = element.left(); x <= element.right(); ++x) {
      if (inner.contains(x, y)) continue;
      const QColor c = shot.pixelColor(x, y);
      marked += std::abs(c.red() - mark.red()) + std::abs(c.green() - mark.green()) + std::abs(c.blue() - mark.blue()) < 40;
    }
  }
  return marked;
}

// With a failed refresh, a further page to fetch and the new-entry toast shown, Tab goes
// round the page's controls, each drawing its mark around it while it has the keys and
// none after; Enter presses the one that has them.
TEST_F(FeedKeysTest, TabGoesRoundThePagesControlsWithAFocusMark) {
  launcher_->feed.failure = feed::FeedFailure::other();
  launcher_->feed.toast_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  launcher_->feed.toast_count = 1;
  refresh();
  window_->setFocus();
  settle();
  const std::set<QString> controls = {"feed-retry", "feed-more", "feed-toast-open", "feed-toast-close"};
  for (const QString& id : controls) ASSERT_NE(find<QWidget>(id), nullptr) << id.toStdString();
  std::vector<QString> order;
  QWidget* previous = nullptr;
  for (int press_count = 0; press_count < 2 * static_cast<int>(controls.size()); ++press_count) {
    if (press_count == static_cast<int>(controls.size())) {
      lose_and_regain_the_keyboard();
      if (HasFatalFailure()) return;
      ASSERT_EQ(QApplication::focusWidget(), previous) << "the control kept the keys";
    }
    press(Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    const QString id = focused->objectName();
    ASSERT_TRUE(controls.contains(id)) << "Tab landed on " << id.toStdString();
    order.push_back(id);
    const QImage shot = window_->grab().toImage();
    const QRect at = in_window(focused);
    ASSERT_TRUE(window_->rect().contains(at) && (!area()->isAncestorOf(focused) || view().contains(at)))
        << id.toStdString() << " is out of sight";
    // The ring runs all round the element: at least its outline's length in pixels.
    EXPECT_GT(marked_pixels(shot, at), at.width() + at.height()) << id.toStdString() << " draws no focus mark";
    if (previous != nullptr) {
      EXPECT_EQ(marked_pixels(shot, in_window(previous)), 0) << previous->objectName().toStdString() << " keeps its mark";
    }
    previous = focused;
  }
  // Once round every control, then the same round again; the page's own in reading order.
  EXPECT_EQ(std::set<QString>(order.begin(), order.begin() + 4), controls);
  EXPECT_TRUE(std::equal(order.begin(), order.begin() + 4, order.begin() + 4));
  const auto retry = std::ranges::find(order, QStringLiteral("feed-retry"));
  EXPECT_TRUE(retry + 1 != order.end() && retry[1] == QStringLiteral("feed-more")) << "the retry button, then \"Показать ещё\"";

  while (QApplication::focusWidget()->objectName() != QStringLiteral("feed-more")) press(Qt::Key_Tab);
  ASSERT_FALSE(launcher_->feed.loading_more);
  press(Qt::Key_Return);
  EXPECT_TRUE(launcher_->feed.loading_more) << "Enter pressed \"Показать ещё\"";
}

// A link of a card's body as the player sees it: its card, its paragraph, its words and
// where it leads.
struct BodyLink {
  std::uint64_t card;
  int paragraph;
  const char* words;
  const char* target;
};

// The cards, newest first: two links and a refused one in one paragraph, a card without
// links, an article taller than a body stands with a link at its start and one deep in it, a
// paragraph long enough to be laid out in pieces with a link across the cut, and a last link.
constexpr std::uint64_t kTwoLinks = 60;
constexpr std::uint64_t kNoLinks = 59;
constexpr std::uint64_t kDeepLinks = 58;
constexpr std::uint64_t kCutLink = 57;
constexpr std::uint64_t kLastLink = 56;
constexpr int kDeepParagraphs = 320;
constexpr int kDeepAt = 300;
const BodyLink kLinks[] = {
    {kTwoLinks, 0, "заметки к патчу", "https://a.example/notes"},
    {kTwoLinks, 0, "форум", "https://a.example/forum"},
    {kDeepLinks, 1, "ссылка статьи", "https://a.example/first"},
    {kDeepLinks, kDeepAt, "ссылка в конце", "https://a.example/deep"},
    {kCutLink, 0, "длинная ссылка", "https://a.example/cut"},
    {kLastLink, 0, "последняя", "https://a.example/last"},
};

std::string times(std::string_view part, int count) {
  std::string out;
  for (int n = 0; n < count; ++n) out += part;
  return out;
}

class FeedLinkKeysTest : public FeedPageX11Test {
 protected:
  void SetUp() override {
    X11HeroTest::SetUp();
    if (HasFatalFailure()) return;
    std::string deep;
    for (int n = 0; n < kDeepParagraphs; ++n) {
      if (n == 1) deep += "Первая [ссылка статьи](https://a.example/first)\n\n";
      else if (n == kDeepAt) deep += "Дальняя [ссылка в конце](https://a.example/deep)\n\n";
      else deep += fmt::format("Строка {}\n\n", n);
    }
    std::vector<feed::Entry> entries;
    entries.push_back(article(kTwoLinks, "Исправлено: см. [заметки к патчу](https://a.example/notes) и "
                                         "[форум](https://a.example/forum); [злая](javascript:alert(1)) — текст."));
    entries.push_back(article(kNoLinks, "Исправлено: умение класса больше не применяется во время осады."));
    entries.push_back(article(kDeepLinks, deep));
    entries.push_back(article(kCutLink, times("слово ", 300) + "[" + times("длинная ссылка ", 30) +
                                            "](https://a.example/cut)" + times(" конец", 150)));
    entries.push_back(article(kLastLink, "Итог: [последняя](https://a.example/last)."));
    launcher_->feed.entries = std::move(entries);
    launcher_->feed.loaded = true;
    launcher_->feed.next_cursor = "c2";
    launcher_->feed.failure = feed::FeedFailure::other();
    refresh();
    click("rail-game-updates");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (std::uint64_t id = kTwoLinks; id >= kLastLink; --id) {
            const UpdateBodyView* view = body(id);
            if (view == nullptr || !view->height_settled()) return false;
          }
          return true;
        },
        120'000));
    settle();
    ASSERT_GT(body(kCutLink)->block_count(), 1u) << "the long paragraph is laid out in pieces";
    ASSERT_FALSE(body(kCutLink)->block_text(0).contains(QStringLiteral("длинная ссылка длинная ссылка ") +
                                                       QStringLiteral("длинная ссылка ").repeated(28)))
        << "the cut falls inside the link";
    ASSERT_EQ(body(kDeepLinks)->height(), kTallestBody) << "the article scrolls within its body";
  }

  UpdateBodyView* body(std::uint64_t id) const {
    const QWidget* in = card(id);
    return in == nullptr ? nullptr : in->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  }
  QString focused() const {
    const QWidget* focus = QApplication::focusWidget();
    return focus == nullptr ? QStringLiteral("<none>") : focus->objectName();
  }

  // Where the window draws the middle of the link's first character and of its sixth (on the
  // same line), found in the text as drawn; none when the body holds no such words.
  std::optional<std::pair<QPoint, QPoint>> words_at(const BodyLink& link) const {
    const UpdateBodyView* view = body(link.card);
    const QString words = QString::fromUtf8(link.words);
    const int at = view->block_text(static_cast<std::size_t>(link.paragraph)).indexOf(words);
    if (at < 0) return std::nullopt;
    const auto centre = [&](int position) {
      return view->mapTo(window_.get(), view->character_centre(static_cast<std::size_t>(link.paragraph), position));
    };
    return std::pair(centre(at), centre(at + 5));
  }
  // The pixels of the focus mark's colour in the two rows just above the link's line box and
  // the two at its bottom, between its first and sixth character: the ring's edges run there,
  // clear of the words (drawn in a like colour).
  int ring_pixels(const BodyLink& link) const {
    const std::optional<std::pair<QPoint, QPoint>> at = words_at(link);
    if (!at) return -1;
    const QImage shot = window_->grab().toImage();
    const QColor mark = ui::qcolor(ui::color::kFocusMark);
    int marked = 0;
    for (const int dy : {-12, -11, 10, 11}) {
      for (int x = at->first.x(); x <= at->second.x(); ++x) {
        const QPoint point(x, at->first.y() + dy);
        if (!shot.rect().contains(point)) continue;
        const QColor c = shot.pixelColor(point);
        marked += std::abs(c.red() - mark.red()) + std::abs(c.green() - mark.green()) + std::abs(c.blue() - mark.blue()) < 40;
      }
    }
    return marked;
  }
  // The link's words stand in the page's view.
  bool in_view(const BodyLink& link) const {
    const std::optional<std::pair<QPoint, QPoint>> at = words_at(link);
    return at && view().adjusted(0, 12, 0, -12).contains(at->first) && view().adjusted(0, 12, 0, -12).contains(at->second);
  }
  // Tab from the window's start until the retry button has the keys.
  void keys_to_retry() {
    window_->setFocus();
    settle();
    for (int n = 0; n < 20 && focused() != QStringLiteral("feed-retry"); ++n) press(Qt::Key_Tab);
    ASSERT_EQ(focused(), QStringLiteral("feed-retry"));
  }
  // The link has the keys: its body does, with the mark drawn round its words and in view.
  void expect_marked(const BodyLink& link) {
    SCOPED_TRACE(link.target);
    ASSERT_EQ(QApplication::focusWidget(), body(link.card)) << "the keys are with " << focused().toStdString();
    EXPECT_EQ(body(link.card)->marked_target(), std::optional<std::string>(link.target));
    ASSERT_TRUE(in_view(link)) << "the link is out of sight";
    const std::optional<std::pair<QPoint, QPoint>> at = words_at(link);
    EXPECT_GE(ring_pixels(link), 2 * (at->second.x() - at->first.x())) << "no focus mark round the link";
  }
};

// Tab goes from the retry button through the cards' links in reading order (the refused link
// in the first card is its words only, and no stop) to "Показать ещё"; each link draws its
// mark, in view, and the one before it no longer does; Enter opens it through the launcher,
// as a click on it does, and Space reads on. Shift+Tab goes back the same way. The window loses the
// keyboard and gets it back at a link deep in a long article: the link still has the keys
// and Tab goes on from it.
TEST_F(FeedLinkKeysTest, TabStepsThroughTheBodiesLinksAndEnterOpensThemAsAClickDoes) {
  keys_to_retry();
  if (HasFatalFailure()) return;
  std::vector<std::string> opened_by_keys;
  const BodyLink* before = nullptr;
  for (std::size_t i = 0; i < std::size(kLinks); ++i) {
    const BodyLink& link = kLinks[i];
    press(Qt::Key_Tab);
    expect_marked(link);
    if (HasFatalFailure()) return;
    if (before != nullptr && in_view(*before)) {
      EXPECT_EQ(ring_pixels(*before), 0) << before->target << " keeps its mark";
    }
    if (i == 3) {
      another_program_takes_the_keyboard();
      if (HasFatalFailure()) return;
      window_manager_activates();
      if (HasFatalFailure()) return;
      expect_marked(link);
      if (HasFatalFailure()) return;
    }
    const std::size_t count = opener_->opened.size();
    press(i % 2 == 0 ? Qt::Key_Return : Qt::Key_Enter);
    ASSERT_EQ(opener_->opened.size(), count + 1) << link.target << " is not opened";
    opened_by_keys.push_back(opener_->opened.back());
    expect_marked(link);  // still the link's keys, the page where it stood
    if (HasFatalFailure()) return;
    before = &link;
  }
  // Space reads on, as the wheel would, and opens nothing.
  const std::size_t opened_before_space = opener_->opened.size();
  press(Qt::Key_Space);
  EXPECT_EQ(opener_->opened.size(), opened_before_space) << "Space opened " << opener_->opened.back();
  press(Qt::Key_Tab);
  EXPECT_EQ(focused(), QStringLiteral("feed-more")) << "past the last link, \"Показать ещё\"";
  EXPECT_TRUE(before == nullptr || !in_view(*before) || ring_pixels(*before) == 0);

  for (std::size_t i = std::size(kLinks); i-- > 0;) {
    press(Qt::Key_Backtab, Qt::ShiftModifier);
    expect_marked(kLinks[i]);
    if (HasFatalFailure()) return;
  }
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(focused(), QStringLiteral("feed-retry")) << "before the first link, the retry button";

  // The same links clicked, each where Tab brought it into view.
  std::vector<std::string> opened_by_clicks;
  for (std::size_t i = 0; i < std::size(kLinks); ++i) {
    keys_to_retry();
    if (HasFatalFailure()) return;
    for (std::size_t step = 0; step <= i; ++step) press(Qt::Key_Tab);
    const std::optional<std::pair<QPoint, QPoint>> at = words_at(kLinks[i]);
    ASSERT_TRUE(at && in_view(kLinks[i]));
    const std::size_t count = opener_->opened.size();
    QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, at->first);
    settle();
    ASSERT_EQ(opener_->opened.size(), count + 1) << kLinks[i].target << " is not opened by a click";
    opened_by_clicks.push_back(opener_->opened.back());
  }
  std::vector<std::string> targets;
  for (const BodyLink& link : kLinks) targets.emplace_back(link.target);
  EXPECT_EQ(opened_by_keys, targets);
  EXPECT_EQ(opened_by_clicks, opened_by_keys);
}

// A click into an article's text sets where Tab goes on from: Tab after a click below the
// article's first link marks the next link after the place clicked, deep in the article, and
// Shift+Tab after a click above that link marks the one before the place, not the article's last.
TEST_F(FeedLinkKeysTest, TabGoesOnFromThePlaceClickedInAnArticle) {
  keys_to_retry();
  if (HasFatalFailure()) return;
  for (int step = 0; step < 3; ++step) press(Qt::Key_Tab);
  expect_marked(kLinks[2]);
  if (HasFatalFailure()) return;
  UpdateBodyView* article = body(kDeepLinks);
  const auto click_paragraph = [&](int paragraph) {
    const QPoint at = article->mapTo(window_.get(), article->character_centre(static_cast<std::size_t>(paragraph), 1));
    ASSERT_TRUE(view().contains(at)) << "paragraph " << paragraph << " is out of sight";
    QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, at);
    settle();
    ASSERT_EQ(QApplication::focusWidget(), article);
    ASSERT_FALSE(article->link_marked()) << "a click in the text takes the mark off";
  };
  click_paragraph(2);
  if (HasFatalFailure()) return;
  press(Qt::Key_Tab);
  expect_marked(kLinks[3]);
  if (HasFatalFailure()) return;
  click_paragraph(kDeepAt - 1);
  if (HasFatalFailure()) return;
  press(Qt::Key_Backtab, Qt::ShiftModifier);
  expect_marked(kLinks[2]);
}

// Sixty cards with a link in each, three pages, and a further page to fetch: "Показать ещё"
// at the list's end.
constexpr std::uint64_t kNewest = 200;
constexpr std::uint64_t kPage = 20;

std::vector<feed::Entry> linked_articles(std::uint64_t newest, std::uint64_t count) {
  std::vector<feed::Entry> entries;
  for (std::uint64_t id = newest; id > newest - count; --id) {
    entries.push_back(article(id, fmt::format("Исправлено {}: см. [заметки к патчу](https://a.example/notes/{}), "
                                              "умение класса больше не применяется во время осады.",
                                              id, id)));
  }
  return entries;
}

class FeedMoreKeysTest : public FeedPageX11Test {
 protected:
  void SetUp() override {
    X11HeroTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(feed_->services.empty()) << "the launcher subscribed the feed";
    launcher_->feed.entries = linked_articles(kNewest, 3 * kPage);
    launcher_->feed.loaded = true;
    launcher_->feed.next_cursor = "c4";
    refresh();
    click("rail-game-updates");
    ASSERT_TRUE(QTest::qWaitFor([&] { return card(kNewest - 3 * kPage + 1) != nullptr; }, mirval::test::kEventLimitMs));
    settle();
  }

  QString focused() const {
    const QWidget* focus = QApplication::focusWidget();
    return focus == nullptr ? QStringLiteral("<none>") : focus->objectName();
  }
  QScrollBar* page_bar() const { return area()->verticalScrollBar(); }
  // A link of some card has the keys' mark.
  bool a_link_marked() const {
    for (const UpdateBodyView* body : window_->findChildren<UpdateBodyView*>(QStringLiteral("game-update-body"))) {
      if (body->link_marked()) return true;
    }
    return false;
  }
  // Where each card the player sees stands in the window.
  std::map<std::uint64_t, int> seen_cards() const {
    std::map<std::uint64_t, int> tops;
    for (std::uint64_t id = kNewest; id > 0; --id) {
      const QWidget* shown = card(id);
      if (shown != nullptr && view().intersects(in_window(shown))) tops[id] = in_window(shown).top();
    }
    return tops;
  }
  // The service brings the next page: twenty more cards with links, and a cursor for more.
  void next_page_arrives(std::uint64_t newest) {
    ASSERT_TRUE(launcher_->feed.loading_more) << "no page was asked for";
    feed_->current().commands.clear();  // the service took the request
    feed_->current().send(feed::NextPage{linked_articles(newest, kPage), fmt::format("c-{}", newest)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return card(newest - kPage + 1) != nullptr && !launcher_->feed.loading_more; },
                                mirval::test::kEventLimitMs));
    settle();
  }
};

// "Показать ещё" at the end of sixty cards, pressed by Enter after End and Shift+Tab, or by a
// click: the cards the player sees stay where they stood in the window (within 4 px) while it
// turns into "Загружаем…" and after the next page came, the keys stay with the button that
// takes its place (never a link the player has not reached, and the page does not scroll to
// one), and Enter again opens nothing.
TEST_F(FeedMoreKeysTest, ShowMoreByKeysOrMouseKeepsThePlaceAndTheKeysOffTheLinks) {
  std::uint64_t newest = kNewest - 3 * kPage;  // of the next page
  for (const bool by_keys : {true, false}) {
    SCOPED_TRACE(by_keys ? "Enter" : "a click");
    window_->setFocus();
    settle();
    // The cards that come into view are measured there: End again until the page's end stays.
    for (int n = 0; n < 5 && (n == 0 || page_bar()->value() != page_bar()->maximum()); ++n) press(Qt::Key_End);
    ASSERT_EQ(page_bar()->value(), page_bar()->maximum());
    auto* more = find<QWidget>(QStringLiteral("feed-more"));
    ASSERT_NE(more, nullptr);
    ASSERT_TRUE(view().contains(in_window(more))) << "\"Показать ещё\" is in view at the end";
    const std::map<std::uint64_t, int> before = seen_cards();
    ASSERT_TRUE(before.contains(newest + 1)) << "the last card is seen";
    if (by_keys) {
      press(Qt::Key_Backtab, Qt::ShiftModifier);

      ASSERT_EQ(focused(), QStringLiteral("feed-more")) << "Shift+Tab from the window's end reaches \"Показать ещё\"";
      press(Qt::Key_Return);
    } else {
      QTest::mouseClick(window_->windowHandle(), Qt::LeftButton, {}, in_window(more).center());
      settle();
      ASSERT_TRUE(launcher_->feed.loading_more) << "the click pressed no button";
    }
    const auto expect_in_place = [&](const char* when) {
      SCOPED_TRACE(when);
      for (const auto& [id, top] : before) {
        const QWidget* shown = card(id);
        ASSERT_NE(shown, nullptr);
        EXPECT_LE(std::abs(in_window(shown).top() - top), 4) << "card " << id << " moved in the window";
      }
      EXPECT_FALSE(a_link_marked()) << "a link took the keys";
    };
    expect_in_place("loading");
    if (HasFatalFailure()) return;
    const std::uint64_t first_new_id = newest;
    next_page_arrives(newest);
    if (HasFatalFailure()) return;
    newest -= kPage;
    expect_in_place("the next page in");
    if (by_keys) {
      const QWidget* keys = QApplication::focusWidget();
      const QWidget* first_new = card(first_new_id);
      EXPECT_TRUE(keys != nullptr && (keys->objectName() == QStringLiteral("feed-more") ||
                                      (first_new != nullptr && first_new->isAncestorOf(keys))))
          << "the keys are with " << focused().toStdString();
    }
    const std::size_t opened = opener_->opened.size();
    press(Qt::Key_Return);
    EXPECT_EQ(opener_->opened.size(), opened) << "Enter opened " << opener_->opened.back();
    EXPECT_FALSE(a_link_marked());
    if (launcher_->feed.loading_more) {
      // Enter pressed "Показать ещё" once more: the page it asked for comes before the next round.
      next_page_arrives(newest);
      if (HasFatalFailure()) return;
      newest -= kPage;
    }
  }
}

// "Новые записи" pressed by Enter: the row goes with the button that had the keys, and the
// toolkit hands them on to the list as a Tab would; no link takes them, so Enter again opens
// nothing, and Tab then goes on into the list's links.
TEST_F(FeedMoreKeysTest, NewEntriesPressedByEnterArmsNoLink) {
  std::vector<feed::Entry> held = launcher_->feed.entries;
  std::vector<feed::Entry> all = linked_articles(kNewest + 3, 3);
  std::ranges::copy(held, std::back_inserter(all));
  launcher_->feed.frozen_entries = std::move(held);
  launcher_->feed.entries = std::move(all);
  launcher_->feed.frozen = true;
  refresh();
  window_->setFocus();
  settle();
  for (int n = 0; n < 30 && focused() != QStringLiteral("feed-new"); ++n) press(Qt::Key_Tab);
  ASSERT_EQ(focused(), QStringLiteral("feed-new"));
  press(Qt::Key_Return);
  ASSERT_FALSE(launcher_->feed.frozen) << "Enter pressed \"Новые записи\"";
  ASSERT_NE(card(kNewest + 3), nullptr);
  EXPECT_FALSE(a_link_marked()) << "a link took the keys";
  EXPECT_EQ(dynamic_cast<UpdateBodyView*>(QApplication::focusWidget()), nullptr) << "an article took the keys";
  press(Qt::Key_Return);
  EXPECT_TRUE(opener_->opened.empty()) << "Enter opened " << opener_->opened.front();
  press(Qt::Key_Tab);
  EXPECT_TRUE(a_link_marked()) << "Tab goes on into the links";
}

// An account bound to Shift+Space: the combination starts the account and the article stays
// where it is; Space still reads.
TEST_F(FeedKeysTest, AnAccountsKeyCombinationStillStartsItsAccount) {
  auto bound = accounts::bind_key_combo(*accounts_store_dir(), hero_, "shift+space");
  ASSERT_TRUE(bound) << bound.error();
  launcher_->accounts = *bound;
  click_into_article();
  if (HasFatalFailure()) return;
  const int read_from = paragraph_at(0).y();
  press(Qt::Key_Space);
  ASSERT_LT(paragraph_at(0).y(), read_from) << "Space reads";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "at once" : "after the keyboard came back");
    if (round == 1) {
      lose_and_regain_the_keyboard();
      if (HasFatalFailure()) return;
    }
    launcher_->ui.accounts_notice.reset();
    launcher_->status.clear();
    const int text_at = body_->scroll_offset();
    const int page_at = page()->value();
    press(Qt::Key_Space, Qt::ShiftModifier);
    EXPECT_TRUE(hero_started());
    EXPECT_EQ(body_->scroll_offset(), text_at) << "the article stays";
    EXPECT_EQ(page()->value(), page_at) << "the page stays";
  }
}

}  // namespace
}  // namespace mirval::app::test
