// The system proxy for the feed's HTTPS requests: which proxy applies to a host, and the
// CONNECT tunnel through a loopback proxy in front of the loopback feed server.

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "feed_service_fixture.h"

#include "app/feed/feed_proxy.h"
#include "core/common/base64.h"
#include "support/connect_proxy.h"

namespace mirval::feed::test {
namespace {

using mirval::test::ConnectProxy;

TEST(NoProxyMatches, Table) {
  struct Case {
    std::string_view list;
    std::string_view host;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "game.example", true},
      {"", "game.example", false},
      {"game.example", "game.example", true},
      {"GAME.Example", "game.example", true},
      {"example", "game.example", true},
      {".example", "game.example", true},
      {".game.example", "game.example", true},
      {"me.example", "game.example", false},  // not a whole domain label
      {"other.test, game.example", "game.example", true},
      {"other.test game.example", "game.example", true},
      {"other.test,,  ,", "game.example", false},
      {"game.example.", "game.example", true},
      {"game.example", "game.example.", true},
      {"sub.game.example", "game.example", false},
      {"*.example", "game.example", false},  // only "*" alone is a wildcard
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"127.0.0.1/33", "127.0.0.1", false},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12::1", true},
      {"0.0.0.1", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.bypass) << "'" << c.list << "' for " << c.host;
  }
}

TEST(ChooseProxy, Table) {
  const net::HttpRouting direct;
  const auto chosen = [&](std::optional<std::string> proxy, std::optional<std::string> no_proxy = {},
                          const net::HttpRouting& routing = {}) {
    return choose_proxy(ProxyEnvironment{std::move(proxy), std::move(no_proxy)}, routing, "game.example");
  };
  EXPECT_EQ(chosen(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(chosen("").value(), std::nullopt);
  EXPECT_EQ(chosen("http://proxy.lan:3128", "example").value(), std::nullopt);
  net::HttpRouting routed;
  routed.connect_to = {"game.example:443:127.0.0.1:8443"};
  EXPECT_EQ(chosen("http://proxy.lan:3128", std::nullopt, routed).value(), std::nullopt);

  auto plain = chosen("proxy.lan:3128");
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->host, "proxy.lan");
  EXPECT_EQ((*plain)->port, 3128);
  EXPECT_EQ((*plain)->authorization, std::nullopt);

  auto default_port = chosen("HTTP://proxy.lan/");
  ASSERT_TRUE(default_port && *default_port);
  EXPECT_EQ((*default_port)->port, 1080);  // libcurl's default proxy port

  auto with_user = chosen("http://us%65r:p%40ss@[::1]:8080");
  ASSERT_TRUE(with_user && *with_user);
  EXPECT_EQ((*with_user)->host, "::1");
  EXPECT_EQ((*with_user)->port, 8080);
  EXPECT_EQ((*with_user)->authorization, "Basic " + base64_encode(std::string_view("user:p@ss")));

  for (std::string_view unusable : {"socks5://user:hunter2@proxy.lan:1080", "https://user:hunter2@proxy.lan",
                                    "http://user:hunter2@:8080", "http://user:hunter2@proxy.lan:99999"}) {
    auto failed = chosen(std::string(unusable));
    ASSERT_FALSE(failed.has_value()) << unusable;
    EXPECT_TRUE(failed.error().starts_with("proxy: ")) << failed.error();
    EXPECT_EQ(failed.error().find("hunter2"), std::string::npos) << failed.error();
  }
}

// The process environment as libcurl reads it for HTTPS: lower case first, then upper case,
// then all_proxy; an empty variable counts as unset.
TEST(ProcessProxyEnvironment, PrecedenceOfTheVariables) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(process_proxy_environment().proxy, std::nullopt);
  setenv("ALL_PROXY", "http://all-upper", 1);
  EXPECT_EQ(process_proxy_environment().proxy, "http://all-upper");
  setenv("all_proxy", "http://all-lower", 1);
  EXPECT_EQ(process_proxy_environment().proxy, "http://all-lower");
  setenv("HTTPS_PROXY", "http://https-upper", 1);
  EXPECT_EQ(process_proxy_environment().proxy, "http://https-upper");
  setenv("https_proxy", "", 1);
  EXPECT_EQ(process_proxy_environment().proxy, "http://https-upper");
  setenv("https_proxy", "http://https-lower", 1);
  EXPECT_EQ(process_proxy_environment().proxy, "http://https-lower");
  setenv("NO_PROXY", "upper.example", 1);
  EXPECT_EQ(process_proxy_environment().no_proxy, "upper.example");
  setenv("no_proxy", "", 1);
  EXPECT_EQ(process_proxy_environment().no_proxy, "upper.example");
  setenv("no_proxy", "lower.example", 1);
  EXPECT_EQ(process_proxy_environment().no_proxy, "lower.example");
  for (const char* name : names) unsetenv(name);
}

class FeedProxyTest : public FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    api_.set_page("1", "ru", std::nullopt, page_json({.ids = {1, 2}}));
  }

  // The web host's connections go through the proxy: no route, only the test authority.
  FeedServiceOptions proxied(std::string proxy, std::optional<std::string> no_proxy = {}) {
    FeedServiceOptions o = options();
    o.routing.connect_to.clear();
    o.timings.http.proxy = ProxyEnvironment{std::move(proxy), std::move(no_proxy)};
    return o;
  }

  std::expected<FeedHttpAnswer, std::string> get(const FeedServiceOptions& o, std::string host) {
    boost::asio::io_context context(1);
    const FeedHttpClient client(o.timings.http, o.routing);
    auto answer = boost::asio::co_spawn(context, client.get(std::move(host), std::string(kFeedApiPath) + "?server_id=1&locale=ru"),
                                        boost::asio::use_future);
    context.run();
    return answer.get();
  }

  ConnectProxy proxy_{server_.port()};
};

TEST_F(FeedProxyTest, TheRequestGoesThroughTheTunnelWithTlsForTheRealHost) {
  FeedService& service = start(proxied(proxy_.url()));
  FirstPage page = next<FirstPage>(service);
  EXPECT_EQ(ids_of(page.entries), (std::vector<std::uint64_t>{1, 2}));

  const std::string authority = fmt::format("{}:443", net::service_web_host());
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].request_line, fmt::format("CONNECT {} HTTP/1.1", authority));
  EXPECT_EQ(proxy_.requests()[0].authorization, std::nullopt);
  ASSERT_EQ(api_.request_count(), 1u);
  EXPECT_EQ(api_.requests()[0].host, net::service_web_host());
}

TEST_F(FeedProxyTest, CredentialsInTheProxyUrlGoAsBasicAuthorization) {
  auto answer = get(proxied(fmt::format("http://launcher:s%3Acret@127.0.0.1:{}", proxy_.port())),
                    std::string(net::service_web_host()));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->status, 200u);
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].authorization, "Basic " + base64_encode(std::string_view("launcher:s:cret")));
}

TEST_F(FeedProxyTest, TlsThroughTheTunnelIsStillVerified) {
  // The tunnel leads to the server, but the request names a host its certificate lacks.
  auto answer = get(proxied(proxy_.url()), "unnamed.example");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("TLS")) << answer.error();
  ASSERT_EQ(proxy_.requests().size(), 1u);
  EXPECT_EQ(proxy_.requests()[0].target, "unnamed.example:443");
}

TEST_F(FeedProxyTest, NoProxyBypassesIt) {
  // 127.0.0.1:443 directly: nothing listens there, so the direct attempt fails on its own.
  auto answer = get(proxied(proxy_.url(), "localhost, 127.0.0.0/8"), "127.0.0.1");
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("connect")) << answer.error();
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(FeedProxyTest, ARefusingOrUnreachableProxyIsAClearFailure) {
  struct Case {
    std::optional<unsigned> refuse;
    std::uint16_t port;
    std::string_view error;
  };
  const Case cases[] = {
      {407, proxy_.port(), "proxy: the proxy refused the tunnel with HTTP 407"},
      {403, proxy_.port(), "proxy: the proxy refused the tunnel with HTTP 403"},
      {std::nullopt, mirval::test::HttpsTestServer::closed_port(), "proxy: connect: Connection refused"},
  };
  for (const Case& c : cases) {
    proxy_.refuse_with(c.refuse);
    const FeedServiceOptions o = proxied(fmt::format("http://launcher:hunter2@127.0.0.1:{}", c.port));
    auto answer = get(o, std::string(net::service_web_host()));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);

    // The service reports it as any failed fetch, and fetches nothing from the server.
    FeedService& service = start(o);
    Failed failed = next<Failed>(service);
    EXPECT_EQ(failed.outcome.kind, FeedFailure::Kind::Other);
    EXPECT_FALSE(failed.paging);
  }
  EXPECT_EQ(api_.request_count(), 0u);
}

}  // namespace
}  // namespace mirval::feed::test
