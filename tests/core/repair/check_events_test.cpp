/*
 * Pins the small helpers a check job leans on: turning counts into a percentage, sending a
 * progress event through a channel, and holding or ending work through two atomic flags. The flag
 * test changes them from a second thread while the main one waits, and bounds each wait from above
 * by a load allowance.
 */
#include "core/repair/check_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/repair/job_control.h"
#include "support/event_limit.h"

namespace mirval {
namespace {

using namespace std::chrono_literals;

TEST(CheckEvents, ProgressPercent) {
  // A total of 0 gives 0, and a count past the total stays at 100. For two UINT64_MAX values exact
  // arithmetic would give 100 and a wrapped done * 100 would give 0; the expected 1 is what a
  // product held at UINT64_MAX gives.
  const struct {
    std::uint64_t done, total;
    int percent;
  } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 10, 0}, {1, 3, 33}, {10, 10, 100}, {11, 10, 100},
               {UINT64_MAX, UINT64_MAX, 1}, {UINT64_MAX / 2, 10, 100}};
  for (auto c : cases) EXPECT_EQ(progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

TEST(CheckEvents, SendProgressEventPrefixesTheText) {
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  send_progress_event(sender, 3, 4, "system/l2.exe");
  auto event = receiver.receive();
  ASSERT_TRUE(event);
  auto& progress = std::get<CheckEvent::Progress>(event->value);
  EXPECT_EQ(progress.percent, 75);
  EXPECT_EQ(progress.text, "Докачка: system/l2.exe");
  receiver.close();
  send_progress_event(sender, 1, 1, "x");  // a closed receiver is ignored
}

TEST(JobControl, PauseHoldsUntilLoweredAndCancelEndsTheWaitPromptly) {
  std::atomic<bool> pause{true}, cancel{false};
  EXPECT_EQ(check_cancelled(cancel).has_value(), true);

  auto started = std::chrono::steady_clock::now();
  std::thread lower([&] {
    std::this_thread::sleep_for(300ms);
    pause = false;
  });
  EXPECT_TRUE(wait_while_paused(pause, cancel));
  lower.join();
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 300ms + test::kLoadAllowance);

  pause = true;
  std::thread raise([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_while_paused(pause, cancel).error(), "Отменено");
  raise.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms + test::kLoadAllowance);
  EXPECT_EQ(check_cancelled(cancel).error(), "Отменено");
  // Cancel is still raised, so a wait with no pause must report it too.
  pause = false;
  EXPECT_EQ(wait_while_paused(pause, cancel).error(), "Отменено");
}

}  // namespace
}  // namespace mirval
