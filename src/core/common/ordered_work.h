#pragma once

// Work items run on a few threads, their results handed back in the order of the items.
// At most `window` results wait ahead of the one taken last, so a slow consumer holds the
// workers back instead of piling results up in memory. Items are claimed and results
// published without a lock, since an item may take only microseconds; a consumer that
// would otherwise wait runs items itself, and with no thread started it does all the work.
//
// Items named "early" (long ones, such as large files) are started by the threads as soon
// as they can, however far ahead of the window they lie, so that the items around them go
// on beside them instead of waiting behind one long item for room in the window. Their
// results wait in a ring of their own: at most one per thread is started ahead of the
// consumer's place among them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/spin_wait.h"

namespace mirval {

template <class Result>
class OrderedWork {
 public:
  // `work(item, slot)` computes one item. `slot` tells who runs it: 0 to threads - 1 for
  // the threads, `threads` for the consumer; calls for one slot never overlap, so each
  // slot can keep state of its own.
  using Work = std::function<Result(std::size_t item, unsigned slot)>;

  // `deferred` starts no thread until start_threads() is called: the consumer runs every
  // item until then. `early` lists, in increasing order, the items the threads start ahead
  // of the others.
  OrderedWork(std::size_t count, unsigned threads, std::size_t window, Work work, bool deferred = false,
              std::vector<std::size_t> early = {})
      : count_(count),
        window_(std::clamp<std::size_t>(window, 2, std::max<std::size_t>(count, 2))),
        consumer_slot_(threads),
        work_(std::move(work)),
        slots_(std::make_unique<Slot[]>(window_)),
        early_(std::move(early)),
        early_claims_(std::make_unique<std::atomic<std::uint8_t>[]>(early_.size())),
        early_window_(std::max<std::size_t>(threads, 1)),
        early_slots_(std::make_unique<Slot[]>(early_window_)) {
    if (!deferred) start_threads();
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Starts no further items and waits for the items under way.
  ~OrderedWork() {
    stopped_.store(true);
    {
      std::lock_guard lock(mutex_);
      room_.notify_all();
    }
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts the threads, once; for the consumer to call between results. Items already
  // started stay with whoever runs them.
  void start_threads() {
    if (threads_started_) return;
    threads_started_ = true;
    const std::size_t wanted = std::min<std::size_t>(consumer_slot_, count_ - std::min(count_, started_.load()));
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back([this, slot = static_cast<unsigned>(i)] { run(slot); });
      } catch (const std::system_error&) {
        break;  // fewer threads; the consumer works too
      }
    }
  }

  // The result of the next item in order; none after the last item.
  std::optional<Result> next() {
    const std::size_t taken = taken_.load();
    if (taken == count_) return std::nullopt;
    // An early item's result waits in the early ring once a thread has started it ahead.
    const std::size_t rank = early_taken_.load();
    const bool is_early = rank < early_.size() && early_[rank] == taken;
    const auto source = [&]() -> Slot& {
      if (is_early && early_claims_[rank].load() == kClaimedAhead) return early_slots_[rank % early_window_];
      return slots_[taken % window_];
    };
    while (!source().ready.load()) {
      std::size_t item = 0;
      if (claim(item)) {
        finish(item, work_(item, consumer_slot_));
      } else if (!spin_until([&] { return source().ready.load(); }, std::chrono::microseconds(20))) {
        std::unique_lock lock(mutex_);
        consumer_waiting_.store(true);
        ready_.wait(lock, [&] { return source().ready.load(); });
        consumer_waiting_.store(false);
      }
    }
    Slot& slot = source();
    std::optional<Result> result = std::move(slot.value);
    slot.value.reset();
    slot.ready.store(false);
    if (is_early) early_taken_.store(rank + 1);
    taken_.store(taken + 1);
    // Waiting threads are woken once half the window is free, not for every result taken,
    // and when room opens for another early item.
    if (threads_waiting_.load() > 0 && (has_half_room() || (is_early && early_ahead_possible()))) {
      std::lock_guard lock(mutex_);
      room_.notify_all();
    }
    return result;
  }

 private:
  struct Slot {
    std::atomic<bool> ready = false;
    std::optional<Result> value;
  };
  // Who started an early item: nobody yet, a thread ahead of the others, or whoever reached
  // it in order.
  static constexpr std::uint8_t kUnclaimed = 0;
  static constexpr std::uint8_t kClaimedAhead = 1;
  static constexpr std::uint8_t kClaimedInOrder = 2;

  bool has_half_room() const { return started_.load() + window_ / 2 <= taken_.load() + window_; }

  // Whether the early ring has room for another early item (one reached in order meanwhile
  // is passed over by claim_ahead()).
  bool early_ahead_possible() const {
    const std::size_t next = early_next_.load();
    return next < early_.size() && next < early_taken_.load() + early_window_;
  }

  // Claims the next unstarted item while the window has room for it; early items that a
  // thread started ahead are passed over.
  bool claim(std::size_t& item) {
    std::size_t started = started_.load();
    for (;;) {
      if (stopped_.load() || started >= count_ || started >= taken_.load() + window_) return false;
      if (started_.compare_exchange_weak(started, started + 1)) {
        const auto at = std::lower_bound(early_.begin(), early_.end(), started);
        if (at != early_.end() && *at == started) {
          std::uint8_t unclaimed = kUnclaimed;
          if (!early_claims_[at - early_.begin()].compare_exchange_strong(unclaimed, kClaimedInOrder)) {
            started = started_.load();
            continue;
          }
        }
        item = started;
        return true;
      }
    }
  }

  // Claims the next early item ahead of the others, while the early ring has room for it.
  bool claim_ahead(std::size_t& item, std::size_t& rank) {
    std::size_t next = early_next_.load();
    for (;;) {
      if (stopped_.load() || next >= early_.size() || next >= early_taken_.load() + early_window_) return false;
      if (!early_next_.compare_exchange_weak(next, next + 1)) continue;
      std::uint8_t unclaimed = kUnclaimed;
      if (early_claims_[next].compare_exchange_strong(unclaimed, kClaimedAhead)) {
        item = early_[next];
        rank = next;
        return true;
      }
      ++next;  // reached in order already
    }
  }

  void publish(Slot& slot, Result result) {
    slot.value.emplace(std::move(result));
    slot.ready.store(true);
    if (consumer_waiting_.load()) {
      std::lock_guard lock(mutex_);
      ready_.notify_one();
    }
  }
  void finish(std::size_t item, Result result) { publish(slots_[item % window_], std::move(result)); }

  void run(unsigned slot) {
    for (;;) {
      std::size_t item = 0;
      std::size_t rank = 0;
      if (claim_ahead(item, rank)) {
        publish(early_slots_[rank % early_window_], work_(item, slot));
        continue;
      }
      if (claim(item)) {
        finish(item, work_(item, slot));
        continue;
      }
      if (stopped_.load() || started_.load() >= count_) return;
      // The window is full: sleep until the consumer has freed half of it or made room for
      // an early item.
      std::unique_lock lock(mutex_);
      threads_waiting_.fetch_add(1);
      room_.wait(lock, [&] {
        return stopped_.load() || started_.load() >= count_ || has_half_room() || early_ahead_possible();
      });
      threads_waiting_.fetch_sub(1);
    }
  }

  const std::size_t count_;
  const std::size_t window_;
  const unsigned consumer_slot_;
  Work work_;
  std::unique_ptr<Slot[]> slots_;  // a ring of `window_` results
  const std::vector<std::size_t> early_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> early_claims_;  // per early item, who started it
  const std::size_t early_window_;
  std::unique_ptr<Slot[]> early_slots_;  // the results of early items started ahead, by rank
  std::atomic<std::size_t> early_next_ = 0;   // the rank of the next early item to start ahead
  std::atomic<std::size_t> early_taken_ = 0;  // early items the consumer has taken
  std::atomic<std::size_t> started_ = 0;
  std::atomic<std::size_t> taken_ = 0;
  std::atomic<bool> stopped_ = false;
  // Sleeping: a thread announces itself, then tests its condition under the lock; whoever
  // changes that condition tests the announcement afterwards, so one of the two sees the other.
  std::atomic<unsigned> threads_waiting_ = 0;
  std::atomic<bool> consumer_waiting_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;  // the consumer waits for its next result
  std::condition_variable room_;   // threads wait for room in the window
  bool threads_started_ = false;
  std::vector<std::thread> threads_;  // last: started once everything above exists
};

}  // namespace mirval
