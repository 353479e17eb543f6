/*
 * Performs one HTTPS GET as a straight line of awaited steps: choose proxy or route, look up the
 * name, connect, open the tunnel if there is a proxy, handshake, send, read. Two deadlines govern
 * it: an early one for everything up to an open connection or tunnel, and a total one for the
 * rest. Each step that fails ends the coroutine with a text naming that step, and the local stream
 * closes its socket on the way out.
 */
#include "app/feed/feed_https.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "app/feed/feed_awaitable.h"
#include "app/feed/feed_connection.h"

namespace mirval::feed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

std::unexpected<std::string> failed(std::string_view what, const boost::system::error_code& ec) {
  return std::unexpected(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// proxy_ is initialised from settings_, not from the moved-from parameter, which relies on
// settings_ being declared before it in the class.
FeedHttpClient::FeedHttpClient(FeedHttpSettings settings, net::HttpRouting routing, NameLookup lookup)
    : settings_(std::move(settings)),
      routing_(std::move(routing)),
      proxy_(settings_.proxy ? *settings_.proxy : process_proxy_environment()),
      lookup_(std::move(lookup)) {}

// The strings are taken by value so that they live in the coroutine frame across every suspension.
asio::awaitable<std::expected<FeedHttpAnswer, std::string>> FeedHttpClient::get(std::string host,
                                                                                 std::string target) const {
  auto executor = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + settings_.total_timeout;
  const auto proxy = choose_proxy(proxy_, routing_, host);
  if (!proxy) co_return std::unexpected(proxy.error());
  // With a proxy, only the proxy's own name is looked up here; the real host's name goes to it in
  // the CONNECT request.
  const Endpoint endpoint =
      *proxy ? Endpoint{(*proxy)->host, (*proxy)->port} : route_endpoint(routing_, host, 443);

  // The lookup counts into the connect limit, as it does for the blocking client.
  const auto connected_by = std::min(end, std::chrono::steady_clock::now() + settings_.connect_timeout);
  PendingLookup lookup(executor, lookup_, endpoint.host, endpoint.port);
  auto addresses = co_await lookup.result(connected_by);
  if (!addresses) co_return failed(*proxy ? "proxy: dns error" : "dns error", addresses.error());
  // Built once per process and shared; the first request that gets this far builds it.
  auto tls = feed_tls_config(routing_);
  if (!tls) {
    // Remembered although get is const, which is why the member is mutable.
    tls_unavailable_ = true;
    co_return std::unexpected("TLS: " + tls.error());
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, **tls);
  auto& tcp_stream = beast::get_lowest_layer(stream);
  // An absolute time, not a fresh span: with the default 8 seconds, a lookup that took 3 leaves 5
  // for the connect and the CONNECT exchange together.
  tcp_stream.expires_at(connected_by);
  auto [connect_ec, connected] = co_await tcp_stream.async_connect(*addresses, kTuple);
  if (connect_ec) co_return failed(*proxy ? "proxy: connect" : "connect", connect_ec);
  if (*proxy) {
    auto tunnel = co_await open_proxy_tunnel(tcp_stream, **proxy, host, 443, settings_.user_agent);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }

  // Replaces the connect deadline; without this, a slow but valid answer would be cut off at the
  // connect limit.
  tcp_stream.expires_at(end);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) co_return std::unexpected("TLS: SNI refused");
  // Checks against the requested host even when the socket leads to a proxy or a routed address.
  // Like SNI, it must be set before the handshake.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_ec) co_return failed("TLS", handshake_ec);

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, host);
  request.set(http::field::user_agent, settings_.user_agent);
  request.set(http::field::accept, "application/json");
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  if (write_ec) co_return failed("send", write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(settings_.body_limit);
  // The header is read alone so that the status can decide whether the body is fetched at all.
  auto [header_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (header_ec) co_return failed("answer", header_ec);

  FeedHttpAnswer answer;
  answer.status = parser.get().result_int();
  if (auto it = parser.get().find("retry-after"); it != parser.get().end()) answer.retry_after = std::string(it->value());
  if (answer.status != 200) co_return answer;

  // Must go on with the same buffer and parser: the header read may already have pulled in the
  // first body bytes. A body over the limit ends here as an error.
  auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (body_ec) co_return failed("body", body_ec);
  answer.body = std::move(parser.get().body());
  co_return answer;
}

}  // namespace mirval::feed
