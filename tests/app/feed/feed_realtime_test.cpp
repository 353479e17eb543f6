// The push channel against our Pusher-protocol server: validation, the subscription and
// its wake-ups, the protocol's frames, the deadlines and the back-off.

#include "feed_service_fixture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/feed/feed_realtime.h"
#include "app/model/update_body.h"

namespace mirval::feed::test {
namespace {

using mirval::test::ClientFrame;
using mirval::test::PusherConnectionRecord;
using mirval::test::PusherScript;
using Records = std::vector<PusherConnectionRecord>;

TEST(ValidateRealtime, Table) {
  const std::string host(net::service_web_host());
  struct Case {
    std::string url;
    std::string channel;
    std::string event;
    bool server_one;
    bool valid;
  };
  const std::string one = "launcher-game-updates.1";
  const std::string event = "game-updates.changed";
  const Case cases[] = {
      {"wss://" + host + "/app/key", one, event, true, true},
      {"wss://" + host + ":443/app/key?protocol=7", one, event, true, true},
      {"ws://" + host + "/app/key", one, event, true, false},
      {"wss://" + host + ":8443/app/key", one, event, true, false},
      {"wss://user@" + host + "/app/key", one, event, true, false},
      {"wss://user:pw@" + host + "/app/key", one, event, true, false},
      {"wss://other.example/app/key", one, event, true, false},
      {"wss://" + host + ".evil/app/key", one, event, true, false},
      {"wss://" + host + "/app", one, event, true, false},
      {"wss://" + host + "/apps/key", one, event, true, false},
      {"wss://", one, event, true, false},
      {"wss://" + host + "/app/key", one, event, false, false},
      {"wss://" + host + "/app/key", "launcher-game-updates.3", event, false, true},
      {"wss://" + host + "/app/key", "launcher-game-updates.10", event, true, false},
      {"wss://" + host + "/app/key", one, "game-updates.created", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_realtime(Realtime{c.url, c.channel, c.event}, c.server_one, host), c.valid) << c.url;
  }
}

TEST(PusherMessages, AreCompactWithTheMembersInOrder) {
  EXPECT_EQ(pusher_subscribe_message("launcher-game-updates.1"),
            R"({"event":"pusher:subscribe","data":{"channel":"launcher-game-updates.1"}})");
  EXPECT_EQ(pusher_pong_message(), R"({"event":"pusher:pong","data":{}})");
}

std::vector<std::string> texts(const PusherConnectionRecord& record) {
  std::vector<std::string> result;
  for (const ClientFrame& frame : record.frames) {
    if (frame.kind == ClientFrame::Kind::Text) result.push_back(frame.payload);
  }
  return result;
}

bool client_pinged(const Records& records) {
  for (const auto& record : records) {
    for (const ClientFrame& frame : record.frames) {
      if (frame.kind == ClientFrame::Kind::Ping) return true;
      if (frame.kind == ClientFrame::Kind::Text && frame.payload.find("pusher:ping") != std::string::npos) return true;
    }
  }
  return false;
}

class RealtimeTest : public FeedServiceTest {
 protected:
  RealtimeTest() { api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}, .realtime = realtime_json()})); }
  ~RealtimeTest() override { services_.clear(); }  // their threads report back-offs here
  void TearDown() override { FeedServiceTest::TearDown(); }

  FeedServiceOptions scaled() {
    FeedServiceOptions o = options();
    o.timings.poll = 600s;
    o.timings.change_delay = 10ms;
    o.timings.realtime.unsubscribed = 20s;  // a loaded machine must not lose the subscription
    o.timings.realtime.first_backoff = 20ms;
    o.timings.realtime.max_backoff = 160ms;
    o.timings.realtime.on_backoff = [this](std::chrono::milliseconds delay) {
      std::lock_guard lock(backoff_mutex_);
      backoffs_.push_back(delay);
    };
    return o;
  }

  // Starts a service and waits until its push channel is subscribed.
  FeedService& subscribed(FeedServiceOptions o) {
    FeedService& service = start(std::move(o));
    EXPECT_FALSE(next<FirstPage>(service).reset);
    EXPECT_TRUE(next<RealtimeChanged>(service).subscribed);
    EXPECT_TRUE(next<FirstPage>(service).reset);  // a subscription counts as a change
    return service;
  }

  // Waits, past the polls before it, for the subscription and the first page it reloads.
  void until_subscribed(FeedService& service) {
  FeedEvent event = next_event(service);
  while (!std::holds_alternative<RealtimeChanged>(event)) event = next_event(service);
  event = next_event(service);
  while (!(std::holds_alternative<FirstPage>(event) && std::get<FirstPage>(event).reset)) event = next_event(service);
  }

  std::vector<std::chrono::milliseconds> backoffs() {
    std::lock_guard lock(backoff_mutex_);
    return backoffs_;
  }

  std::mutex backoff_mutex_;
  std::vector<std::chrono::milliseconds> backoffs_;
};

TEST_F(RealtimeTest, SubscribesAndEveryChangeReloadsTheFirstPage) {
  FeedService& service = subscribed(scaled());
  auto records = pusher_.connections();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "/app/key");
  EXPECT_EQ(records[0].origin, "https://" + std::string(net::service_web_host()));
  ASSERT_EQ(texts(records[0]).size(), 1u);
  EXPECT_EQ(texts(records[0])[0], R"({"event":"pusher:subscribe","data":{"channel":"launcher-game-updates.1"}})");

  const std::size_t before = api_.request_count();
  pusher_.send_event("game-updates.changed", "launcher-game-updates.1");
  EXPECT_TRUE(next<FirstPage>(service).reset);
  EXPECT_EQ(api_.request_count(), before + 1);
  // Events of other channels or names wake nothing; the next change does.
  pusher_.send_event("game-updates.changed", "launcher-game-updates.3");
  pusher_.send_event("other", "launcher-game-updates.1");
  pusher_.send_event("game-updates.changed", "launcher-game-updates.1");
  EXPECT_TRUE(next<FirstPage>(service).reset);
  EXPECT_EQ(api_.request_count(), before + 2);
  EXPECT_FALSE(client_pinged(pusher_.connections()));
}

// Rendering a page's bodies may take seconds (the launcher parses the article bodies): the
// page goes out at once, each entry with a placeholder; meanwhile the push channel is still
// answered, and the rendering follows the page as an event of its own.
TEST_F(RealtimeTest, APageGoesOutBeforeItsBodiesAndPingsAreAnsweredWhileTheyRender) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool closed = true;
    bool entered = false;
  };
  auto gate = std::make_shared<Gate>();
  FeedServiceOptions o = scaled();
  o.bodies.attach = [](std::vector<Entry>& entries) {
    for (Entry& entry : entries) entry.rendering = std::make_shared<const EntryRendering>(EntryRendering{{}, true});
    return entries;
  };
  o.bodies.render = [gate](const Entry& entry, std::stop_token) {
    std::unique_lock lock(gate->mutex);
    gate->entered = true;
    gate->opened.notify_all();
    gate->opened.wait(lock, [&] { return !gate->closed; });
    return std::make_shared<const EntryRendering>(EntryRendering{app::UpdateBody{entry.title, {}}, false});
  };
  FeedService& service = start(o);
  const FirstPage page = next<FirstPage>(service);
  ASSERT_FALSE(page.entries.empty());
  for (const Entry& entry : page.entries) ASSERT_TRUE(entry.rendering && entry.rendering->pending);
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->opened.wait_for(lock, 30s, [&] { return gate->entered; })) << "a body is rendering";
  }
  EXPECT_TRUE(next<RealtimeChanged>(service).subscribed);
  pusher_.send_ping_frame("while rendering");
  const bool answered = pusher_.wait_until([](const Records& records) {
    return std::ranges::any_of(records.back().frames, [](const ClientFrame& frame) {
      return frame.kind == ClientFrame::Kind::Pong && frame.payload == "while rendering";
    });
  });
  {
    std::lock_guard lock(gate->mutex);
    gate->closed = false;
    gate->opened.notify_all();
  }
  EXPECT_TRUE(answered);
  // The body held at the gate comes in its placeholder's place, whatever came meanwhile.
  std::optional<BodyRendered> rendered;
  for (int n = 0; n < 8 && !rendered; ++n) {
    FeedEvent event = next_event(service);
    if (auto* body = std::get_if<BodyRendered>(&event); body && body->placeholder == page.entries[0].rendering) {
      rendered = std::move(*body);
    }
  }
  ASSERT_TRUE(rendered);
  ASSERT_TRUE(rendered->rendering);
  EXPECT_FALSE(rendered->rendering->pending);
  EXPECT_EQ(rendered->rendering->body.title, page.entries[0].title);
}

TEST_F(RealtimeTest, NoPollingWhileSubscribedAndABurstGivesOneFetch) {
  FeedServiceOptions o = scaled();
  o.timings.poll = 50ms;
  o.timings.change_delay = 1500ms;
  FeedService& service = start(o);
  // Until the subscription the service polls; once subscribed it stops.
  until_subscribed(service);
  const std::size_t before = api_.request_count();
  for (int i = 0; i < 5; ++i) pusher_.send_event("game-updates.changed", "launcher-game-updates.1");
  EXPECT_TRUE(next<FirstPage>(service).reset);
  EXPECT_EQ(api_.request_count(), before + 1);
  std::this_thread::sleep_for(500ms);  // ten poll intervals: none may fetch
  EXPECT_EQ(api_.request_count(), before + 1);
  EXPECT_FALSE(service.try_receive_event().has_value());
}

TEST_F(RealtimeTest, AnswersPusherPingsAndPingFramesAndSubscribesOnce) {
  pusher_.set_script(PusherScript{.greet_twice = true});
  subscribed(scaled());
  pusher_.send_event("pusher:ping", "", "{}");
  pusher_.send_ping_frame("keep");
  ASSERT_TRUE(pusher_.wait_until([](const Records& records) {
    bool pong = false;
    bool pong_frame = false;
    for (const ClientFrame& frame : records.back().frames) {
      pong |= frame.kind == ClientFrame::Kind::Text && frame.payload == R"({"event":"pusher:pong","data":{}})";
      pong_frame |= frame.kind == ClientFrame::Kind::Pong && frame.payload == "keep";
    }
    return pong && pong_frame;
  }));
  const auto records = pusher_.connections();
  std::size_t subscribes = 0;
  for (const std::string& text : texts(records.back())) subscribes += text.find("pusher:subscribe") != std::string::npos;
  EXPECT_EQ(subscribes, 1u);
  EXPECT_FALSE(client_pinged(records));
}

TEST_F(RealtimeTest, AnUnansweredSubscriptionIsDroppedAfterTheUnsubscribedLimit) {
  for (auto answer : {PusherScript::Subscribe::OtherChannel, PusherScript::Subscribe::Never}) {
    pusher_.set_script(PusherScript{.subscribe = answer});
    const std::size_t before = pusher_.connection_count();
    FeedServiceOptions o = scaled();
    o.timings.realtime.unsubscribed = 400ms;
    FeedService& service = start(o);
    next<FirstPage>(service);
    // A second connection, and the server has seen the first one close.
    ASSERT_TRUE(pusher_.wait_until([&](const Records& r) { return r.size() > before + 1 && !r[before].open; }));
    const auto records = pusher_.connections();
    const auto& first = records[before];
    EXPECT_GE(first.closed_at - first.opened_at, o.timings.realtime.unsubscribed - 50ms);
    // A change before the subscription wakes nothing.
    pusher_.send_event("game-updates.changed", "launcher-game-updates.1");
    EXPECT_FALSE(service.try_receive_event().has_value());
    services_.clear();
  }
}

TEST_F(RealtimeTest, ErrorsCloseFramesOversizedFramesAndDropsEndTheConnectionAndItComesBackAfterOneStep) {
  const std::vector<std::function<void()>> faults = {
      [this] { pusher_.send_event("pusher:error", "", R"({"code":4200})"); },
      [this] { pusher_.send_close_frame(); },
      [this] { pusher_.send_raw_text_frame(65'537); },
      [this] { pusher_.drop_connections(); },
  };
  FeedService& service = subscribed(scaled());
  for (std::size_t i = 0; i < faults.size(); ++i) {
    const std::size_t backoffs_before = backoffs().size();
    faults[i]();
    EXPECT_FALSE(next<RealtimeChanged>(service).subscribed) << i;
    EXPECT_TRUE(next<RealtimeChanged>(service).subscribed) << i;
    EXPECT_TRUE(next<FirstPage>(service).reset) << i;
    const auto delays = backoffs();
    ASSERT_GT(delays.size(), backoffs_before) << i;
    EXPECT_EQ(delays[backoffs_before], 20ms) << i;  // a lost subscription is retried after the first step
  }
  EXPECT_EQ(pusher_.connection_count(), faults.size() + 1);
}

TEST_F(RealtimeTest, ASilentSubscribedConnectionIsDroppedButControlFramesKeepItAlive) {
  FeedServiceOptions o = scaled();
  o.timings.realtime.subscribed = 1500ms;
  FeedService& service = subscribed(o);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    pusher_.send_ping_frame("x");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(pusher_.connections().at(0).open);
  // Silence: dropped once the limit passes, then reconnected.
  EXPECT_FALSE(next<RealtimeChanged>(service).subscribed);
  // The client has let go; the server sees the close a moment later.
  EXPECT_TRUE(pusher_.wait_until([](const Records& r) { return !r.at(0).open; }));
  EXPECT_TRUE(next<RealtimeChanged>(service).subscribed);
}

// The first lookup outlasts the connect limit: the connection ends at the limit and the
// back-off follows. The next connection, with every limit kept, subscribes; its server then
// falls silent, and the subscribed limit drops it and polling takes over.
TEST_F(RealtimeTest, ALookupPastTheConnectLimitEndsTheConnectionAndLaterLimitsStillHold) {
  FeedServiceOptions o = scaled();
  o.timings.poll = 300ms;
  o.timings.realtime.connect = 500ms;
  o.timings.realtime.subscribed = 1500ms;
  o.timings.realtime.first_backoff = 1s;
  auto backoff_at = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  o.timings.realtime.on_backoff = [this, backoff_at](std::chrono::milliseconds) {
    std::lock_guard lock(backoff_mutex_);
    backoff_at->push_back(std::chrono::steady_clock::now());
  };
  // The fetches' lookups answer at once; the push channel's first one, the second lookup of
  // the service (the push task starts with the first page, before the next poll), takes 20 s.
  auto calls = std::make_shared<std::atomic<int>>(0);
  o.lookup = [calls](const std::string& host, std::uint16_t port) {
    if (calls->fetch_add(1) == 1) std::this_thread::sleep_for(20s);
    return system_name_lookup(host, port);
  };
  const auto until_realtime = [&](FeedService& s) {
    FeedEvent event = next_event(s);
    while (!std::holds_alternative<RealtimeChanged>(event)) event = next_event(s);
    return std::get<RealtimeChanged>(event).subscribed;
  };
  // Counted from before the start: the push channel cannot connect earlier, however late
  // this thread sees the first page.
  const auto connecting = std::chrono::steady_clock::now();
  FeedService& service = start(o);
  EXPECT_FALSE(next<FirstPage>(service).reset);
  EXPECT_TRUE(until_realtime(service));
  {
    std::lock_guard lock(backoff_mutex_);
    ASSERT_FALSE(backoff_at->empty());
    EXPECT_GE(backoff_at->front() - connecting, 500ms);
    EXPECT_LT(backoff_at->front() - connecting, 10s);  // the stuck lookup would hold it 20 s
  }
  EXPECT_EQ(pusher_.connection_count(), 1u);
  // Silence: no frame at all from the server.
  const auto subscribed_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(until_realtime(service));
  EXPECT_LT(std::chrono::steady_clock::now() - subscribed_at, 15s);
  pusher_.set_script(PusherScript{.refuse_handshake = true});
  const std::size_t before = api_.request_count();
  FeedEvent event = next_event(service);
  while (!std::holds_alternative<FirstPage>(event)) event = next_event(service);
  EXPECT_GT(api_.request_count(), before);  // polled
}

// A server that floods ping frames and never reads: the pongs soon find no room, and the
// write limit, not the subscribed limit, drops it. Filling the buffers takes a while, long
// on a loaded machine, so the limit is judged from the flood's last write, which the client
// never took in full: its last pong was due within the write limit of that.
TEST_F(RealtimeTest, APingFloodNeverReadIsDroppedWithinTheWriteLimit) {
  FeedServiceOptions o = scaled();
  o.timings.poll = 1s;
  o.timings.realtime.write = 300ms;
  o.timings.realtime.subscribed = 240s;  // far past the time filling the buffers takes
  FeedService& service = start(o);
  until_subscribed(service);
  const auto flood = std::chrono::steady_clock::now();
  pusher_.flood_pings_without_reading();
  // The next connection is refused, whenever the back-off lets it start: the feed then polls.
  pusher_.set_script(PusherScript{.refuse_handshake = true});
  // Filling the buffers took up to 55 s on the sanitizer build at load 20.
  const FeedEvent lost = next_event(service, 300s);
  ASSERT_TRUE(std::holds_alternative<RealtimeChanged>(lost));
  EXPECT_FALSE(std::get<RealtimeChanged>(lost).subscribed);
  const auto dropped = std::chrono::steady_clock::now();
  EXPECT_GE(dropped - flood, o.timings.realtime.write);
  const auto last_write = pusher_.connections().at(0).flood_last_write;
  EXPECT_LT(dropped - last_write, o.timings.realtime.write + 10s);  // a loaded machine
  // The feed falls back to polling.
  const std::size_t before = api_.request_count();
  next<FirstPage>(service);
  EXPECT_GT(api_.request_count(), before);
}

// Answers to the server's keep-alives the client has written on a connection: pong frames
// and pusher:pong messages.
std::size_t keep_alive_answers(const PusherConnectionRecord& record) {
  return static_cast<std::size_t>(std::ranges::count_if(record.frames, [](const ClientFrame& frame) {
    return frame.kind == ClientFrame::Kind::Pong ||
           (frame.kind == ClientFrame::Kind::Text && frame.payload == R"({"event":"pusher:pong","data":{}})");
  }));
}

// A keep-alive whose answer has gone out is an ordinary frame: the write limit bounds only
// an answer still unwritten, so one ping and then silence keep the subscription until the
// subscribed limit, counted from the ping, ends it. For either kind of keep-alive.
TEST_F(RealtimeTest, AnAnsweredPingKeepsTheSubscriptionUntilTheSubscribedLimit) {
  const std::pair<const char*, std::function<void()>> pings[] = {
      {"ping frame", [this] { pusher_.send_ping_frame("keep"); }},
      {"pusher:ping", [this] { pusher_.send_event("pusher:ping", "", "{}"); }},
  };
  FeedServiceOptions o = scaled();
  o.timings.realtime.write = 300ms;
  o.timings.realtime.subscribed = 3s;
  FeedService& service = subscribed(o);
  for (const auto& [kind, ping] : pings) {
    const std::size_t connection = pusher_.connection_count() - 1;
    const auto sent = std::chrono::steady_clock::now();
    ping();
    ASSERT_TRUE(pusher_.wait_until([&](const Records& r) { return keep_alive_answers(r.at(connection)) == 1; })) << kind;
    EXPECT_FALSE(next<RealtimeChanged>(service).subscribed) << kind;
    const auto dropped = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(dropped, o.timings.realtime.subscribed) << kind;
    EXPECT_LT(dropped, o.timings.realtime.subscribed + 10s) << kind;  // a loaded machine
    // Reconnected and subscribed again.
    EXPECT_TRUE(next<RealtimeChanged>(service).subscribed) << kind;
    EXPECT_TRUE(next<FirstPage>(service).reset) << kind;
  }
}

// The answer to a close frame bounds the closing that follows it: a server that sends a
// close frame and then holds the connection, never finishing the closing, is dropped within
// the write limit, not at the subscribed limit.
TEST_F(RealtimeTest, AClosingTheServerNeverFinishesEndsWithinTheWriteLimit) {
  FeedServiceOptions o = scaled();
  o.timings.realtime.write = 300ms;
  o.timings.realtime.subscribed = 60s;
  FeedService& service = subscribed(o);
  const auto sent = std::chrono::steady_clock::now();
  pusher_.send_close_frame_and_hold();
  EXPECT_FALSE(next<RealtimeChanged>(service).subscribed);
  const auto dropped = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(dropped, o.timings.realtime.write);
  EXPECT_LT(dropped, o.timings.realtime.write + 10s);  // a loaded machine
}

// Pongs of the pusher:ping event that the client has written on the last connection.
std::size_t pongs(const Records& records) {
  if (records.empty()) return 0;
  std::size_t count = 0;
  for (const std::string& text : texts(records.back())) count += text == R"({"event":"pusher:pong","data":{}})";
  return count;
}

// Frames the client must ignore, a subscription answer before the subscribe or for another
// channel, and changes before the subscription: none of them wakes the fetch loop. A
// pusher:ping sent behind them proves that the client has read them, since it answers in
// order; a reload then shows whether any of them counted as a change.
TEST_F(RealtimeTest, FramesOutOfTurnOrOfNoUseWakeNothing) {
  pusher_.set_script(PusherScript{.subscribe = PusherScript::Subscribe::Never, .greet = false});
  FeedServiceOptions o = scaled();
  o.timings.realtime.unsubscribed = 600s;  // the unanswered subscription must outlive the test
  FeedService& service = start(o);
  next<FirstPage>(service);
  ASSERT_TRUE(pusher_.wait_until([](const Records& r) { return !r.empty(); }));
  std::size_t answered = 0;
  const auto reload_shows_no_change = [&](const char* step) {
    pusher_.send_event("pusher:ping", "");
    ++answered;
    ASSERT_TRUE(pusher_.wait_until([&](const Records& r) { return pongs(r) == answered; })) << step;
    ASSERT_TRUE(service.try_send_command(std::nullopt));
    EXPECT_FALSE(next<FirstPage>(service).reset) << step;
  };
  const std::string one = "launcher-game-updates.1";

  // Before any greeting: no subscribe has been sent, so a subscription answer is not one.
  pusher_.send_event("pusher_internal:subscription_succeeded", one);
  pusher_.send_event("game-updates.changed", one);
  reload_shows_no_change("before the greeting");

  pusher_.send_text(PusherTestServer::kConnectionEstablished);
  ASSERT_TRUE(pusher_.wait_until([](const Records& r) {
    for (const std::string& text : texts(r.back())) if (text.find("pusher:subscribe") != std::string::npos) return true;
    return false;
  }));
  pusher_.send_event("pusher_internal:subscription_succeeded", "launcher-game-updates.3");
  pusher_.send_event("game-updates.changed", one);
  pusher_.send_text("not JSON");
  pusher_.send_text(R"({"event":7,"channel":"launcher-game-updates.1"})");
  pusher_.send_binary_frame(R"({"event":"pusher_internal:subscription_succeeded","channel":"launcher-game-updates.1"})");
  pusher_.send_pong_frame("unasked");
  reload_shows_no_change("subscribe sent, not answered");

  // The answer for the channel subscribes; only then do changes count.
  pusher_.send_event("pusher_internal:subscription_succeeded", one);
  EXPECT_TRUE(next<RealtimeChanged>(service).subscribed);
  EXPECT_TRUE(next<FirstPage>(service).reset);
  pusher_.send_text(R"({"event":"game-updates.changed"})");  // no channel
  pusher_.send_text(R"({"event":"game-updates.changed","channel":1})");
  reload_shows_no_change("subscribed, changes without the channel");
  pusher_.send_event("game-updates.changed", one);
  EXPECT_TRUE(next<FirstPage>(service).reset);
  EXPECT_EQ(pusher_.connection_count(), 1u);
  EXPECT_FALSE(client_pinged(pusher_.connections()));
}

TEST_F(RealtimeTest, AnEarlierPollStaysAheadOfTheDelayAfterAChange) {
  FeedServiceOptions o = scaled();
  o.timings.poll = 200ms;
  o.timings.change_delay = 600s;
  FeedService& service = start(o);
  FeedEvent event = next_event(service);
  while (!std::holds_alternative<RealtimeChanged>(event)) event = next_event(service);
  // The subscription counts as a change; the poll already due comes first and carries it.
  EXPECT_TRUE(next<FirstPage>(service).reset);
}

TEST_F(RealtimeTest, ALostSubscriptionFallsBackToPolling) {
  FeedServiceOptions o = scaled();
  o.timings.poll = 300ms;
  FeedService& service = start(o);
  until_subscribed(service);
  // Subscribed: nothing is scheduled. The server now refuses every new connection.
  pusher_.set_script(PusherScript{.refuse_handshake = true});
  const auto lost = std::chrono::steady_clock::now();
  const std::size_t before = api_.request_count();
  pusher_.drop_connections();
  EXPECT_FALSE(next<RealtimeChanged>(service).subscribed);
  EXPECT_FALSE(next<FirstPage>(service).reset);
  EXPECT_FALSE(next<FirstPage>(service).reset);  // and again: polling goes on
  const auto requests = api_.requests();
  ASSERT_GE(requests.size(), before + 2);
  EXPECT_GE(requests[before].at - lost, 300ms);
  EXPECT_GE(requests[before + 1].at - requests[before].at, 300ms);
}

// A first page without the description ends the push task and polling takes over; a
// different description replaces the connection; the same one leaves it alone.
TEST_F(RealtimeTest, TheFirstPagesDescriptionStartsReplacesAndEndsThePushTask) {
  FeedServiceOptions o = scaled();
  o.timings.poll = 300ms;
  FeedService& service = start(o);
  until_subscribed(service);
  ASSERT_TRUE(service.try_send_command(std::nullopt));  // the same description again
  EXPECT_FALSE(next<FirstPage>(service).reset);
  EXPECT_EQ(pusher_.connection_count(), 1u);

  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  pusher_.send_event("game-updates.changed", "launcher-game-updates.1");
  EXPECT_TRUE(next<FirstPage>(service).reset);
  EXPECT_FALSE(next<RealtimeChanged>(service).subscribed);
  EXPECT_TRUE(pusher_.wait_until([](const Records& r) { return !r.at(0).open; }));
  EXPECT_FALSE(next<FirstPage>(service).reset);  // polled again

  const std::string other = fmt::format("wss://{}/app/other", net::service_web_host());
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}, .realtime = realtime_json(1, other)}));
  FeedEvent event = next_event(service);
  while (!std::holds_alternative<RealtimeChanged>(event)) event = next_event(service);
  EXPECT_TRUE(std::get<RealtimeChanged>(event).subscribed);
  const auto records = pusher_.connections();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].target, "/app/other");
}

TEST_F(RealtimeTest, RefusedHandshakesBackOffDoublingToTheCap) {
  pusher_.set_script(PusherScript{.refuse_handshake = true});
  FeedService& service = start(scaled());
  next<FirstPage>(service);
  while (backoffs().size() < 6) std::this_thread::sleep_for(10ms);
  const auto delays = backoffs();
  const std::vector<std::chrono::milliseconds> expected = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 6), expected);
}

}  // namespace
}  // namespace mirval::feed::test
