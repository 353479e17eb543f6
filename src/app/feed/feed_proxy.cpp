/*
 * Works out whether a feed request goes through an HTTP proxy and opens the tunnel when it does.
 * The environment is read into a plain struct first; choose_proxy then applies the routing, the
 * bypass list and the URL parse to that struct, so the decision itself never touches the process
 * environment. open_proxy_tunnel runs later, on a stream already connected to the chosen proxy,
 * and leaves that stream ready for the TLS handshake. It sets no time limit of its own: the expiry
 * the caller put on the stream applies.
 */
#include "app/feed/feed_proxy.h"

#include <array>
#include <charconv>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "core/common/ascii_case.h"
#include "core/common/base64.h"

namespace mirval::feed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A variable's value; an empty one counts as unset, as libcurl reads them.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? std::nullopt : std::optional<std::string>(value);
}

// Whether `address` lies in `entry`, an address or ADDRESS/BITS of the same family.
bool address_matches(const asio::ip::address& address, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  boost::system::error_code ec;
  const auto network = asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
  // An IPv4 host is never matched by an IPv6 entry or the reverse, which also means both arrays
  // below hold the same number of meaningful bytes.
  if (ec || network.is_v4() != address.is_v4()) return false;
  std::array<unsigned char, 16> a{};
  std::array<unsigned char, 16> b{};
  std::size_t size = 0;
  if (address.is_v4()) {
    const auto x = address.to_v4().to_bytes();
    const auto y = network.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
    size = 4;
  } else {
    a = address.to_v6().to_bytes();
    b = network.to_v6().to_bytes();
    size = 16;
  }
  // Without a "/BITS" suffix all 32 or 128 bits are compared, which is plain equality.
  std::size_t bits = size * 8;
  if (slash != std::string_view::npos) {
    const std::string_view text = entry.substr(slash + 1);
    // At most three digits get through, so stoul can neither throw nor overflow. A malformed
    // suffix makes the entry match nothing.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    bits = std::stoul(std::string(text));
    if (bits > size * 8) return false;
  }
  for (std::size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment process_proxy_environment() {
  ProxyEnvironment environment;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // The assignment is the test: the first variable with a non-empty value ends the search.
    if ((environment.proxy = environment_value(name))) break;
  }
  environment.no_proxy = environment_value("no_proxy");
  if (!environment.no_proxy) environment.no_proxy = environment_value("NO_PROXY");
  return environment;
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  // Only a list that is exactly "*" has this meaning; a "*" among other entries is compared like
  // any other text.
  if (no_proxy == "*") return true;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A fully qualified "a.test." is treated as "a.test"; entries lose their final dot below in the
  // same way.
  if (host.ends_with('.')) host.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  const bool is_address = !ec;
  std::size_t at = 0;
  while (at < no_proxy.size()) {
    const std::size_t end = no_proxy.find_first_of(", \t", at);
    std::string_view entry = no_proxy.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? no_proxy.size() : end + 1;
    // Neighbouring separators, as in "a.test, b.test", produce empty entries.
    if (entry.empty()) continue;
    if (is_address) {
      if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
      if (address_matches(address, entry)) return true;
      continue;
    }
    if (entry.front() == '.') entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    // Besides ruling out a match, the size test keeps the subtraction below from wrapping around.
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string_view tail = host.substr(host.size() - entry.size());
    // The character before the tail must be a dot, unless the tail is the whole host. For the
    // entry "example.com", "api.example.com" has a dot at index 3 and matches, while
    // "myexample.com" has a "y" at index 1 and does not. The equal-size test comes first because
    // there is no character before the tail in that case.
    if (equal_ignore_ascii_case(tail, entry) && (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::expected<std::optional<ProxyServer>, std::string> choose_proxy(const ProxyEnvironment& environment,
                                                                    const net::HttpRouting& routing,
                                                                    std::string_view host) {
  // Any route at all turns the proxy off for every host, not just for the hosts the routes name.
  if (!routing.connect_to.empty() || !environment.proxy || environment.proxy->empty()) return std::nullopt;
  if (environment.no_proxy && no_proxy_matches(*environment.no_proxy, host)) return std::nullopt;
  std::string text = *environment.proxy;
  // Without a scheme, "proxy.test:3128" would parse with "proxy.test" as its scheme.
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("proxy: the proxy setting is not a URL");
  const boost::urls::url_view& url = *parsed;
  if (!equal_ignore_ascii_case(url.scheme(), "http")) {
    return std::unexpected(fmt::format("proxy: {} proxies are not supported, only HTTP", std::string_view(url.scheme())));
  }
  ProxyServer proxy;
  proxy.host = url.host_address();
  if (proxy.host.empty()) return std::unexpected("proxy: the proxy setting names no host");
  // A URL without a port keeps ProxyServer's default of 1080.
  if (url.has_port()) {
    const std::string_view text = url.port();
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port == 0) {
      return std::unexpected("proxy: the proxy setting has a bad port");
    }
    proxy.port = port;
  }
  if (url.has_userinfo()) {
    // user() and password() return percent-decoded text, so a "%40" in the URL is sent as "@".
    proxy.authorization = "Basic " + base64_encode(std::string(url.user()) + ":" + std::string(url.password()));
  }
  return proxy;
}

asio::awaitable<std::expected<void, std::string>> open_proxy_tunnel(beast::tcp_stream& stream, const ProxyServer& proxy,
                                                                    std::string_view host, std::uint16_t port,
                                                                    std::string_view user_agent) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: "[::1]:443", but "a.test:443".
  const std::string authority =
      host.find(':') == std::string_view::npos ? fmt::format("{}:{}", host, port) : fmt::format("[{}]:{}", host, port);
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  request.set(http::field::user_agent, user_agent);
  request.set(http::field::proxy_connection, "Keep-Alive");
  // The credentials go only into this CONNECT request, not into the request sent inside the
  // tunnel.
  if (proxy.authorization) request.set(http::field::proxy_authorization, *proxy.authorization);
  auto [write_ec, written] = co_await http::async_write(stream, request, tuple);
  if (write_ec) co_return std::unexpected(fmt::format("proxy: send: {}", write_ec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body: what follows belongs to the tunnel
  auto [read_ec, read] = co_await http::async_read_header(stream, buffer, parser, tuple);
  if (read_ec) co_return std::unexpected(fmt::format("proxy: answer: {}", read_ec.message()));
  const unsigned status = parser.get().result_int();
  // Integer division keeps the hundreds: 200 and 204 both give 2, while 407 gives 4 and is
  // refused.
  if (status / 100 != 2) {
    co_return std::unexpected(fmt::format("proxy: the proxy refused the tunnel with HTTP {}", status));
  }
  // This buffer ends with the function, while the TLS handshake reads from the stream itself.
  // Bytes read past the header would be lost to it, so they are reported as a failure.
  if (buffer.size() != 0) co_return std::unexpected("proxy: the proxy sent data before the tunnel opened");
  co_return std::expected<void, std::string>{};
}

}  // namespace mirval::feed
