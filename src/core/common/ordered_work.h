#pragma once

// Work items run on a few threads, their results handed back in the order of the items.
// At most `window` results wait ahead of the one taken last, so a slow consumer holds the
// workers back instead of piling results up in memory. A consumer that would otherwise
// wait runs items itself, so short items do not cost a thread hand-over each, and with no
// thread started at all it simply does all the work.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace mirval {

template <class Result>
class OrderedWork {
 public:
  // `work(item, slot)` computes one item. `slot` tells who runs it: 0 to threads - 1 for
  // the threads, `threads` for the consumer; calls for one slot never overlap, so each
  // slot can keep state of its own.
  using Work = std::function<Result(std::size_t item, unsigned slot)>;

  OrderedWork(std::size_t count, unsigned threads, std::size_t window, Work work)
      : count_(count),
        window_(std::max<std::size_t>(window, 2)),
        consumer_slot_(threads),
        work_(std::move(work)),
        results_(window_) {
    const std::size_t wanted = std::min<std::size_t>(threads, count);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this, slot = static_cast<unsigned>(i)] { run(slot); });
      } catch (const std::system_error&) {
        break;  // fewer threads; the consumer works too
      }
    }
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Starts no further items and waits for the items under way.
  ~OrderedWork() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    space_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // The result of the next item in order; none after the last item.
  std::optional<Result> next() {
    std::unique_lock lock(mutex_);
    if (taken_ == count_) return std::nullopt;
    std::optional<Result>& slot = results_[taken_ % window_];
    while (!slot) {
      if (has_room()) {
        run_one(lock, consumer_slot_);
      } else {
        consumer_waiting_ = true;
        ready_.wait(lock);
        consumer_waiting_ = false;
      }
    }
    std::optional<Result> result = std::exchange(slot, std::nullopt);
    ++taken_;
    // Waiting threads are woken once half the window is free, not for every result taken.
    const bool wake = workers_waiting_ > 0 && started_ - taken_ <= window_ / 2;
    lock.unlock();
    if (wake) space_.notify_all();
    return result;
  }

 private:
  bool has_room() const { return started_ < count_ && started_ < taken_ + window_; }

  // Runs the next unstarted item without the lock and stores its result.
  void run_one(std::unique_lock<std::mutex>& lock, unsigned slot) {
    const std::size_t item = started_++;
    lock.unlock();
    Result result = work_(item, slot);
    lock.lock();
    results_[item % window_] = std::move(result);
    if (consumer_waiting_ && item == taken_) ready_.notify_one();
  }

  void run(unsigned slot) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_ || started_ == count_) return;
      if (has_room()) {
        run_one(lock, slot);
        continue;
      }
      ++workers_waiting_;
      space_.wait(lock);
      --workers_waiting_;
    }
  }

  const std::size_t count_;
  const std::size_t window_;
  const unsigned consumer_slot_;
  Work work_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the consumer waits for its next result
  std::condition_variable space_;  // threads wait for room in the window
  std::vector<std::optional<Result>> results_;  // a ring of `window_` slots
  std::size_t started_ = 0;
  std::size_t taken_ = 0;
  unsigned workers_waiting_ = 0;
  bool consumer_waiting_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace mirval
