// The place the player reads on the news page stays where it stands in the window, on every
// road that changes the page around it: a push whose first page brings new articles (the
// "Новые записи" row then shows above the list) and the first page's articles rendered anew
// (their bodies arrive after the page, as the service renders every page it fetches), a row
// shown or hidden above the list, cards above the view measured anew at other heights, a page
// appended, the window resized. The card read is the one under the view's top edge; after
// each change it stands within 4 px of where it stood in the window.
//
// The window, launcher and layout are the real ones; the feed service is the launcher's test
// double sending the service's events.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app_start.h"
#include "app/model/fakes.h"
#include "app/model/launcher.h"
#include "app/model/update_body.h"
#include "app/ui/main_window.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/feed/feed_cards.h"
#include "app/ui/views/feed/window_launcher.h"
#include "support/temp_dir.h"

namespace mirval::app::test {
namespace {

// An article whose body holds `paragraphs` paragraphs of its `edition`: a new edition of an
// article is the same id with another body, of another height.
feed::Entry article(std::uint64_t id, int paragraphs, int edition = 0) {
  feed::Entry entry;
  entry.id = id;
  entry.server_id = 3;
  entry.version = fmt::format("2.{}", id);
  entry.title = fmt::format("Патч {}", id);
  for (int p = 0; p < paragraphs; ++p) {
    entry.body += fmt::format("Исправление {} издания {}: умение класса больше не применяется во время осады.\n\n", p,
                              edition);
  }
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'740'000'000 + id * 60));
  entry.updated_at = entry.published_at;
  return entry;
}

// What the service sends for a page: the entries with a placeholder each, and then, one
// event each, their bodies rendered.
struct Sent {
  std::vector<feed::Entry> page;
  std::vector<feed::BodyRendered> bodies;
};
Sent as_service_sends(std::vector<feed::Entry> entries) {
  Sent sent;
  for (feed::Entry& entry : entries) {
    auto placeholder = std::make_shared<const feed::EntryRendering>(feed::EntryRendering{{}, true});
    sent.bodies.push_back({placeholder, render_entry_body(entry)});
    entry.rendering = std::move(placeholder);
    sent.page.push_back(std::move(entry));
  }
  return sent;
}

class FeedPlaceTest : public ::testing::Test {
 public:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
    window_ = std::make_unique<ui::MainWindow>(false);
    binding_ = std::make_unique<MainViewBinding>(*window_);
    launcher_ = launcher_in_window(*binding_, data_.path(), feed_);
    binding_->attach(launcher_);
    window_->resize(1050, 700);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    launcher_->open_game_updates();
  }
  void TearDown() override {
    launcher_.reset();
    binding_.reset();
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  FakeFeed::Service& service() { return feed_->current(); }
  ui::FeedCardList* list() const {
    return dynamic_cast<ui::FeedCardList*>(window_->findChild<QWidget*>(QStringLiteral("game-update-cards")));
  }
  QScrollArea* area() const { return window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries")); }
  QWidget* card_of(std::uint64_t id) const {
    return window_->findChild<QWidget*>(QStringLiteral("game-update-%1").arg(id));
  }
  bool row_shown() const {
    const QWidget* show_new = window_->findChild<QWidget*>(QStringLiteral("feed-new"));
    return show_new != nullptr && show_new->isVisible();
  }

  // Sends each event in turn, letting the window take each in, then waits for the list to
  // settle: every card measured and placed, nothing waiting.
  void send(std::vector<feed::FeedEvent> events) {
    for (feed::FeedEvent& event : events) {
      service().send(std::move(event));
      QTest::qWait(0);
    }
    settle();
  }
  void send_page(std::vector<feed::Entry> entries, std::optional<std::string> cursor, bool first) {
    Sent sent = as_service_sends(std::move(entries));
    std::vector<feed::FeedEvent> events;
    if (first) {
      events.emplace_back(feed::FirstPage{std::move(sent.page), std::move(cursor), false});
    } else {
      launcher_->request_feed_page(true);
      events.emplace_back(feed::NextPage{std::move(sent.page), std::move(cursor)});
    }
    for (feed::BodyRendered& body : sent.bodies) events.emplace_back(std::move(body));
    send(std::move(events));
  }
  void settle() {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (!service().events.empty() || list() == nullptr || !list()->settled()) return false;
          // Settled for a few turns: the layouts around the list and the scroll that follows.
          for (int turn = 0; turn < 3; ++turn) {
            QTest::qWait(0);
            if (!list()->settled()) return false;
          }
          return true;
        },
        60'000));
  }

  // The card under the view's top edge and where it stands in the window.
  QWidget* top_card() const {
    const int y = list()->mapFrom(area()->viewport(), QPoint(0, 0)).y();
    for (QWidget* card : list()->cards()) {
      if (card->y() <= y && card->y() + card->height() > y) return card;
    }
    return nullptr;
  }
  int in_window(const QWidget* widget) const { return widget->mapTo(window_.get(), QPoint(0, 0)).y(); }
  // Scrolls the page so that the view's top stands `into` px below the top of the card.
  void read_at(const QWidget* card, int into) {
    area()->verticalScrollBar()->setValue(card->mapTo(area()->widget(), QPoint(0, 0)).y() + into);
    settle();
  }

  mirval::test::TempDir data_;
  std::shared_ptr<FakeFeed> feed_ = std::make_shared<FakeFeed>();
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<MainViewBinding> binding_;
  std::shared_ptr<Launcher> launcher_;
};

constexpr std::uint64_t kTop = 100'000;

// The first `count` articles of the feed from kTop down, of a few heights.
std::vector<feed::Entry> feed_articles(std::uint64_t from, std::uint64_t count, int edition = 0) {
  std::vector<feed::Entry> entries;
  for (std::uint64_t id = kTop - from; id > kTop - from - count; --id) {
    entries.push_back(article(id, 1 + static_cast<int>((id + edition) % 4), edition));
  }
  return entries;
}

// 800 cards, the player reading card 465 near the view's top, and a push whose first page
// brings three new articles and the first page's seventeen rendered anew, with other bodies
// of other heights, their bodies after the page: the list is held with the "Новые записи"
// row shown above it, all 800 cards stay, and card 465 stands where it stood in the window.
// The row's button then goes to the top, to the newest article.
TEST_F(FeedPlaceTest, APushOfANewFirstPageKeepsTheCardReadWhereItStandsInTheWindow) {
  send_page(feed_articles(0, 20), "c2", true);
  for (std::uint64_t page = 1; page < 40; ++page) {
    send_page(feed_articles(20 * page, 20), fmt::format("c{}", page + 2), false);
  }
  ASSERT_EQ(list()->cards().size(), 800u);
  QWidget* reading = card_of(kTop - 464);
  ASSERT_NE(reading, nullptr);
  read_at(reading, 40);
  ASSERT_EQ(top_card(), reading);
  const int before = in_window(reading);

  std::vector<feed::Entry> pushed;
  for (std::uint64_t id = kTop + 3; id > kTop; --id) pushed.push_back(article(id, 2));
  std::vector<feed::Entry> renewed = feed_articles(0, 17, 3);
  std::ranges::move(renewed, std::back_inserter(pushed));
  send_page(std::move(pushed), "c2", true);

  ASSERT_TRUE(launcher_->feed.frozen) << "the new articles wait behind the row";
  EXPECT_TRUE(row_shown());
  EXPECT_EQ(list()->cards().size(), 800u);
  reading = card_of(kTop - 464);
  ASSERT_NE(reading, nullptr);
  EXPECT_LE(std::abs(in_window(reading) - before), 4)
      << "card 465 stood at " << before << " in the window, now at " << in_window(reading);

  // The row's button shows the new articles from the top: the place kept gives way to it.
  QWidget* show_new = window_->findChild<QWidget*>(QStringLiteral("feed-new"));
  QTest::mouseClick(show_new, Qt::LeftButton, {}, QPoint(show_new->width() / 2, show_new->height() / 2));
  settle();
  EXPECT_FALSE(launcher_->feed.frozen);
  EXPECT_EQ(area()->verticalScrollBar()->value(), 0);
  EXPECT_EQ(top_card(), card_of(kTop + 3)) << "the newest article at the view's top";
}

// A seeded run of changes around the place read, each against the rule: the card under the
// view's top (or the same share of it, where a resize gives it another height) within 4 px of
// where it stood in the window. The reader stands well inside the list, where the page can
// scroll as far as any change asks. MIRVAL_PLACE_SEEDS runs more seeds.
TEST_F(FeedPlaceTest, EveryChangeAroundThePlaceKeepsTheCardReadInTheWindow) {
  const char* more = std::getenv("MIRVAL_PLACE_SEEDS");
  const unsigned seeds = more != nullptr ? static_cast<unsigned>(std::atoi(more)) : 4;
  std::uint64_t newest = kTop;  // the newest article sent
  int edition = 0;
  send_page(feed_articles(0, 20), "c2", true);
  std::uint64_t pages = 1;
  for (; pages < 8; ++pages) send_page(feed_articles(20 * pages, 20), fmt::format("c{}", pages + 2), false);
  bool status_shown = false;
  service().send(feed::RealtimeChanged{true});
  for (unsigned seed = 1; seed <= seeds; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    for (int step = 0; step < 25; ++step) {
      // The reader moves to a card well inside the list, some way down it.
      const std::vector<QWidget*> cards = list()->cards();
      QWidget* reading = cards[static_cast<std::size_t>(pick(40, static_cast<int>(cards.size()) - 50))];
      read_at(reading, pick(0, reading->height() - 1));
      reading = top_card();
      ASSERT_NE(reading, nullptr);
      const QString read_name = reading->objectName();
      const int read_top = in_window(reading);
      const int into = list()->mapFrom(area()->viewport(), QPoint(0, 0)).y() - reading->y();
      const double share = static_cast<double>(into) / reading->height();
      const int read_height = reading->height();

      std::string change;
      switch (pick(0, 5)) {
        case 0: {  // a push: the first page anew, maybe with new articles on top
          const int fresh = pick(0, 3);
          ++edition;
          std::vector<feed::Entry> page;
          for (int n = 0; n < fresh; ++n) page.push_back(article(++newest, pick(1, 4)));
          std::ranges::move(feed_articles(0, 20 - static_cast<std::uint64_t>(fresh), edition), std::back_inserter(page));
          change = fmt::format("a push with {} new articles and the first page's edition {}", fresh, edition);
          send_page(std::move(page), "c2", true);
          break;
        }
        case 1:  // the status row above the list shown or hidden
          status_shown = !status_shown;
          change = status_shown ? "the status row shown" : "the status row hidden";
          send({feed::RealtimeChanged{!status_shown}});
          break;
        case 2: {  // cards above the view measured anew at other heights
          const int count = pick(1, 6);
          for (int n = 0; n < count; ++n) {
            QWidget* card = cards[static_cast<std::size_t>(pick(0, 35))];
            if (auto* date = card->findChild<QLabel*>(QStringLiteral("game-update-date"))) {
              date->setMinimumHeight(pick(20, 160));
            }
          }
          change = fmt::format("{} cards above the view grown or shrunk", count);
          settle();
          break;
        }
        case 3:  // a page appended
          change = "a page appended";
          send_page(feed_articles(20 * pages, 20), fmt::format("c{}", pages + 2), false);
          ++pages;
          break;
        default: {  // the window resized
          const QSize size(pick(900, 1600), pick(650, 1000));
          change = fmt::format("a resize to {}x{}", size.width(), size.height());
          window_->resize(size);
          settle();
          break;
        }
      }
      SCOPED_TRACE(fmt::format("seed {}, step {}: {}", seed, step, change));
      QWidget* now = window_->findChild<QWidget*>(read_name);
      ASSERT_NE(now, nullptr) << read_name.toStdString() << " is still listed";
      // Its point at the share read, where a resize gave the card another height.
      const int shift = static_cast<int>(std::lround(share * (now->height() - read_height)));
      const int moved = in_window(now) + shift - read_top;
      ASSERT_LE(std::abs(moved), 4) << "seed " << seed << ": " << read_name.toStdString() << " moved " << moved
                                    << " px in the window after " << change;
    }
  }
}

}  // namespace
}  // namespace mirval::app::test
