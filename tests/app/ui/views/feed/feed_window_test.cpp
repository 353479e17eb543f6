// The game-updates page in the real main window over the launcher with the real feed
// service on its own thread and the game-updates API on the loopback HTTPS server: what the
// interface thread goes through when a page arrives.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_start.h"
#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/qt_services.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_text.h"
#include "app/ui/ui_test_app.h"
#include "app/ui/views/feed/feed_cards.h"
#include "app/ui/views/feed/update_body_view.h"
#include "core/feed/feed_page.h"
#include "core/net/service_hosts.h"
#include "support/event_limit.h"
#include "support/https_server/feed_api_fixture.h"
#include "support/https_server/https_test_server.h"
#include "support/temp_dir.h"
#include "app/ui/views/feed/per_event.h"
#include "app/ui/views/feed/window_launcher.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

// A first page of feed 3 with one article per body, ids from 41, written by the JSON writer
// and read back as the feed service reads it, so that a page the service would refuse fails
// the test here rather than leaving it waiting for nothing.
std::string page_of(const std::vector<std::string>& bodies) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    data.push_back({{"id", 41 + i},
                    {"server_id", 3},
                    {"version", fmt::format("2.{}", 41 + i)},
                    {"title", fmt::format("Patch {}", 41 + i)},
                    {"body", bodies[i]},
                    {"published_at", "2025-03-01T12:00:00Z"},
                    {"updated_at", "2025-03-01T12:00:00Z"}});
  }
  const std::string page = nlohmann::ordered_json{{"server", {{"id", 3}}}, {"data", std::move(data)}}.dump();
  const auto read = feed::read_feed_page(page);
  EXPECT_TRUE(read.has_value()) << "the page is refused: " << (read ? "" : read.error());
  EXPECT_EQ(read ? read->data.size() : 0, bodies.size());
  return page;
}
std::string page_of(std::string body) { return page_of(std::vector<std::string>{std::move(body)}); }

// A page of feed 3 with the given ids, each an article of about 5 KiB of patch notes, and
// the cursor of the page after it.
std::string paged(const std::vector<std::uint64_t>& ids, std::optional<std::string> next_cursor) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const std::uint64_t id : ids) {
    std::string body;
    for (int n = 0; body.size() < 5 * 1024; ++n) {
      body += fmt::format("**Fixed** the skill {0} of article {1}; see [the notes](https://x.example/{1}/{0}).\n\n", n, id);
    }
    data.push_back({{"id", id},
                    {"server_id", 3},
                    {"version", fmt::format("3.{}", id)},
                    {"title", fmt::format("Patch {}", id)},
                    {"body", std::move(body)},
                    {"published_at", "2025-03-01T12:00:00Z"},
                    {"updated_at", "2025-03-01T12:00:00Z"}});
  }
  nlohmann::ordered_json page{{"server", {{"id", 3}}}, {"data", std::move(data)}};
  if (next_cursor) page["next_cursor"] = *next_cursor;
  const std::string text = page.dump();
  EXPECT_TRUE(feed::read_feed_page(text).has_value());
  return text;
}

// The most work of the article views done in one event delivered on the interface thread,
// in blocks taken in and laid out (see `UpdateBodyView::work_done`).
class WorkPerEvent : public LargestPerEvent {
 public:
  WorkPerEvent() : LargestPerEvent([] { return ui::UpdateBodyView::work_done(); }) {}
};

// A slice of the views' work (a thousand blocks) and a screenful drawn: what one event may
// take, whatever the body.
constexpr std::uint64_t kWorkPerEvent = 2048;

// The window's text of an article body, its blocks one after the other.
QString shown_text(const ui::UpdateBodyView& body) {
  QString text;
  for (std::size_t i = 0; i < body.block_count(); ++i) text += body.block_text(i) + QLatin1Char('\n');
  return text;
}

// The real window over the launcher and its feed service, the API on the loopback server.
class FeedWindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    mirval::test::ensure_ui_app();
    ::setenv("LOCALAPPDATA", (data_.path() / "local").c_str(), 1);
  }

  void open() {
    window_ = std::make_unique<ui::MainWindow>(false);
    binding_ = std::make_unique<MainViewBinding>(*window_);
    GameFeedConfig feed{std::string(net::service_web_host()), server_.routing(), {}, post_to_ui_thread};
    feed.body_worker = worker_;
    feed.body_worker.program = MIRVAL_BODY_WORKER_PATH;
    launcher_ = launcher_in_window(*binding_, data_.path(), game_feed_services(std::move(feed)));
    binding_->attach(launcher_);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    launcher_->open_game_updates();
  }

  // Waits until the article is shown and laid out; false after `limit`.
  bool wait_shown(std::chrono::milliseconds limit) {
    return QTest::qWaitFor(
        [&] {
          shown_ = window_->findChild<ui::UpdateBodyView*>(QStringLiteral("game-update-body"));
          return shown_ != nullptr && shown_->isVisible() && shown_->laid_out();
        },
        static_cast<int>(limit.count()));
  }

  // The shown card of an entry (a replaced one may wait for its deletion, hidden).
  QWidget* card_of(int id) const {
    for (QWidget* card : window_->findChildren<QWidget*>(QStringLiteral("game-update-%1").arg(id))) {
      if (card->isVisible()) return card;
    }
    return nullptr;
  }

  // The cards shown now, and how many of them still wait for their bodies.
  int cards_shown() const {
    static const QRegularExpression card(QStringLiteral("^game-update-\\d+$"));
    return static_cast<int>(std::ranges::count_if(window_->findChildren<QWidget*>(card),
                                                  [](const QWidget* c) { return c->isVisible(); }));
  }
  int placeholders_shown() const {
    return static_cast<int>(std::ranges::count_if(
        window_->findChildren<QWidget*>(QStringLiteral("game-update-body-pending")),
        [](const QWidget* c) { return c->isVisible(); }));
  }

  // Every card shown, none waiting for its body, every shown body laid out.
  bool settled(int count) const {
    return cards_shown() == count && placeholders_shown() == 0 &&
           std::ranges::all_of(window_->findChildren<ui::UpdateBodyView*>(QStringLiteral("game-update-body")),
                               [](const ui::UpdateBodyView* body) { return !body->isVisible() || body->laid_out(); });
  }

  // Scrolls to the list's end and clicks "show more" as the player does; false when the
  // button is not there to take the click.
  bool press_more() {
    auto* list = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
    list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
    QTest::qWait(0);
    QWidget* more = window_->findChild<QWidget*>(QStringLiteral("feed-more"));
    if (more == nullptr || !more->isVisible() || !more->isEnabled()) return false;
    QTest::mouseClick(more, Qt::LeftButton, {}, QPoint(more->width() / 2, more->height() / 2));
    return true;
  }

  void TearDown() override {
    launcher_.reset();
    binding_.reset();
    window_.reset();
    EXPECT_TRUE(feed::join_ended_feed_services(10s));
  }

  mirval::test::TempDir data_;
  mirval::test::HttpsTestServer server_;
  mirval::test::FeedApiFixture api_{server_};
  std::unique_ptr<ui::MainWindow> window_;
  std::unique_ptr<MainViewBinding> binding_;
  std::shared_ptr<Launcher> launcher_;
  ui::UpdateBodyView* shown_ = nullptr;
  BodyWorkerOptions worker_;
};

// The threads of this process that render a page's bodies for a feed service.
int body_workers() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "feed-prepare") ++count;
  }
  return count;
}

// A long body of many styled lines: the page shows at once with a placeholder, the body
// fills in once the service has rendered it, and the window takes it in and lays it out a
// bounded slice per event, however long it is; the article is shown whole in the end.
TEST_F(FeedWindowTest, ALongArticleDoesNotBlockTheWindow) {
  constexpr int kLines = 20'000;
  std::string body;
  for (int n = 0; n < kLines; ++n) body += fmt::format("**F** {0} [n{0}](https://x.example/{0})\n", n);
  api_.set_page("3", "ru", std::nullopt, page_of(body));
  WorkPerEvent work;
  open();
  ASSERT_TRUE(wait_shown(600s));
  EXPECT_GE(work.total(), static_cast<std::uint64_t>(2 * kLines)) << "every line taken in and laid out";
  EXPECT_LE(work.largest(), kWorkPerEvent) << "of " << work.total();
  const QString text = shown_text(*shown_);
  EXPECT_TRUE(text.contains(QStringLiteral("F 0 n0"))) << text.left(200).toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("F %1 n%1").arg(kLines - 1))) << text.right(200).toStdString();
}

// A page whose bodies cost the renderer its whole budget or crash it: its entries show at
// once, each body waiting behind a placeholder, and each body fills in as its render ends,
// shown as written. The first body keeps the worker busy for its whole budget (2 s of
// processor time here), so a page that waited for its bodies would show no card before then.
TEST_F(FeedWindowTest, APageShowsItsEntriesBeforeItsSlowBodies) {
  ::setenv("MIRVAL_BODY_WORKER_CRASH", "CRASH-THE-PARSER", 1);
  ::setenv("MIRVAL_BODY_WORKER_SPIN", "SPIN-THE-PARSER", 1);
  worker_.allowance = 2s;
  std::vector<std::string> bodies;
  for (int i = 0; i < 2; ++i) {
    bodies.push_back(fmt::format("**{}** SPIN-THE-PARSER\n\nnext", i));
    bodies.push_back(fmt::format("**{}** CRASH-THE-PARSER", i));
  }
  api_.set_page("3", "ru", std::nullopt, page_of(bodies));
  open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return cards_shown() == 4; }, 120'000));
  EXPECT_GE(placeholders_shown(), 1) << "the entries came before their bodies";
  for (int i = 0; i < 4; ++i) {
    QWidget* card = card_of(41 + i);
    ASSERT_NE(card, nullptr);
    auto* title = card->findChild<QLabel*>(QStringLiteral("game-update-title"));
    ASSERT_NE(title, nullptr) << "the title shows while the body waits";
    EXPECT_EQ(title->text(), QStringLiteral("Patch %1").arg(41 + i));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return placeholders_shown() == 0 && cards_shown() == 4; }, 300'000));
  for (int i = 0; i < 4; ++i) {
    QWidget* card = card_of(41 + i);
    ASSERT_NE(card, nullptr);
    auto* view = card->findChild<ui::UpdateBodyView*>(QStringLiteral("game-update-body"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->laid_out(); }, 60'000));
    // Cut at its budget or crashed: shown as written, line feeds and all.
    QString written = ui::to_qt(bodies[static_cast<std::size_t>(i)]);
    written.replace(QLatin1Char('\n'), QChar::LineSeparator);
    EXPECT_EQ(shown_text(*view), written + QLatin1Char('\n')) << i;
  }
  ::unsetenv("MIRVAL_BODY_WORKER_CRASH");
  ::unsetenv("MIRVAL_BODY_WORKER_SPIN");
}

// Hostile bodies near the page limit: one paragraph of brackets (the window lays it out a
// piece at a time, never holding the interface thread for long), and a run of bare "www."
// addresses (quadratic for a parser that reads each address to the run's end). Each page
// arrives and is laid out a bounded slice per event, and a language switch while the next
// page's body renders leaves no worker running behind the replaced service: that body keeps
// the parser busy for a minute of processor time, far past the exit's bound, unless its render
// is stopped.
TEST_F(FeedWindowTest, HostileArticlesArriveWithinSecondsAndNeverHoldTheWindow) {
  constexpr auto kSpin = 60s;
  ::setenv("MIRVAL_BODY_WORKER_SPIN", "SPIN-THE-PARSER", 1);
  worker_.allowance = kSpin;
  std::string addresses;
  while (addresses.size() + 6 < (1 << 20) - 4096) addresses += "www.a_";
  const std::string brackets((1 << 20) - 4096, '[');
  api_.set_page("3", "ru", std::nullopt, page_of(addresses));
  api_.set_page("3", "en", std::nullopt, page_of(brackets));
  WorkPerEvent work;
  open();
  ASSERT_TRUE(wait_shown(120s));
  EXPECT_EQ(shown_->block_text(0), QString::fromStdString(addresses.substr(0, 2048)));

  launcher_->set_language(launch::Language::English);
  QTest::qWait(0);  // the Russian cards go
  ASSERT_TRUE(wait_shown(120s));
  EXPECT_EQ(shown_->block_text(0), QString(2048, QLatin1Char('[')));
  EXPECT_LE(work.largest(), kWorkPerEvent) << "of " << work.total();

  // Replaced while its worker renders a body that keeps the parser busy up to its budget,
  // the Russian service ends within the exit bound and leaves no thread behind. The page
  // must have arrived and its body be waiting for the render, or the switch tests nothing.
  api_.set_page("3", "ru", std::nullopt, page_of("**Spin** SPIN-THE-PARSER\n\nnext"));
  launcher_->set_language(launch::Language::Russian);
  ASSERT_TRUE(QTest::qWaitFor([&] { return placeholders_shown() == 1; }, 120'000)) << "the spinning page is shown";
  EXPECT_GT(body_workers(), 0);
  launcher_->set_language(launch::Language::English);
  // The exit's bound, on a loaded machine: far below the render's own end.
  EXPECT_TRUE(feed::join_ended_feed_services(feed::FeedTimings{}.join_bound + mirval::test::kLoadAllowance));
  EXPECT_EQ(body_workers(), 0);
  ::unsetenv("MIRVAL_BODY_WORKER_SPIN");
}

// "Show more" forty times, each page of 20 articles of about 5 KiB as the service delivers
// it (the page at once, each body after it), the list scrolled to its end before each press.
// What the list does for a page must not depend on how many cards it already holds: the
// cards it measures and moves for pages 36-40 are within 1.3 times those for pages 2-6, which
// are each page's own 20 and the few around the list's end, and so are the bodies it reads to
// tell which cards stay (counts, whatever the machine's load; the processor time per page is
// the feed bench's).
//
// Then the server answers with ids already listed: the press brings nothing, the row under
// the list says so in the button's place, and no further page is asked for.
TEST_F(FeedWindowTest, ShowMoreCostsTheSameAtAnyLengthAndGoesOnPastAPageOfNothingNew) {
  constexpr std::uint64_t kPerPage = 20;
  constexpr std::uint64_t kPages = 40;
  auto ids_of_page = [](std::uint64_t page) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < kPerPage; ++i) ids.push_back(100'000 - (page - 1) * kPerPage - i);
    return ids;
  };
  api_.set_page("3", "ru", std::nullopt, paged(ids_of_page(1), "p2"));
  for (std::uint64_t page = 2; page <= kPages; ++page) {
    api_.set_page("3", "ru", fmt::format("p{}", page), paged(ids_of_page(page), fmt::format("p{}", page + 1)));
  }
  // Beyond the fortieth page the server repeats what it sent: every id of page 41 is listed
  // already; page 42, which its cursor names, would bring new ones if it were asked for.
  api_.set_page("3", "ru", "p41", paged(ids_of_page(3), "p42"));
  api_.set_page("3", "ru", "p42", paged(ids_of_page(kPages + 1), "p43"));
  open();
  ui::FeedCardList* cards = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        cards = dynamic_cast<ui::FeedCardList*>(window_->findChild<QWidget*>(QStringLiteral("game-update-cards")));
        return cards != nullptr;
      },
      60'000));
  auto* list = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return settled(static_cast<int>(kPerPage)); }, 120'000));
  std::vector<std::uint64_t> work(kPages + 1, 0);
  std::vector<std::uint64_t> read(kPages + 1, 0);
  for (std::uint64_t page = 2; page <= kPages; ++page) {
    const std::uint64_t before = cards->card_work();
    const std::uint64_t read_before = cards->bodies_read();
    ASSERT_TRUE(press_more()) << "page " << page;
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled(static_cast<int>(page * kPerPage)); }, 120'000)) << "page " << page;
    QTest::qWait(0);
    work[page] = cards->card_work() - before;
    read[page] = cards->bodies_read() - read_before;
  }
  // Over five pages each: how the bodies of one page happen to arrive (one by one or several
  // in a turn) changes how often its cards are measured again, never how many cards there are.
  const std::uint64_t early = std::accumulate(work.begin() + 2, work.begin() + 7, std::uint64_t{0});
  const std::uint64_t late = std::accumulate(work.begin() + 36, work.end(), std::uint64_t{0});
  std::printf("card work: pages 2-6 %llu, pages 36-40 %llu\n", static_cast<unsigned long long>(early),
              static_cast<unsigned long long>(late));
  EXPECT_GE(work[2], kPerPage) << "each new card is measured and placed";
  EXPECT_LE(late * 10, early * 13) << "the cards of a page, not the cards of the list";
  // Each redraw read the body of every card it kept: 7,400 bodies for pages 36-40 against 781
  // for pages 2-6.
  const std::uint64_t early_read = std::accumulate(read.begin() + 2, read.begin() + 7, std::uint64_t{0});
  const std::uint64_t late_read = std::accumulate(read.begin() + 36, read.end(), std::uint64_t{0});
  std::printf("bodies read: pages 2-6 %llu, pages 36-40 %llu\n", static_cast<unsigned long long>(early_read),
              static_cast<unsigned long long>(late_read));
  EXPECT_LE(late_read * 10, early_read * 13) << "the bodies of a page, not the bodies of the list";

  // The server repeats itself once, as one paging by offset does after new articles came on
  // top: the press brings nothing, nothing doubles, and while a cursor is set the button
  // stays; the next press reaches the articles beyond.
  const std::size_t asked = api_.request_count();
  ASSERT_TRUE(press_more());
  ASSERT_TRUE(QTest::qWaitFor([&] { return api_.request_count() == asked + 1 && !launcher_->feed.loading_more; },
                              60'000));
  QTest::qWait(0);
  EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("feed-more-none")), nullptr) << "no words of nothing more";
  EXPECT_EQ(cards_shown(), static_cast<int>(kPages * kPerPage)) << "nothing added, nothing doubled";
  ASSERT_TRUE(press_more()) << "the button stays while a cursor is set";
  ASSERT_TRUE(QTest::qWaitFor([&] { return settled(static_cast<int>((kPages + 1) * kPerPage)); }, 120'000));
  EXPECT_NE(card_of(static_cast<int>(ids_of_page(kPages + 1).back())), nullptr);
}

// 800 cards, the player reading card 465 near the view's top, and a push whose first page
// brings three new articles and pushes three of the first page's down: the list is held,
// every card stays and the one read does not move; "show more" then goes on from the cards
// below the held list, and releasing it shows each article once.
TEST_F(FeedWindowTest, APushWhileReadingDeepKeepsEveryCardAndThePlaceAndShowMoreGoesOn) {
  constexpr std::uint64_t kTop = 100'000;
  auto ids = [&](std::uint64_t from, std::uint64_t count) {
    std::vector<std::uint64_t> result;
    for (std::uint64_t i = 0; i < count; ++i) result.push_back(from - i);
    return result;
  };
  // Forty pages of twenty, and a forty-first that ends the feed.
  api_.set_page("3", "ru", std::nullopt, paged(ids(kTop, 20), "p2"));
  for (std::uint64_t page = 2; page <= 41; ++page) {
    api_.set_page("3", "ru", fmt::format("p{}", page),
                  paged(ids(kTop - 20 * (page - 1), 20),
                        page < 41 ? std::optional<std::string>(fmt::format("p{}", page + 1)) : std::nullopt));
  }
  open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return settled(20); }, 120'000));
  for (int count = 40; count <= 800; count += 20) {
    ASSERT_TRUE(press_more()) << count;
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled(count); }, 120'000)) << count;
  }

  auto* list = window_->findChild<QScrollArea*>(QStringLiteral("game-update-entries"));
  const int read_id = static_cast<int>(kTop - 464);
  QWidget* reading = card_of(read_id);
  ASSERT_NE(reading, nullptr);
  list->verticalScrollBar()->setValue(reading->mapTo(list->widget(), QPoint(0, 0)).y() + 40);
  QTest::qWait(0);
  const int before = reading->mapTo(list->viewport(), QPoint(0, 0)).y();
  ASSERT_EQ(before, -40);
  const int in_window = reading->mapTo(window_.get(), QPoint(0, 0)).y();

  std::vector<std::uint64_t> pushed = ids(kTop + 3, 3);
  std::ranges::copy(ids(kTop, 17), std::back_inserter(pushed));
  api_.set_page("3", "ru", std::nullopt, paged(pushed, "q2"));
  launcher_->request_feed_page(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return launcher_->feed.first_page_cursor == "q2"; }, 60'000));
  ASSERT_TRUE(launcher_->feed.frozen) << "the new articles wait behind the button";
  // The window draws the held list in slices: waited for until it shows the model's list
  // under the "new entries" button.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QWidget* show_new = window_->findChild<QWidget*>(QStringLiteral("feed-new"));
        return show_new != nullptr && show_new->isVisible() &&
               settled(static_cast<int>(launcher_->feed.frozen_entries.size()));
      },
      120'000));
  EXPECT_GE(cards_shown(), 800);
  reading = card_of(read_id);
  ASSERT_NE(reading, nullptr) << "the card read is still listed";
  EXPECT_LE(std::abs(reading->mapTo(window_.get(), QPoint(0, 0)).y() - in_window), 4)
      << "the card read stays where it stood in the window, under the row shown above the list";

  // "Show more" stands under the held list and goes on from its last card.
  ASSERT_NE(window_->findChild<QWidget*>(QStringLiteral("feed-more")), nullptr);
  EXPECT_EQ(window_->findChild<QLabel*>(QStringLiteral("feed-more-none")), nullptr);
  ASSERT_TRUE(press_more());
  ASSERT_TRUE(QTest::qWaitFor([&] { return settled(820); }, 120'000)) << cards_shown() << " cards";
  EXPECT_TRUE(launcher_->feed.frozen);
  EXPECT_NE(card_of(static_cast<int>(kTop - 819)), nullptr);
  EXPECT_EQ(window_->findChild<QWidget*>(QStringLiteral("feed-more")), nullptr) << "the feed has ended";

  // Released: the three new articles on top, every other once.
  QWidget* show_new = window_->findChild<QWidget*>(QStringLiteral("feed-new"));
  ASSERT_NE(show_new, nullptr);
  QTest::mouseClick(show_new, Qt::LeftButton, {}, QPoint(show_new->width() / 2, show_new->height() / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return settled(823); }, 120'000)) << cards_shown() << " cards";
  for (std::uint64_t id = kTop + 3; id > kTop - 820; --id) {
    ASSERT_NE(card_of(static_cast<int>(id)), nullptr) << id;
  }
}

}  // namespace
}  // namespace mirval::app::test
