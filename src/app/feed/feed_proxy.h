#pragma once

// The system proxy for the feed's HTTPS requests. On this system that is the environment
// that libcurl reads for the launcher's other HTTPS requests, taken the same way: the proxy
// from "https_proxy", else "HTTPS_PROXY", else "all_proxy", else "ALL_PROXY" (an empty
// variable counts as unset), and the hosts that bypass it from "no_proxy", else
// "NO_PROXY". A request through a proxy opens an HTTP CONNECT tunnel to the real host and
// then speaks TLS inside it, verified for that host as without a proxy. A routing that sends
// hosts elsewhere (tests, the demo) is direct, as in the blocking client.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "core/net/http_client.h"

namespace mirval::feed {

struct ProxyEnvironment {
  std::optional<std::string> proxy;     // the proxy variable that applies, as set
  std::optional<std::string> no_proxy;  // the bypass list, as set
};

// The process environment's proxy settings for HTTPS.
ProxyEnvironment process_proxy_environment();

struct ProxyServer {
  std::string host;  // a name or an address (without brackets)
  std::uint16_t port = 1080;
  // "Basic …" when the proxy URL names a user; never written to any text.
  std::optional<std::string> authorization;
};

// Whether `host` bypasses the proxy by the list: "*" alone matches every host; otherwise
// entries separated by commas or blanks, each matching the host itself or (as a domain)
// any name under it, ASCII case ignored and a leading "." ignored; an IP address host
// matches an equal address or a range given as ADDRESS/BITS.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The proxy for a connection to `host`: none when no proxy is set, the host bypasses it or
// the routing sends hosts elsewhere; a failure when the proxy setting cannot be used (the
// text never quotes the setting, which may hold a password).
std::expected<std::optional<ProxyServer>, std::string> choose_proxy(const ProxyEnvironment& environment,
                                                                    const net::HttpRouting& routing,
                                                                    std::string_view host);

// Asks the proxy connected on `stream` for a tunnel to host:port ("CONNECT host:port"); any
// answer but 2xx, or one with bytes after its header, is a failure naming the status.
boost::asio::awaitable<std::expected<void, std::string>> open_proxy_tunnel(boost::beast::tcp_stream& stream,
                                                                           const ProxyServer& proxy,
                                                                           std::string_view host, std::uint16_t port,
                                                                           std::string_view user_agent);

}  // namespace mirval::feed
