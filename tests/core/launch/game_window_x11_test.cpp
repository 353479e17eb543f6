// The game-window watch against a real X server and the stand-in game. The stand-in runs
// until it is killed, and it changes its windows only when the test tells it to, once the
// test has seen the state before the change: no verdict rests on how fast the machine is.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/launch/game_start.h"
#include "core/launch/game_window_watch.h"
#include "game_client_fixture.h"
#include "support/xvfb.h"

namespace mirval::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the test waits for a window change it caused; only reached when it never comes.
constexpr auto kEventLimit = 120s;

// Real time, with the watch held after its first look until the test lets it go on: the
// test knows what that look saw and changes the windows only after it.
class HeldClock final : public WatchClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::unique_lock lock(mutex_);
      ++looks_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    std::this_thread::sleep_for(duration);
  }
  // Waits until the watch has looked once and stands held.
  bool wait_first_look() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventLimit, [&] { return looks_ > 0; });
  }
  // Lets the watch go on; gives the time from which its later looks are made.
  Clock::time_point release() {
    const auto at = Clock::now();
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
    return at;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int looks_ = 0;
  bool held_ = true;
};

class GameWindowX11 : public launch_test::GameClient {
 protected:
  void SetUp() override {
    // The watch is told by its windows: without a server these tests fail, never skip.
    ASSERT_TRUE(xvfb.running()) << "no X server for the window tests: " << xvfb.failure();
    GameClient::SetUp();
  }
  void TearDown() override {
    for (std::uint32_t pid : games) ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (clock.has_value()) clock->release();
    if (watching.valid()) watching.wait();
  }

  GameProcess start(const std::string& script) {
    ::setenv("FAKE_GAME_SCRIPT", script.c_str(), 1);
    auto game = start_game(*resolve_client_paths(client), Language::Russian);
    EXPECT_TRUE(game) << game.error();
    game_pid = game_process_id(*game);
    games.push_back(game_pid);
    return std::move(*game);
  }

  // Sends the stand-in its go-ahead for the next step of its script.
  void go_on() { ASSERT_EQ(::kill(static_cast<pid_t>(game_pid), SIGUSR1), 0); }

  // The first window of the game that `wanted` accepts, as this test's own look sees it;
  // nothing when none shows before the limit.
  std::optional<platform::WindowInfo> wait_for_window(const std::function<bool(const platform::WindowInfo&)>& wanted) {
    const auto deadline = Clock::now() + kEventLimit;
    while (Clock::now() < deadline) {
      if (auto list = windows->top_level_windows()) {
        for (const auto& w : *list) {
          if (w.process_id == game_pid && w.visible && wanted(w)) return w;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool wait_for_no_window() {
    const auto deadline = Clock::now() + kEventLimit;
    while (Clock::now() < deadline) {
      auto list = windows->top_level_windows();
      if (list && std::none_of(list->begin(), list->end(), [&](const auto& w) { return w.process_id == game_pid; })) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  struct Watched {
    bool result;
    Clock::time_point ended;
  };
  // Starts the watch on its own thread and waits until its first look is done.
  void watch_held(GameProcess game) {
    clock.emplace();
    watching = std::async(std::launch::async, [this, game = std::move(game)]() mutable {
      auto own_windows = platform::system_window_enumerator();
      const bool result = wait_for_game_window(std::move(game), *own_windows, *clock);
      return Watched{result, Clock::now()};
    });
    ASSERT_TRUE(clock->wait_first_look()) << "the watch never looked";
  }
  // Watches a game from its start without holding the watch.
  Watched watch(const std::string& script, Clock::time_point& began) {
    GameProcess game = start(script);
    auto own_windows = platform::system_window_enumerator();
    began = Clock::now();
    const bool result = wait_for_game_window(std::move(game), *own_windows);
    return {result, Clock::now()};
  }

  test::Xvfb xvfb;
  std::unique_ptr<platform::WindowEnumerator> windows = platform::system_window_enumerator();
  std::uint32_t game_pid = 0;
  std::vector<std::uint32_t> games;
  std::optional<HeldClock> clock;
  std::future<Watched> watching;
};

TEST_F(GameWindowX11, EnumeratorReportsTheGameWindow) {
  GameProcess game = start("window;iconify;hold");
  const auto seen = wait_for_window([](const auto& w) { return w.iconic; });
  ASSERT_TRUE(seen) << "the stand-in's window never showed";
  EXPECT_EQ(seen->class_name, "UnrealWWindowsViewportWindow");
  EXPECT_TRUE(seen->visible);
  EXPECT_TRUE(seen->enabled);
  EXPECT_EQ(seen->client_size, (std::pair{640, 480}));
}

TEST_F(GameWindowX11, SteadyGameWindowSucceedsAfterAboutFiveSeconds) {
  Clock::time_point began;
  const Watched watched = watch("window;hold", began);
  EXPECT_TRUE(watched.result);
  EXPECT_GE(watched.ended - began, kGameWindowSteady);
}

// The watch first sees a minimised window (or the window that is then replaced), then the
// restored (or new) one: it succeeds only 5 s after the change, whenever it saw the first.
TEST_F(GameWindowX11, MinimisedOrReplacedWindowRestartsTheWait) {
  for (const bool minimised : {true, false}) {
    SCOPED_TRACE(minimised ? "minimised, then restored" : "replaced");
    GameProcess game = start(minimised ? "window;iconify;await;restore;hold" : "window;await;replace;hold");
    const auto first = wait_for_window([&](const auto& w) { return w.iconic == minimised; });
    ASSERT_TRUE(first) << "the first window never showed";
    watch_held(std::move(game));
    go_on();
    ASSERT_TRUE(wait_for_window([&](const auto& w) { return minimised ? !w.iconic : w.handle != first->handle; }))
        << "the change never showed";
    const auto changed = clock->release();
    const Watched watched = watching.get();
    EXPECT_TRUE(watched.result);
    EXPECT_GE(watched.ended - changed, kGameWindowSteady);
    ::kill(static_cast<pid_t>(game_pid), SIGKILL);
    clock.reset();
  }
}

// The game's viewport stays steady: only the dialog can end the watch with false.
TEST_F(GameWindowX11, DialogEndsTheWatchWithFalse) {
  GameProcess game = start("window;await;dialog;hold");
  ASSERT_TRUE(wait_for_window([](const auto&) { return true; }));
  watch_held(std::move(game));
  go_on();
  ASSERT_TRUE(wait_for_window([](const auto& w) { return w.class_name == "#32770"; }));
  clock->release();
  EXPECT_FALSE(watching.get().result);
}

TEST_F(GameWindowX11, EarlyExitEndsTheWatchWithFalse) {
  GameProcess game = start("window;await;exit 0");
  ASSERT_TRUE(wait_for_window([](const auto&) { return true; }));
  watch_held(std::move(game));
  go_on();
  ASSERT_TRUE(wait_for_no_window()) << "the game did not end";
  const auto ended = clock->release();
  const Watched watched = watching.get();
  EXPECT_FALSE(watched.result);
  // Ended by the exit, not by the deadline that ends a watch that sees no window at all
  // (a minute of room: the exit is seen within a second even on a loaded machine).
  EXPECT_LT(watched.ended - ended, kGameWindowDeadline / 2);
}

}  // namespace
}  // namespace mirval::launch
