// The feed state of the launcher: read marks that survive a restart, persisting only real
// changes, and a shutdown that leaves the newest marks on disk and no feed thread behind.

#include "feed_service_fixture.h"

#include <filesystem>

#include "app/feed/feed_state.h"
#include "support/temp_dir.h"

namespace mirval::feed::test {
namespace {

namespace fs = std::filesystem;

// Threads of this process whose name starts with "feed-".
long feed_threads() {
  long count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (mirval::test::read_file(task.path() / "comm").starts_with("feed-")) ++count;
  }
  return count;
}

Entry article(std::uint64_t id) {
  Entry entry;
  entry.id = id;
  entry.server_id = 1;
  entry.published_at.seconds = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000 + id));
  entry.updated_at = entry.published_at;
  return entry;
}

TEST(FeedState, StartsEmptyAndReadMarksSurviveARestart) {
  mirval::test::TempDir data;
  {
    FeedState state(data.path());
    EXPECT_TRUE(state.entries.empty());
    EXPECT_FALSE(state.loaded);
    EXPECT_EQ(state.generation, 0u);
    EXPECT_EQ(state.subscribed_server, std::nullopt);
    EXPECT_EQ(state.subscribed_language, Language::Russian);
    EXPECT_EQ(state.toast_deadline, std::nullopt);
    EXPECT_TRUE(state.watermarks.empty());
    ASSERT_TRUE(state.scroll);

    const WatermarkMap snapshot = state.watermarks;
    mark_feed_notified(state.watermarks, 1, Language::Russian, std::vector{article(1), article(2)});
    persist_feed_watermarks(state, snapshot);
  }
  FeedState restarted(data.path());
  EXPECT_EQ(restarted.watermarks.at("1:ru").read->id, 2u);
  EXPECT_EQ(unread_count(restarted.watermarks, 1, Language::Russian, std::vector{article(3), article(2)}), 1u);
}

TEST(FeedState, AnUnchangedStepWritesNothing) {
  mirval::test::TempDir data;
  FeedState state(data.path());
  const WatermarkMap snapshot = state.watermarks;
  mark_feed_read(state.watermarks, 1, Language::Russian, std::vector{article(1)});  // unknown key: no change
  persist_feed_watermarks(state, snapshot);
  state.read_state_sender->shut_down();
  EXPECT_FALSE(fs::exists(data / "game-feed-read.json"));
}

TEST_F(FeedServiceTest, ABurstOfMarkChangesThenShutdownLeavesTheLastMapAndNoFeedThread) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  mirval::test::TempDir data;
  {
    FeedState state(data.path());
    state.service = FeedService::start(options());
    next<FirstPage>(*state.service);
    EXPECT_GE(feed_threads(), 2);  // the service, the mark writer (and the runtime's name-lookup thread)
    for (std::uint64_t id = 1; id <= 100; ++id) {
      const WatermarkMap snapshot = state.watermarks;
      mark_feed_notified(state.watermarks, 1, Language::Russian, std::vector{article(id)});
      mark_feed_read(state.watermarks, 1, Language::Russian, std::vector{article(id)});
      persist_feed_watermarks(state, snapshot);
    }
  }
  // A dropped service's thread is joined beside the caller, and a name lookup it started
  // ends on its own: both are gone once the program's last step has joined them.
  EXPECT_TRUE(join_ended_feed_services(60s));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (feed_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(feed_threads(), 0);
  const WatermarkMap marks = load_feed_read_state(data.path());
  EXPECT_EQ(marks.at("1:ru").read->id, 100u);
  EXPECT_EQ(marks.at("1:ru").notified->id, 100u);
}

}  // namespace
}  // namespace mirval::feed::test
