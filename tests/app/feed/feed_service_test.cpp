// The feed service against the loopback HTTPS server: the request, the body limits, the
// status mapping, acceptance, rate limits, the schedule and the commands.

#include "feed_service_fixture.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <thread>

#include "core/common/date_time.h"
#include "platform/fault_injection.h"
#include "support/event_limit.h"
#include "support/small_stack.h"

namespace mirval::feed::test {
namespace {

using Kind = FeedFailure::Kind;
using Ids = std::vector<std::uint64_t>;

// The flag picks the server id: 1 when true, 3 when false. The cursor comes last and is
// form-encoded, so a space becomes `+`, a literal `+` becomes `%2B`, and even `~` is escaped.
TEST(FeedQuery, PairsInOrderAndTheCursorFormEncoded) {
  EXPECT_EQ(build_feed_query("h.example", true, Language::Russian, std::nullopt),
            "https://h.example/api/v1/launcher/game-updates?server_id=1&locale=ru");
  EXPECT_EQ(build_feed_query("h.example", false, Language::English, "a+b/c= d~"),
            "https://h.example/api/v1/launcher/game-updates?server_id=3&locale=en&cursor=a%2Bb%2Fc%3D+d%7E");
}

TEST(RetryAfter, Table) {
  using namespace std::chrono;
  // The half second shows whether dates keep their fraction: 00:02:00 minus 00:00:00.5 is 119.5 s.
  const auto now = system_clock::time_point(sys_days{2025y / March / 1}) + 500ms;
  struct Case {
    std::optional<std::string> value;
    nanoseconds expected;
  };
  // Results lie between 1 s and 3600 s, and a missing or unreadable value gives 60 s. A leading
  // plus is accepted, but a minus sign, surrounding spaces or a control character make the value
  // unreadable. 18446744073709551615 is the largest unsigned 64-bit number, so it still counts as
  // a number and is capped at an hour; one more no longer fits and falls to 60 s.
  const Case cases[] = {
      {std::nullopt, 60s},
      {"0", 1s},
      {"120", 120s},
      {"+5", 5s},
      {"-5", 60s},
      {" 5", 60s},
      {"5 ", 60s},
      {"5\x01", 60s},
      {"3599", 3'599s},
      {"3600", 3'600s},
      {"999999999", 3'600s},  // longer than an hour counts as one hour
      {"999999999999", 3'600s},
      {"18446744073709551615", 3'600s},
      {"18446744073709551616", 60s},  // does not fit: read as a date, which it is not
      {"Sat, 01 Mar 2025 00:02:00 GMT", 119s + 500ms},  // a date keeps the fraction
      {"Saturday, 01-Mar-25 00:00:10 GMT", 9s + 500ms},
      {"Sat Mar  1 00:00:03 2025", 2s + 500ms},
      {"Sat, 01 Mar 2025 00:00:01 GMT", 1s},  // half a second away: at least 1 s
      {"Fri, 28 Feb 2025 00:00:00 GMT", 1s},  // past
      {"Sat, 01 Mar 2025 00:02:00 UTC", 60s},
      {"Sun, 01 Mar 2026 00:00:00 GMT", 3'600s},
      {"soon", 60s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_retry_after(c.value, now), c.expected) << c.value.value_or("(none)");
  }
}

TEST(FeedTimingsDefaults, AreThoseOfTheProtocol) {
  // Other tests shorten these values through `FeedServiceOptions::timings`; this one pins the
  // defaults, so a change to them has to be made here as well.
  const FeedTimings t;
  EXPECT_EQ(t.poll, 60s);
  EXPECT_EQ(t.change_delay, 450ms);
  EXPECT_EQ(t.join_bound, 2s);
  EXPECT_EQ(t.http.connect_timeout, 8s);
  EXPECT_EQ(t.http.total_timeout, 15s);
  EXPECT_EQ(t.http.body_limit, 1'048'576u);
  EXPECT_EQ(t.http.user_agent, "MIRVAL-Launcher/1.0");
  EXPECT_EQ(t.realtime.connect, 10s);
  EXPECT_EQ(t.realtime.write, 8s);
  EXPECT_EQ(t.realtime.unsubscribed, 12s);
  EXPECT_EQ(t.realtime.subscribed, 125s);
  EXPECT_EQ(t.realtime.first_backoff, 1s);
  EXPECT_EQ(t.realtime.max_backoff, 60s);
}

TEST_F(FeedServiceTest, SendsTheExactRequestAndPagesWithAnEncodedCursor) {
  // The cursor holds `+`, `/` and `=`, characters that change under form encoding. The page is
  // registered under the raw cursor, while the request target checked below carries the encoded
  // one.
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {3, 2}, .cursor = "a+b/c="}));
  api_.set_page("1", "ru", "a+b/c=", page_json({.ids = {1}}));
  FeedService& service = start();
  FirstPage first = next<FirstPage>(service);
  EXPECT_EQ(ids_of(first.entries), (Ids{3, 2}));
  EXPECT_EQ(first.next_cursor, "a+b/c=");
  EXPECT_FALSE(first.reset);
  // A command that holds a cursor asks for the page after it; `std::nullopt`, used in later tests,
  // asks for the first page again.
  ASSERT_TRUE(service.try_send_command("a+b/c="));
  NextPage second = next<NextPage>(service);
  EXPECT_EQ(ids_of(second.entries), (Ids{1}));
  EXPECT_EQ(second.next_cursor, std::nullopt);

  const auto requests = api_.requests();
  // Exactly two requests: the default poll interval of 60 s keeps a scheduled reload out of the
  // list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/launcher/game-updates?server_id=1&locale=ru");
  EXPECT_EQ(requests[1].target, "/api/v1/launcher/game-updates?server_id=1&locale=ru&cursor=a%2Bb%2Fc%3D");
  EXPECT_EQ(requests[0].accept, "application/json");
  EXPECT_EQ(requests[0].user_agent, "MIRVAL-Launcher/1.0");
  EXPECT_EQ(requests[0].host, net::service_web_host());
}

TEST_F(FeedServiceTest, BodiesUpToOneMebibyteAreAcceptedInEitherFraming) {
  const std::string page = page_json({.ids = {1}});
  for (auto framing : {mirval::test::BodyFraming::Length, mirval::test::BodyFraming::Chunked}) {
    for (std::size_t size : {1'048'576u, 1'048'577u}) {
      // Spaces after the closing brace are legal JSON, so both bodies parse to the same page and
      // differ only in size: the first is exactly the limit, the second one byte over it.
      Reply reply = Reply::with_status(200, page + std::string(size - page.size(), ' '));
      reply.framing = framing;
      api_.set_reply("1", "ru", std::nullopt, reply);
      FeedService& service = start();
      FeedEvent event = next_event(service);
      if (size == 1'048'576u) {
        EXPECT_TRUE(std::holds_alternative<FirstPage>(event)) << size;
      } else {
        ASSERT_TRUE(std::holds_alternative<Failed>(event)) << size;
        // An oversized body is reported as a plain `other` failure, with nothing to tell it from
        // other bad answers.
        EXPECT_EQ(std::get<Failed>(event).outcome, FeedFailure::other());
      }
    }
  }
}

TEST_F(FeedServiceTest, StatusesAndBadBodiesMapToFailures) {
  Reply cut = Reply::with_status(200, page_json({.ids = {1, 2, 3}}));
  cut.drop_after = 20;
  Reply limited = Reply::with_status(429);
  limited.headers = {{"Retry-After", "7"}};
  Reply moved = Reply::with_status(301);
  moved.headers = {{"Location", "/elsewhere"}};
  // Ids 1 to 21, one entry more than the 20 a page may hold.
  std::vector<std::uint64_t> many(21);
  std::iota(many.begin(), many.end(), 1);
  struct Case {
    const char* name;
    Reply reply;
    std::optional<FeedFailure> failure;  // none: accepted
  };
  // A page is refused as a whole when one part does not fit the request: a different server id, a
  // different locale, or a single entry of another server. A missing locale is accepted, as the
  // other tests show, and so is one equal to the requested `ru`. The deeply nested case must end
  // as a failure and not exhaust the stack of the thread that parses it.
  const Case cases[] = {
      {"404", Reply::with_status(404), FeedFailure::not_found()},
      {"422", Reply::with_status(422), FeedFailure::unprocessable()},
      {"429", limited, FeedFailure::rate_limited(7s)},
      {"500", Reply::with_status(500), FeedFailure::other()},
      {"301 not followed", moved, FeedFailure::other()},
      {"cut off", cut, FeedFailure::other()},
      {"not a page", Reply::with_status(200, "{}"), FeedFailure::other()},
      {"21 entries", Reply::with_status(200, page_json({.ids = many})), FeedFailure::other()},
      {"other server", Reply::with_status(200, page_json({.ids = {1}, .server = 3})), FeedFailure::other()},
      {"other locale", Reply::with_status(200, page_json({.ids = {1}, .locale = "en"})), FeedFailure::other()},
      {"own locale", Reply::with_status(200, page_json({.ids = {1}, .locale = "ru"})), std::nullopt},
      {"entry of another server", Reply::with_status(200, R"({"server":{"id":1},"data":[)" + entry_json(1, 3) + "]}"),
       FeedFailure::other()},
      {"nested 200,000 deep",
       Reply::with_status(200, R"({"server":{"id":1},"data":[],"meta":)" + mirval::test::deeply_nested_json(200'000) + "}"),
       FeedFailure::other()},
  };
  // Each case starts its own service, since a running one would wait for its next poll to see the
  // new reply. The 429 case sets a limit that services share, so the case after it gets its event
  // only once those 7 s have passed, well within the 60 s `next_event` allows.
  for (const Case& c : cases) {
    api_.set_reply("1", "ru", std::nullopt, c.reply);
    FeedService& service = start();
    FeedEvent event = next_event(service);
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<Failed>(event)) << c.name;
      EXPECT_EQ(std::get<Failed>(event).outcome, *c.failure) << c.name;
      // These are failures of the first page, so `paging` is false; it is true for failures of a
      // cursor command.
      EXPECT_FALSE(std::get<Failed>(event).paging) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<FirstPage>(event)) << c.name;
    }
  }
  // The redirect target was not requested, so the 301 was itself taken as the answer.
  EXPECT_EQ(server_.request_count("/elsewhere"), 0u);
}

TEST_F(FeedServiceTest, ASlowAnswerAndACertificateForAnotherHostAreNoAnswer) {
  FeedServiceOptions o = options();
  o.timings.http.total_timeout = 1s;  // scaled: the limit runs from connecting to the end of the body
  Reply stalled_body = Reply::with_status(200, page_json({.ids = {1}}));
  // The two replies stall at different points, one after part of the answer has been sent and one
  // before the headers. Each stall of 60 s is far longer than the 1 s limit, so the limit has to
  // end the fetch in both phases.
  stalled_body.stall_after = 10;
  stalled_body.stall = 60s;
  Reply stalled_headers = Reply::with_status(200, page_json({.ids = {1}}));
  stalled_headers.stall_before_headers = 60s;
  for (const Reply& reply : {stalled_body, stalled_headers}) {
    api_.set_reply("1", "ru", std::nullopt, reply);
    FeedService& service = start(o);
    EXPECT_EQ(next<Failed>(service).outcome, FeedFailure::other());
  }

  // A host name the server's certificate does not name, routed to the same server.
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  FeedServiceOptions other = options();
  other.web_host = "feed.other.example";
  // The entry sends connections for this host name to the local server's port. The connection
  // itself therefore succeeds, and the failure comes from the check of the certificate's name.
  other.routing.connect_to.push_back(fmt::format("feed.other.example:443:127.0.0.1:{}", server_.port()));
  FeedService& service = start(other);
  EXPECT_EQ(next<Failed>(service).outcome, FeedFailure::other());
  // The two requests counted are those of the stalled replies above.
  EXPECT_EQ(api_.request_count(), 2u) << "the TLS handshake fails before any request";
}

// The system bundle is read only when a handshake needs it; it must then be read. No extra
// authority is named here: the test authority is trusted only as the system's bundle, named
// by the standard variable, as a player's machine names its own.
TEST_F(FeedServiceTest, TheSystemBundleIsTrustedAtTheFirstHandshakeThatNeedsIt) {
  ::setenv("SSL_CERT_FILE", mirval::test::TestCertificates::ca_file().c_str(), 1);
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {2, 1}}));
  FeedServiceOptions o = options();
  // With the extra authority removed, the handshake can succeed only through the bundle that
  // `SSL_CERT_FILE` names.
  o.routing.extra_ca_file.clear();
  FeedService& service = start(o);
  EXPECT_EQ(ids_of(next<FirstPage>(service).entries), (Ids{2, 1}));
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(FeedServiceTest, AcceptsTwentyEntriesAndKeepsTheFirstOfARepeatedId) {
  // Four ids with 5 given twice, then 10 to 25, make 20 entries. The limit of 20 applies to the
  // entries as sent, and dropping the second 5 leaves 19.
  std::vector<std::uint64_t> twenty = {5, 4, 5, 3};
  for (std::uint64_t id = 10; twenty.size() < 20; ++id) twenty.push_back(id);
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = twenty}));
  FeedService& service = start();
  FirstPage page = next<FirstPage>(service);
  ASSERT_EQ(page.entries.size(), 19u);
  // The order of the page is kept, with 5 in its first position, so the repeat is removed from the
  // later place.
  EXPECT_EQ(ids_of(page.entries)[0], 5u);
  EXPECT_EQ(ids_of(page.entries)[1], 4u);
  EXPECT_EQ(ids_of(page.entries)[2], 3u);
}

TEST_F(FeedServiceTest, NextPageCommandsFollowTheCursor) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {9}, .cursor = "c1"}));
  // If the repeated cursor were passed on, a reader could ask for the same page for ever. The
  // service reports no next cursor instead, which ends paging.
  api_.set_page("1", "ru", "c1", page_json({.ids = {8}, .cursor = "c1"}));  // gives back the cursor asked for
  FeedService& service = start();
  next<FirstPage>(service);
  // Accepting a command means only that it was queued. Whether its cursor is one the service will
  // follow is decided later, and the refusal arrives as an event with `paging` set.
  ASSERT_TRUE(service.try_send_command("other"));
  Failed refused = next<Failed>(service);
  EXPECT_EQ(refused.outcome, FeedFailure::other());
  EXPECT_TRUE(refused.paging);
  EXPECT_EQ(api_.request_count(), 1u);  // refused without a request

  ASSERT_TRUE(service.try_send_command("c1"));
  NextPage page = next<NextPage>(service);
  EXPECT_EQ(ids_of(page.entries), (Ids{8}));
  EXPECT_EQ(page.next_cursor, std::nullopt);
  ASSERT_TRUE(service.try_send_command("c1"));  // paging has ended
  EXPECT_TRUE(next<Failed>(service).paging);
  // Still two requests, the first page and `c1`: the repeated command was refused without asking
  // the server.
  EXPECT_EQ(api_.request_count(), 2u);
}

TEST_F(FeedServiceTest, AnUnchangedFirstPageKeepsThePagingPosition) {
  FeedServiceOptions o = options();
  // The short interval makes polls fall between the commands, which is the situation under test.
  // Because of it, first pages can turn up before the awaited next page, and the loops below skip
  // them.
  o.timings.poll = 50ms;
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {9}, .cursor = "c1"}));
  api_.set_page("1", "ru", "c1", page_json({.ids = {8}, .cursor = "c2"}));
  api_.set_page("1", "ru", "c2", page_json({.ids = {7}}));
  FeedService& service = start(o);
  next<FirstPage>(service);
  ASSERT_TRUE(service.try_send_command("c1"));
  // Polls may deliver further first pages meanwhile; each is unchanged.
  FeedEvent event = next_event(service);
  while (std::holds_alternative<FirstPage>(event)) event = next_event(service);
  ASSERT_TRUE(std::holds_alternative<NextPage>(event));
  FirstPage polled = next<FirstPage>(service);  // the next poll: unchanged, delivered anyway
  // The polled page still names `c1`, its own continuation, although paging has already moved on
  // to `c2`. The service must not go back to `c1` on account of it.
  EXPECT_EQ(polled.next_cursor, "c1");
  ASSERT_TRUE(service.try_send_command("c2"));  // the position reached by paging still counts
  event = next_event(service);
  while (std::holds_alternative<FirstPage>(event)) event = next_event(service);
  ASSERT_TRUE(std::holds_alternative<NextPage>(event));
  EXPECT_EQ(ids_of(std::get<NextPage>(event).entries), (Ids{7}));
}

// A changed first page while the launcher holds the pages below the old one: the cursor that
// continued them still counts, once; the new page's own counts too.
TEST_F(FeedServiceTest, AChangedFirstPageKeepsTheCursorOfThePagesBelowIt) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {9}, .cursor = "c1"}));
  api_.set_page("1", "ru", "c1", page_json({.ids = {8}, .cursor = "c2"}));
  api_.set_page("1", "ru", "c2", page_json({.ids = {7}, .cursor = "c3"}));
  api_.set_page("1", "ru", "d1", page_json({.ids = {9}, .cursor = "d2"}));
  FeedService& service = start();
  next<FirstPage>(service);
  ASSERT_TRUE(service.try_send_command("c1"));
  EXPECT_EQ(next<NextPage>(service).next_cursor, "c2");
  // The entry 10 is new on top, so the first page has changed and now continues at `d1`. The
  // service still has to accept `c2`, which continues the older pages already delivered.
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {10, 9}, .cursor = "d1"}));
  ASSERT_TRUE(service.try_send_command(std::nullopt));
  EXPECT_EQ(next<FirstPage>(service).next_cursor, "d1");
  ASSERT_TRUE(service.try_send_command("c2"));
  NextPage below = next<NextPage>(service);
  EXPECT_EQ(ids_of(below.entries), (Ids{7}));
  EXPECT_EQ(below.next_cursor, "c3");
  // Taken after `c2` was answered, so the comparison below shows that the second `c2` sent no
  // request.
  const std::size_t asked = api_.request_count();
  ASSERT_TRUE(service.try_send_command("c2"));  // followed already
  EXPECT_TRUE(next<Failed>(service).paging);
  EXPECT_EQ(api_.request_count(), asked);
}

// One command leads to two events in a fixed order: first the paging failure, then the first page
// with `reset` set. The test sends no command for that reload.
TEST_F(FeedServiceTest, A422ForAFollowingPageReloadsTheFirstPageWithReset) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {9}, .cursor = "c1"}));
  api_.set_reply("1", "ru", "c1", Reply::with_status(422));
  FeedService& service = start();
  EXPECT_FALSE(next<FirstPage>(service).reset);
  ASSERT_TRUE(service.try_send_command("c1"));
  Failed failed = next<Failed>(service);
  EXPECT_EQ(failed.outcome, FeedFailure::unprocessable());
  EXPECT_TRUE(failed.paging);
  // `reset` was false on the initial load and is true here, which lets the receiver tell a restart
  // of paging from an ordinary reload.
  EXPECT_TRUE(next<FirstPage>(service).reset);
}

TEST_F(FeedServiceTest, PollsOnTheScheduleAndReloadsOnCommand) {
  FeedServiceOptions o = options();
  o.timings.poll = 100ms;
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  FeedService& service = start(o);
  for (int i = 0; i < 3; ++i) next<FirstPage>(service);
  const auto requests = api_.requests();
  ASSERT_GE(requests.size(), 3u);
  // The spacing is taken from the times the server recorded, not from when the test took the
  // events, so a slow test thread does not distort it.
  EXPECT_GE(requests[2].at - requests[1].at, 100ms);

  // At 600 s the next poll lies far beyond the 60 s `next_event` waits, so the second page can
  // come only from the command. The first service goes on polling, but its events go to its own
  // channel.
  o.timings.poll = 600s;
  FeedService& quiet = start(o);
  next<FirstPage>(quiet);
  EXPECT_TRUE(quiet.try_send_command(std::nullopt));
  next<FirstPage>(quiet);
}

TEST_F(FeedServiceTest, ARateLimitHoldsBackTheNextFetchAndAServiceStartedMeanwhile) {
  FeedServiceOptions o = options();
  o.timings.poll = 50ms;
  Reply limited = Reply::with_status(429);
  limited.headers = {{"Retry-After", "2"}};
  api_.set_reply("1", "ru", std::nullopt, limited);
  // The English request has a good page ready from the start, so any delay it shows comes from the
  // limit and not from its reply.
  api_.set_page("1", "en", std::nullopt, page_json({.ids = {1}, .locale = "en"}));
  FeedService& russian = start(o);
  EXPECT_EQ(next<Failed>(russian).outcome, FeedFailure::rate_limited(2s));
  // The limit is measured from the time the server recorded for the 429 request, before the page
  // is made available again.
  const auto limited_at = api_.requests().back().at;
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));

  // A new service with another language, started while the 2 s limit runs. It has met no 429
  // itself, so its first request can be held back only by state the services share.
  FeedService& english = start(options(true, Language::English));
  next<FirstPage>(english);
  next<FirstPage>(russian);
  // Covers both services: whatever request came after the 429, in either language, must be at
  // least 2 s later.
  for (const auto& request : api_.requests()) {
    if (request.at > limited_at) {
      EXPECT_GE(request.at - limited_at, 2s) << request.target;
    }
  }
}

// The schedule's clock runs 1800 times as fast: an hour passes in two seconds.
TEST_F(FeedServiceTest, AHugeRetryAfterHoldsTheFeedBackForOneHour) {
  FeedServiceOptions o = options();
  // 3600 s of schedule time divided by 1800 is 2 s of real time.
  o.timings.clock.rate = 1800;
  Reply limited = Reply::with_status(429);
  limited.headers = {{"Retry-After", "999999999999"}};
  api_.set_reply("1", "ru", std::nullopt, limited);
  FeedService& service = start(o);
  EXPECT_EQ(next<Failed>(service).outcome, FeedFailure::rate_limited(3600s));
  const auto limited_at = api_.requests().back().at;
  // Read after the failure event, so it is no earlier than the moment the limit was set plus one
  // hour. The stored time may therefore not exceed it.
  const auto hour_later = o.timings.clock.now() + 3600s;
  ASSERT_TRUE(feed_not_before());
  EXPECT_LE(*feed_not_before(), hour_later);
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  next<FirstPage>(service);
  // The server records real time, so the pause is compared with 2 s and not with 3600 s. The upper
  // bound of 20 s equals ten hours of the fast clock and leaves room for a loaded machine.
  const auto resumed = api_.requests().back().at - limited_at;
  EXPECT_GE(resumed, 2s);   // one hour of the schedule's clock
  EXPECT_LT(resumed, 20s);  // not ten hours, nor a year
}

TEST_F(FeedServiceTest, AServiceThatCannotBuildItsRuntimeOrClientSendsOneFailure) {
  // The two faults hit different stages of the start, the runtime and the TLS setup, and must look
  // the same from outside: one failure that is not about paging, then the end of the thread.
  for (const auto op : {platform::fault::Op::Runtime, platform::fault::Op::Tls}) {
    platform::fault::clear();
    platform::fault::inject(op, ENOMEM);
    FeedService& service = start();
    const Failed failed = next<Failed>(service);
    EXPECT_EQ(failed.outcome, FeedFailure::other());
    EXPECT_FALSE(failed.paging);
    // Waiting for the end first makes the next check final: once the thread has finished, no
    // second event can still be on its way.
    EXPECT_TRUE(service.wait_finished(60s));
    EXPECT_FALSE(service.try_receive_event().has_value());
    EXPECT_EQ(api_.request_count(), 0u);
  }
  // The injected fault belongs to the program and not to this fixture, so it is cleared before
  // other tests run.
  platform::fault::clear();
}

// TLS is set up by the first request whose name lookup succeeds: while no name is found (a
// start without a network) the service never builds its TLS configuration.
TEST_F(FeedServiceTest, TlsIsSetUpOnlyOnceANameIsFound) {
  platform::fault::clear();
  FeedServiceOptions offline = options();
  // Fails at once, as a resolver does without a network, so the fetch ends before there is an
  // address to connect to.
  offline.lookup = [](const std::string&, std::uint16_t) -> LookupResult {
    return std::unexpected(boost::asio::error::host_not_found);
  };
  EXPECT_EQ(next<Failed>(start(offline)).outcome, FeedFailure::other());
  EXPECT_EQ(platform::fault::calls(platform::fault::Op::Tls), 0);

  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  EXPECT_EQ(ids_of(next<FirstPage>(start()).entries), (Ids{1}));
  // At least one, not exactly one: the test does not depend on how often TLS is set up after a
  // name is found.
  EXPECT_GE(platform::fault::calls(platform::fault::Op::Tls), 1);
}

// The name lookup counts into the 8 s connect limit: with a short limit injected, then with
// the real one.
TEST_F(FeedServiceTest, ASlowNameLookupEndsTheFetchWithinItsConnectLimit) {
  for (const auto limit : {300ms, 8'000ms}) {
    FeedServiceOptions o = options();
    o.timings.http.connect_timeout = limit;
    // The lookup blocks for 30 s, longer than either limit, so a fetch that waited for it to
    // return would miss the upper bound below.
    o.lookup = slow_lookup(30s);
    const auto started = std::chrono::steady_clock::now();
    FeedService& service = start(o);
    EXPECT_EQ(next<Failed>(service).outcome, FeedFailure::other());
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the failure came from the connect limit running out and not from
    // an early error.
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + mirval::test::kLoadAllowance);  // the lookup alone would take 30 s
    EXPECT_EQ(api_.request_count(), 0u);
  }
  // Dropping services in the middle of their lookups waits for none of them (each would
  // take the rest of its 30 s).
  const auto dropping = std::chrono::steady_clock::now();
  services_.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - dropping, mirval::test::kLoadAllowance);
}

TEST_F(FeedServiceTest, AFailedFirstPageIsFetchedAgainAfterThePollInterval) {
  FeedServiceOptions o = options();
  o.timings.poll = 300ms;
  api_.set_reply("1", "ru", std::nullopt, Reply::with_status(500));
  FeedService& service = start(o);
  Failed failed = next<Failed>(service);
  EXPECT_EQ(failed.outcome, FeedFailure::other());
  EXPECT_FALSE(failed.paging);
  // The good page is set only after the first failure was seen. On a slow machine another poll may
  // already have met the 500, so the loop below skips such failures.
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  FeedEvent event = next_event(service);
  while (std::holds_alternative<Failed>(event)) event = next_event(service);  // a slow test thread
  ASSERT_TRUE(std::holds_alternative<FirstPage>(event));
  const auto requests = api_.requests();
  // Checks the gap between each pair of neighbouring requests, so a failure neither shortens the
  // interval nor causes an immediate retry.
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].at - requests[i - 1].at, 300ms) << i;
}

TEST_F(FeedServiceTest, ANextPageCommandWhileARateLimitRunsIsRefusedWithoutARequest) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {9}, .cursor = "c1"}));
  FeedService& service = start();
  next<FirstPage>(service);
  Reply limited = Reply::with_status(429);
  limited.headers = {{"Retry-After", "600"}};
  api_.set_reply("1", "ru", std::nullopt, limited);
  // The reload meets the 429 and starts the limit. The cursor `c1` from the first load stays
  // current, since the failed reload brought no new page.
  ASSERT_TRUE(service.try_send_command(std::nullopt));
  Failed reload = next<Failed>(service);
  EXPECT_EQ(reload.outcome, FeedFailure::rate_limited(600s));
  EXPECT_FALSE(reload.paging);
  ASSERT_TRUE(service.try_send_command("c1"));  // the cursor is the current one, but the limit runs
  Failed refused = next<Failed>(service);
  // The refusal is reported as `other` and not as a rate limit, because the server was not asked.
  // The two requests counted below are the first load and the reload.
  EXPECT_EQ(refused.outcome, FeedFailure::other());
  EXPECT_TRUE(refused.paging);
  EXPECT_EQ(api_.request_count(), 2u);
}

TEST_F(FeedServiceTest, AFollowingPageRefusedWithARateLimitHoldsBackTheScheduledPoll) {
  FeedServiceOptions o = options();
  o.timings.poll = 300ms;
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {9}, .cursor = "c1"}));
  Reply limited = Reply::with_status(429);
  limited.headers = {{"Retry-After", "2"}};
  api_.set_reply("1", "ru", "c1", limited);
  FeedService& service = start(o);
  next<FirstPage>(service);
  ASSERT_TRUE(service.try_send_command("c1"));
  FeedEvent event = next_event(service);
  while (std::holds_alternative<FirstPage>(event)) event = next_event(service);  // polls before the command
  ASSERT_TRUE(std::holds_alternative<Failed>(event));
  EXPECT_EQ(std::get<Failed>(event).outcome, FeedFailure::rate_limited(2s));
  EXPECT_TRUE(std::get<Failed>(event).paging);
  // The poll that was due 300 ms after the first page waits for the end of the limit.
  next<FirstPage>(service);
  const auto requests = api_.requests();
  // Only the request for `c1` carries a cursor, which makes it the one that was answered with 429.
  const auto limited_request = std::ranges::find_if(requests, [](const auto& r) { return r.cursor.has_value(); });
  ASSERT_NE(limited_request, requests.end());
  for (auto r = std::next(limited_request); r != requests.end(); ++r) EXPECT_GE(r->at - limited_request->at, 2s);
  // Without a request after the limited one, the loop above would check nothing and pass. A
  // distance above 1 proves that at least one followed.
  EXPECT_GT(requests.end() - limited_request, 1);
}

TEST_F(FeedServiceTest, TheStopHandleAClosedCommandChannelAndADroppedReceiverEndTheThread) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  // Each way gets a fresh service, as each one ends its thread for good. Waiting for the first
  // page makes sure the loop is running when it is told to end.
  for (int way = 0; way < 3; ++way) {
    FeedService& service = start();
    next<FirstPage>(service);
    if (way == 0) service.stop();
    if (way == 1) service.close_commands();
    if (way == 2) service.close_events();
    EXPECT_TRUE(service.wait_finished(60s)) << way;
    // After the end, commands are refused at the sender whichever way was used, so a caller learns
    // at once that nobody will answer.
    EXPECT_FALSE(service.try_send_command(std::nullopt)) << way;
  }
}

// Nobody takes the events: the 17th fetch finds 16 waiting, and the loop waits for room
// instead of fetching on. Taking one lets it go on; a stop ends it even while it waits.
TEST_F(FeedServiceTest, SixteenWaitingEventsHoldTheLoopUntilOneIsTaken) {
  FeedServiceOptions o = options();
  o.timings.poll = 10ms;
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  const auto requests_reach = [&](std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (api_.request_count() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  FeedService& service = start(o);
  // Sixteen events fill the channel, and the 17th fetch is made before its result finds no room.
  ASSERT_TRUE(requests_reach(17));
  std::this_thread::sleep_for(300ms);  // thirty poll intervals: none may fetch
  EXPECT_EQ(api_.request_count(), 17u);
  // Taking one event makes room for the 17th, after which the loop fetches once more and waits
  // with the 18th.
  ASSERT_TRUE(service.try_receive_event().has_value());
  ASSERT_TRUE(requests_reach(18));  // and the 18th finds the channel full again
  // The loop is waiting for room at this point, so a stop has to interrupt that wait as well as
  // the poll timer.
  service.stop();
  EXPECT_TRUE(service.wait_finished(60s));
}

TEST_F(FeedServiceTest, TheCommandChannelHoldsTwo) {
  api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1}}));
  Reply slow = Reply::with_status(200, page_json({.ids = {1}}));
  slow.stall_before_headers = 20s;  // keeps the loop in a fetch while commands arrive
  api_.set_reply("1", "ru", std::nullopt, slow);
  // Commands are sent only once the fetch is under way. Before that, the loop could take one from
  // the channel and free a place, and the third command would be accepted.
  FeedService& service = start();
  while (api_.request_count() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(service.try_send_command(std::nullopt));
  EXPECT_TRUE(service.try_send_command(std::nullopt));
  // With two commands waiting, the third is refused at once instead of blocking the caller.
  EXPECT_FALSE(service.try_send_command(std::nullopt));
}

}  // namespace
}  // namespace mirval::feed::test
