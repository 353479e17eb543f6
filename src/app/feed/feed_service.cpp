/*
 * Runs the feed on a thread of its own, where a single-threaded runtime drives one coroutine loop
 * that fetches pages, follows the push channel's signal and takes commands. Commands come in and
 * events go out through two bounded queues in `Shared`, under one mutex; other threads wake the
 * loop by posting to the runtime, since its timers belong to that thread. A further thread renders
 * article bodies and puts its results into the same event queue. Destroying a service stops its
 * runtime and leaves the join to a separate thread, which `join_ended_feed_services` can wait for.
 */
#include "app/feed/feed_service.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <random>
#include <system_error>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/feed/feed_awaitable.h"
#include "core/common/date_time.h"
#include "core/feed/feed_marks.h"
#include "platform/fault_injection.h"

namespace mirval::feed {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The not-before time belongs to the process, not to one service, so a service started later still
// honours a rate limit that an earlier one met.
std::mutex& not_before_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<Clock::time_point>& not_before_value() {
  static std::optional<Clock::time_point> value;
  return value;
}

// Works on bytes, not characters: "a b=" becomes "a+b%3D", and a two-byte UTF-8 letter becomes two
// escapes. The loop variable is unsigned so that bytes above 0x7f format as two hex digits instead
// of a negative number.
void append_form_encoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

// Gives path and query without the host, because the HTTP client takes the host separately. The
// cursor is the server's own text and may hold any character, so it alone is encoded.
std::string feed_query_target(bool server_one, Language language, const std::optional<std::string>& cursor) {
  std::string target(kFeedApiPath);
  target += server_one ? "?server_id=1" : "?server_id=3";
  target += "&locale=";
  target += language_code(language);
  if (cursor) {
    target += "&cursor=";
    append_form_encoded(target, *cursor);
  }
  return target;
}

}  // namespace

std::string build_feed_query(std::string_view web_host, bool server_one, Language language,
                             const std::optional<std::string>& cursor) {
  return fmt::format("https://{}{}", web_host, feed_query_target(server_one, language, cursor));
}

// Accepts a count of seconds or an HTTP date and keeps the result between one second and one hour.
// "120" gives 120 s, "0" gives 1 s, "7200" gives 3600 s, and a missing value gives 60 s.
std::chrono::nanoseconds parse_retry_after(std::optional<std::string_view> value, std::chrono::system_clock::time_point now) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  constexpr seconds fallback{60};
  constexpr seconds ceiling{3'600};
  const auto bounded = [&](nanoseconds delay) -> nanoseconds {
    if (delay < 1s) return 1s;
    if (delay >= ceiling) return ceiling;
    return delay;
  };
  if (!value) return fallback;
  for (unsigned char c : *value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return fallback;
  }
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t count = 0;
    bool fits = true;
    for (char c : digits) {
      // Tests before multiplying, as unsigned overflow would wrap silently. With
      // 1844674407370955161 read so far, a next digit of 5 still fits 64 bits and a 6 does not. A
      // count that does not fit goes on to the date reader.
      if (count > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) {
        fits = false;
        break;
      }
      count = count * 10 + static_cast<unsigned>(c - '0');
    }
    // A count that fits 64 bits is seconds; not all of them fit a nanosecond duration, so
    // compare before converting.
    if (fits) return count >= static_cast<std::uint64_t>(ceiling.count()) ? nanoseconds(ceiling) : bounded(seconds(count));
  }
  const auto date = read_http_date(*value);
  if (!date) return fallback;
  const auto until = std::chrono::time_point_cast<nanoseconds>(*date) - std::chrono::time_point_cast<nanoseconds>(now);
  // A date already past counts as zero, which `bounded` then lifts to one second.
  return bounded(std::max(until, nanoseconds(0)));
}

std::optional<Clock::time_point> feed_not_before() {
  std::lock_guard lock(not_before_mutex());
  return not_before_value();
}

// Moves the time forward only, so a short limit met by one service cannot cut short a longer one
// met by another.
void raise_feed_not_before(Clock::time_point at) {
  std::lock_guard lock(not_before_mutex());
  auto& value = not_before_value();
  if (!value || *value < at) value = at;
}

#ifdef MIRVAL_TEST_HOOKS
void test_hooks::clear_feed_not_before() {
  std::lock_guard lock(not_before_mutex());
  not_before_value().reset();
}
#endif

// What the service's handle, its thread and the renderer share. The mutex guards the queues, the
// flags and `io`; the options are read without it and so must not change once the thread runs.
struct FeedService::Shared {
  explicit Shared(FeedServiceOptions options) : options(std::move(options)) {}
  FeedServiceOptions options;

  std::mutex mutex;
  std::condition_variable finished_changed;
  std::condition_variable room_changed;  // an event was taken or the receiver closed
  // Set and cleared under the mutex, so whoever finds it non-null while holding the lock can use
  // the runtime without it being destroyed meanwhile.
  asio::io_context* io = nullptr;  // while the runtime runs
  // Remembers a stop that comes before the runtime exists, when there is no `io` to stop yet.
  bool stop_requested = false;
  bool finished = false;
  std::deque<FeedCommand> commands;
  bool commands_closed = false;
  std::deque<FeedEvent> events;
  bool events_closed = false;

  // Runtime side only: wake the fetch loop's wait and the wait for room in the events.
  std::function<void()> wake_loop;
  // Both wakers are empty until the loop is built and again once it is destroyed, so a posted wake
  // has to test them.
  std::function<void()> wake_sender;

  // The one `Failed` event of a service that cannot start; the channel is still empty.
  void fail_to_start() {
    {
      std::lock_guard lock(mutex);
      if (events_closed) return;
      events.push_back(Failed{FeedFailure::other(), false});
    }
    // Called with the mutex released, because a wake that reads the event at once would need the
    // same mutex.
    if (options.wake) options.wake();
  }

  // From another thread: runs the wakers on the runtime, if it still runs.
  void wake_runtime() {
    // The lock is held across the post so that the service's thread cannot clear `io` and drop the
    // runtime in between. The handler may keep a bare `this`: the runtime is destroyed while that
    // thread still owns `Shared`.
    std::lock_guard lock(mutex);
    if (!io) return;
    asio::post(*io, [this] {
      if (wake_loop) wake_loop();
      if (wake_sender) wake_sender();
    });
  }
};

namespace {

using Shared = FeedService::Shared;

// `failure` has a meaning only when `page` is empty.
struct Fetched {
  std::optional<Page> page;
  FeedFailure failure;
};

// Handles one deadline, signal or command at a time: while a fetch or a full event queue is
// awaited, the others wait. Its state is used on the runtime's thread alone, apart from
// `rendering_`, which it shares with the renderer under that struct's mutex.
class FetchLoop {
 public:
  FetchLoop(Shared& shared, asio::any_io_executor executor, FeedHttpClient http)
      : shared_(shared),
        options_(shared.options),
        executor_(executor),
        http_(std::move(http)),
        wake_(executor),
        room_(executor),
        signal_(std::make_shared<RealtimeSignal>()),
        random_(std::random_device{}()) {
    // Cancelling a timer is how a wait is woken. A cancel that finds no wait under way is lost
    // without harm, because the loop looks at its sources again before it waits.
    shared_.wake_loop = [this] { wake_.cancel(); };
    shared_.wake_sender = [this] { room_.cancel(); };
    signal_->on_update([this] { wake_.cancel(); });
  }
  ~FetchLoop() {
    shared_.wake_loop = nullptr;
    shared_.wake_sender = nullptr;
    // The push task also owns the signal, so the callback holding `this` must go before the loop
    // does.
    signal_->on_update(nullptr);
    // A stopped service tells the renderer its bodies are no longer wanted and waits for it;
    // the work stops at its next step, and the thread that joins the service's thread bounds
    // that wait.
    {
      std::lock_guard lock(rendering_->mutex);
      rendering_->stop.request_stop();
    }
    rendering_->changed.notify_all();
    {
      // The empty lock closes a gap: the renderer tests the stop under this mutex, so it is now
      // either waiting, and gets the notification, or has yet to test and will see the stop.
      // Without it the notification could fall between test and wait, and the join would hang.
      std::lock_guard lock(shared_.mutex);
    }
    shared_.room_changed.notify_all();
    if (renderer_.joinable()) renderer_.join();
  }

  asio::awaitable<void> run() {
    const Clock::time_point now = clock_now();
    // A limit left by an earlier service delays the first fetch; otherwise it starts at once.
    not_before_ = feed_not_before().value_or(now);
    deadline_ = std::max(now, not_before_);
    for (;;) {
      if (client_unusable_ || events_closed()) break;
      enum class Source { Deadline, Signal, Command };
      std::array<Source, 3> order = {Source::Deadline, Source::Signal, Source::Command};
      // A new order each round keeps a source that is constantly ready, such as a stream of
      // commands, from starving the ones behind it.
      std::ranges::shuffle(order, random_);
      std::optional<Source> ready;
      FeedCommand command;
      bool commands_closed = false;
      for (Source source : order) {
        if (source == Source::Deadline && deadline_ && clock_now() >= *deadline_) {
          ready = source;
        } else if (source == Source::Signal && signal_->version() != seen_version_) {
          ready = source;
        } else if (source == Source::Command) {
          std::lock_guard lock(shared_.mutex);
          if (!shared_.commands.empty()) {
            command = std::move(shared_.commands.front());
            shared_.commands.pop_front();
            ready = source;
          } else if (shared_.commands_closed) {
            // Closing counts only once the queue is empty, so commands sent before it are still
            // handled.
            commands_closed = true;
            ready = source;
          }
        }
        if (ready) break;
      }
      if (!ready) {
        if (deadline_) {
          wake_.expires_after(options_.timings.clock.steady(*deadline_ - clock_now()));
        } else {
          wake_.expires_at(Clock::time_point::max());
        }
        // The result does not matter: expiry and wake both lead back to testing the sources. A
        // command queued just after the test is not missed, as its wake is posted to this same
        // thread and runs only once the wait has begun.
        co_await wake_.async_wait(kTuple);
        continue;
      }
      switch (*ready) {
        case Source::Deadline:
          // Cleared first, since the fetch decides when the next one is due, or leaves it empty
          // for none.
          deadline_.reset();
          co_await fetch_first_page();
          break;
        case Source::Signal:
          co_await signal_changed();
          break;
        case Source::Command:
          // This return passes by the cancel after the loop; the destructor of `realtime_task_`
          // ends the push task instead.
          if (commands_closed) co_return;
          co_await handle_command(std::move(command));
          break;
      }
    }
    realtime_task_.cancel();
  }

 private:
  Clock::time_point clock_now() const { return options_.timings.clock.now(); }

  bool events_closed() {
    std::lock_guard lock(shared_.mutex);
    return shared_.events_closed;
  }

  // Waits while 16 events are queued; false when the receiver is gone. Callers pass a
  // named event: GCC 12 mishandles temporaries inside a co_await expression.
  asio::awaitable<bool> send(FeedEvent event) {
    for (;;) {
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.events_closed) co_return false;
        if (shared_.events.size() < kFeedEventCapacity) {
          shared_.events.push_back(std::move(event));
          break;
        }
      }
      // Ended by `wake_sender`, which is posted when an event is taken or the receiver closes.
      // Until then a slow receiver holds up fetching as well.
      room_.expires_at(Clock::time_point::max());
      co_await room_.async_wait(kTuple);
    }
    if (options_.wake) options_.wake();
    co_return true;
  }

  // Attaches to a page's entries what is at hand (see `FeedServiceOptions::bodies`); the
  // entries still to be rendered are returned, to be queued once the page is sent.
  std::vector<Entry> attach_bodies(std::vector<Entry>& entries) {
    if (!options_.bodies.attach || !options_.bodies.render) return {};
    return options_.bodies.attach(entries);
  }

  // Queues renders after their page was sent, so that a rendering never overtakes the page
  // that carries its placeholder. A page that replaces the list (`replacing`) drops the
  // waiting renders whose placeholder it no longer carries.
  void queue_bodies(std::vector<Entry> jobs, const std::vector<std::shared_ptr<const EntryRendering>>* replacing) {
    // A replacing page without jobs must still go on, to drop renders queued for the list before
    // it.
    if (jobs.empty() && replacing == nullptr) return;
    {
      std::lock_guard lock(rendering_->mutex);
      if (replacing != nullptr) {
        std::erase_if(rendering_->jobs, [&](const Entry& job) {
          // Placeholders are matched by pointer, not by content. A job the renderer has already
          // taken is no longer in the queue and is finished regardless.
          return std::ranges::find(*replacing, job.rendering) == replacing->end();
        });
      }
      for (Entry& job : jobs) rendering_->jobs.push_back(std::move(job));
    }
    rendering_->changed.notify_all();
    if (!renderer_.joinable() && !jobs_waiting()) return;
    if (!renderer_.joinable()) {
      // The thread starts with the first job, so a feed with nothing to render has none. It uses
      // `Shared` by reference, which holds because the loop's destructor joins it.
      renderer_ = std::thread([rendering = rendering_, render = options_.bodies.render, &shared = shared_] {
        ::pthread_setname_np(::pthread_self(), "feed-prepare");
        render_bodies(*rendering, render, shared);
      });
    }
  }

  bool jobs_waiting() {
    std::lock_guard lock(rendering_->mutex);
    return !rendering_->jobs.empty();
  }

  struct Rendering {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Entry> jobs;
    std::stop_source stop;
  };

  // The renderer's thread: one body after the other, each sent as soon as it is done.
  static void render_bodies(Rendering& rendering,
                            const std::function<std::shared_ptr<const EntryRendering>(const Entry&, std::stop_token)>& render,
                            Shared& shared) {
    const std::stop_token stop = rendering.stop.get_token();
    for (;;) {
      Entry job;
      {
        std::unique_lock lock(rendering.mutex);
        // The stop is tested before the jobs, so jobs still queued at a stop are dropped.
        rendering.changed.wait(lock, [&] { return stop.stop_requested() || !rendering.jobs.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(rendering.jobs.front());
        rendering.jobs.pop_front();
      }
      std::shared_ptr<const EntryRendering> done;
      try {
        // Runs with no lock held, so pages can be queued and events taken during a long render.
        done = render(job, stop);
      } catch (const std::exception&) {
        done = nullptr;  // the placeholder stays; the next page of the same article renders it again
      }
      if (!done || stop.stop_requested()) continue;
      {
        // The events hold at most 16: the renderer waits for room as the fetch loop does.
        std::unique_lock lock(shared.mutex);
        shared.room_changed.wait(lock, [&] {
          return stop.stop_requested() || shared.events_closed || shared.events.size() < kFeedEventCapacity;
        });
        if (stop.stop_requested() || shared.events_closed) return;
        // Pairs the placeholder's pointer with the finished body, which lets the receiver find the
        // entry it belongs to.
        shared.events.push_back(BodyRendered{std::move(job.rendering), std::move(done)});
      }
      // The wake is therefore called from this thread as well as from the service's.
      if (shared.options.wake) shared.options.wake();
    }
  }

  asio::awaitable<void> signal_changed() {
    // Noted before anything is awaited: an update that arrives while `send` waits carries a higher
    // version and brings another round.
    seen_version_ = signal_->version();
    const bool subscribed = signal_->subscribed();
    const Clock::time_point now = clock_now();
    // Only the latest state is seen, so a subscription gained and lost between two looks sends
    // nothing.
    if (subscribed != last_subscribed_sent_) {
      last_subscribed_sent_ = subscribed;
      FeedEvent event1 = RealtimeChanged{subscribed};
      co_await send(std::move(event1));
      // No poll is scheduled while subscribed; losing the subscription starts polling again.
      if (!subscribed && !deadline_) deadline_ = std::max(not_before_, clock_now() + options_.timings.poll);
    }
    if (signal_->changes() != last_changes_) {
      last_changes_ = signal_->changes();
      reset_ = true;
      // Several changes fold into one fetch, and a sooner deadline is kept. With a delay of 2 s
      // and a poll due in 30 s, the fetch comes in 2 s; if the not-before time is 20 s away, it
      // comes in 20 s.
      const Clock::time_point candidate = std::max(not_before_, now + options_.timings.change_delay);
      deadline_ = deadline_ ? std::min(*deadline_, candidate) : candidate;
    }
  }

  asio::awaitable<void> handle_command(FeedCommand command) {
    const Clock::time_point now = clock_now();
    // An empty command asks for the first page again, delayed rather than refused under a rate
    // limit. A command with a cursor is refused at once if the cursor is unknown or the limit
    // still holds.
    if (!command) {
      deadline_ = std::max(not_before_, now);
      co_return;
    }
    if ((next_cursor_ == command || earlier_cursors_.contains(*command)) && now >= not_before_) {
      co_await fetch_next_page(*command);
    } else {
      FeedEvent event2 = Failed{FeedFailure::other(), true};
      co_await send(std::move(event2));
    }
  }

  asio::awaitable<Fetched> fetch(std::optional<std::string> cursor) {
    const unsigned server = options_.server_one ? kFeedServerOne : kFeedServerThree;
    std::string host = options_.web_host;
    std::string target = feed_query_target(options_.server_one, options_.language, cursor);
    auto answer = co_await http_.get(std::move(host), std::move(target));
    if (!answer) co_return Fetched{std::nullopt, FeedFailure::other()};
    switch (answer->status) {
      case 200:
        break;
      case 404:
        co_return Fetched{std::nullopt, FeedFailure::not_found()};
      case 422:
        co_return Fetched{std::nullopt, FeedFailure::unprocessable()};
      case 429:
        co_return Fetched{std::nullopt, FeedFailure::rate_limited(parse_retry_after(answer->retry_after))};
      default:
        co_return Fetched{std::nullopt, FeedFailure::other()};
    }
    auto page = read_feed_page(answer->body);
    if (!page) co_return Fetched{std::nullopt, FeedFailure::other()};
    // One entry from another server rejects the whole page; a page that names no locale is
    // accepted.
    const bool accepted = (!page->locale || *page->locale == language_code(options_.language)) &&
                          page->server.id == server && page->data.size() <= kFeedPageEntryLimit &&
                          std::ranges::all_of(page->data, [&](const Entry& e) { return e.server_id == server; });
    if (!accepted) co_return Fetched{std::nullopt, FeedFailure::other()};
    std::unordered_set<std::uint64_t> seen;
    // Keeps the first entry of each id: 7, 8, 7 becomes 7, 8.
    std::erase_if(page->data, [&](const Entry& e) { return !seen.insert(e.id).second; });
    co_return Fetched{std::move(*page), {}};
  }

  // Rate limits and the schedule after a failed fetch.
  void note_failure(const FeedFailure& failure) {
    // Other failures leave the times alone; the callers decide when to fetch again.
    if (failure.kind == FeedFailure::Kind::RateLimited) {
      not_before_ = clock_now() + std::chrono::duration_cast<Clock::duration>(failure.retry_after);
      raise_feed_not_before(not_before_);
    }
  }

  asio::awaitable<void> fetch_first_page() {
    std::optional<std::string> first_page;
    Fetched fetched = co_await fetch(std::move(first_page));
    if (!fetched.page && http_.tls_unavailable()) {
      // The client cannot work without TLS: the service ends as one whose client cannot be
      // built, after its one failure.
      client_unusable_ = true;
      FeedEvent failed = Failed{FeedFailure::other(), false};
      co_await send(std::move(failed));
      co_return;
    }
    if (!fetched.page) {
      note_failure(fetched.failure);
      // Polls again even while subscribed, since no push may come to repeat the failed fetch.
      // `reset_` stays set, so the next page that arrives still carries it.
      deadline_ = std::max(not_before_, clock_now() + options_.timings.poll);
      FeedEvent event3 = Failed{fetched.failure, false};
      co_await send(std::move(event3));
      co_return;
    }
    Page& page = *fetched.page;
    const bool changed = reset_ || !first_copy_ || first_copy_->first.size() != page.data.size() ||
                         !feed_entries_equal(first_copy_->first, page.data) || first_copy_->second != page.next_cursor;
    if (changed) {
      // A list the player holds keeps the pages below this one, and their cursor with them.
      if (next_cursor_) earlier_cursors_.insert(std::move(*next_cursor_));
      next_cursor_ = page.next_cursor;
      // Copied before `attach_bodies` touches the entries, so the next comparison is against the
      // page as it was fetched.
      first_copy_.emplace(page.data, page.next_cursor);
    }
    follow_realtime(page.realtime);
    std::vector<Entry> jobs = attach_bodies(page.data);
    // The list the launcher shows after this page: the page itself when it changed.
    std::optional<std::vector<std::shared_ptr<const EntryRendering>>> replacing;
    if (changed) {
      replacing.emplace();
      // Collected now because the next statement moves the entries into the event.
      for (const Entry& entry : page.data) replacing->push_back(entry.rendering);
    }
    FeedEvent event4 = FirstPage{std::move(page.data), std::move(page.next_cursor), reset_};
    const bool sent = co_await send(std::move(event4));
    if (sent) queue_bodies(std::move(jobs), replacing ? &*replacing : nullptr);
    // Safe to clear after the waits: a change that came meanwhile has only raised the signal's
    // version, and `signal_changed` sets the flag anew.
    reset_ = false;
    if (last_subscribed_sent_) {
      deadline_.reset();
    } else {
      deadline_ = clock_now() + options_.timings.poll;
    }
  }

  // `cursor` refers to the command held by the waiting caller. A reference into `earlier_cursors_`
  // would dangle after the erase.
  asio::awaitable<void> fetch_next_page(const std::string& cursor) {
    earlier_cursors_.erase(cursor);  // the list it continued goes on from the page's cursor
    std::optional<std::string> asked = cursor;
    Fetched fetched = co_await fetch(std::move(asked));
    if (!fetched.page) {
      note_failure(fetched.failure);
      // The server refuses this cursor, so the list starts over from a first page marked as a
      // reset.
      if (fetched.failure.kind == FeedFailure::Kind::Unprocessable) {
        reset_ = true;
        deadline_ = std::max(not_before_, clock_now());
      } else if (deadline_) {
        deadline_ = std::max(not_before_, *deadline_);
      }
      FeedEvent event5 = Failed{fetched.failure, true};
      co_await send(std::move(event5));
      co_return;
    }
    std::optional<std::string> next = std::move(fetched.page->next_cursor);
    // A page that names its own cursor as the next would be asked for endlessly; it is taken as
    // the end of the list.
    if (next && *next == cursor) next.reset();
    next_cursor_ = next;
    std::vector<Entry> jobs = attach_bodies(fetched.page->data);
    FeedEvent event6 = NextPage{std::move(fetched.page->data), std::move(next)};
    if (co_await send(std::move(event6))) queue_bodies(std::move(jobs), nullptr);
  }

  void follow_realtime(const std::optional<Realtime>& description) {
    if (description && validate_realtime(*description, options_.server_one, options_.web_host)) {
      // An unchanged description keeps the running connection, so ordinary polls do not reconnect.
      if (current_realtime_ && *current_realtime_ == *description) return;
      realtime_task_.cancel();
      // Comes after the cancel, when the old task can no longer write the signal. The raised
      // version makes the loop report the lost subscription if it had reported one.
      signal_->set_subscribed(false);
      current_realtime_ = *description;
      realtime_task_ = run_feed_realtime(executor_, *description, signal_, options_.web_host, options_.routing,
                                         options_.timings.realtime, options_.lookup);
    } else if (current_realtime_) {
      realtime_task_.cancel();
      signal_->set_subscribed(false);
      current_realtime_.reset();
    }
  }

  Shared& shared_;
  const FeedServiceOptions& options_;
  asio::any_io_executor executor_;
  FeedHttpClient http_;
  asio::steady_timer wake_;
  asio::steady_timer room_;
  std::shared_ptr<RealtimeSignal> signal_;
  std::mt19937 random_;

  Clock::time_point not_before_{};
  // Empty means that no fetch is scheduled.
  std::optional<Clock::time_point> deadline_;
  std::optional<std::string> next_cursor_;
  // The cursors that were current when a changed first page came and have not been followed
  // since: the launcher may hold the list they continue.
  std::unordered_set<std::string> earlier_cursors_;
  std::optional<std::pair<std::vector<Entry>, std::optional<std::string>>> first_copy_;
  bool reset_ = false;
  bool client_unusable_ = false;
  // What the receiver was last told, which can lag behind the signal.
  bool last_subscribed_sent_ = false;
  std::uint64_t last_changes_ = 0;
  std::uint64_t seen_version_ = 0;
  std::optional<Realtime> current_realtime_;
  RealtimeTask realtime_task_;
  std::shared_ptr<Rendering> rendering_ = std::make_shared<Rendering>();  // stopped when the loop ends
  std::thread renderer_;
};

asio::awaitable<void> run_feed_service(Shared& shared) {
  // The loop lives in this coroutine's frame, so its destructor runs when `run` returns or, after
  // a stop, when the runtime is destroyed.
  FetchLoop loop(shared, co_await asio::this_coro::executor,
                 FeedHttpClient(shared.options.timings.http, shared.options.routing, shared.options.lookup));
  co_await loop.run();
}

// The service's single-threaded runtime, or none when it cannot be built.
std::optional<asio::io_context> build_runtime() {
  try {
    // Thrown like a real error, so an injected fault takes the same path.
    if (const int error = platform::fault::should_fail(platform::fault::Op::Runtime, "feed")) {
      throw std::system_error(error, std::system_category());
    }
    return std::optional<asio::io_context>(std::in_place, 1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Owns `Shared` through its own pointer and so may outlive the `FeedService`.
void run_feed_service_thread(std::shared_ptr<Shared> shared) {
  ::pthread_setname_np(::pthread_self(), "feed-service");
  std::optional<asio::io_context> runtime = build_runtime();
  if (!runtime) {
    shared->fail_to_start();
  } else {
    asio::io_context& io = *runtime;
    {
      std::lock_guard lock(shared->mutex);
      shared->io = &io;
      // On a stopped runtime `run` returns at once and the loop never starts.
      if (shared->stop_requested) io.stop();
    }
    // Stops the runtime even if the push task still has work pending, which would keep `run` from
    // returning. An exception ends the service just as a normal return does.
    asio::co_spawn(io, run_feed_service(*shared), [&io](std::exception_ptr) { io.stop(); });
    io.run();
    std::lock_guard lock(shared->mutex);
    shared->io = nullptr;
  }
  runtime.reset();  // dropping the runtime ends the loop and any push task where they stand
  {
    std::lock_guard lock(shared->mutex);
    // Set after the runtime is gone, so a finished service has also joined its renderer.
    shared->finished = true;
  }
  shared->finished_changed.notify_all();
}

// The threads of dropped services, joined one after the other by a thread of their own. Never
// destroyed, so that threads left running at exit still find it.
struct EndedServices {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::thread> threads;
  // Includes the thread being joined at the moment, which has already left `threads`.
  std::size_t unjoined = 0;
  bool quit = false;
  std::thread joiner;
};

EndedServices& ended_services() {
  static auto* ended = new EndedServices;
  return *ended;
}

void join_ended_services_in_turn() {
  EndedServices& ended = ended_services();
  std::unique_lock lock(ended.mutex);
  for (;;) {
    ended.changed.wait(lock, [&] { return ended.quit || !ended.threads.empty(); });
    // Reached with an empty queue only on `quit`, so threads handed over earlier are joined first.
    if (ended.threads.empty()) return;
    std::thread thread = std::move(ended.threads.front());
    ended.threads.pop_front();
    // Joining can take long; other services must be able to hand over their threads meanwhile.
    lock.unlock();
    thread.join();
    lock.lock();
    --ended.unjoined;
    ended.changed.notify_all();
  }
}

void retire_feed_service_thread(std::thread thread) {
  EndedServices& ended = ended_services();
  std::lock_guard lock(ended.mutex);
  if (!ended.joiner.joinable()) {
    try {
      ended.joiner = std::thread(join_ended_services_in_turn);
    } catch (const std::system_error&) {
      thread.detach();  // it owns what it uses and ends once its runtime has
      return;
    }
  }
  ended.threads.push_back(std::move(thread));
  ++ended.unjoined;
  ended.changed.notify_all();
}

}  // namespace

// On false the joiner simply carries on. On true the joiner itself has ended too, and the next
// retired service starts a new one.
bool join_ended_feed_services(std::chrono::milliseconds bound) {
  EndedServices& ended = ended_services();
  std::unique_lock lock(ended.mutex);
  if (!ended.changed.wait_for(lock, bound, [&] { return ended.unjoined == 0; })) return false;
  ended.quit = true;
  ended.changed.notify_all();
  std::thread joiner = std::move(ended.joiner);
  // The joiner needs the mutex to see `quit`, so joining it under the lock would deadlock.
  lock.unlock();
  if (joiner.joinable()) joiner.join();
  lock.lock();
  ended.quit = false;
  return true;
}

FeedService::FeedService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::unique_ptr<FeedService> FeedService::start(FeedServiceOptions options) {
  auto shared = std::make_shared<Shared>(std::move(options));
  std::unique_ptr<FeedService> service(new FeedService(shared));
  service->thread_ = std::thread(run_feed_service_thread, shared);
  return service;
}

// Does not wait for the service to end; a fetch or render under way is left to the joiner thread.
FeedService::~FeedService() {
  stop();
  if (thread_.joinable()) retire_feed_service_thread(std::move(thread_));
}

// False means the command was not queued: the service has ended, commands are closed or the queue
// is full.
bool FeedService::try_send_command(FeedCommand command) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->finished || shared_->commands_closed || shared_->commands.size() >= kFeedCommandCapacity) return false;
    shared_->commands.push_back(std::move(command));
  }
  shared_->wake_runtime();
  return true;
}

// Works after the service has finished too, so a last failure can still be read.
std::optional<FeedEvent> FeedService::try_receive_event() {
  std::optional<FeedEvent> event;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->events.empty()) return std::nullopt;
    event = std::move(shared_->events.front());
    shared_->events.pop_front();
  }
  // Two kinds of waiter need room: the renderer waits on the condition variable, the loop on a
  // timer that only the runtime may cancel.
  shared_->room_changed.notify_all();
  shared_->wake_runtime();
  return event;
}

// Drops the unread events; both senders then give up, and the loop ends at its next round.
void FeedService::close_events() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->events_closed = true;
    shared_->events.clear();
  }
  shared_->room_changed.notify_all();
  shared_->wake_runtime();
}

void FeedService::close_commands() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->commands_closed = true;
  }
  shared_->wake_runtime();
}

// Only asks and returns. The loop is not resumed from where it waits; `wait_finished` tells when
// the thread is through.
void FeedService::stop() {
  std::lock_guard lock(shared_->mutex);
  shared_->stop_requested = true;
  if (shared_->io) shared_->io->stop();
}

bool FeedService::wait_finished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  return shared_->finished_changed.wait_for(lock, timeout, [&] { return shared_->finished; });
}

}  // namespace mirval::feed
