#pragma once

// The feed service: per feed server and language, a thread of its own with a
// single-threaded runtime on which the fetch loop pages and polls the game-updates API
// and follows the live push channel. The launcher reaches it only through the service's
// handle: commands (at most 2 waiting; a further one is dropped), events (at most 16
// waiting; the service waits for room) and the stop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/feed/feed_https.h"
#include "app/feed/feed_realtime.h"
#include "core/feed/feed_failure.h"
#include "core/feed/feed_page.h"
#include "core/launch/language.h"
#include "core/net/http_client.h"

namespace mirval::feed {

using launch::Language;

// The service's messages, in the order in which they arise.
struct FirstPage {
  std::vector<Entry> entries;  // accepted, without repeated ids
  std::optional<std::string> next_cursor;
  bool reset = false;  // the push channel reported a change, or a following page got 422
};
struct NextPage {
  std::vector<Entry> entries;
  std::optional<std::string> next_cursor;  // none when the page gave none or the cursor asked for
};
struct Failed {
  FeedFailure outcome;
  bool paging = false;  // a following page failed, or a next-page command was refused
};
struct RealtimeChanged {
  bool subscribed = false;
};
// An article body rendered after its page was sent: `rendering` takes the place of
// `placeholder`, which the entries of that page carry.
struct BodyRendered {
  std::shared_ptr<const EntryRendering> placeholder;
  std::shared_ptr<const EntryRendering> rendering;
};
using FeedEvent = std::variant<FirstPage, NextPage, Failed, RealtimeChanged, BodyRendered>;

// A command: none reloads from the first page, a cursor asks for the page after it.
using FeedCommand = std::optional<std::string>;

// The clock of the fetch loop's schedule (polls, rate limits, `feed_not_before`): the steady
// clock, or for tests one that runs `rate` times as fast, so that an hour passes in seconds.
struct FeedClock {
  unsigned rate = 1;
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point now() const {
    return rate == 1 ? std::chrono::steady_clock::now() : origin + (std::chrono::steady_clock::now() - origin) * rate;
  }
  // How long `span` of this clock lasts on the steady clock.
  std::chrono::steady_clock::duration steady(std::chrono::steady_clock::duration span) const { return span / rate; }
};

struct FeedTimings {
  std::chrono::milliseconds poll{60'000};
  std::chrono::milliseconds change_delay{450};  // notifications within it lead to one fetch
  std::chrono::milliseconds join_bound{2'000};  // how long the exit waits for ended services
  FeedHttpSettings http;
  RealtimeTimings realtime;
  FeedClock clock;
};

inline constexpr std::size_t kFeedCommandCapacity = 2;
inline constexpr std::size_t kFeedEventCapacity = 16;
inline constexpr std::size_t kFeedPageEntryLimit = 20;
inline constexpr std::string_view kFeedApiPath = "/api/v1/launcher/game-updates";

struct FeedServiceOptions {
  bool server_one = true;  // API server 1, else 3
  Language language = Language::Russian;
  std::string web_host;    // the service's web host
  net::HttpRouting routing;
  FeedTimings timings;
  NameLookup lookup;  // empty: the system's
  // Called on the service's thread after each event is queued, so the interface can take
  // it without polling.
  std::function<void()> wake;
  // What the interface derives from the articles (their rendered bodies), made by the
  // service so that the window never waits for it; none leaves the entries as read.
  // `attach` runs on the service's thread before a page's event is queued and must be quick:
  // it gives each entry what is at hand (the rendering of an equal article, or a
  // placeholder) and returns the entries still to be rendered, each carrying its
  // placeholder. The page then goes out at once, and `render` renders those entries one
  // after the other on a worker thread of the service (the push channel is served
  // meanwhile); each rendering follows as a `BodyRendered` event. A page that replaces the
  // list drops the waiting renders of the entries it no longer holds. The token is stopped
  // when the service ends; a render then ends at once and gives none.
  struct Bodies {
    std::function<std::vector<Entry>(std::vector<Entry>&)> attach;
    std::function<std::shared_ptr<const EntryRendering>(const Entry&, std::stop_token)> render;
  };
  Bodies bodies;
};

// "https://" + web host + the API path + "?server_id=…&locale=…[&cursor=…]", the cursor
// form-urlencoded.
std::string build_feed_query(std::string_view web_host, bool server_one, Language language,
                             const std::optional<std::string>& cursor);
// The delay of a 429 answer: 60 s without a usable header, whole seconds or an HTTP date
// (time until then, zero when past), then at least 1 s and at most one hour. A longer
// delay, which could only come from a faulty or hostile server, would silence the feed of
// every service in the process for as long.
std::chrono::nanoseconds parse_retry_after(std::optional<std::string_view> value,
                                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The process-wide instant before which no feed request may be sent; every 429 of any
// service moves it later, and a starting service waits for it.
std::optional<std::chrono::steady_clock::time_point> feed_not_before();
void raise_feed_not_before(std::chrono::steady_clock::time_point at);

#ifdef MIRVAL_TEST_HOOKS
namespace test_hooks {
// Lifts the process-wide hold, so that a test starts as a fresh process would, whatever rate
// limit an earlier test of the same program met.
void clear_feed_not_before();
}  // namespace test_hooks
#endif

// The launcher's end of one running service: commands in, events out, neither waiting.
class FeedChannel {
 public:
  virtual ~FeedChannel() = default;
  // False when two commands are already waiting or the service has ended.
  virtual bool try_send_command(FeedCommand command) = 0;
  // The next event, when one waits.
  virtual std::optional<FeedEvent> try_receive_event() = 0;
};

class FeedService final : public FeedChannel {
 public:
  // Starts the service's thread. When its runtime or its HTTPS client cannot be built, the
  // service sends one `Failed` event and ends.
  static std::unique_ptr<FeedService> start(FeedServiceOptions options);
  // Stops the service without waiting for it: its thread is joined by a thread of its own
  // (see `join_ended_feed_services`), never by the one that drops the service.
  ~FeedService() override;
  FeedService(const FeedService&) = delete;
  FeedService& operator=(const FeedService&) = delete;

  // Never waits: false when two commands are already waiting or the service has ended.
  bool try_send_command(FeedCommand command) override;
  // Takes the next event without waiting.
  std::optional<FeedEvent> try_receive_event() override;
  // Drops the event receiver; the service ends at the start of its next turn.
  void close_events();
  // Closes the command channel; the service ends.
  void close_commands();
  // Fires the stop handle.
  void stop();
  // Waits up to `timeout` for the thread to end by itself; true when it has.
  bool wait_finished(std::chrono::milliseconds timeout);

  struct Shared;

 private:
  explicit FeedService(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Waits for the threads of every service dropped so far and joins them, at most `bound`
// in all; a thread still running past it is left to end by itself, owning everything it
// uses. True when all were joined. Called before the process exits.
bool join_ended_feed_services(std::chrono::milliseconds bound);

}  // namespace mirval::feed
