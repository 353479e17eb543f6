#pragma once

// The demo web host's game-updates news: pages of the API for feed servers 1 and 3 in both
// languages, served by the loopback server's feed-API fixture, and the push channel at
// "/app/<key>" on the same port. Some time after the first client subscribes to the push
// channel, one more article is published and announced on both servers' channels, so the
// launcher shows news arriving while it runs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/https_server/feed_api_fixture.h"
#include "support/https_server/https_test_server.h"
#include "support/https_server/pusher_test_server.h"

namespace mirval::demo {

// The title of the article published later, per language.
inline constexpr const char* kLateArticleTitleRu = "Срочное обновление: исправлен вход в игру";
inline constexpr const char* kLateArticleTitleEn = "Hotfix: game login repaired";

class DemoFeed {
 public:
  // Serves the pages on `server` at once; publishes the late article `publish_after` after
  // the first push subscription.
  DemoFeed(test::HttpsTestServer& server, std::chrono::milliseconds publish_after);
  ~DemoFeed();  // stops the publisher
  DemoFeed(const DemoFeed&) = delete;
  DemoFeed& operator=(const DemoFeed&) = delete;

 private:
  void run_publisher(std::chrono::milliseconds publish_after);
  void publish();

  test::FeedApiFixture api_;
  test::PusherTestServer pusher_;
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread publisher_;
};

}  // namespace mirval::demo
