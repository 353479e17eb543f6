#pragma once

// The game-updates feed as the launcher holds it: the feed state with its read marks, and
// the starter of feed services that the launcher is given (the product's runs the service
// on its own thread; tests give a fake that sends events).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/feed/feed_service.h"
#include "app/feed/feed_state.h"
#include "app/model/body_worker.h"
#include "core/common/sha256.h"
#include "core/launch/language.h"
#include "core/net/http_client.h"

namespace mirval::app {

using launch::Language;
using feed::FeedState;

// The feed server of a selected game server: server "2" (index 0) reads feed 3; servers
// "1" and "26" (indices 1 and 2) share feed 1.
unsigned feed_server_of(std::size_t server_index);

// How long the toast announces new articles after the latest batch.
inline constexpr std::chrono::seconds kFeedToastDuration{9};

// The article bodies of one feed service (see `FeedServiceOptions::bodies`): an entry whose
// title and body equal those of an entry of the same id that the launcher still lists takes
// that one's rendering, done or still a placeholder, so that a poll or a push bringing back
// articles already shown renders nothing and shows no placeholder, however many pages the
// player has added since; every other entry gets a placeholder of its own and is rendered by
// `worker`, in a process of its own (see body_worker.h), after its page was sent. The
// renderings are the launcher's: they are known here only while it keeps them.
class ServiceBodies {
 public:
  explicit ServiceBodies(std::shared_ptr<BodyWorker> worker);
  // On the service's thread: attaches renderings and placeholders; gives the entries to render.
  std::vector<feed::Entry> attach(std::vector<feed::Entry>& entries);
  // On the service's renderer thread: the rendering of an entry `attach` gave; none once
  // `stop` is requested.
  std::shared_ptr<const feed::EntryRendering> render(const feed::Entry& entry, std::stop_token stop);

 private:
  // An entry attached before: the digest of its title and body, and its rendering while
  // anyone holds it.
  struct Seen {
    Sha256Digest text{};
    std::weak_ptr<const feed::EntryRendering> rendering;
  };
  std::shared_ptr<BodyWorker> worker_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Seen> seen_;  // by entry id
};

class GameFeedStarter {
 public:
  virtual ~GameFeedStarter() = default;
  // Starts the service of a feed server (1 or 3) and language; dropping the channel ends
  // it. `wake` is to be run on the user-interface thread whenever events may be waiting.
  // Nullptr when no service runs.
  virtual std::unique_ptr<feed::FeedChannel> start_game_feed_service(unsigned feed_server, Language language,
                                                                     std::function<void()> wake) = 0;
};

// What the product's starter needs: the service's web host and its routing, the timings,
// and `post`, which runs a task on the user-interface thread and may be called from any
// thread.
struct GameFeedConfig {
  std::string web_host;
  net::HttpRouting routing;
  feed::FeedTimings timings;
  std::function<void(std::function<void()>)> post;
  feed::NameLookup lookup = {};  // empty: the system's
  BodyWorkerOptions body_worker = {};  // the article bodies' renderer
};
std::shared_ptr<GameFeedStarter> game_feed_services(GameFeedConfig config);

// The toast's text: with one new article "Новое обновление" / "New update" and the newest
// entry's trimmed version (or "Новое обновление игры" / "New game update" without one);
// with more, "Новых записей: N" / "New entries: N".
std::string feed_toast_text(const FeedState& state, Language language);

// The text of the rail's unread badge: the count below 100, "99+" from 100 on.
std::string unread_badge_text(std::uint64_t count);

}  // namespace mirval::app
