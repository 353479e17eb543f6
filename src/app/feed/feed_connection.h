#pragma once

// What the feed's HTTPS requests and its websocket share: where a host's connections really
// go (the launcher's routing) and the TLS client configuration that verifies the server.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "core/net/http_client.h"

namespace mirval::feed {

struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
};

// The address to connect to for `host`:`port`: a matching "HOST:PORT:TO-HOST:TO-PORT" route,
// else the host itself.
Endpoint route_endpoint(const net::HttpRouting& routing, std::string_view host, std::uint16_t port);

// A TLS client configuration that verifies server certificates against the system's
// authorities and the routing's extra authority. Built once per process and routing file,
// then shared by all connections. A failure to build it gives its text.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> feed_tls_config(const net::HttpRouting& routing);

}  // namespace mirval::feed
