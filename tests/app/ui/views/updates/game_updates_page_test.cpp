// The game-updates page frame over the real launcher model and its feed state: the status
// card, when the list card shows, the held list, the show-more labels, the empty state
// and the plain entry cards.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/model/links.h"
#include "app/model/update_body.h"
#include "app/ui/views/feed/update_body_view.h"
#include "app/ui/views/updates/game_updates_page.h"
#include "../settings/page_host.h"

namespace mirval::ui::test {
namespace {

using feed::FeedFailure;
using launch::Language;

feed::Entry entry(std::uint64_t id, std::optional<std::string> title, std::optional<std::string> version) {
  feed::Entry made;
  made.id = id;
  made.title = std::move(title);
  made.version = std::move(version);
  return made;
}

class GameUpdatesPageTest : public PageTest<GameUpdatesPage> {
 public:
  QString status_text() const {
    QWidget* card = find("feed-status");
    if (!card || !card->isVisible()) return {};
    return find<QLabel>("feed-status-text")->text();
  }
  bool shown(const char* name) const {
    QWidget* widget = find(name);
    return widget && widget->isVisible();
  }
  QString empty_text() const {
    QWidget* empty = find("feed-empty");
    auto* text = find<QLabel>("feed-empty-text");
    return empty && text && empty->isVisible() ? text->text() : QString();
  }
  QStringList titles() const {
    QStringList texts;
    for (QLabel* title : find("game-update-entries")->findChildren<QLabel*>(QStringLiteral("game-update-title"))) {
      texts << title->text();
    }
    return texts;
  }
};

TEST_F(GameUpdatesPageTest, StatusCardListCardAndEmptyStateFollowTheFeed) {
  struct Row {
    const char* name;
    std::optional<FeedFailure> failure;
    bool realtime_lost;
    bool loaded;
    bool cached;
    Language language;
    QString status;  // empty: no status card
    bool retry;
    bool list;
    QString empty;  // empty: no empty state
  };
  const Row rows[] = {
      {"fresh", std::nullopt, false, false, false, Language::Russian, "", false, true, "Загружаем обновления…"},
      {"first page empty", std::nullopt, false, true, false, Language::English, "", false, true,
       "No updates for this server yet"},
      {"not found before a page", FeedFailure::not_found(), false, false, false, Language::Russian,
       "Лента для этого сервера недоступна", true, false, ""},
      {"not found, English", FeedFailure::not_found(), false, false, false, Language::English,
       "The feed is unavailable for this server", true, false, ""},
      {"rejected after a page", FeedFailure::unprocessable(), false, true, false, Language::Russian,
       "Сервер отклонил запрос ленты", true, true, "Пока нет обновлений для этого сервера"},
      {"rate limited with entries", FeedFailure::rate_limited(std::chrono::seconds(30)), false, false, true,
       Language::English, "Too many requests. Retrying later.", true, true, ""},
      {"other failure", FeedFailure::other(), true, true, true, Language::Russian, "Не удалось обновить ленту", true,
       true, ""},
      {"reconnecting", std::nullopt, true, true, true, Language::English, "Reconnecting…", false, true, ""},
      {"reconnecting, Russian", std::nullopt, true, true, false, Language::Russian, "Восстанавливаем соединение…",
       false, true, "Пока нет обновлений для этого сервера"},
  };
  launcher_ = build();
  open();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    launcher_->language = row.language;
    static_cast<feed::FeedList&>(launcher_->feed) = feed::FeedList{};
    launcher_->feed.failure = row.failure;
    launcher_->feed.realtime_lost = row.realtime_lost;
    launcher_->feed.loaded = row.loaded;
    if (row.cached) launcher_->feed.entries = {entry(7, "Патч 7", "2.9.1")};
    redraw();
    EXPECT_EQ(status_text(), row.status);
    EXPECT_EQ(shown("feed-retry"), row.retry);
    EXPECT_EQ(shown("game-updates-list"), row.list);
    EXPECT_EQ(empty_text(), row.empty);
    EXPECT_EQ(titles().size(), row.cached ? 1 : 0);
    EXPECT_FALSE(shown("feed-new"));
  }
}

TEST_F(GameUpdatesPageTest, HeadingAndBadgeNameSorrel) {
  launcher_ = build();
  launcher_->server = 1;
  open();
  EXPECT_EQ(find<QLabel>("game-updates-heading")->text(), QStringLiteral("Обновления игры"));
  EXPECT_EQ(label_of(find("badge")), QStringLiteral("Соррел x3"));
  launcher_->language = Language::English;
  redraw();
  EXPECT_EQ(find<QLabel>("game-updates-heading")->text(), QStringLiteral("Game updates"));
  EXPECT_EQ(label_of(find("badge")), QStringLiteral("Sorrel x3"));
}

// What the player sees on the page: each card's date painted in the muted colour and its
// title in the text colour, in both languages (the cards sit inside the list's card, a kit
// box, whose own text colour must not win).
TEST_F(GameUpdatesPageTest, TheDateIsPaintedMutedAndTheTitleInTheTextColour) {
  for (Language language : {Language::Russian, Language::English}) {
    SCOPED_TRACE(language == Language::English ? "English" : "Russian");
    launcher_ = build();
    launcher_->language = language;
    feed::Entry article = entry(7, "Патч 7", "2.9.1");
    article.published_at = *read_rfc3339("2025-03-04T22:30:00Z");
    article.body = "Text";
    launcher_->feed.entries = {article};
    launcher_->feed.loaded = true;
    open();
    auto* date = find<QLabel>("game-update-date");
    auto* title = find<QLabel>("game-update-title");
    ASSERT_TRUE(date && title);
    const QColor muted = mirval::test::painted_ink(host_.get(), date);
    EXPECT_TRUE(mirval::test::near(muted, QColor(0xB7, 0xB7, 0xC2), 16)) << muted.name().toStdString();
    const QColor plain = mirval::test::painted_ink(host_.get(), title);
    EXPECT_TRUE(mirval::test::near(plain, QColor(0xFA, 0xFA, 0xFA), 16)) << plain.name().toStdString();
    host_.reset();
    launcher_.reset();
  }
}

// The first frame of a page with a long article, painted before any slice of its layout has
// run: the card stands as it will, the date right below the title and the body's first lines
// right below the date, painted; a card whose body is still being rendered shows its
// placeholder there. Never a card a screen high with nothing between its title and date.
TEST_F(GameUpdatesPageTest, TheFirstFrameOfALongArticleShowsItsFirstLines) {
  feed::Entry article = entry(1, "Patch", "3.0");
  for (int n = 0; article.body.size() < (1 << 20) - 4096; ++n) article.body += fmt::format("Fixed item {} in the shop\n", n);
  article.rendering = app::render_entry_body(article);
  feed::Entry waiting = entry(2, "Next", "3.1");
  waiting.body = "Soon";
  waiting.rendering = std::make_shared<const feed::EntryRendering>(feed::EntryRendering{{}, true});
  for (const bool rendered : {true, false}) {
    SCOPED_TRACE(rendered ? "rendered" : "waiting for its body");
    launcher_ = build();
    open();
    launcher_->feed.loaded = true;
    launcher_->feed.entries = rendered ? std::vector{article, waiting} : std::vector{waiting, article};
    page_->render(*launcher_);  // no event in between: what the next paint shows
    const QImage frame = host_->grab().toImage();
    QWidget* card = find(QStringLiteral("game-update-%1").arg(rendered ? 1 : 2));
    ASSERT_NE(card, nullptr);
    auto* title = card->findChild<QLabel*>(QStringLiteral("game-update-title"));
    auto* date = card->findChild<QLabel*>(QStringLiteral("game-update-date"));
    auto* body = card->findChild<QWidget*>(rendered ? QStringLiteral("game-update-body")
                                                    : QStringLiteral("game-update-body-pending"));
    ASSERT_TRUE(title && date && body);
    ASSERT_TRUE(body->isVisible());
    auto top = [&](const QWidget* w) { return w->mapTo(host_.get(), QPoint()).y(); };
    EXPECT_LE(top(date) - (top(title) + title->height()), 12);
    EXPECT_GE(top(body), top(date) + date->height());
    EXPECT_LE(top(body) - (top(date) + date->height()), 12);
    EXPECT_GE(body->height(), 3 * 24);
    if (rendered) {
      // Light text in the first two lines of the body.
      int ink = 0;
      for (int y = top(body); y < top(body) + 60 && y < frame.height(); ++y) {
        for (int x = body->mapTo(host_.get(), QPoint()).x(); x < body->mapTo(host_.get(), QPoint(body->width(), 0)).x(); ++x) {
          if (qGray(frame.pixel(x, y)) > 160) ++ink;
        }
      }
      EXPECT_GT(ink, 50) << "the body's first lines are painted";
    }
    host_.reset();
    launcher_.reset();
  }
}

TEST_F(GameUpdatesPageTest, HoldingNewEntriesShowsTheHeldListAndShowMore) {
  launcher_ = build();
  launcher_->feed.loaded = true;
  launcher_->feed.entries = {entry(9, "Новое", "3.0"), entry(8, "Старое", "2.9")};
  launcher_->feed.frozen_entries = {entry(8, "Старое", "2.9")};
  launcher_->feed.frozen = true;
  launcher_->feed.next_cursor = "c2";
  open();
  EXPECT_TRUE(shown("feed-new"));
  EXPECT_EQ(label_of(find("feed-new")), QStringLiteral("Новые записи"));
  EXPECT_EQ(titles(), QStringList{QStringLiteral("Старое")});
  EXPECT_EQ(label_of(find("feed-more")), QStringLiteral("Показать ещё")) << "the cursor continues the held list";

  QTest::mouseClick(box("feed-new"), Qt::LeftButton);
  EXPECT_FALSE(launcher_->feed.frozen);
  redraw();
  EXPECT_FALSE(shown("feed-new"));
  EXPECT_EQ(titles(), (QStringList{QStringLiteral("Новое"), QStringLiteral("Старое")}));
  EXPECT_TRUE(shown("feed-more"));
}

TEST_F(GameUpdatesPageTest, ShowMoreLabelsAndItsRequest) {
  launcher_ = build();  // subscribes the fake feed
  launcher_->feed.loaded = true;
  launcher_->feed.entries = {entry(1, "Один", std::nullopt)};
  open();
  EXPECT_FALSE(shown("feed-more"));  // the list is complete

  launcher_->feed.next_cursor = "cursor-2";
  redraw();
  EXPECT_EQ(label_of(find("feed-more")), QStringLiteral("Показать ещё"));
  EXPECT_TRUE(box("feed-more")->isEnabled());
  QTest::mouseClick(box("feed-more"), Qt::LeftButton);
  ASSERT_EQ(feed_->current().commands.size(), 1u);
  EXPECT_EQ(feed_->current().commands[0], std::optional<std::string>("cursor-2"));
  EXPECT_TRUE(launcher_->feed.loading_more);
  redraw();
  EXPECT_EQ(label_of(find("feed-more")), QStringLiteral("Загружаем…"));
  EXPECT_FALSE(box("feed-more")->isEnabled());
  QTest::mouseClick(box("feed-more"), Qt::LeftButton);
  EXPECT_EQ(feed_->current().commands.size(), 1u);

  launcher_->feed.loading_more = false;
  launcher_->feed.load_more_failed = true;
  launcher_->language = Language::English;
  redraw();
  EXPECT_EQ(label_of(find("feed-more")), QStringLiteral("Retry loading"));
  EXPECT_TRUE(box("feed-more")->isEnabled());

  launcher_->feed.load_more_failed = false;
  redraw();
  EXPECT_EQ(label_of(find("feed-more")), QStringLiteral("Show more"));
}

// After a page that brought nothing new, the row under the list says so in both languages
// where the button stood once paging has ended; while a cursor remains, the button stays.
TEST_F(GameUpdatesPageTest, APageOfNothingNewIsToldOnlyOncePagingEnded) {
  launcher_ = build();
  launcher_->feed.loaded = true;
  launcher_->feed.entries = {entry(1, "Один", std::nullopt)};
  launcher_->feed.nothing_new = true;
  open();
  EXPECT_FALSE(shown("feed-more"));
  ASSERT_TRUE(shown("feed-more-none"));
  EXPECT_EQ(find<QLabel>("feed-more-none")->text(), QStringLiteral("Новых записей нет"));
  launcher_->language = Language::English;
  redraw();
  EXPECT_EQ(find<QLabel>("feed-more-none")->text(), QStringLiteral("No new entries"));
  EXPECT_FALSE(shown("feed-more"));

  launcher_->feed.next_cursor = "cursor-2";
  redraw();
  EXPECT_FALSE(shown("feed-more-none"));
  EXPECT_EQ(label_of(find("feed-more")), QStringLiteral("Show more"));
}

TEST_F(GameUpdatesPageTest, RetryAsksForTheFirstPageAgain) {
  launcher_ = build();
  launcher_->feed.failure = FeedFailure::other();
  open();
  QTest::mouseClick(box("feed-retry"), Qt::LeftButton);
  ASSERT_EQ(feed_->current().commands.size(), 1u);
  EXPECT_EQ(feed_->current().commands[0], std::nullopt);
}

// Links of an article go to the launcher, which checks them before the opener sees them.
class RecordingOpener final : public app::LinkOpener {
 public:
  std::expected<ChannelReceiver<app::LinkResult>, std::string> open(std::string link) override {
    opened.push_back(std::move(link));
    return std::unexpected(std::string("not opened in the test"));
  }
  std::vector<std::string> opened;
};

// Twenty articles of 41 KiB of patch notes and one of 30,000 lines reach the page: it shows
// one text element per article and lays none of them out while it draws; they are laid out
// in slices between events afterwards, and a link in the last line opens through the
// launcher.
TEST_F(GameUpdatesPageTest, LongArticlesAreLaidOutInSlicesAndTheirLinksGoThroughTheLauncher) {
  auto opener = std::make_shared<RecordingOpener>();
  app::LauncherServices with = services();
  with.links = opener;
  app::LauncherStart start;
  start.data_folder = data_;
  start.tray_menu = tray_;
  launcher_ = app::Launcher::create(std::move(start), std::move(with));
  open();
  std::vector<feed::Entry> entries;
  for (std::uint64_t id = 1; id <= 20; ++id) {
    feed::Entry article = entry(id, fmt::format("Patch {}", id), "2.9");
    while (article.body.size() < 41 * 1024) {
      article.body += fmt::format("**Fixed** skill {} in sieges; see [the notes](https://a.example/n/{}).\n\n",
                                  article.body.size(), id);
    }
    entries.push_back(std::move(article));
  }
  feed::Entry lines = entry(21, "Shop", std::nullopt);
  for (int n = 0; n < 30000; ++n) lines.body += fmt::format("Fixed item {} in the shop\n", n);
  lines.body += "Last: [notes](https://a.example/last)\n";
  entries.push_back(std::move(lines));
  launcher_->feed.entries = std::move(entries);
  launcher_->feed.loaded = true;

  page_->render(*launcher_);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // By name: the view has no meta-object of its own, so only the name tells it apart.
  const QList<UpdateBodyView*> bodies =
      find("game-update-entries")->findChildren<UpdateBodyView*>(QStringLiteral("game-update-body"));
  ASSERT_EQ(bodies.size(), 21);
  for (const UpdateBodyView* body : bodies) EXPECT_FALSE(body->laid_out());
  UpdateBodyView* last = bodies.back();
  EXPECT_GT(last->width(), 300);
  while (UpdateBodyView::lay_out_pending(4)) {
  }
  ASSERT_EQ(last->block_count(), 30001u);
  for (const UpdateBodyView* body : bodies) EXPECT_TRUE(body->laid_out());

  const QString text = last->block_text(30000);
  QTest::mouseClick(last, Qt::LeftButton, {}, last->character_centre(30000, text.indexOf(QStringLiteral("notes"))));
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://a.example/last"});
}

// Long articles at the page widths of both window sizes (890 px: the card is wider than the
// body's 740 px cap; 732 px: narrower): wide capitals, whose length suggests less height than
// they take, and one long Cyrillic paragraph, whose length suggests more. Once laid out,
// each body is exactly as tall as its text (or stands at the bound and scrolls over exactly
// its text), its last character lies inside its card, and the date follows the title with
// no blank space between.
TEST_F(GameUpdatesPageTest, LongArticlesTakeTheirLaidOutHeightInBothWindowSizes) {
  std::string capitals;
  for (int paragraph = 1; paragraph <= 60; ++paragraph) {
    capitals += fmt::format("ШЖЮ {} ", paragraph);
    for (int word = 0; word < 40; ++word) capitals += "MWMW ";
    capitals += "END\n\n";
  }
  capitals += "LAST";
  std::string cyrillic;
  const char* words[] = {"и", "на", "обновление", "сервер", "умение", "осада", "рыцарь", "зелье"};
  for (int word = 0; word < 5000; ++word) cyrillic += std::string(words[word % 8]) + " ";
  cyrillic += "конец";
  struct Body {
    const char* name;
    std::string text;
  };
  const Body bodies[] = {{"wide capitals", capitals}, {"long Cyrillic paragraph", cyrillic}};
  for (const auto& [width, height] : {std::pair{890, 652}, std::pair{732, 552}}) {
    for (const Body& body : bodies) {
      SCOPED_TRACE(fmt::format("{} at {}", body.name, width));
      launcher_.reset();
      open(width, height);
      feed::Entry article = entry(1, "Patch", "2.9");
      article.body = body.text;
      launcher_->feed.entries = {article, entry(2, "Next", std::nullopt)};
      launcher_->feed.loaded = true;
      redraw();
      while (UpdateBodyView::lay_out_pending(50)) {
      }
      settle();
      auto* view = find("game-update-entries")->findChild<UpdateBodyView*>(QStringLiteral("game-update-body"));
      ASSERT_NE(view, nullptr);
      QWidget* card = find("game-update-1");
      ASSERT_NE(card, nullptr);
      ASSERT_TRUE(view->laid_out());
      EXPECT_LE(view->width(), 740);
      EXPECT_EQ(view->height(), view->heightForWidth(view->width()));
      // A body past the bound stands at it and scrolls over exactly its text.
      EXPECT_EQ(view->height(), UpdateBodyView::shown_height(*view->text_height()));
      EXPECT_EQ(view->height() + view->scroll_maximum(), *view->text_height());
      const std::optional<qreal> last = view->last_character_top();
      ASSERT_TRUE(last);
      EXPECT_LE(*last + 15, view->height() + view->scroll_maximum()) << "the last line, 15 px of text, inside the body";
      EXPECT_LE(view->mapTo(card, QPoint(0, view->height())).y(), card->height());
      auto* title = card->findChild<QLabel*>(QStringLiteral("game-update-title"));
      auto* date = card->findChild<QLabel*>(QStringLiteral("game-update-date"));
      ASSERT_TRUE(title && date);
      EXPECT_LE(date->mapTo(card, QPoint()).y() - title->mapTo(card, QPoint(0, title->height())).y(), 12);
      EXPECT_LE(view->mapTo(card, QPoint()).y() - date->mapTo(card, QPoint(0, date->height())).y(), 12);
    }
  }
}

}  // namespace
}  // namespace mirval::ui::test
