#pragma once

// A bounded multi-producer, single-consumer channel between threads. A send blocks while
// the channel is full and fails only once the receiving end is gone; the receiver sees the
// end of the channel once every sending end is gone and the queue is drained. Bounding the
// queue makes a burst of messages slow the producer down instead of piling up in memory.
//
// The receiver takes every queued message at once into a batch of its own and hands them
// out from there without the lock: a producer sending a message every few microseconds
// then meets the receiver at the lock once per batch, not once per message, and neither
// keeps waking the other. Messages in flight are at most twice the capacity.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/spin_wait.h"

namespace mirval {

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::vector<T> queue;  // oldest first; its storage is kept and passed back and forth
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t senders_waiting = 0;
  bool receiver_waiting = false;
  bool receiver_alive = true;
  // The queue's length, readable without the lock: a receiver about to sleep first looks
  // here for a little while.
  std::atomic<std::size_t> length = 0;

  // Queues `value`, then lets go of `lock` and wakes the receiver if it sleeps: woken
  // after the unlock, it does not run into the lock still held.
  void push_and_wake(std::unique_lock<std::mutex>& lock, T value) {
    queue.push_back(std::move(value));
    length.store(queue.size(), std::memory_order_release);
    const bool wake = receiver_waiting;
    lock.unlock();
    if (wake) not_empty.notify_one();
  }
  // Wakes a blocked sender once the queue has room for a burst, not after every message.
  void wake_senders_if_room() {
    if (senders_waiting > 0 && queue.size() <= capacity / 2) not_full.notify_all();
  }
  void spin_for_message() const {
    spin_until([&] { return length.load(std::memory_order_acquire) != 0; }, std::chrono::microseconds(50));
  }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { close(); }

  // Blocks while the channel is full. False when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock = lock_spinning(state_->mutex);
    if (state_->receiver_alive && state_->queue.size() >= state_->capacity) {
      ++state_->senders_waiting;
      state_->not_full.wait(lock, [&] { return !state_->receiver_alive || state_->queue.size() < state_->capacity; });
      --state_->senders_waiting;
    }
    if (!state_->receiver_alive) return false;
    state_->push_and_wake(lock, std::move(value));
    return true;
  }

  // Like send, except that while the channel is full and `replaceable(newest queued message)`
  // holds, the value takes that message's place instead of waiting for room. A message that
  // only restates a state later messages override (a progress figure) is worth nothing once
  // a newer one is queued behind it, so a producer of such messages never waits on a slow
  // receiver for them alone; every other message keeps its place, and a full channel whose
  // newest message is not replaceable still makes the sender wait.
  template <class Replaceable>
  bool send_replacing_newest(T value, Replaceable replaceable) {
    if (!state_) return false;
    std::unique_lock lock = lock_spinning(state_->mutex);
    const auto full = [&] { return state_->queue.size() >= state_->capacity; };
    const auto newest_replaceable = [&] {
      return !state_->queue.empty() && replaceable(std::as_const(state_->queue.back()));
    };
    if (state_->receiver_alive && full() && !newest_replaceable()) {
      // Nothing is pushed while the channel is full, so the newest message stays the same
      // until the receiver makes room.
      ++state_->senders_waiting;
      state_->not_full.wait(lock, [&] { return !state_->receiver_alive || !full(); });
      --state_->senders_waiting;
    }
    if (!state_->receiver_alive) return false;
    if (full() && newest_replaceable()) {
      state_->queue.back() = std::move(value);
      return true;
    }
    state_->push_and_wake(lock, std::move(value));
    return true;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

  // Drops this sending end now.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->not_empty.notify_all();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  enum class Status { Value, Empty, Closed };

  // Takes a waiting value without blocking: Value, Empty (senders remain) or Closed.
  Status try_receive(T& out) {
    if (take_batched(out)) return Status::Value;
    std::unique_lock lock = lock_spinning(state_->mutex);
    return take(out);
  }

  // Waits up to `timeout` for a value.
  template <class Rep, class Period>
  Status receive_for(T& out, std::chrono::duration<Rep, Period> timeout) {
    if (take_batched(out)) return Status::Value;
    state_->spin_for_message();
    std::unique_lock lock = lock_spinning(state_->mutex);
    state_->receiver_waiting = true;
    state_->not_empty.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    state_->receiver_waiting = false;
    return take(out);
  }

  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> receive() {
    if (!batch_.empty()) return pop_batched();
    state_->spin_for_message();
    std::unique_lock lock = lock_spinning(state_->mutex);
    state_->receiver_waiting = true;
    state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    state_->receiver_waiting = false;
    if (state_->queue.empty()) return std::nullopt;
    refill();
    return pop_batched();
  }

  // Drops the receiving end: blocked and later sends fail.
  void close() {
    if (!state_) return;
    batch_.clear();
    batch_at_ = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
      state_->length.store(0, std::memory_order_release);
      state_->not_full.notify_all();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t capacity);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The next message of the batch; it must hold one.
  T pop_batched() {
    T value = std::move(batch_[batch_at_++]);
    if (batch_at_ == batch_.size()) {
      batch_.clear();  // the storage stays, for the queue to take back at the next refill
      batch_at_ = 0;
    }
    return value;
  }

  // The next message of the batch taken last, if any is left; needs no lock.
  bool take_batched(T& out) {
    if (batch_.empty()) return false;
    out = pop_batched();
    return true;
  }

  // With the lock held and the batch empty: takes every queued message into the batch.
  void refill() {
    batch_.swap(state_->queue);
    state_->length.store(0, std::memory_order_release);
    state_->wake_senders_if_room();
  }

  // With the lock held and the batch empty: the first queued message, the others batched.
  Status take(T& out) {
    if (state_->queue.empty()) return state_->senders == 0 ? Status::Closed : Status::Empty;
    refill();
    out = pop_batched();
    return Status::Value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  std::vector<T> batch_;  // taken from the queue; those from batch_at_ on are not handed out yet
  std::size_t batch_at_ = 0;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace mirval
