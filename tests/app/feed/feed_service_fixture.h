/*
 * Builds the JSON a feed server answers with and gives tests a fixture that runs feed services
 * against a local HTTPS server. A test sets replies on `api_`, starts a service with `options()`,
 * then takes its events one at a time through `next`. The wake callback set in `options()`
 * notifies `changed_`, on which `next_event` waits under `mutex_`. The fixture owns the started
 * services until `TearDown` drops and joins them, so a reference from `start` is good for the
 * length of the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/feed/feed_service.h"
#include "core/net/service_hosts.h"
#include "support/https_server/feed_api_fixture.h"
#include "support/https_server/https_test_server.h"
#include "support/https_server/pusher_test_server.h"

namespace mirval::feed::test {

using namespace std::chrono_literals;
using mirval::test::FeedApiFixture;
using mirval::test::HttpsTestServer;
using mirval::test::PusherTestServer;
using mirval::test::Reply;

// The minute of `published_at` is the id modulo 60, so id 75 gives 12:15. `body` goes in
// unescaped, so it must already be valid inside a JSON string.
inline std::string entry_json(std::uint64_t id, unsigned server = 1, std::string_view body = "") {
  return fmt::format(
      R"({{"id":{},"server_id":{},"title":"t{}","body":"{}","published_at":"2025-03-01T12:{:02}:00Z","updated_at":"2025-03-01T12:30:00Z"}})",
      id, server, id, body, id % 60);
}

inline std::string realtime_json(unsigned server = 1, std::string_view url = {}) {
  return fmt::format(R"({{"url":"{}","channel":"launcher-game-updates.{}","event":"game-updates.changed"}})",
                     url.empty() ? fmt::format("wss://{}/app/key", net::service_web_host()) : std::string(url), server);
}

struct PageSpec {
  std::vector<std::uint64_t> ids = {};
  std::optional<std::string> cursor = {};
  unsigned server = 1;
  std::optional<std::string> realtime = {};
  std::optional<std::string> locale = {};
  std::string body = {};  // of every entry
};

// Optional members that are unset are left out of the object, not written as null. The closing
// brace is added last, after the optional members.
inline std::string page_json(const PageSpec& page) {
  std::string entries;
  for (std::uint64_t id : page.ids) {
    if (!entries.empty()) entries += ',';
    entries += entry_json(id, page.server, page.body);
  }
  std::string text = fmt::format(R"({{"server":{{"id":{}}},"data":[{}])", page.server, entries);
  if (page.cursor) text += fmt::format(R"(,"next_cursor":"{}")", *page.cursor);
  if (page.realtime) text += fmt::format(R"(,"realtime":{})", *page.realtime);
  if (page.locale) text += fmt::format(R"(,"locale":"{}")", *page.locale);
  return text + "}";
}

inline std::vector<std::uint64_t> ids_of(const std::vector<Entry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const Entry& e : entries) ids.push_back(e.id);
  return ids;
}

// A name lookup that takes `delay` (for the first `slow_calls` calls) before it answers as
// the system would; the routed hosts are numeric addresses, so no name server is asked.
inline NameLookup slow_lookup(std::chrono::milliseconds delay, int slow_calls = 1'000'000) {
  // The counter is shared, so copies of the lambda count their calls together.
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [delay, slow_calls, calls](const std::string& host, std::uint16_t port) {
    if (calls->fetch_add(1) < slow_calls) std::this_thread::sleep_for(delay);
    return system_name_lookup(host, port);
  };
}

class FeedServiceTest : public ::testing::Test {
 protected:
  // A rate limit met by an earlier test of the program holds no service of this one back.
  void SetUp() override { test_hooks::clear_feed_not_before(); }

  // Every service dropped by a test has ended and is joined.
  void TearDown() override {
    services_.clear();
    EXPECT_TRUE(join_ended_feed_services(60s));
  }

  FeedServiceOptions options(bool server_one = true, Language language = Language::Russian) {
    FeedServiceOptions o;
    o.server_one = server_one;
    o.language = language;
    o.web_host = std::string(net::service_web_host());
    o.routing = server_.routing();
    o.wake = [this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    };
    return o;
  }

  FeedService& start(FeedServiceOptions o) {
    services_.push_back(FeedService::start(std::move(o)));
    return *services_.back();
  }
  FeedService& start() { return start(options()); }

  // The service's next event, waiting for the service to wake us.
  FeedEvent next_event(FeedChannel& service, std::chrono::milliseconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      // The lock is not held while an event is taken. A wake arriving between the empty receive
      // and the relock is missed, which is why the wait below lasts at most 20 ms before the
      // channel is looked at again.
      lock.unlock();
      if (auto event = service.try_receive_event()) return std::move(*event);
      lock.lock();
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "no feed event";
        return Failed{FeedFailure::other(), false};
      }
      changed_.wait_for(lock, 20ms);
    }
  }
  template <class T>
  T next(FeedChannel& service) {
    FeedEvent event = next_event(service);
    if (!std::holds_alternative<T>(event)) {
      ADD_FAILURE() << "unexpected event of kind " << event.index();
      return T{};
    }
    return std::get<T>(std::move(event));
  }

  // The order of members matters: `api_` and `pusher_` are built from `server_`, and `services_`,
  // declared last, is destroyed first, while the mutex and condition its wake callbacks use still
  // exist.
  HttpsTestServer server_;
  FeedApiFixture api_{server_};
  PusherTestServer pusher_{server_};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<FeedService>> services_;
};

}  // namespace mirval::feed::test
