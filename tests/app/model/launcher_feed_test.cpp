// The launcher's game-updates feed, headless: one service per feed server and language
// (a fake that the test drives), its events applied in order, the toast on the fake clock,
// the held-back list, the read marks and the rail's unread count.

#include <gtest/gtest.h>

#include <map>

#include "app/model/body_worker.h"
#include "app/model/update_body.h"
#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

feed::Entry article(std::uint64_t id, std::string version = "") {
  feed::Entry entry;
  entry.id = id;
  entry.server_id = 3;
  entry.version = std::move(version);
  entry.body = "Body";
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + id * 60));
  entry.updated_at = entry.published_at;
  return entry;
}

std::vector<feed::Entry> articles(std::initializer_list<std::uint64_t> ids) {
  std::vector<feed::Entry> entries;
  for (std::uint64_t id : ids) entries.push_back(article(id));
  return entries;
}

feed::FirstPage first_page(std::initializer_list<std::uint64_t> ids, std::optional<std::string> cursor = {}) {
  return feed::FirstPage{articles(ids), std::move(cursor), false};
}

std::vector<std::uint64_t> ids_of(const std::vector<feed::Entry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const feed::Entry& entry : entries) ids.push_back(entry.id);
  return ids;
}

class LauncherFeedTest : public LauncherTest {
 public:
  // A launcher whose feed has shown its first page (ids 1 and 2) on the Home page.
  std::shared_ptr<Launcher> loaded() {
    auto launcher = build();
    feed_->current().send(first_page({2, 1}));
    EXPECT_TRUE(launcher->feed.loaded);
    return launcher;
  }

  // A launcher showing the page: a first page of ids 4 and 3 (cursor "c1"), then a page of
  // 2 and 1 (cursor "c2") appended.
  std::shared_ptr<Launcher> paged_on_page() {
    auto launcher = build();
    FakeFeed::Service& service = feed_->current();
    service.send(first_page({4, 3}, "c1"));
    launcher->request_feed_page(true);
    service.send(feed::NextPage{articles({2, 1}), "c2"});
    launcher->set_page(LauncherPage::GameUpdates);
    return launcher;
  }
};

TEST_F(LauncherFeedTest, TheFirstPageEverRaisesNeitherToastNorBadge) {
  auto launcher = build();
  ASSERT_EQ(feed_->subscriptions, (std::vector<std::pair<unsigned, Language>>{{3u, Language::Russian}}));
  EXPECT_EQ(launcher->feed_unread_count(), 0u);
  const int redraws = window_->redraws;
  feed_->current().send(first_page({2, 1}, "c1"));
  EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_FALSE(launcher->feed.toast_deadline);
  EXPECT_EQ(launcher->feed_unread_count(), 0u);
  EXPECT_GT(window_->redraws, redraws);
  EXPECT_EQ(launcher->feed.watermarks.at("3:ru").read->id, 2u);
}

TEST_F(LauncherFeedTest, ALanguageSwitchStartsANewServiceAndAStaleEventChangesNothing) {
  auto launcher = loaded();
  feed_->current().send(first_page({3, 2, 1}));  // one new article: toast and badge
  ASSERT_TRUE(launcher->feed.toast_deadline);
  const feed::WatermarkMap marks = launcher->feed.watermarks;
  const std::uint64_t generation = launcher->feed.generation;
  std::shared_ptr<FakeFeed::Service> old = feed_->services.back();

  launcher->set_language(Language::English);
  ASSERT_EQ(feed_->services.size(), 2u);
  EXPECT_TRUE(old->ended);
  EXPECT_EQ(feed_->current().language, Language::English);
  EXPECT_EQ(launcher->feed.generation, generation + 1);
  EXPECT_TRUE(launcher->feed.entries.empty());
  EXPECT_FALSE(launcher->feed.loaded);
  EXPECT_FALSE(launcher->feed.toast_deadline);
  EXPECT_EQ(launcher->feed.watermarks, marks);
  EXPECT_EQ(launcher->feed.subscribed_language, Language::English);

  // An event of the old subscription, queued after the switch, is dropped.
  old->send(first_page({9, 3, 2, 1}));
  EXPECT_TRUE(launcher->feed.entries.empty());
  EXPECT_EQ(launcher->feed.watermarks, marks);
  EXPECT_EQ(old->events.size(), 1u) << "the stale drain ends without taking anything";

  // Servers "1" and "26" share feed 1: one more service, then none.
  launcher->server = 1;
  launcher->subscribe_game_feed();
  launcher->server = 2;
  launcher->subscribe_game_feed();
  EXPECT_EQ(feed_->subscriptions.back(), std::make_pair(1u, Language::English));
  EXPECT_EQ(feed_->services.size(), 3u);
}

TEST_F(LauncherFeedTest, FeedInViewDecidesBetweenHoldingBackAndTheToast) {
  struct Case {
    const char* name;
    LauncherPage page;
    bool update_prompt;
    bool pending_folder;
    bool exit_after_stop;
    bool in_view;
  };
  const Case cases[] = {
      {"game updates shown", LauncherPage::GameUpdates, false, false, false, true},
      {"home shown", LauncherPage::Home, false, false, false, false},
      {"update prompt open", LauncherPage::GameUpdates, true, false, false, false},
      {"folder waits for confirmation", LauncherPage::GameUpdates, false, true, false, false},
      {"exit after the job stops", LauncherPage::GameUpdates, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    feed_ = std::make_shared<FakeFeed>();
    std::filesystem::remove(data_ / "game-feed-read.json");  // the previous case's writer has ended
    auto launcher = loaded();
    launcher->set_page(c.page);
    launcher->update_prompt_open = c.update_prompt;
    if (c.pending_folder) launcher->pending_folder = temp_.path() / "game";
    launcher->exit_after_stop = c.exit_after_stop;
    ASSERT_EQ(launcher->feed_in_view(), c.in_view);

    feed_->current().send(first_page({3, 2, 1}));
    EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{3, 2, 1}));
    EXPECT_EQ(launcher->feed.frozen, c.in_view);
    EXPECT_EQ(launcher->feed.toast_deadline.has_value(), !c.in_view);
    if (c.in_view) {
      EXPECT_EQ(ids_of(launcher->feed.frozen_entries), (std::vector<std::uint64_t>{2, 1}));
      EXPECT_EQ(launcher->feed.watermarks.at("3:ru").read->id, 2u) << "the read mark waits for the release";
      launcher->mark_visible_feed_read();  // "feed-new"
      EXPECT_FALSE(launcher->feed.frozen);
      EXPECT_EQ(launcher->feed.watermarks.at("3:ru").read->id, 3u);
    } else {
      EXPECT_EQ(launcher->feed.toast_count, 1u);
      EXPECT_EQ(launcher->feed_unread_count(), 1u);
    }
  }
}

TEST_F(LauncherFeedTest, AFirstPageWithoutUnreadArticlesReleasesTheHeldList) {
  auto launcher = loaded();
  launcher->set_page(LauncherPage::GameUpdates);
  feed_->current().send(first_page({3, 2, 1}));
  ASSERT_TRUE(launcher->feed.frozen);
  feed_->current().send(first_page({2, 1}));  // article 3 is withdrawn before it was seen
  EXPECT_FALSE(launcher->feed.frozen);
  EXPECT_TRUE(launcher->feed.frozen_entries.empty());
  EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(launcher->feed.watermarks.at("3:ru").read->id, 2u);
  EXPECT_FALSE(launcher->feed.toast_deadline);
}

// The held list's pages below the first page stay listed, with their cursor, when a first
// page with nothing unread ends the holding.
TEST_F(LauncherFeedTest, AFirstPageThatEndsTheHoldingKeepsThePagesBelowIt) {
  auto launcher = paged_on_page();
  FakeFeed::Service& service = feed_->current();
  service.send(first_page({5, 4}, "d1"));
  ASSERT_TRUE(launcher->feed.frozen);
  EXPECT_EQ(ids_of(launcher->feed.frozen_entries), (std::vector<std::uint64_t>{4, 3, 2, 1}));
  service.send(first_page({4, 3}, "d1"));  // article 5 is withdrawn before it was seen
  EXPECT_FALSE(launcher->feed.frozen);
  EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{4, 3, 2, 1}));
  EXPECT_EQ(launcher->feed.next_cursor, "c2");
}

// The player reads the list on the page and a push brings a first page with nothing unread:
// nothing is held, and still the pages below what the page covers stay, with their cursor;
// an entry goes only when the page covers its place and lacks it.
TEST_F(LauncherFeedTest, APushWithNothingUnreadKeepsThePagesBelowItWhileThePlayerReads) {
  struct Row {
    const char* what;
    std::vector<feed::Entry> page;
    std::optional<std::string> cursor;
    std::vector<std::uint64_t> entries;
    std::optional<std::string> next_cursor;
  };
  feed::Entry edited = article(4);
  edited.body = "Edited";
  edited.updated_at.seconds += 1min;
  const Row rows[] = {
      {"an article edited", {edited, article(3)}, "c1", {4, 3, 2, 1}, "c2"},
      {"an article of the first page removed", {article(4), article(2)}, "d1", {4, 2, 1}, "c2"},
      {"an appended article removed, the page is the whole feed", {article(4), article(3), article(1)}, std::nullopt,
       {4, 3, 1}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    feed_ = std::make_shared<FakeFeed>();
    std::filesystem::remove(data_ / "game-feed-read.json");  // the previous row's writer has ended
    auto launcher = paged_on_page();
    FakeFeed::Service& service = feed_->current();
    service.send(feed::FirstPage{row.page, row.cursor, true});  // a push
    EXPECT_FALSE(launcher->feed.frozen);
    EXPECT_EQ(ids_of(launcher->feed.entries), row.entries);
    EXPECT_EQ(launcher->feed.next_cursor, row.next_cursor);
    EXPECT_EQ(launcher->feed.entries.front().body, row.page.front().body);
    EXPECT_EQ(launcher->feed_unread_count(), 0u);
  }
}

TEST_F(LauncherFeedTest, TheFirstPageOfASubscriptionNeverHoldsBackAndIsReadInView) {
  auto launcher = loaded();
  launcher->set_language(Language::English);
  feed_->current().send(first_page({2, 1}));
  launcher->set_language(Language::Russian);  // a new subscription: nothing loaded yet
  launcher->set_page(LauncherPage::GameUpdates);
  feed_->current().send(first_page({4, 3, 2, 1}));
  EXPECT_FALSE(launcher->feed.frozen);
  EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{4, 3, 2, 1}));
  EXPECT_FALSE(launcher->feed.toast_deadline);
  EXPECT_EQ(launcher->feed.watermarks.at("3:ru").read->id, 4u);
  EXPECT_EQ(launcher->feed.watermarks.at("3:ru").notified->id, 4u);
  EXPECT_EQ(launcher->feed_unread_count(), 0u);
}

TEST_F(LauncherFeedTest, ASecondBatchExtendsTheToastAndClosingRestartsTheCount) {
  auto launcher = loaded();
  feed_->current().send(first_page({3, 2, 1}));
  const auto first_deadline = *launcher->feed.toast_deadline;
  EXPECT_EQ(first_deadline, time_->steady() + 9s);
  time_->advance(5s);
  feed_->current().send(first_page({5, 4, 3, 2, 1}));
  EXPECT_EQ(launcher->feed.toast_count, 3u);
  EXPECT_EQ(feed_toast_text(launcher->feed, Language::Russian), "Новых записей: 3");
  EXPECT_EQ(*launcher->feed.toast_deadline, time_->steady() + 9s);
  time_->advance(4s);  // the first batch's timer finds a newer deadline
  EXPECT_TRUE(launcher->feed.toast_deadline);
  time_->advance(5s);
  EXPECT_FALSE(launcher->feed.toast_deadline);
  EXPECT_EQ(launcher->feed_unread_count(), 3u) << "the toast's end marks nothing read";

  feed_->current().send(first_page({6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(launcher->feed.toast_count, 1u);
  EXPECT_EQ(feed_toast_text(launcher->feed, Language::English), "New game update");
  launcher->feed.entries[0].version = " 3.1 ";
  EXPECT_EQ(feed_toast_text(launcher->feed, Language::Russian), "Новое обновление 3.1");
  launcher->close_feed_toast();
  EXPECT_FALSE(launcher->feed.toast_deadline);
  feed_->current().send(first_page({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(launcher->feed.toast_count, 2u) << "a closed toast starts again from the new batch";
}

TEST_F(LauncherFeedTest, PageRequestsAreGatedAndAFullChannelDropsThem) {
  auto launcher = build();
  FakeFeed::Service& service = feed_->current();
  launcher->request_feed_page(true);  // no cursor yet
  EXPECT_TRUE(service.commands.empty());
  service.send(first_page({2, 1}, "c1"));

  launcher->request_feed_page(true);
  EXPECT_EQ(service.commands, (std::vector<feed::FeedCommand>{"c1"}));
  EXPECT_TRUE(launcher->feed.loading_more);
  launcher->request_feed_page(true);  // a next page is loading
  EXPECT_EQ(service.commands.size(), 1u);

  // A failed next page offers "Retry loading"; the next accepted page restores "Show more".
  service.send(feed::Failed{feed::FeedFailure::other(), true});
  EXPECT_FALSE(launcher->feed.loading_more);
  EXPECT_TRUE(launcher->feed.load_more_failed);
  EXPECT_FALSE(launcher->feed.failure);
  service.send(feed::NextPage{articles({0}), std::nullopt});
  EXPECT_FALSE(launcher->feed.load_more_failed);
  EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{2, 1, 0}));
  launcher->request_feed_page(true);  // paging ended
  EXPECT_EQ(service.commands.size(), 1u);

  // A reload changes no flag; a third command finds the channel full and is lost.
  launcher->request_feed_page(false);
  EXPECT_EQ(service.commands, (std::vector<feed::FeedCommand>{"c1", std::nullopt}));
  service.send(first_page({3, 2, 1}, "c2"));
  launcher->request_feed_page(true);
  EXPECT_EQ(service.commands.size(), 2u);
  EXPECT_FALSE(launcher->feed.loading_more);

  // While the list is held back, the next page continues it.
  service.commands.clear();
  launcher->set_page(LauncherPage::GameUpdates);
  service.send(first_page({4, 3, 2, 1}, "c3"));
  ASSERT_TRUE(launcher->feed.frozen);
  launcher->request_feed_page(true);
  EXPECT_EQ(service.commands, (std::vector<feed::FeedCommand>{"c3"}));
}

// A next page of ids already listed (a server paging by offset after new articles came on
// top) is noted, and its cursor is still followed: older articles lie beyond it.
TEST_F(LauncherFeedTest, APageOfListedIdsIsNotedAndItsCursorFollowed) {
  auto launcher = build();
  FakeFeed::Service& service = feed_->current();
  service.send(first_page({2, 1}, "c1"));
  launcher->request_feed_page(true);
  service.send(feed::NextPage{articles({2, 1}), "c2"});
  EXPECT_TRUE(launcher->feed.nothing_new);
  launcher->request_feed_page(true);
  EXPECT_EQ(service.commands, (std::vector<feed::FeedCommand>{"c1", "c2"}));
  EXPECT_TRUE(launcher->feed.loading_more);
}

TEST_F(LauncherFeedTest, AChangedFirstPageEndsRetryLoadingAnUnchangedOneDoesNot) {
  auto launcher = build();
  FakeFeed::Service& service = feed_->current();
  service.send(first_page({2, 1}, "c1"));
  launcher->request_feed_page(true);
  service.send(feed::Failed{feed::FeedFailure::other(), true});
  ASSERT_TRUE(launcher->feed.load_more_failed);
  service.send(first_page({2, 1}, "c1"));  // the poll brings the same page
  EXPECT_TRUE(launcher->feed.load_more_failed);
  service.send(first_page({3, 2, 1}, "c1"));
  EXPECT_FALSE(launcher->feed.load_more_failed);
  EXPECT_FALSE(launcher->feed.loading_more);
  EXPECT_EQ(launcher->feed.next_cursor, "c1");
}

TEST_F(LauncherFeedTest, FailuresAndTheReconnectingNotice) {
  auto launcher = loaded();
  FakeFeed::Service& service = feed_->current();
  service.send(feed::RealtimeChanged{false});
  EXPECT_FALSE(launcher->feed.realtime_lost) << "never subscribed: no notice";
  service.send(feed::RealtimeChanged{true});
  EXPECT_FALSE(launcher->feed.realtime_lost);
  service.send(feed::RealtimeChanged{false});
  EXPECT_TRUE(launcher->feed.realtime_lost);
  service.send(feed::RealtimeChanged{true});
  EXPECT_FALSE(launcher->feed.realtime_lost);

  service.send(feed::Failed{feed::FeedFailure::not_found(), false});
  EXPECT_EQ(launcher->feed.failure, feed::FeedFailure::not_found());
  EXPECT_EQ(ids_of(launcher->feed.entries), (std::vector<std::uint64_t>{2, 1})) << "the list stays";
  service.send(first_page({2, 1}));
  EXPECT_FALSE(launcher->feed.failure);
}

TEST_F(LauncherFeedTest, OpeningThePageMarksAppendedPagesReadAndScrollsToTheTop) {
  auto launcher = build();
  FakeFeed::Service& service = feed_->current();
  // An empty first page creates the marks empty: every later article is unread.
  service.send(first_page({}, std::nullopt));
  service.send(first_page({5, 4}, "c"));
  launcher->request_feed_page(true);
  // The appended page holds an article newer than the first page's (a re-dated one): the
  // read mark must come from the whole list, not from the first page.
  service.send(feed::NextPage{articles({3, 9}), std::nullopt});
  EXPECT_EQ(launcher->feed_unread_count(), 4u);
  EXPECT_EQ(unread_badge_text(launcher->feed_unread_count()), "4");
  const std::uint64_t tops = launcher->feed.scroll->top_requests();

  launcher->open_game_updates();
  EXPECT_EQ(launcher->ui.page, LauncherPage::GameUpdates);
  EXPECT_EQ(launcher->feed_unread_count(), 0u);
  EXPECT_FALSE(launcher->feed.toast_deadline);
  EXPECT_EQ(launcher->feed.scroll->top_requests(), tops + 1);
  EXPECT_EQ(launcher->feed.watermarks.at("3:ru").read->id, 9u);
}

TEST_F(LauncherFeedTest, NoBadgeWithoutASubscription) {
  feed_ = nullptr;
  LauncherServices without = services();
  without.feed = no_feed();
  LauncherStart start;
  start.data_folder = data_;
  start.tray_menu = tray_;
  auto launcher = Launcher::create(std::move(start), std::move(without));
  launcher->feed.subscribed_server.reset();
  launcher->feed.entries = articles({1});
  EXPECT_EQ(launcher->feed_unread_count(), 0u);
  launcher->request_feed_page(false);  // no service: nothing happens
  EXPECT_EQ(unread_badge_text(99), "99");
  EXPECT_EQ(unread_badge_text(100), "99+");
  EXPECT_EQ(unread_badge_text(1000), "99+");
}

// The service's bodies over the launcher's list as the service feeds it: a first page, two
// "show more" pages, then a push bringing the first page back unchanged. Every article still
// listed keeps its rendering (no placeholder, nothing rendered again) however many pages came
// between; an article the launcher no longer lists is rendered anew when it comes back, and
// one whose text changed gets a rendering of its own.
TEST_F(LauncherFeedTest, ArticlesStillListedKeepTheirRenderingsAcrossPagesAndPushes) {
  auto launcher = build();
  ServiceBodies bodies(std::make_shared<BodyWorker>(BodyWorkerOptions{.program = MIRVAL_BODY_WORKER_PATH}));
  // What the service does with a page: attach, send, render each job and send its rendering.
  const auto deliver = [&](std::vector<feed::Entry> page, auto make_event) {
    const std::vector<feed::Entry> jobs = bodies.attach(page);
    feed_->current().send(make_event(std::move(page)));
    for (const feed::Entry& job : jobs) {
      feed_->current().send(feed::BodyRendered{job.rendering, bodies.render(job, {})});
    }
    return jobs.size();
  };
  const auto first = [](std::vector<feed::Entry> page) { return feed::FirstPage{std::move(page), "c1", true}; };
  const auto next = [](std::vector<feed::Entry> page) { return feed::NextPage{std::move(page), "c9"}; };
  const auto renderings = [&] {
    std::map<std::uint64_t, const feed::EntryRendering*> by_id;
    for (const feed::Entry& entry : launcher->feed.entries) {
      EXPECT_FALSE(entry.rendering->pending) << entry.id;
      by_id[entry.id] = entry.rendering.get();
    }
    return by_id;
  };
  EXPECT_EQ(deliver(articles({9, 8}), first), 2u);
  const auto page_one = renderings();
  EXPECT_EQ(deliver(articles({7, 6}), next), 2u);
  EXPECT_EQ(deliver(articles({5, 4}), next), 2u);
  EXPECT_EQ(deliver(articles({9, 8}), first), 0u) << "the first page's articles are still listed";
  EXPECT_EQ(renderings(), page_one);

  EXPECT_EQ(deliver(articles({5, 4}), next), 2u) << "no longer listed after the push: rendered anew";
  std::vector<feed::Entry> changed = articles({9, 8});
  changed[0].body = "Body, corrected";
  EXPECT_EQ(deliver(changed, first), 1u);
  const std::vector<UpdateBlock>& corrected = renderings().at(9)->body.blocks;
  ASSERT_EQ(corrected.size(), 1u);
  EXPECT_EQ(corrected[0].text, "Body, corrected");
  EXPECT_EQ(renderings().at(8), page_one.at(8));
}

}  // namespace
}  // namespace mirval::app::test
