#pragma once

// The live push channel: a websocket to the service's web host speaking the Pusher
// protocol. The push task subscribes to its channel, answers the server's keep-alive
// pings, reconnects with back-off and wakes the fetch loop through the `RealtimeSignal`:
// once per successful subscription and once per change event. It shows and logs nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/feed/feed_lookup.h"
#include "core/feed/feed_page.h"
#include "core/net/http_client.h"

namespace mirval::feed {

struct RealtimeTimings {
  std::chrono::milliseconds connect{10'000};      // name lookup, TCP, TLS and websocket handshake
  std::chrono::milliseconds write{8'000};         // each message, and each pong the read writes
  std::chrono::milliseconds unsubscribed{12'000};  // from the handshake, frames do not extend it
  std::chrono::milliseconds subscribed{125'000};   // after the previous frame of any kind
  std::chrono::milliseconds first_backoff{1'000};
  std::chrono::milliseconds max_backoff{60'000};
  // Told each reconnect delay before it is waited out (tests follow the schedule).
  std::function<void(std::chrono::milliseconds)> on_backoff;
};

inline constexpr std::size_t kRealtimeMessageLimit = 65'536;

// The count of change notifications and subscriptions, and whether the channel is
// subscribed now. It lives on the service's single-threaded runtime, where the fetch loop
// reads it and the push task writes it; every update raises the version and wakes the
// reader, which sees only the latest value.
class RealtimeSignal {
 public:
  std::uint64_t changes() const { return changes_; }
  bool subscribed() const { return subscribed_; }
  std::uint64_t version() const { return version_; }

  void add_change() { update(changes_ + 1, subscribed_); }
  void set_subscribed(bool subscribed) { update(changes_, subscribed); }
  void subscribe_succeeded() { update(changes_ + 1, true); }

  void on_update(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  void update(std::uint64_t changes, bool subscribed) {
    changes_ = changes;
    subscribed_ = subscribed;
    ++version_;
    if (wake_) wake_();
  }
  std::uint64_t changes_ = 0;
  bool subscribed_ = false;
  std::uint64_t version_ = 0;
  std::function<void()> wake_;
};

// True when the description may be used: a "wss" URL on exactly the web host, on no port
// or 443, without user or password, with a path under "/app/"; the channel
// "launcher-game-updates." and the API server number; the event "game-updates.changed".
bool validate_realtime(const Realtime& realtime, bool server_one, std::string_view web_host);

// A running push task. Cancelling it (or destroying the handle) ends it where it stands;
// after that it never touches the signal again.
class RealtimeTask {
 public:
  RealtimeTask() = default;
  ~RealtimeTask() { cancel(); }
  RealtimeTask(RealtimeTask&&) noexcept = default;
  RealtimeTask& operator=(RealtimeTask&& other) noexcept {
    cancel();
    state_ = std::move(other.state_);
    return *this;
  }
  void cancel();

  struct State;

 private:
  friend RealtimeTask run_feed_realtime(boost::asio::any_io_executor, Realtime, std::shared_ptr<RealtimeSignal>,
                                        std::string, net::HttpRouting, RealtimeTimings, NameLookup);
  std::shared_ptr<State> state_;
};

// Starts the push task on `executor` (the service's runtime). It runs until cancelled.
// `lookup` empty: the system's name lookup.
RealtimeTask run_feed_realtime(boost::asio::any_io_executor executor, Realtime realtime,
                               std::shared_ptr<RealtimeSignal> signal, std::string web_host,
                               net::HttpRouting routing, RealtimeTimings timings, NameLookup lookup = {});

// The subscribe and pong messages exactly as sent.
std::string pusher_subscribe_message(std::string_view channel);
std::string pusher_pong_message();

}  // namespace mirval::feed
