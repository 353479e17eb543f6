// The feed end to end in one process: the launcher with the real feed service on its own
// thread, the game-updates API on the loopback HTTPS server and our Pusher server. The
// test thread plays the interface thread: it runs what the service posts to it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/net/service_hosts.h"
#include "launcher_fixture.h"
#include "support/event_limit.h"
#include "support/https_server/feed_api_fixture.h"
#include "support/https_server/https_test_server.h"
#include "support/https_server/pusher_test_server.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

// Tasks posted from other threads, run on the test thread.
class InterfaceQueue {
 public:
  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_all();
  }
  // Runs posted tasks until `done` holds; false when it still does not after `timeout`.
  bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, end, [this] { return !tasks_.empty(); })) return done();
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

std::string page(std::initializer_list<std::uint64_t> ids) {
  std::string entries;
  for (std::uint64_t id : ids) {
    if (!entries.empty()) entries += ',';
    entries += fmt::format(
        R"({{"id":{0},"server_id":3,"version":" 2.{0} ","title":"t{0}","body":"b","published_at":"2025-03-01T12:{0:02}:00Z","updated_at":"2025-03-01T12:30:00Z"}})",
        id);
  }
  return fmt::format(
      R"({{"server":{{"id":3}},"data":[{}],"realtime":{{"url":"wss://{}/app/key","channel":"launcher-game-updates.3","event":"game-updates.changed"}}}})",
      entries, net::service_web_host());
}

class LauncherFeedRoadTest : public LauncherTest {
 public:
  // A dropped launcher's service ends on a thread of its own; as the launcher's exit does,
  // every test waits for it, so it never outlives the test's servers or the process.
  void TearDown() override {
    EXPECT_TRUE(feed::join_ended_feed_services(30s));
    LauncherTest::TearDown();
  }
  LauncherServices road_services(feed::NameLookup lookup = {}) {
    LauncherServices s = services();
    GameFeedConfig config{std::string(net::service_web_host()), server_.routing(), {}, {}, std::move(lookup)};
    config.post = [queue = queue_](std::function<void()> task) { queue->post(std::move(task)); };
    config.body_worker.program = MIRVAL_BODY_WORKER_PATH;
    s.feed = game_feed_services(std::move(config));
    return s;
  }
  std::shared_ptr<Launcher> start_launcher(feed::NameLookup lookup = {}) {
    LauncherStart start;
    start.data_folder = data_;
    start.tray_menu = tray_;
    return Launcher::create(std::move(start), road_services(std::move(lookup)));
  }
  // Publishes a first page and tells the push channel about it.
  void publish(std::initializer_list<std::uint64_t> ids) {
    api_.set_page("3", "ru", std::nullopt, page(ids));
    pusher_.send_event("game-updates.changed", "launcher-game-updates.3");
  }
  // Waits until "game-feed-read.json" holds this read mark for feed 3 in Russian.
  bool file_shows_read(std::uint64_t id) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const feed::WatermarkMap marks = feed::load_feed_read_state(data_);
      const auto found = marks.find("3:ru");
      if (found != marks.end() && found->second.read && found->second.read->id == id) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool shows(Launcher& launcher, std::size_t count) {
    return queue_->run_until([&] { return launcher.feed.entries.size() == count; });
  }

  std::shared_ptr<InterfaceQueue> queue_ = std::make_shared<InterfaceQueue>();
  mirval::test::HttpsTestServer server_;
  mirval::test::FeedApiFixture api_{server_};
  mirval::test::PusherTestServer pusher_{server_};
};

// The Russian service is stuck in a slow name lookup when the player switches to English:
// the switch drops it without waiting, and it is still joined before the exit.
TEST_F(LauncherFeedRoadTest, ALanguageSwitchDoesNotWaitForAServiceStuckInALookup) {
  api_.set_page("3", "en", std::nullopt, page({1}));
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto stuck_ended = std::make_shared<std::atomic<bool>>(false);
  auto launcher = start_launcher([calls, stuck_ended](const std::string& host, std::uint16_t port) {
    if (calls->fetch_add(1) == 0) {
      std::this_thread::sleep_for(10s);
      *stuck_ended = true;
    }
    return feed::system_name_lookup(host, port);
  });
  while (calls->load() == 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);  // well inside the lookup
  launcher->set_language(Language::English);
  // A switch that waited for the service would have waited out the lookup.
  EXPECT_FALSE(stuck_ended->load()) << "the switch waited for the stuck lookup";
  ASSERT_TRUE(queue_->run_until([&] { return launcher->feed.loaded; }));
  EXPECT_EQ(launcher->feed.entries.size(), 1u);
  launcher.reset();
  // The exit's bound of 2 s, on a loaded machine; the stuck lookup would take 10 s.
  EXPECT_TRUE(feed::join_ended_feed_services(2s + mirval::test::kLoadAllowance));
}

TEST_F(LauncherFeedRoadTest, ANewArticleIsAnnouncedMarkedReadOnOpeningAndStaysRead) {
  api_.set_page("3", "ru", std::nullopt, page({1}));
  {
    auto launcher = start_launcher();
    ASSERT_TRUE(queue_->run_until([&] { return launcher->feed.loaded && launcher->feed.realtime_seen; }));
    EXPECT_EQ(launcher->feed_unread_count(), 0u);
    EXPECT_FALSE(launcher->feed.toast_deadline);

    publish({2, 1});  // Home is shown
    ASSERT_TRUE(shows(*launcher, 2));
    ASSERT_TRUE(launcher->feed.toast_deadline);
    EXPECT_EQ(launcher->feed.toast_count, 1u);
    EXPECT_EQ(feed_toast_text(launcher->feed, Language::Russian), "Новое обновление 2.2");
    EXPECT_EQ(launcher->feed_unread_count(), 1u);

    launcher->open_game_updates();
    EXPECT_FALSE(launcher->feed.toast_deadline);
    EXPECT_EQ(launcher->feed_unread_count(), 0u);
    // The writer thread stores the new read mark while the launcher runs.
    EXPECT_TRUE(file_shows_read(2));
  }  // the mark writer is joined with the launcher
  EXPECT_EQ(feed::load_feed_read_state(data_).at("3:ru").read->id, 2u);

  auto again = start_launcher();
  ASSERT_TRUE(queue_->run_until([&] { return again->feed.loaded; }));
  EXPECT_EQ(again->feed_unread_count(), 0u);
  EXPECT_FALSE(again->feed.toast_deadline);

  // With the page open, a new article waits behind "feed-new" and raises no toast.
  again->open_game_updates();
  ASSERT_TRUE(queue_->run_until([&] { return again->feed.realtime_seen; }));
  publish({3, 2, 1});
  ASSERT_TRUE(shows(*again, 3));
  EXPECT_TRUE(again->feed.frozen);
  EXPECT_EQ(again->feed.frozen_entries.size(), 2u);
  EXPECT_FALSE(again->feed.toast_deadline);
}

}  // namespace
}  // namespace mirval::app::test
