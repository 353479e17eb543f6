// The game-updates cards as offscreen widgets: found by object name, links clicked inside
// and beside their range, hostile links and raw HTML left as plain text, and no rebuild on
// a repaint or a resize, and the layout checks the cards carry in the self-check mode.

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/model/update_body.h"
#include "app/ui/layout_check/attach.h"
#include "app/ui/views/feed/feed_cards.h"
#include "app/ui/views/settings/settings_parts.h"
#include "app/ui/colors.h"
#include "app/ui/theme.h"
#include "gallery_articles.h"
#include "support/temp_dir.h"
#include "app/ui/kit/box.h"
#include "app/ui/ui_test_app.h"

namespace mirval::ui::test {
namespace {

using launch::Language;

feed::Entry entry(std::uint64_t id, std::string body, std::optional<std::string> title = {}) {
  feed::Entry e;
  e.id = id;
  e.server_id = 1;
  e.title = std::move(title);
  e.version = " 2.4 ";
  e.body = std::move(body);
  e.published_at = *read_rfc3339("2025-03-04T22:30:00Z");
  e.updated_at = e.published_at;
  return e;
}

class FeedCardsTest : public ::testing::Test {
 public:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
  }

  // A shown card 600 pixels wide; clicks go to `opened`.
  std::unique_ptr<QWidget> shown(const feed::Entry& e, Language language = Language::Russian, bool first = true) {
    std::unique_ptr<QWidget> card(
        render_feed_entry(e, language, first, [this](const std::string& target) { opened.push_back(target); }));
    card->resize(600, card->heightForWidth(600) > 0 ? card->heightForWidth(600) : 400);
    card->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(card.get()));
    return card;
  }

  // A card `card_width` pixels wide in `area`, as on the page (the card takes its whole
  // height, the window does not), shown and given its width; its body, or null.
  UpdateBodyView* shown_in(QScrollArea& area, const feed::Entry& e, int card_width) {
    area.setWidgetResizable(true);
    QWidget* card = render_feed_entry(e, Language::Russian, true,
                                      [this](const std::string& target) { opened.push_back(target); });
    area.setWidget(card);
    area.resize(card_width + 20, 600);
    area.show();
    if (!QTest::qWaitForWindowExposed(&area)) return nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  }

  std::vector<std::string> opened;
};

// How much of `body` `area`'s viewport shows: the length the body's bar spans.
int part_in_sight(const QWidget* body, const QScrollArea& area) {
  return (QRect(body->mapTo(area.viewport(), QPoint()), body->size()) & area.viewport()->rect()).height();
}

QString label_text(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
  return label != nullptr ? label->text() : QStringLiteral("<none>");
}

TEST_F(FeedCardsTest, ACardShowsItsHeaderDateAndBlocksByName) {
  auto card = shown(entry(42, "# Patch notes\n\nFirst\n\n- one\n- two"), Language::English);
  EXPECT_EQ(card->objectName(), QStringLiteral("game-update-42"));
  EXPECT_EQ(label_text(card.get(), "game-update-title"), QStringLiteral("Patch notes"));
  EXPECT_EQ(label_text(card.get(), "game-update-date"), QStringLiteral("05 Mar 2025"));
  std::vector<QString> badges;
  for (auto* label : card->findChildren<BoxLabel*>()) badges.push_back(label->text());
  EXPECT_EQ(badges, (std::vector<QString>{"2.4", "Russian original"}));
  auto* body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(body, nullptr);
  ASSERT_EQ(body->block_count(), 3u);
  EXPECT_EQ(body->block_text(2), QStringLiteral("two"));
  EXPECT_EQ(body->block_marker(2), QStringLiteral("•"));
  EXPECT_EQ(body->block_marker(0), QString());

  auto russian = shown(entry(43, "Текст", std::string("  Заголовок ")), Language::Russian);
  EXPECT_EQ(label_text(russian.get(), "game-update-title"), QStringLiteral("Заголовок"));
  EXPECT_EQ(label_text(russian.get(), "game-update-date"), QStringLiteral("05.03.2025"));
  EXPECT_EQ(russian->findChildren<BoxLabel*>().size(), 1) << "no \"Russian original\" in the Russian interface";
}

TEST_F(FeedCardsTest, AClickInsideALinkOpensItsDestinationAndBesideItNothing) {
  auto card = shown(entry(1, "Новое: [патч](https://a.example/p?x=1) и <https://b.example/q> конец"));
  auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(text, nullptr);
  const QString shown_text = text->block_text(0);
  ASSERT_EQ(shown_text, QStringLiteral("Новое: патч и b.example конец"));
  auto at = [&](const QString& word) { return text->character_centre(0, shown_text.indexOf(word)); };

  QTest::mouseClick(text, Qt::LeftButton, {}, at(QStringLiteral("атч")));
  QTest::mouseClick(text, Qt::LeftButton, {}, at(QStringLiteral("example")));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://a.example/p?x=1", "https://b.example/q"}));

  opened.clear();
  QTest::mouseClick(text, Qt::LeftButton, {}, at(QStringLiteral("Новое")));
  QTest::mouseClick(text, Qt::LeftButton, {}, at(QStringLiteral("конец")));
  QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(text->width() - 2, at(QStringLiteral("атч")).y()));  // past the end
  QTest::mouseClick(text, Qt::RightButton, {}, at(QStringLiteral("атч")));
  EXPECT_TRUE(opened.empty());
}

// The focus mark around a link that has the keys hugs the link's own words: of the space on
// either side of a bare link, and of a written one, the half beside the neighbouring word
// stays clear of it, so the line does not read "Адрес:[mirval.example]и"; it still runs
// round the words.
TEST_F(FeedCardsTest, TheFocusMarkHugsTheLinksOwnWords) {
  struct Row {
    const char* name;
    const char* body;
    const char* words;
  };
  const Row rows[] = {
      {"a bare link", "Адрес: https://mirval.example/forum и далее.", "mirval.example"},
      {"a written link", "Читайте [заметки](https://mirval.example/notes) и форум.", "заметки"},
  };
  const QColor mark = qcolor(color::kFocusMark);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto card = shown(entry(1, row.body));
    card->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(card.get()));
    auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
    ASSERT_NE(text, nullptr);
    text->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(text->mark_next_link(true));
    const QString line = text->block_text(0);
    const int at = static_cast<int>(line.indexOf(QString::fromUtf8(row.words)));
    ASSERT_GT(at, 1);
    const int after = at + static_cast<int>(QString::fromUtf8(row.words).size());
    ASSERT_EQ(line[at - 1], QLatin1Char(' '));
    ASSERT_EQ(line[after], QLatin1Char(' '));
    // The middles of the spaces beside the link and of its first and last character, in the card.
    const auto centre = [&](int position) { return text->mapTo(card.get(), text->character_centre(0, position)); };
    const QPoint space_before = centre(at - 1);
    const QPoint space_after = centre(after);
    const QPoint first = centre(at);
    const QPoint last = centre(after - 1);
    const QImage shot = card->grab().toImage();
    const auto marked = [&](int x, int y) {
      const QColor c = shot.pixelColor(x, y);
      return std::abs(c.red() - mark.red()) + std::abs(c.green() - mark.green()) + std::abs(c.blue() - mark.blue()) < 40;
    };
    // Past the middle of either space, in the line's box: none of the mark.
    int outside = 0;
    for (int y = std::max(0, first.y() - 12); y < std::min(shot.height(), first.y() + 12); ++y) {
      for (int x = 0; x < shot.width(); ++x) outside += (x < space_before.x() || x > space_after.x()) && marked(x, y);
    }
    EXPECT_EQ(outside, 0) << "the mark takes in the spaces beside the link";
    // Its edges above and below the words (drawn in a like colour): along all of them.
    int edges = 0;
    for (const int dy : {-12, -11, 10, 11}) {
      for (int x = first.x(); x <= last.x(); ++x) edges += marked(x, first.y() + dy);
    }
    EXPECT_GE(edges, 2 * (last.x() - first.x())) << "no mark round the link's words";
  }
}

TEST_F(FeedCardsTest, HostileLinksAndRawHtmlStayPlainText) {
  const std::string hostile =
      "[run](javascript:alert(1)) [mail](mailto:a@b.example) [who](https://u:p@a.example/) "
      "<a href=\"https://evil.example\">click</a> <img src=x onerror=alert(1)>";
  auto card = shown(entry(7, hostile));
  auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(text, nullptr);
  const QString shown_text = text->block_text(0);
  EXPECT_EQ(shown_text, QStringLiteral("run mail who <a href=\"https://evil.example\">click</a> "
                                       "<img src=x onerror=alert(1)>"));
  for (const QString& word : {QStringLiteral("run"), QStringLiteral("mail"), QStringLiteral("who"),
                             QStringLiteral("click"), QStringLiteral("evil")}) {
    QTest::mouseClick(text, Qt::LeftButton, {}, text->character_centre(0, shown_text.indexOf(word) + 1));
  }
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(card->findChildren<QLabel*>().size() >= 1);
  for (auto* label : card->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

TEST_F(FeedCardsTest, ARepaintOrResizeBuildsNothingAnew) {
  auto card = shown(entry(3, "Line one\nline [two](https://a.example/)\n\n```\ncode\n```"));
  const QList<QWidget*> before = card->findChildren<QWidget*>();
  for (int width : {320, 900, 600}) {
    card->resize(width, 500);
    card->grab();
  }
  EXPECT_EQ(card->findChildren<QWidget*>(), before);
  auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(text, nullptr);
  EXPECT_GT(text->heightForWidth(40), text->heightForWidth(600));
}

// A body of 30,000 lines is one text element: it takes an estimated height at once (past
// the bound, so it stands at the bound and scrolls over the estimate), is laid out a slice
// at a time between events, draws only what is in sight with a bounded number of laid-out
// blocks, and a link in its last line, scrolled into the view, still opens.
TEST_F(FeedCardsTest, ALongBodyIsOneElementLaidOutInSlices) {
  std::string body;
  for (int line = 0; line < 30000; ++line) body += fmt::format("- Fixed item {} in the shop\n", line);
  body += "- Last: [notes](https://a.example/last)\n";
  QScrollArea area;  // as on the page: the card takes its whole height, the window does not
  area.setWidgetResizable(true);
  QWidget* card = render_feed_entry(entry(5, body), Language::English, true,
                                    [this](const std::string& target) { opened.push_back(target); });
  area.setWidget(card);
  auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(text, nullptr);
  EXPECT_LT(card->findChildren<QWidget*>().size(), 20) << "no widget per block";
  EXPECT_EQ(text->block_count(), 0u) << "the blocks are taken in between events, not when the card is built";
  // The tallest a body stands in its card, whatever its text: the height the view promises.
  constexpr int kTallestBody = 6'000;
  EXPECT_EQ(text->heightForWidth(600), kTallestBody) << "bounded at once, on the estimate";
  area.resize(600, 600);
  area.show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  ASSERT_GT(text->width(), 300);
  EXPECT_EQ(text->height(), kTallestBody);
  EXPECT_GT(text->scroll_maximum(), 30000 * 24 - text->height()) << "an estimated height at once";
  EXPECT_FALSE(text->laid_out()) << "nothing is laid out before the window has time for it";
  int slices = 0;
  while (UpdateBodyView::lay_out_pending(4)) ++slices;
  EXPECT_TRUE(text->laid_out());
  EXPECT_EQ(text->block_count(), 30001u);
  EXPECT_GT(slices, 1) << "the work is cut into slices";

  // Drawing the last screenful, the text scrolled to its end, lays out only the blocks in sight.
  QCoreApplication::processEvents();  // the height told: the bar comes with it
  auto* bar = card->findChild<QScrollBar*>(QStringLiteral("game-update-body-bar"));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->maximum(), *text->text_height() - part_in_sight(text, area)) << "the whole text over the part in sight";
  bar->setValue(bar->maximum());
  const int height = text->height();
  QImage image(text->width(), 200, QImage::Format_ARGB32);
  text->render(&image, QPoint(), QRegion(0, height - 200, text->width(), 200));
  EXPECT_GT(text->blocks_held(), 0u);
  EXPECT_LE(text->blocks_held(), 256u);
  const QString last = text->block_text(30000);
  ASSERT_EQ(last, QStringLiteral("Last: notes"));
  const QPoint link = text->character_centre(30000, last.indexOf(QStringLiteral("otes")));
  EXPECT_TRUE(text->rect().adjusted(0, 0, 0, -200).translated(0, 200).contains(link)) << "in the last screenful";
  QTest::mouseClick(text, Qt::LeftButton, {}, link);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://a.example/last"}));
}

// Where no page holds the card (a plain widget showing only the top of a body longer than
// the bound), the body's bar still lies within what is shown, and at its end the text's end
// stands in the part shown: with nothing to scroll, the offset keeps what the page would
// have taken.
TEST_F(FeedCardsTest, WithNoPageAroundItTheBarStillBringsTheTextsEndIntoSight) {
  std::string body;
  for (int line = 0; line < 1000; ++line) body += fmt::format("Fixed item {} in the shop\n\n", line);
  body += "The end";
  QWidget holder;
  holder.resize(660, 600);
  QWidget* card = render_feed_entry(entry(7, body), Language::English, true, {});
  card->setParent(&holder);
  auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(text, nullptr);
  holder.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
  const auto fit = [&] { card->setGeometry(0, 0, 640, card->heightForWidth(640)); };
  fit();
  ASSERT_TRUE(QTest::qWaitFor([&] { fit(); return text->height_settled() && text->height() == 6000; }, 20'000));
  auto* bar = card->findChild<QScrollBar*>(QStringLiteral("game-update-body-bar"));
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->isVisible());
  EXPECT_TRUE(holder.rect().contains(QRect(bar->mapTo(&holder, QPoint()), bar->size()))) << "the bar within what is shown";
  bar->setValue(bar->maximum());
  QCoreApplication::processEvents();
  const std::size_t last = text->block_count() - 1;
  ASSERT_EQ(text->block_text(last), QStringLiteral("The end"));
  const QPoint end = text->mapTo(&holder, text->character_centre(last, 6));
  EXPECT_TRUE(holder.rect().adjusted(0, 8, 0, -8).contains(end)) << end.x() << "," << end.y();
}

// A paragraph of 5,000 words is laid out in pieces, yet breaks its lines where one layout of
// its whole text would, at both page widths; every link opens, those in a line where two
// pieces meet included. The paragraph is taller than the bound: each link is scrolled into
// the view with the body's bar before it is clicked.
TEST_F(FeedCardsTest, AParagraphLaidOutInPiecesBreaksItsLinesAsOneLayoutWould) {
  const char* words[] = {"и", "на", "обновление", "сервер", "умение", "осада", "рыцарь", "зелье"};
  std::string body;
  std::vector<std::string> targets;
  for (int word = 0; word < 5000; ++word) {
    if (word % 40 == 39) {
      targets.push_back(fmt::format("https://a.example/{}", word));
      body += fmt::format("[ссылка{}]({}) ", word, targets.back());
    } else {
      body += std::string(words[word % 8]) + " ";
    }
  }
  body += "конец";
  for (const auto& [card_width, end_first] : {std::pair{900, false}, std::pair{600, false}, std::pair{600, true}}) {
    SCOPED_TRACE(fmt::format("{} px{}", card_width, end_first ? ", the end drawn first" : ""));
    opened.clear();
    QScrollArea area;
    UpdateBodyView* text = shown_in(area, entry(11, body), card_width);
    ASSERT_NE(text, nullptr);
    QWidget* card = area.widget();
    if (end_first) {
      // The end is drawn before the pieces above it are laid out: they are laid out first.
      if (auto* bar = card->findChild<QScrollBar*>(QStringLiteral("game-update-body-bar"))) bar->setValue(bar->maximum());
      const int height = text->height();
      QImage image(text->width(), 200, QImage::Format_ARGB32);
      text->render(&image, QPoint(), QRegion(0, height - 200, text->width(), 200));
    }
    while (UpdateBodyView::lay_out_pending(50)) {
    }
    // Its height told to the card and the area (whose bar, now shown, narrows the card: the
    // body is laid out again), and the body's own bar shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return text->height_settled(); }, 20'000));
    ASSERT_GT(text->block_count(), 10u) << "laid out in pieces";
    QString whole;
    for (std::size_t i = 0; i < text->block_count(); ++i) whole += text->block_text(i);
    QTextLayout one(whole, ui_font(15, 400));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    one.setTextOption(option);
    one.beginLayout();
    int lines = 0;
    for (QTextLine line = one.createLine(); line.isValid(); line = one.createLine(), ++lines) {
      line.setLineWidth(text->width());
    }
    one.endLayout();
    EXPECT_EQ(*text->text_height(), 12 + lines * 24) << lines << " lines at " << text->width();
    auto* bar = card->findChild<QScrollBar*>(QStringLiteral("game-update-body-bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), *text->text_height() - part_in_sight(text, area)) << "the whole text over the part in sight";

    for (std::size_t i = 0; i < text->block_count(); ++i) {
      const QString shown = text->block_text(i);
      for (qsizetype at = shown.indexOf(QStringLiteral("ссылка")); at >= 0;
           at = shown.indexOf(QStringLiteral("ссылка"), at + 1)) {
        QPoint centre = text->character_centre(i, static_cast<int>(at) + 1);
        bar->setValue(bar->value() + centre.y() - 100);
        centre = text->character_centre(i, static_cast<int>(at) + 1);
        ASSERT_TRUE(text->rect().contains(centre)) << i << " " << at;
        area.ensureVisible(centre.x(), centre.y(), 0, 50);
        QTest::mouseClick(text, Qt::LeftButton, {}, centre);
      }
    }
    EXPECT_EQ(opened, targets);
  }
}

// A long paragraph is taken in a piece at a time: a frame of its top takes in and lays out the
// pieces it shows, not the whole paragraph, and the slices take in the rest.
TEST_F(FeedCardsTest, ALongParagraphIsTakenInAPieceAtATime) {
  std::string body;
  while (body.size() < 256 * 1024) body += "обновление сервера ";
  std::unique_ptr<QWidget> card(render_feed_entry(entry(12, body), Language::Russian, true, {}));
  auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_NE(text, nullptr);
  text->resize(600, 400);
  const std::uint64_t before = UpdateBodyView::work_done();
  QImage image(600, 400, QImage::Format_ARGB32);
  text->render(&image);
  EXPECT_GT(text->block_count(), 0u);
  EXPECT_LE(UpdateBodyView::work_done() - before, 8u) << "the top's pieces, taken in and laid out";
  while (UpdateBodyView::lay_out_pending(50)) {
  }
  EXPECT_TRUE(text->taken_in());
  EXPECT_GT(text->block_count(), 60u);
}

// Every line a body draws fits its width, also where the text has nothing to break at before
// the edge (a chain of emoji joined by zero-width joiners is one grapheme cluster to its
// end, and so is a letter followed by spacing marks): such a line is broken at the edge.
// Every character is drawn once and in order across those breaks and the pieces a long
// paragraph is laid out in, the height is that of the lines drawn, every character still
// has its place, and a link inside such a run opens.
TEST_F(FeedCardsTest, EveryLineFitsTheBodyWidthAlsoWithoutABreakOpportunity) {
  auto times = [](std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\u200D";
  struct Case {
    const char* name;
    std::string body;
    const char* link = nullptr;  // the target of a link in the middle of the run
  };
  const Case cases[] = {
      {"ZWJ chain", times(family, 60)},
      {"a letter and spacing marks", "\u0915" + times("\u093E", 400)},
      {"one wide letter", times("W", 400)},
      {"URL-like run", "cdn.example.com/patch/" + times("a1b2-c3d4_e5f6/", 60)},
      {"words around chains", "Патч " + times(family, 30) + " и обычные слова " + times(family, 25) + " конец"},
      {"a chain across pieces", times(family, 260)},
      {"a link inside a chain", "Семья: [" + times(family, 40) + "](https://a.example/family) и слова",
       "https://a.example/family"},
  };
  for (const Case& c : cases) {
    for (int card_width : {900, 360}) {
      SCOPED_TRACE(fmt::format("{} at {} px", c.name, card_width));
      opened.clear();
      QScrollArea area;
      UpdateBodyView* text = shown_in(area, entry(21, c.body), card_width);
      ASSERT_NE(text, nullptr);
      while (UpdateBodyView::lay_out_pending(50)) {
      }
      ASSERT_TRUE(text->laid_out());
      const int width = text->width();
      QString whole;
      QString drawn;
      qreal widest = 0;
      int lines = 0;
      for (std::size_t i = 0; i < text->block_count(); ++i) {
        whole += text->block_text(i);
        for (const auto& [line, natural] : text->drawn_lines(i)) {
          drawn += line;
          widest = std::max(widest, natural);
          ++lines;
        }
      }
      EXPECT_LE(widest, width);
      EXPECT_EQ(drawn, whole) << "nothing lost or drawn twice";
      EXPECT_GT(lines, 1);
      if (c.body.size() > 4096) {
        EXPECT_GT(text->block_count(), 1u) << "laid out in pieces";
      }
      EXPECT_EQ(text->heightForWidth(width), 12 + lines * 24);
      QPoint previous(0, 0);
      for (std::size_t i = 0; i < text->block_count(); ++i) {
        const QString shown = text->block_text(i);
        for (int at = 0; at < shown.size(); ++at) {
          if (shown[at].isLowSurrogate()) continue;
          const QPoint centre = text->character_centre(i, at);
          ASSERT_TRUE(centre.x() >= 0 && centre.x() <= width && centre.y() >= previous.y()) << i << " " << at;
          previous = centre;
        }
      }
      if (c.link != nullptr) {
        const QString shown = text->block_text(0);
        const QPoint centre = text->character_centre(0, static_cast<int>(shown.indexOf(QChar(0x200D))) + 12 * 20);
        area.ensureVisible(centre.x(), centre.y(), 0, 50);
        QTest::mouseClick(text, Qt::LeftButton, {}, centre);
        EXPECT_EQ(opened, (std::vector<std::string>{c.link}));
      }
    }
  }
}

// Hostile nesting as a whole card: shown as the plain body text, drawn without a crash.
TEST_F(FeedCardsTest, DeeplyNestedBodiesShowAsPlainText) {
  constexpr std::size_t kMiB = 1 << 20;
  const std::string bodies[] = {std::string(kMiB, '>'), [] {
                                  std::string lists;
                                  while (lists.size() < kMiB) lists += "- ";
                                  return lists + "x";
                                }()};
  for (const std::string& body : bodies) {
    std::unique_ptr<QWidget> card(render_feed_entry(entry(9, body), Language::Russian, true, {}));
    auto* text = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
    ASSERT_NE(text, nullptr);
    while (UpdateBodyView::lay_out_pending(50)) {
    }
    QString shown;
    for (std::size_t i = 0; i < text->block_count(); ++i) shown += text->block_text(i);
    EXPECT_EQ(shown, QString::fromStdString(body)) << "one plain block, laid out in pieces";
    EXPECT_EQ(text->block_marker(0), QString());
    card->resize(600, 800);
    card->grab();
  }
}

TEST_F(FeedCardsTest, AListBuildsOnlyTheCardsWhoseEntryChanged) {
  FeedCardList list;
  std::vector<feed::Entry> entries = {entry(1, "a"), entry(2, "b"), entry(3, "c")};
  list.show_entries(entries, Language::Russian, {});
  EXPECT_EQ(list.cards_built(), 3u);
  QWidget* second = list.findChild<QWidget*>(QStringLiteral("game-update-2"));
  list.show_entries(entries, Language::Russian, {});
  EXPECT_EQ(list.cards_built(), 3u) << "an unchanged list builds nothing";

  entries[2].body = "edited";
  entries.insert(entries.begin() + 1, entry(4, "new"));
  list.show_entries(entries, Language::Russian, {});
  EXPECT_EQ(list.cards_built(), 5u) << "the new card and the edited one";
  EXPECT_EQ(list.findChild<QWidget*>(QStringLiteral("game-update-2")), second);
  std::vector<QString> order;
  for (QWidget* card : list.cards()) order.push_back(card->objectName());
  EXPECT_EQ(order, (std::vector<QString>{"game-update-1", "game-update-4", "game-update-2", "game-update-3"}));
  list.show_entries({}, Language::Russian, {});
  EXPECT_TRUE(list.cards().empty());
}

// Any list shown after any other: the cards stand in the entries' order, one below the
// other, and a card is kept exactly when its entry, its rendering, its place as the first card
// and the language are as they were; every other card is new. The lists come from a seeded
// generator (entries added, dropped, moved, edited, rendered or not), renderings shared the
// way the launcher shares them: between entries of one id whose title and body are equal.
TEST_F(FeedCardsTest, AnyListShownAgainKeepsExactlyTheCardsWhoseEntryStayed) {
  constexpr unsigned kSeed = 20261216;
  constexpr int kSteps = 300;
  std::mt19937 random(kSeed);
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::map<std::tuple<std::uint64_t, std::optional<std::string>, std::string>,
           std::shared_ptr<const feed::EntryRendering>>
      renderings;
  auto rendered = [&](feed::Entry e) {
    std::shared_ptr<const feed::EntryRendering>& made = renderings[{e.id, e.title, e.body}];
    if (made == nullptr) made = app::render_entry_body(e);
    e.rendering = made;
    return e;
  };
  struct Was {
    QWidget* card;
    feed::Entry entry;
    bool first;
    Language language;
  };
  FeedCardList list;
  list.resize(600, 400);
  list.show();
  std::vector<feed::Entry> entries;
  std::vector<Was> was;
  Language language = Language::Russian;
  std::uint64_t next_id = 1;
  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(fmt::format("seed {}, step {}", kSeed, step));
    const int how = std::uniform_int_distribution<int>(0, 9)(random);
    if (how <= 2 || entries.empty()) {  // a page added at the end, or a newer article on top
      const std::size_t count = 1 + pick(4);
      for (std::size_t i = 0; i < count; ++i) {
        feed::Entry e = entry(next_id++, fmt::format("текст {}", next_id), fmt::format("Заголовок {}", next_id));
        if (chance(60)) e = rendered(e);
        entries.insert(chance(70) ? entries.end() : entries.begin(), std::move(e));
      }
    } else if (how == 3) {  // some go
      for (std::size_t n = 1 + pick(3); n > 0 && !entries.empty(); --n) entries.erase(entries.begin() + pick(entries.size()));
    } else if (how == 4) {  // one moves
      const std::size_t from = pick(entries.size());
      feed::Entry moved = std::move(entries[from]);
      entries.erase(entries.begin() + from);
      entries.insert(entries.begin() + pick(entries.size() + 1), std::move(moved));
    } else if (how == 5) {  // a body or a title edited, its rendering made again or not yet
      feed::Entry& e = entries[pick(entries.size())];
      if (chance(50)) e.body += " правка"; else e.title = *e.title + "!";
      e.rendering = nullptr;
      if (chance(50)) e = rendered(e);
    } else if (how == 6) {  // a date or version changed under the same rendering
      feed::Entry& e = entries[pick(entries.size())];
      if (chance(50)) e.updated_at.seconds += std::chrono::seconds(60); else e.version = "2.5";
    } else if (how == 7) {  // a body rendered after its page
      for (feed::Entry& e : entries) {
        if (e.rendering == nullptr) {
          e = rendered(e);
          break;
        }
      }
    } else if (how == 8 && chance(20)) {
      language = language == Language::Russian ? Language::English : Language::Russian;
    }  // else: the same list again
    list.show_entries(entries, language, {});
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

    const std::vector<QWidget*> cards = list.cards();
    ASSERT_EQ(cards.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      ASSERT_EQ(cards[i]->objectName().toStdString(), fmt::format("game-update-{}", entries[i].id)) << i;
      const auto before = std::ranges::find(was, entries[i].id, [](const Was& w) { return w.entry.id; });
      const bool stays = before != was.end() && before->entry == entries[i] &&
                         before->entry.rendering == entries[i].rendering && before->first == (i == 0) &&
                         before->language == language;
      if (stays) {
        EXPECT_EQ(cards[i], before->card) << "card " << entries[i].id << " kept";
      } else {
        EXPECT_TRUE(std::ranges::none_of(was, [&](const Was& w) { return w.card == cards[i]; }))
            << "card " << entries[i].id << " made anew";
      }
    }
    was.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) was.push_back({cards[i], entries[i], i == 0, language});
    // Without a page around it the list places every card at once.
    int top = 0;
    for (QWidget* card : cards) {
      ASSERT_EQ(card->geometry(), QRect(0, top, list.width(), card->height())) << card->objectName().toStdString();
      top += card->height();
    }
    EXPECT_EQ(list.heightForWidth(list.width()), top);
  }
}

// A list of cards in the page's scroll area, its view 600 px tall, as on the news page:
// bodies of one to eight paragraphs that wrap, so that each card's height follows its width.
class ListOnPage {
 public:
  explicit ListOnPage(int width) {
    auto* column = new QVBoxLayout(host_.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(area_);
    pages::set_scroll_content(area_, list_);
    for (std::uint64_t id = 1; id <= 70; ++id) {
      std::string body;
      for (std::uint64_t p = 0; p <= id % 8; ++p) {
        body += fmt::format("Абзац {} статьи {}: умение класса больше не применяется во время осады без затрат "
                            "маны и выносливости, а лучники получают щит.\n\n",
                            p, id);
      }
      feed::Entry e = entry(id, body, fmt::format("Патч {}", id));
      e.rendering = app::render_entry_body(e);
      entries_.push_back(std::move(e));
    }
    list_->show_entries(entries_, Language::Russian, {});
    host_->resize(width, 600);
    host_->show();
  }

  void resize(int width) { host_->resize(width, 600); }

  // Card `i`'s title becomes a long one, as a card's own layout takes it in, and the list
  // hears of it; the list's own turn to take it in has not come yet.
  void retitle(std::size_t i) {
    feed::Entry& e = entries_[i];
    e.title = fmt::format("Патч {}: исправления входа, торгового окна, осад, умений магов и лучников, "
                          "а также подземелий для групп от трёх игроков",
                          e.id);
    e.rendering = app::render_entry_body(e);
    std::erase_if(alone_, [i](const auto& known) { return known.first.first == i; });
    QWidget* card = list_->cards()[i];
    auto* title = card->findChild<QLabel*>(QStringLiteral("game-update-title"));
    title->setText(QString::fromStdString(*e.title));
    for (QWidget* outer = title->parentWidget(); outer != list_; outer = outer->parentWidget()) {
      QCoreApplication::sendPostedEvents(outer, QEvent::LayoutRequest);
    }
  }

  // Lets the window run until the cards stand right, and says what is still wrong: nothing
  // when the list stands settled at the view's width and every card is as tall as a card of
  // its entry, alone and laid out at that width, is.
  std::string fault_once_idle() {
    const int width = area_->viewport()->width();
    for (std::size_t i = 0; i < entries_.size(); ++i) alone(i, width);
    static_cast<void>(QTest::qWaitFor([&] { return fault().empty(); }, 20'000));
    return fault();
  }

 private:
  std::string fault() {
    if (!list_->settled()) return "not settled";
    const int width = area_->viewport()->width();
    if (list_->width() != width) return fmt::format("the list is {} px wide in a view of {}", list_->width(), width);
    const std::vector<QWidget*> cards = list_->cards();
    for (std::size_t i = 0; i < cards.size(); ++i) {
      const int text = alone_.at({i, width});
      if (cards[i]->height() != text) {
        return fmt::format("{} is {} px tall at {} px, its text {} px", cards[i]->objectName().toStdString(),
                           cards[i]->height(), width, text);
      }
    }
    return {};
  }

  // The height of entry `i`'s card alone at `width`, once its body is laid out.
  int alone(std::size_t i, int width) {
    int& height = alone_[{i, width}];
    if (height > 0) return height;
    std::unique_ptr<QWidget> card(render_feed_entry(entries_[i], Language::Russian, i == 0, {}));
    card->resize(width, 400);
    card->show();
    auto* body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
    static_cast<void>(QTest::qWaitFor([&] { return body->height_settled(); }, 20'000));
    card->layout()->invalidate();
    height = card->heightForWidth(width);
    return height;
  }

  std::unique_ptr<QWidget> host_ = std::make_unique<QWidget>();
  QScrollArea* area_ = pages::vertical_scroll_area(QStringLiteral("game-update-entries"));
  FeedCardList* list_ = new FeedCardList;
  std::vector<feed::Entry> entries_;
  std::map<std::pair<std::size_t, int>, int> alone_;
};

// However the page's width changes, with the window's events between the changes or none,
// every card settles at its text's height at the last width. Named rows: a width left and
// come back to in one turn of events, from a list settled and from one just shown (while
// its bodies are still being laid out), and with the events between; then a seeded generator
// of sequences of widths and pauses.
TEST_F(FeedCardsTest, EveryCardSettlesAtItsTextsHeightAfterAnySequenceOfResizes) {
  enum class Between { Nothing, PostedEvents, OneTurn, Pause };
  struct Row {
    const char* name;
    bool settled_first;
    bool retitled;  // two cards' layouts changed (one near the view, one far below) just before
    Between between;
    int pause_ms;
  };
  const Row rows[] = {{"away and back in one turn, settled", true, false, Between::Nothing, 0},
                      {"away and back in one turn, two cards just changed", true, true, Between::Nothing, 0},
                      {"away and back in one turn, just shown", false, false, Between::Nothing, 0},
                      {"away and back with a turn between, just shown", false, false, Between::OneTurn, 0},
                      {"away and back with a pause between, just shown", false, false, Between::Pause, 30}};
  const auto pass = [](Between between, int pause_ms) {
    switch (between) {
      case Between::Nothing: break;
      case Between::PostedEvents: QCoreApplication::sendPostedEvents(); break;
      case Between::OneTurn: QCoreApplication::processEvents(); break;
      case Between::Pause: QTest::qWait(pause_ms); break;
    }
  };
  for (const Row& row : rows) {
    for (const auto& [w1, w2] : {std::pair{1000, 860}, std::pair{860, 1300}}) {
      SCOPED_TRACE(fmt::format("{}: {} → {} → {}", row.name, w1, w2, w1));
      ListOnPage page(w1);
      if (row.settled_first) {
        ASSERT_EQ(page.fault_once_idle(), "");
      }
      if (row.retitled) {
        page.retitle(1);
        page.retitle(60);
      }
      page.resize(w2);
      pass(row.between, row.pause_ms);
      page.resize(w1);
      EXPECT_EQ(page.fault_once_idle(), "");
    }
  }

  constexpr unsigned kSeed = 20261217;
  std::mt19937 random(kSeed);
  const int widths[] = {860, 940, 1000, 1300, 1600};
  for (int sequence = 0; sequence < 12; ++sequence) {
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    ListOnPage page(widths[pick(5)]);
    if (pick(2) == 0) {
      ASSERT_EQ(page.fault_once_idle(), "");
    }
    std::string steps;
    for (int n = 2 + pick(5); n > 0; --n) {
      const int width = widths[pick(5)];
      const auto between = static_cast<Between>(pick(4));
      const int pause_ms = pick(40);
      steps += fmt::format(" {}/{}", width, static_cast<int>(between));
      page.resize(width);
      pass(between, pause_ms);
    }
    SCOPED_TRACE(fmt::format("seed {}, sequence {}, width/between:{}", kSeed, sequence, steps));
    EXPECT_EQ(page.fault_once_idle(), "");
    if (HasFailure()) return;
  }
}

TEST_F(FeedCardsTest, TheEmptyStateInBothFormsAndLanguages) {
  struct Case {
    Language language;
    bool loaded;
    const char* text;
  };
  const Case cases[] = {
      {Language::Russian, true, "Пока нет обновлений для этого сервера"},
      {Language::English, true, "No updates for this server yet"},
      {Language::Russian, false, "Загружаем обновления…"},
      {Language::English, false, "Loading updates…"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<QWidget> state(render_feed_empty_state(c.language, c.loaded));
    EXPECT_EQ(label_text(state.get(), "feed-empty-text"), QString::fromUtf8(c.text));
    EXPECT_GE(state->minimumHeight(), 208);
  }
}

// The gallery's articles (every Markdown construct, a fallback article) at the gallery's
// two widths in both languages: each card carries its check (body text inside the body,
// body inside the card), and every check holds at the painted layout (a broken one would
// end the test with its message).
TEST_F(FeedCardsTest, TheLayoutChecksHoldOnTheGalleryArticles) {
  for (Language language : {Language::Russian, Language::English}) {
    for (int width : {640, 1000}) {
      SCOPED_TRACE(width);
      QWidget page;
      auto* column = new QVBoxLayout(&page);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(0);
      std::vector<QWidget*> cards;
      for (const feed::Entry& e : gallery::feed_articles()) {
        cards.push_back(render_feed_entry(e, language, cards.empty(), {}, true));
        column->addWidget(cards.back());
      }
      column->addStretch(1);
      page.resize(width, std::max(page.sizeHint().height(), 1400));
      page.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
      // The bodies are laid out a slice at a time, as in the window: the checks run on every
      // frame meanwhile, and once more on a frame with every height final.
      page.grab();
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return std::ranges::all_of(cards, [](QWidget* card) {
              auto* body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
              return body != nullptr && body->height_settled();
            });
          },
          60'000));
      page.grab();
      std::size_t blocks = 0;
      for (QWidget* card : cards) {
        EXPECT_TRUE(layout_check::run_layout_check(card)) << card->objectName().toStdString();
        auto* body = card->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
        ASSERT_NE(body, nullptr);
        EXPECT_TRUE(body->laid_out()) << "the self-check judges final heights";
        blocks += body->block_count();
      }
      EXPECT_GE(blocks, 12u);
    }
  }
  // Without the mode nothing is attached.
  std::unique_ptr<QWidget> plain(render_feed_entry(gallery::feed_articles()[1], Language::Russian, true, {}));
  EXPECT_FALSE(layout_check::run_layout_check(plain.get()));
}

}  // namespace
}  // namespace mirval::ui::test
