// The game-window watch against a real X server and the stand-in game.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/launch/game_start.h"
#include "core/launch/game_window_watch.h"
#include "game_client_fixture.h"
#include "support/xvfb.h"

namespace mirval::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class GameWindowX11 : public launch_test::GameClient {
 protected:
  void SetUp() override {
    if (!xvfb.running()) GTEST_SKIP() << "no X server for the window tests: " << xvfb.failure();
    GameClient::SetUp();
  }
  void TearDown() override {
    if (game_pid != 0) ::kill(static_cast<pid_t>(game_pid), SIGKILL);
  }

  GameProcess start(const std::string& script) {
    ::setenv("FAKE_GAME_SCRIPT", script.c_str(), 1);
    auto game = start_game(*resolve_client_paths(client), Language::Russian);
    EXPECT_TRUE(game) << game.error();
    game_pid = game_process_id(*game);
    return std::move(*game);
  }

  struct Watched {
    bool result;
    Clock::duration took;
  };
  Watched watch(const std::string& script) {
    GameProcess game = start(script);
    auto windows = platform::system_window_enumerator();
    const auto begin = Clock::now();
    const bool result = wait_for_game_window(std::move(game), *windows);
    return {result, Clock::now() - begin};
  }

  test::Xvfb xvfb;
  std::uint32_t game_pid = 0;
};

TEST_F(GameWindowX11, EnumeratorReportsTheGameWindow) {
  GameProcess game = start("window;iconify;sleep 60000");
  auto windows = platform::system_window_enumerator();
  std::optional<platform::WindowInfo> seen;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto list = windows->top_level_windows();
    ASSERT_TRUE(list);
    for (const auto& w : *list) {
      if (w.process_id == game_pid && w.iconic) seen = w;
    }
    if (seen) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(seen) << "the stand-in's window never showed";
  EXPECT_EQ(seen->class_name, "UnrealWWindowsViewportWindow");
  EXPECT_TRUE(seen->visible);
  EXPECT_TRUE(seen->enabled);
  EXPECT_EQ(seen->client_size, (std::pair{640, 480}));
}

TEST_F(GameWindowX11, SteadyGameWindowSucceedsAfterAboutFiveSeconds) {
  const Watched watched = watch("window;sleep 60000");
  EXPECT_TRUE(watched.result);
  EXPECT_GE(watched.took, 5s);
  EXPECT_LE(watched.took, 60s);
}

TEST_F(GameWindowX11, MinimisedOrReplacedWindowRestartsTheWait) {
  const Watched restored = watch("window;iconify;sleep 3000;restore;sleep 60000");
  EXPECT_TRUE(restored.result);
  EXPECT_GE(restored.took, 8s);
  ::kill(static_cast<pid_t>(game_pid), SIGKILL);
  const Watched replaced = watch("window;sleep 2000;replace;sleep 60000");
  EXPECT_TRUE(replaced.result);
  EXPECT_GE(replaced.took, 7s);
}

TEST_F(GameWindowX11, DialogEndsTheWatchWithFalse) {
  const Watched watched = watch("window;dialog;sleep 60000");
  EXPECT_FALSE(watched.result);
  EXPECT_LT(watched.took, 5s);
}

TEST_F(GameWindowX11, EarlyExitEndsTheWatchWithFalse) {
  const Watched watched = watch("window;sleep 500;exit 0");
  EXPECT_FALSE(watched.result);
  EXPECT_LT(watched.took, 5s);
}

}  // namespace
}  // namespace mirval::launch
