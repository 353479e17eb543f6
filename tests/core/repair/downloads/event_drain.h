#pragma once

// Receives the events of a job on a thread of its own until every sender is gone, the way
// the user interface drains them, handing each to an optional callback.

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "core/repair/check_events.h"

namespace mirval::test {

class EventDrain {
 public:
  explicit EventDrain(CheckEventReceiver receiver, std::function<void(CheckEvent&)> on_event = {})
      : thread_([r = std::move(receiver), on_event = std::move(on_event)]() mutable {
          CheckEvent event{CheckEvent::Log{}};
          for (;;) {
            const auto status = r.receive_for(event, std::chrono::seconds(1));
            if (status == CheckEventReceiver::Status::Closed) return;
            if (status == CheckEventReceiver::Status::Value && on_event) on_event(event);
          }
        }) {}
  ~EventDrain() { finish(); }
  EventDrain(const EventDrain&) = delete;
  EventDrain& operator=(const EventDrain&) = delete;

  // Waits until every sender is gone and the channel is drained.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace mirval::test
