#include "app/model/feed.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/model/body_worker.h"
#include "app/model/update_body.h"
#include "core/common/unicode.h"

namespace mirval::app {
namespace {

class ThreadedFeedServices final : public GameFeedStarter {
 public:
  explicit ThreadedFeedServices(GameFeedConfig config) : config_(std::move(config)) {}

  std::unique_ptr<feed::FeedChannel> start_game_feed_service(unsigned feed_server, Language language,
                                                             std::function<void()> wake) override {
    feed::FeedServiceOptions options;
    options.server_one = feed_server == feed::kFeedServerOne;
    options.language = language;
    options.web_host = config_.web_host;
    options.routing = config_.routing;
    options.timings = config_.timings;
    options.lookup = config_.lookup;
    // The service thread only asks; the drain runs on the interface thread.
    options.wake = [post = config_.post, wake = std::move(wake)] { post(wake); };
    // Article bodies are parsed for the service, never on the interface thread, by a worker
    // process that the service's end ends.
    auto worker = std::make_shared<BodyWorker>(config_.body_worker);
    options.prepare = [preparer = std::make_shared<UpdateBodyPreparer>(std::move(worker))](
                          std::vector<feed::Entry>& entries, std::stop_token stop) {
      preparer->prepare(entries, std::move(stop));
    };
    return feed::FeedService::start(std::move(options));
  }

 private:
  GameFeedConfig config_;
};

}  // namespace

unsigned feed_server_of(std::size_t server_index) {
  return server_index == 0 ? feed::kFeedServerThree : feed::kFeedServerOne;
}

std::shared_ptr<GameFeedStarter> game_feed_services(GameFeedConfig config) {
  return std::make_shared<ThreadedFeedServices>(std::move(config));
}

std::string feed_toast_text(const FeedState& state, Language language) {
  const bool english = language == Language::English;
  if (state.toast_count != 1) {
    return fmt::format("{}: {}", english ? "New entries" : "Новых записей", state.toast_count);
  }
  auto newest = std::ranges::max_element(state.entries, {}, [](const feed::Entry& entry) { return feed::mark_of(entry); });
  std::string_view version;
  if (newest != state.entries.end() && newest->version) version = trim_white_space(*newest->version);
  if (version.empty()) return english ? "New game update" : "Новое обновление игры";
  return fmt::format("{} {}", english ? "New update" : "Новое обновление", version);
}

std::string unread_badge_text(std::uint64_t count) { return count < 100 ? fmt::format("{}", count) : "99+"; }

}  // namespace mirval::app
