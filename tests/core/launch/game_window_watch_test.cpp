/*
 * Runs the window watch in simulated time, so waits of seconds or minutes finish at once. run()
 * gives watch_game_window a clock, a window source and a process check that share one elapsed-time
 * counter, then returns the verdict and the counter's final value. The counter moves by the sleeps
 * the watch asks for and by a fixed cost per enumeration. Upper bounds on the end time therefore
 * allow 250 ms plus the cost of two looks.
 */
#include "core/launch/game_window_watch.h"

#include <gtest/gtest.h>

#include <functional>

namespace mirval::launch {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using platform::WindowInfo;

constexpr std::uint32_t kGamePid = 4242;
constexpr Ms kLookCost = 7ms;  // what one enumeration takes

// Gives a window that qualifies in every respect. Tests spoil one property of it or change the
// handle, which is what tells one window from another.
WindowInfo viewport(std::uint64_t handle, std::uint32_t pid = kGamePid) {
  WindowInfo w;
  w.handle = handle;
  w.process_id = pid;
  w.visible = true;
  w.class_name = "UnrealWWindowsViewportWindow";
  w.client_size = std::pair{1024, 768};
  return w;
}

WindowInfo with_class(WindowInfo w, std::string name) {
  w.class_name = std::move(name);
  return w;
}

// A fake clock that only moves when the watch sleeps or looks, and a window list given as a
// function of the time since the watch started.
struct Scenario {
  // Receives the time before the cost of the look is added.
  std::function<platform::IoResult<std::vector<WindowInfo>>(Ms)> windows;
  // The maximum value means the game never exits during the watch.
  Ms game_exits_at = Ms::max();
  bool process_test_fails = false;
};

struct Outcome {
  bool result;
  Ms at;
};

Outcome run(const Scenario& scenario) {
  struct FakeClock final : WatchClock {
    // The clock starts far from its epoch, so the expected times come out only if the watch works
    // with differences between readings.
    std::chrono::steady_clock::time_point start{std::chrono::hours(1000)};
    Ms elapsed{0};
    std::chrono::steady_clock::time_point now() override { return start + elapsed; }
    void sleep_for(Ms d) override { elapsed += d; }
  } clock;
  struct FakeWindows final : platform::WindowEnumerator {
    const Scenario* scenario;
    FakeClock* clock;
    platform::IoResult<std::vector<WindowInfo>> top_level_windows() override {
      // The list is fixed before the look is charged. A look begun at 2996 ms still gets the state
      // for 2996 ms, although the clock reads 3003 ms when it returns.
      auto list = scenario->windows(clock->elapsed);
      clock->elapsed += kLookCost;
      return list;
    }
  } windows;
  // Both pointers lack initialisers and must be set before the watch makes its first look.
  windows.scenario = &scenario;
  windows.clock = &clock;
  const bool result = watch_game_window(
      kGamePid,
      [&]() -> platform::IoResult<bool> {
        if (scenario.process_test_fails) return std::unexpected(platform::os_error(ESRCH));
        return clock.elapsed < scenario.game_exits_at;
      },
      windows, clock);
  return {result, clock.elapsed};
}

std::function<platform::IoResult<std::vector<WindowInfo>>(Ms)> always(std::vector<WindowInfo> list) {
  // The list is captured by copy, because the returned function outlives the argument.
  return [list](Ms) { return list; };
}

TEST(GameWindowWatch, SteadyWindowSucceedsAfterFiveSeconds) {
  const Outcome outcome = run({always({viewport(1)})});
  EXPECT_TRUE(outcome.result);
  // First seen at the first look (after its own time); done at the first look 5 s later.
  EXPECT_GE(outcome.at, 5000ms + kLookCost);
  EXPECT_LE(outcome.at, 5250ms + 2 * kLookCost);
}

// The usable window appears at 3000 ms with the same handle, so the verdict is due at 8000 ms. If
// the spoilt one had counted, the watch would end near 5000 ms and miss the lower bound.
TEST(GameWindowWatch, WindowsThatDoNotCountUntilTheyAreRestored) {
  std::vector<std::pair<std::string, WindowInfo>> unusable;
  auto w = viewport(1);
  w.iconic = true;
  unusable.emplace_back("minimised", w);
  w = viewport(1);
  w.enabled = false;
  unusable.emplace_back("disabled", w);
  w = viewport(1);
  w.client_size = std::pair{0, 768};
  unusable.emplace_back("empty width", w);
  w = viewport(1);
  w.client_size = std::pair{1024, 0};
  unusable.emplace_back("empty height", w);
  w = viewport(1);
  w.client_size.reset();
  unusable.emplace_back("no client area", w);
  w = viewport(1);
  w.visible = false;
  unusable.emplace_back("hidden", w);
  w = viewport(1);
  w.class_name.reset();
  unusable.emplace_back("class unreadable", w);
  unusable.emplace_back("another class", with_class(viewport(1), "UnrealWWindowsViewportWindowX"));
  unusable.emplace_back("another process", viewport(1, kGamePid + 1));
  for (const auto& [name, bad] : unusable) {
    SCOPED_TRACE(name);
    const Outcome outcome = run({[bad](Ms t) {
      return std::vector<WindowInfo>{t < 3000ms ? bad : viewport(1)};
    }});
    EXPECT_TRUE(outcome.result);
    EXPECT_GE(outcome.at, 8000ms);
    EXPECT_LE(outcome.at, 8250ms + 2 * kLookCost);
  }
}

TEST(GameWindowWatch, NewWindowRestartsTheWait) {
  // The handle changes at 2000 ms, so the five seconds start over and end at 7000 ms.
  const Outcome outcome = run({[](Ms t) { return std::vector<WindowInfo>{viewport(t < 2000ms ? 1 : 2)}; }});
  EXPECT_TRUE(outcome.result);
  EXPECT_GE(outcome.at, 7000ms);
  EXPECT_LE(outcome.at, 7250ms + 2 * kLookCost);
}

TEST(GameWindowWatch, TheLastQualifyingWindowIsTheCandidate) {
  EXPECT_TRUE(run({always({viewport(1), viewport(2)})}).result);
  // When the order flips on every look the candidate never settles.
  int look = 0;
  const Outcome flipping = run({[&look](Ms) {
    // Odd looks end with window 2 and even looks with window 1, so the candidate differs from the
    // previous one each time.
    return ++look % 2 ? std::vector<WindowInfo>{viewport(1), viewport(2)} : std::vector<WindowInfo>{viewport(2), viewport(1)};
  }});
  EXPECT_FALSE(flipping.result);
  EXPECT_GE(flipping.at, 120s);
}

TEST(GameWindowWatch, DialogOrCrashBoxEndsItAtOnce) {
  for (const std::string name : {"#32770", "UnrealWCrashBoxDialog", "GameUnrealWCrashBoxDialog"}) {
    SCOPED_TRACE(name);
    const Outcome outcome = run({[name](Ms t) {
      // The good viewport is listed throughout, so false can only come from the added dialog,
      // which shows well before the five seconds are over.
      std::vector<WindowInfo> list{viewport(1)};
      if (t >= 1000ms) list.push_back(with_class(viewport(9), name));
      return list;
    }});
    EXPECT_FALSE(outcome.result);
    EXPECT_GE(outcome.at, 1000ms);
    EXPECT_LE(outcome.at, 1250ms + 2 * kLookCost);
  }
  // Only the game's own, visible dialogs count; "#32770" must match exactly.
  auto hidden = with_class(viewport(9), "#32770");
  hidden.visible = false;
  for (const WindowInfo& harmless :
       {with_class(viewport(9, kGamePid + 1), "#32770"), hidden, with_class(viewport(9), "x#32770")}) {
    // The harmless window is last in the list, so success also shows that a window that does not
    // qualify cannot displace the candidate.
    EXPECT_TRUE(run({always({viewport(1), harmless})}).result);
  }
}

TEST(GameWindowWatch, GameExitEndsItAtTheNextLook) {
  Scenario scenario{always({viewport(1)})};
  scenario.game_exits_at = 2000ms;
  const Outcome outcome = run(scenario);
  EXPECT_FALSE(outcome.result);
  EXPECT_GE(outcome.at, 2000ms);
  EXPECT_LE(outcome.at, 2250ms + 2 * kLookCost);

  Scenario failing{always({viewport(1)})};
  failing.process_test_fails = true;
  EXPECT_FALSE(run(failing).result);
  // Zero elapsed time means the process check comes before the first look and the first sleep,
  // since a look alone would add 7 ms.
  EXPECT_EQ(run(failing).at, 0ms);
}

TEST(GameWindowWatch, GivesUpAfterTwoMinutes) {
  const Outcome outcome = run({always({})});
  EXPECT_FALSE(outcome.result);
  EXPECT_GE(outcome.at, 120s);
  EXPECT_LE(outcome.at, 120s + 250ms + 2 * kLookCost);
}

TEST(GameWindowWatch, FailedEnumerationIsALookThatSawNothing) {
  const Outcome outcome = run({[](Ms t) -> platform::IoResult<std::vector<WindowInfo>> {
    // The failed look discards the candidate. The wait restarts with the first good look from 2250
    // ms on, hence 7250 ms; ignoring the failure would end the watch near 5000 ms.
    if (t >= 2000ms && t < 2250ms) return std::unexpected(platform::os_error(EIO));
    return std::vector<WindowInfo>{viewport(1)};
  }});
  EXPECT_TRUE(outcome.result);
  EXPECT_GE(outcome.at, 7250ms);
}

}  // namespace
}  // namespace mirval::launch
