/*
 * Connects the feed service to the body worker and words the feed's toast and badge. For each
 * entry without a rendering, attach either shares one still in use or sets a placeholder and
 * returns a copy of the entry as a job; render then has the worker do that job and puts the result
 * in the placeholder's place. Both use the seen_ map under mutex_, which holds renderings weakly,
 * so the entries and events that show them decide how long they live.
 */
#include "app/model/feed.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/model/body_worker.h"
#include "app/model/update_body.h"
#include "core/common/unicode.h"

namespace mirval::app {

ServiceBodies::ServiceBodies(std::shared_ptr<BodyWorker> worker) : worker_(std::move(worker)) {}

namespace {

// What makes two articles of the same id show the same: their title and body.
Sha256Digest text_digest(const feed::Entry& entry) {
  Sha256 digest;
  digest.update(entry.title ? std::string_view("t") : std::string_view("n"));
  if (entry.title) {
    // The length keeps title and body apart: "ab" with "c" hashes t2:abc, while "a" with "bc"
    // hashes t1:abc. An empty title gives t0: and an absent one n, so these differ too.
    digest.update(std::to_string(entry.title->size()));
    digest.update(":");
    digest.update(*entry.title);
  }
  digest.update(entry.body);
  return digest.finish();
}

}  // namespace

std::vector<feed::Entry> ServiceBodies::attach(std::vector<feed::Entry>& entries) {
  std::lock_guard lock(mutex_);
  // Ids whose rendering nobody holds any more are dropped first, which keeps the map from growing
  // with every article ever seen.
  std::erase_if(seen_, [](const auto& seen) { return seen.second.rendering.expired(); });
  std::vector<feed::Entry> jobs;
  for (feed::Entry& entry : entries) {
    if (entry.rendering) continue;
    const Sha256Digest text = text_digest(entry);
    Seen& seen = seen_[entry.id];
    // A placeholder still being rendered counts as kept, so an article listed twice with the same
    // text makes one job. A changed text under the same id fails the digest test and gets a new
    // placeholder.
    if (std::shared_ptr<const feed::EntryRendering> kept = seen.rendering.lock(); kept && seen.text == text) {
      entry.rendering = std::move(kept);
      continue;
    }
    entry.rendering = std::make_shared<const feed::EntryRendering>(feed::EntryRendering{{}, true});
    seen = Seen{text, entry.rendering};
    // Copied only after the placeholder is set: render later recognises its job by that pointer.
    jobs.push_back(entry);
  }
  return jobs;
}

std::shared_ptr<const feed::EntryRendering> ServiceBodies::render(const feed::Entry& entry, std::stop_token stop) {
  const std::optional<std::string> title = feed_card_header(entry, Language::Russian).title;
  // Runs without the mutex, so attach is not held up by a slow body. The worker is not for two
  // threads at once, so calls to render must follow one another.
  UpdateBody body = worker_->render(title ? std::optional<std::string_view>(*title) : std::nullopt, entry.body, stop);
  // After a stop the worker's result may be just the plain fallback, so it is dropped and the
  // placeholder stays recorded.
  if (stop.stop_requested()) return nullptr;
  auto done = std::make_shared<const feed::EntryRendering>(feed::EntryRendering{std::move(body), false});
  std::lock_guard lock(mutex_);
  // The placeholder's entry takes the rendering once its event is applied; until then the
  // event holds it.
  const auto seen = seen_.find(entry.id);
  // If attach has meanwhile recorded another rendering for this id, the pointers differ and the
  // older result does not replace it.
  if (seen != seen_.end() && seen->second.rendering.lock() == entry.rendering) seen->second.rendering = done;
  return done;
}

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
    auto bodies = std::make_shared<ServiceBodies>(std::make_shared<BodyWorker>(config_.body_worker));
    // Both hooks share one ServiceBodies, since render has to find the placeholders that attach
    // recorded.
    options.bodies.attach = [bodies](std::vector<feed::Entry>& entries) { return bodies->attach(entries); };
    options.bodies.render = [bodies](const feed::Entry& entry, std::stop_token stop) {
      return bodies->render(entry, std::move(stop));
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
  // The version stays a view into the entry's own string, which state keeps alive until the text
  // is formatted. An absent or blank version leads to the general wording below.
  if (newest != state.entries.end() && newest->version) version = trim_white_space(*newest->version);
  if (version.empty()) return english ? "New game update" : "Новое обновление игры";
  return fmt::format("{} {}", english ? "New update" : "Новое обновление", version);
}

// 99 is shown as it is, 100 and above as 99+.
std::string unread_badge_text(std::uint64_t count) { return count < 100 ? fmt::format("{}", count) : "99+"; }

}  // namespace mirval::app
