/*
 * Runs the HTTPS client against a loopback test server and checks what it hands out, what it
 * refuses and how its failures are classified. Tests script replies per path on the fixture's
 * server, build a client whose routing leads the test host names to that server, then send
 * requests and drain bodies through read_all. Failures are compared by the number
 * classify_network_error gives their text. The server's request log is the second witness: it
 * shows which requests arrived, with which headers and on which connection. A reply has to be
 * scripted before the request that needs it.
 */
#include "core/net/http_client.h"

#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/network_error.h"
#include "core/net/service_hosts.h"
#include "support/event_limit.h"
#include "support/https_server/https_test_server.h"

namespace mirval::net {
namespace {

using namespace std::chrono_literals;
using test::BodyFraming;
using test::HttpsTestServer;
using test::Reply;

// Makes content that depends on the position, so a lost, repeated or shifted piece changes the
// result. i * 131 alone repeats after 256 bytes; i / 251 breaks that period. With seed 1, byte 0
// is 7 and byte 256 is 33536 + 7 + 1, which is 8 after the mask.
std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return text;
}

// Reads until a read gives 0 bytes, which marks the end of the body. A failed read returns its
// error and drops the bytes gathered so far, so a caller gets either a body or an error. The
// buffer is reused, and just its first *n bytes belong to the latest read.
std::expected<std::string, std::string> read_all(HttpResponse& response, std::size_t chunk = 64 * 1024) {
  std::string body;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto n = response.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClient client(HttpClientSettings settings = blocking_http_client_settings()) {
    auto built = HttpClient::build(std::move(settings), server.routing());
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(*built);
  }

  // The class of the failure of a request that gets no answer.
  int send_failure_kind(const HttpClient& http, const HttpRequest& request, std::string* text = nullptr) {
    // Non-fatal checks are used because the ASSERT macros need a function that returns void. An
    // unexpected answer returns -1, a number that none of the expected classes has, so the
    // caller's comparison fails as well.
    auto response = http.get(request);
    EXPECT_FALSE(response.has_value());
    if (response) return -1;
    if (text) *text = response.error();
    return classify_network_error(response.error()).kind;
  }

  HttpsTestServer server;
};

TEST_F(HttpClientTest, FetchesAFileWithTheClientsOwnHeaders) {
  const std::string content = pattern(300'000);
  server.add_file("/client/files/a.bin", content);
  const HttpClient http = client();

  // Through the service's configured host name, routed to the loopback server.
  auto response = http.get(service_url("/client/files/a.bin"));
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->content_length(), content.size());
  EXPECT_EQ(response->header("etag"), server.etag_of("/client/files/a.bin"));
  EXPECT_EQ(read_all(*response, 7'777), content);
  std::array<std::byte, 16> more;
  // value_or(1) turns a failed read into a mismatch: a read after the end must succeed with 0
  // bytes, not report an error.
  EXPECT_EQ(response->read(more).value_or(1), 0u);  // the end stays the end

  auto second = http.get(HttpRequest{.url = server.url("/client/files/a.bin"),
                                     .headers = {{"Range", "bytes=100-"}, {"Accept-Encoding", "identity"}}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->status(), 206);
  // The last position is inclusive: with 300,000 bytes this is bytes 100-299999/300000, and the
  // body holds 299,900 bytes.
  EXPECT_EQ(second->header("Content-Range"), fmt::format("bytes 100-{}/{}", content.size() - 1, content.size()));
  EXPECT_EQ(read_all(*second), content.substr(100));

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("User-Agent"), "MIRVAL-Korund-Prototype/0.1");
  EXPECT_EQ(log[0].header("Host"), service_web_host());
  EXPECT_FALSE(log[0].header("Accept-Encoding").has_value());  // the body is never decoded
  EXPECT_EQ(log[1].header("Range"), "bytes=100-");
  EXPECT_EQ(log[1].header("Accept-Encoding"), "identity");
}

TEST_F(HttpClientTest, HandsOutChunkedCloseDelimitedAndEncodedBodiesAsSent) {
  const std::string content = pattern(200'000, 3);
  server.add_file("/f", content);
  const HttpClient http = client();
  for (BodyFraming framing : {BodyFraming::Chunked, BodyFraming::Close}) {
    Reply reply;
    reply.framing = framing;
    // The content is not gzip data; the header is just a label. A client that acted on it would
    // fail or hand out other bytes, so the comparison below shows that the body passes through
    // untouched.
    reply.headers = {{"Content-Encoding", "gzip"}};
    server.queue("/f", reply);
    auto response = http.get(server.url("/f"));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_FALSE(response->content_length().has_value());
    EXPECT_EQ(response->header("Content-Encoding"), "gzip");
    EXPECT_EQ(read_all(*response), content);
  }
}

TEST_F(HttpClientTest, RefusesAnyAddressButHttpsBeforeConnecting) {
  const HttpClient http = client();
  for (const std::string& url : {fmt::format("http://svc.test:{}/f", server.plain_http_port()),
                                 fmt::format("HTTP://svc.test:{}/f", server.plain_http_port()),
                                 std::string("ftp://svc.test/f"), std::string("not a url")}) {
    auto response = http.get(url);
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().find("svc.test"), std::string::npos) << response.error();
  }
  EXPECT_TRUE(server.requests().empty());
  server.add_file("/f", "x");
  EXPECT_TRUE(http.get("HTTPS://SVC.TEST/f").has_value());  // scheme and host in capitals are fine
}

TEST_F(HttpClientTest, FollowsThreeRedirectsAndFailsTheFourth) {
  server.add_file("/target", "arrived");
  // The chain runs from /r0 through /r1, /r2 and /r3 to /target. Starting at /r1 takes three
  // redirects and arrives; starting at /r0 takes four and fails. The change of host at /r2 also
  // sets the base for what follows: the relative target in /r3 resolves against old.svc.test, not
  // against the host first asked.
  server.set_reply("/r1", Reply::redirect("/r2", 301));
  server.set_reply("/r2", Reply::redirect("https://old.svc.test/r3", 307));  // another host
  server.set_reply("/r3", Reply::redirect("target", 308));                   // relative
  server.set_reply("/r0", Reply::redirect(server.url("/r1"), 303));
  const HttpClient http = client();

  auto three = http.get(server.url("/r1"));
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->status(), 200);
  EXPECT_EQ(three->url(), "https://old.svc.test/target");
  EXPECT_EQ(read_all(*three), "arrived");

  std::string text;
  EXPECT_EQ(send_failure_kind(http, {.url = server.url("/r0")}, &text), 0);
  EXPECT_EQ(text, "too many redirects (more than 3)");
  // The one arrival is from the first chain; the failing request stops at /r3 and never asks for
  // /target.
  EXPECT_EQ(server.request_count("/target"), 1u);

  // A redirect status without a Location is an answer like any other.
  server.set_reply("/no-location", Reply::with_status(302, "moved"));
  auto plain = http.get(server.url("/no-location"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->status(), 302);
}

TEST_F(HttpClientTest, RefusesARedirectToPlainHttp) {
  server.add_file("/f", "secret");
  server.set_reply("/r", Reply::redirect(fmt::format("http://svc.test:{}/f", server.plain_http_port())));
  std::string text;
  EXPECT_EQ(send_failure_kind(client(), {.url = server.url("/r")}, &text), 0);
  EXPECT_EQ(text, "redirect to an address other than HTTPS refused");
  for (const auto& request : server.requests()) EXPECT_TRUE(request.tls) << request.target;
}

TEST_F(HttpClientTest, VerifiesTheCertificateAndTheHostName) {
  HttpsTestServer untrusted(HttpsTestServer::Options{.untrusted_certificate = true});
  untrusted.add_file("/f", "x");
  HttpRouting routing = untrusted.routing();
  routing.extra_ca_file = test::TestCertificates::ca_file();  // trusts only the other authority
  // Entries read host:port:address:port. This one sends unnamed.test to the fixture's server,
  // whose issuer is trusted here, so that request can fail on the host name alone. The first
  // request fails on the issuer instead.
  routing.connect_to.push_back(fmt::format("unnamed.test:443:127.0.0.1:{}", server.port()));
  auto http = HttpClient::build(blocking_http_client_settings(), routing);
  ASSERT_TRUE(http.has_value());

  std::string text;
  EXPECT_EQ(send_failure_kind(*http, {.url = untrusted.url("/f")}, &text), 5) << text;
  EXPECT_TRUE(untrusted.requests().empty());

  // The trusted server's certificate does not name this host.
  EXPECT_EQ(send_failure_kind(*http, {.url = "https://unnamed.test/f"}, &text), 5) << text;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ClassifiesRealConnectionFailures) {
  HttpsTestServer untrusted(HttpsTestServer::Options{.untrusted_certificate = true});
  Reply silent;
  // Far longer than the 8 s time-out of the requests below, so the wait ends by the time-out and
  // gives class 4 instead of a late answer.
  silent.stall_before_headers = 60s;
  server.set_reply("/silent", silent);
  HttpRouting routing = server.routing();
  routing.connect_to.push_back(fmt::format("untrusted.test:443:127.0.0.1:{}", untrusted.port()));
  const HttpClient http = *HttpClient::build(blocking_http_client_settings(), routing);
  struct Case {
    std::string url;
    int kind;
  };
  // One case for each class from 1 to 5: failed lookup, reset, refused connection, time-out, TLS.
  // The reserved .invalid domain does not resolve, and the last host is routed to a server whose
  // issuer this client does not trust.
  const std::vector<Case> cases = {
      {"https://no-such-host.invalid/f", 1},
      {fmt::format("https://127.0.0.1:{}/f", server.reset_port()), 2},
      {fmt::format("https://127.0.0.1:{}/f", HttpsTestServer::closed_port()), 3},
      {server.url("/silent"), 4},
      {"https://untrusted.test/f", 5},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(send_failure_kind(http, {.url = c.url, .timeout = 8s}, &text), c.kind) << c.url << ": " << text;
    // Error texts must not carry the address. The search is for plain substrings, so ordinary
    // wording with invalid or test in it would fail here too.
    for (const char* part : {"invalid", "127.0.0.1", "test"}) {
      EXPECT_EQ(text.find(part), std::string::npos) << "the address leaked into " << text;
    }
  }
}

TEST_F(HttpClientTest, TimesOutEachWaitButNotASlowSteadyBody) {
  const HttpClient http = client();
  // A body that stops after some bytes fails the read that waits for more.
  server.add_file("/stalls", pattern(100'000));
  Reply stalls;
  stalls.stall_after = 50'000;
  stalls.stall = 60s;
  server.set_reply("/stalls", stalls);
  auto response = http.get(HttpRequest{.url = server.url("/stalls"), .timeout = 8s});
  ASSERT_TRUE(response.has_value()) << response.error();
  auto body = read_all(*response);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(classify_network_error(body.error()).kind, 4) << body.error();

  // 10 s of drip with 8 s allowed per wait: the time-out is not a deadline for the whole.
  // (Generous figures, so that a loaded machine does not turn a wait into a time-out.)
  const std::string content = pattern(20'000, 5);
  server.add_file("/drip", content);
  Reply drip;
  drip.drip_bytes = 1'000;
  drip.drip_interval = 500ms;
  server.set_reply("/drip", drip);
  auto dripped = http.get(HttpRequest{.url = server.url("/drip"), .timeout = 8s});
  ASSERT_TRUE(dripped.has_value()) << dripped.error();
  EXPECT_EQ(read_all(*dripped), content);
}

// A raised cancel flag ends a wait long before its time-out: the wait for the answer of a
// server that says nothing, and the wait for more of a body that stalls. A lowered flag
// leaves the time-outs as they are.
TEST_F(HttpClientTest, TheCancelFlagEndsEveryWaitWithinASecond) {
  using Clock = std::chrono::steady_clock;
  const HttpClient http = client();
  server.add_file("/silent", pattern(1'000));
  Reply silent;
  silent.stall_before_headers = 120s;
  server.set_reply("/silent", silent);
  server.add_file("/stalls", pattern(100'000));
  Reply stalls;
  stalls.stall_after = 50'000;
  stalls.stall = 120s;
  server.set_reply("/stalls", stalls);

  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "body stall" : "header wait");
    const std::string path = in_body ? "/stalls" : "/silent";
    // A fresh flag for each round. It and raised are declared before the jthread that writes them,
    // so the thread is destroyed, and thereby joined, while both still exist.
    std::atomic<bool> cancel = false;
    const HttpRequest request{.url = server.url(path), .cancel = &cancel};
    Clock::time_point raised;
    std::jthread canceller;
    // Waits for the request to show up at the server, then raises the flag. The header case must
    // start this before get, because get itself blocks; the body case starts it once the headers
    // are in, so the cancel meets a read.
    auto raise_soon = [&] {
      canceller = std::jthread([&] {
        while (server.request_count(path) == 0) std::this_thread::sleep_for(10ms);
        // Most likely the client waits by now; the verdict holds wherever the raise lands.
        std::this_thread::sleep_for(300ms);
        raised = Clock::now();
        cancel = true;
      });
    };
    std::expected<std::string, std::string> outcome;
    if (in_body) {
      auto response = http.get(request);
      ASSERT_TRUE(response.has_value()) << response.error();
      raise_soon();
      outcome = read_all(*response);
      EXPECT_EQ(read_all(*response), std::unexpected(std::string(kRequestCancelled))) << "the failure sticks";
    } else {
      raise_soon();
      auto response = http.get(request);
      outcome = response ? std::expected<std::string, std::string>("an answer") : std::unexpected(response.error());
    }
    // Taken before the join so that it measures the client alone. raised is a plain variable
    // written by the other thread, and the join is what makes it valid to read below.
    const Clock::time_point ended = Clock::now();
    canceller.join();
    EXPECT_EQ(outcome, std::unexpected(std::string(kRequestCancelled)));
    EXPECT_LT(ended - raised, 1s + mirval::test::kLoadAllowance);  // a missed cancel waits for the stall
  }

  // Raised before the request: nothing reaches the server.
  server.clear_requests();
  std::atomic<bool> raised_before = true;
  auto refused = http.get(HttpRequest{.url = server.url("/silent"), .cancel = &raised_before});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kRequestCancelled);
  EXPECT_EQ(server.request_count("/silent"), 0u);

  // Lowered: the request's own time-out still ends the wait.
  std::atomic<bool> lowered = false;
  auto timed_out = http.get(HttpRequest{.url = server.url("/silent"), .timeout = 1s, .cancel = &lowered});
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(classify_network_error(timed_out.error()).kind, 4) << timed_out.error();
}

TEST_F(HttpClientTest, ReportsBodiesCutShortAsReadFailures) {
  const std::string content = pattern(500'000, 9);
  server.add_file("/f", content);
  const HttpClient http = client();
  struct Case {
    const char* name;
    Reply reply;
    int kind;  // of the read failure; -1: the body just ends early
  };
  Reply fin;
  fin.drop_after = 200'000;
  Reply rst = fin;
  rst.reset = true;
  Reply chunked_fin = fin;
  chunked_fin.framing = BodyFraming::Chunked;
  Reply lying;
  lying.content_length = std::to_string(content.size() + 10);
  // With this framing the end of the connection is the normal end of the body, so a cut at 200,000
  // bytes cannot be told from a complete body and read_all succeeds.
  Reply close_delimited_fin = fin;
  close_delimited_fin.framing = BodyFraming::Close;
  const Case cases[] = {
      {"FIN", fin, 2}, {"RST", rst, 2}, {"chunked FIN", chunked_fin, 2}, {"lying length", lying, 2},
      {"close-delimited FIN", close_delimited_fin, -1},
  };
  for (const Case& c : cases) {
    server.queue("/f", c.reply);
    auto response = http.get(server.url("/f"));
    ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error();
    auto body = read_all(*response);
    if (c.kind < 0) {
      ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error();
      EXPECT_EQ(*body, content.substr(0, 200'000)) << c.name;
    } else {
      ASSERT_FALSE(body.has_value()) << c.name;
      EXPECT_EQ(classify_network_error(body.error()).kind, c.kind) << c.name << ": " << body.error();
    }
  }
}

TEST_F(HttpClientTest, KeepsFinishedConnectionsAndDropsAbandonedOnes) {
  server.add_file("/f", pattern(1'000'000));
  const HttpClient http = client();
  for (int i = 0; i < 3; ++i) {
    auto response = http.get(server.url("/f"));
    ASSERT_TRUE(response.has_value()) << response.error();
    ASSERT_TRUE(read_all(*response).has_value());
  }
  {
    auto abandoned = http.get(server.url("/f"));  // dropped with most of its body unread
    ASSERT_TRUE(abandoned.has_value());
  }
  auto after = http.get(server.url("/f"));
  ASSERT_TRUE(after.has_value());
  std::vector<std::uint64_t> connections;
  for (const auto& request : server.requests()) connections.push_back(request.connection);
  // Five requests: three read in full, the abandoned one and the one after it. The abandoned
  // request still reuses the first connection, because the third body was finished; its own unread
  // rest rules that connection out, so the fifth request opens another.
  ASSERT_EQ(connections.size(), 5u);
  EXPECT_EQ(connections[1], connections[0]);
  EXPECT_EQ(connections[2], connections[0]);
  EXPECT_EQ(connections[3], connections[0]);
  EXPECT_NE(connections[4], connections[0]);
}

TEST_F(HttpClientTest, EightThreadsShareOneClient) {
  constexpr int files = 24;
  for (int i = 0; i < files; ++i) server.add_file(fmt::format("/f{}", i), pattern(100'000 + i * 5'000, i));
  const HttpClient http = client();
  std::atomic<int> next{0};
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // next++ hands each index to exactly one thread, and a thread stops at its first index of 24
      // or more, so next ends at 32.
      for (int i = next++; i < files; i = next++) {
        auto response = http.get(server.url(fmt::format("/f{}", i)));
        // A failed request, a failed read or a wrong body leaves good short of 24. Size and seed
        // both depend on i, so a body delivered to the wrong thread cannot match.
        if (response && read_all(*response) == pattern(100'000 + i * 5'000, i)) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good.load(), files);
}

TEST_F(HttpClientTest, TheTestServerPlaysItsScriptsThenServesTheFile) {
  const std::string content = pattern(10'000, 4);
  server.add_file("/f", content);
  server.queue_statuses("/f", {503, 429});
  Reply whole;
  whole.ignore_range = true;
  whole.etag = "W/\"weak\"";
  server.queue("/f", whole);
  const HttpClient http = client();
  const HttpRequest ranged{.url = server.url("/f"), .headers = {{"Range", "bytes=10-"}}};

  std::vector<unsigned> statuses;
  // The queue is used up in order: 503, 429, then the full reply. The fourth request finds it
  // empty and gets the file by the normal range rules, 206 with 9,990 bytes.
  for (int i = 0; i < 4; ++i) {
    auto response = http.get(ranged);
    ASSERT_TRUE(response.has_value()) << response.error();
    statuses.push_back(response->status());
    if (i == 2) {
      EXPECT_EQ(response->header("ETag"), "W/\"weak\"");
      EXPECT_EQ(read_all(*response), content);
    }
    if (i == 3) {
      EXPECT_EQ(read_all(*response), content.substr(10));
    }
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{503, 429, 200, 206}));
  EXPECT_EQ(server.request_count("/f"), 4u);
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("range"), "bytes=10-");

  // If-Range with another tag gets the whole file; a start past the end gets 416.
  auto stale = http.get(HttpRequest{.url = server.url("/f"), .headers = {{"Range", "bytes=10-"}, {"If-Range", "\"old\""}}});
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->status(), 200);
  // The file holds 10,000 bytes, so 9,999 is the last valid start and 10,000 is the first one
  // refused.
  auto past = http.get(HttpRequest{.url = server.url("/f"), .headers = {{"Range", "bytes=10000-"}}});
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->status(), 416);
  EXPECT_EQ(past->header("Content-Range"), "bytes */10000");
}

// The trusted certificates are parsed once per process: the extra authority of one client
// must not reach a client built without it, nor the other way round, in either order.
TEST_F(HttpClientTest, TrustsTheExtraAuthorityOnlyInClientsGivenIt) {
  server.add_file("/f", "x");
  HttpRouting without_ca = server.routing();
  without_ca.extra_ca_file.clear();
  // Two rounds alternate the builds: plain, trusting, plain, trusting. The second plain client
  // follows a trusting one, which shows that the extra authority did not stay behind.
  for (int round = 0; round < 2; ++round) {
    auto plain = HttpClient::build(blocking_http_client_settings(), without_ca);
    ASSERT_TRUE(plain.has_value());
    std::string text;
    EXPECT_EQ(send_failure_kind(*plain, {.url = server.url("/f")}, &text), 5) << text;
    // The client is a temporary and is gone after this statement; the response must stay readable
    // without it.
    auto trusting = client().get(server.url("/f"));
    ASSERT_TRUE(trusting.has_value()) << trusting.error();
    EXPECT_EQ(read_all(*trusting), "x");
  }
}

TEST_F(HttpClientTest, RefusesAMissingFileOfTrustedCertificates) {
  HttpRouting routing = server.routing();
  routing.extra_ca_file = "/nonexistent/ca.pem";
  // The file is read when the client is built, so a bad path fails here and not at the first
  // request.
  EXPECT_FALSE(HttpClient::build(blocking_http_client_settings(), routing).has_value());
}

}  // namespace
}  // namespace mirval::net
