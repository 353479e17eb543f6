#include "core/common/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace mirval {
namespace {

using namespace std::chrono_literals;

TEST(OrderedWork, ResultsComeInOrderWithinTheWindowWhateverRunsThem) {
  // Threads started with the work, or only once the consumer has taken some of the results.
  const std::pair<unsigned, std::size_t> cases[] = {{0, 0}, {1, 0}, {4, 0}, {4, 777}, {4, 2'000}};
  for (const auto& [threads, start_at] : cases) {
    SCOPED_TRACE(testing::Message() << threads << " threads started at " << start_at);
    constexpr std::size_t kCount = 2'000;
    constexpr std::size_t kWindow = 16;
    std::atomic<std::size_t> taken = 0;
    std::atomic<std::size_t> furthest_ahead = 0;
    std::vector<std::atomic<int>> busy(threads + 1);  // calls under way per slot
    std::atomic<bool> overlapped = false;
    std::atomic<std::size_t> run_by_threads = 0;
    const auto run = [&](std::size_t item, unsigned slot) {
      if (busy.at(slot).fetch_add(1) != 0) overlapped = true;
      if (slot != threads) ++run_by_threads;
      const std::size_t ahead = item - taken.load();
      for (std::size_t seen = furthest_ahead.load(); ahead > seen && !furthest_ahead.compare_exchange_weak(seen, ahead);) {
      }
      if (item % 97 == 0) std::this_thread::sleep_for(1ms);  // a slow item holds the ones after it back
      busy[slot].fetch_sub(1);
      return item * 3;
    };
    OrderedWork<std::size_t> work(kCount, threads, kWindow, run, start_at > 0);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (start_at > 0 && i == start_at) {
        EXPECT_EQ(run_by_threads.load(), 0U) << "no thread before they are started";
        work.start_threads();
      }
      auto result = work.next();
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, i * 3);
      taken = i + 1;
    }
    EXPECT_FALSE(work.next());
    if (start_at == kCount) {
      EXPECT_EQ(run_by_threads.load(), 0U);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_LE(furthest_ahead.load(), kWindow);
  }
}

TEST(OrderedWork, EarlyItemsStartAheadOfTheWindowWithResultsStillInOrder) {
  // Early items at the ends, side by side and far beyond the window; threads started with
  // the work, late, or never.
  const std::vector<std::size_t> early = {0, 5, 6, 300, 301, 302, 303, 304, 1'500, 1'999};
  const std::pair<unsigned, std::size_t> cases[] = {{0, 0}, {1, 0}, {3, 0}, {3, 400}};
  for (const auto& [threads, start_at] : cases) {
    SCOPED_TRACE(testing::Message() << threads << " threads started at " << start_at);
    constexpr std::size_t kCount = 2'000;
    constexpr std::size_t kWindow = 16;
    std::vector<std::atomic<int>> runs(kCount);
    std::atomic<bool> far_ahead = false;  // item 300 started before item 50 had ended
    const auto run = [&](std::size_t item, unsigned) {
      ++runs.at(item);
      if (item == 50 && threads > 0 && start_at == 0) {
        // Waits for item 300 to start, 250 items beyond the window; the bound only ends the
        // wait of a fault, where it would never start before this item ends.
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (runs[300].load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        far_ahead = runs[300].load() > 0;
      }
      return item * 3;
    };
    OrderedWork<std::size_t> work(kCount, threads, kWindow, run, start_at > 0, early);
    for (std::size_t i = 0; i < kCount; ++i) {
      if (start_at > 0 && i == start_at) work.start_threads();
      auto result = work.next();
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, i * 3);
    }
    EXPECT_FALSE(work.next());
    for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    if (threads > 0 && start_at == 0) {
      EXPECT_TRUE(far_ahead) << "the early item waited for the window";
    }
  }
}

TEST(OrderedWork, EndingEarlyStartsNothingMoreAndWaitsForTheItemsUnderWay) {
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;
  {
    OrderedWork<int> work(1'000, 3, 8, [&](std::size_t item, unsigned) {
      ++started;
      std::this_thread::sleep_for(2ms);
      ++finished;
      return static_cast<int>(item);
    });
    EXPECT_EQ(work.next(), 0);
  }
  EXPECT_EQ(started.load(), finished.load());
  EXPECT_LE(started.load(), 1 + 8 + 3);  // the window and what was under way, no more
}

}  // namespace
}  // namespace mirval
