#pragma once

// The feed's HTTPS GET on the service's runtime: one connection per request, TLS verified
// for the host name (with SNI), redirections not followed, and a body read only for a 200
// answer, up to a limit counted on the decoded body bytes. Through the system proxy, when
// one applies, by a CONNECT tunnel.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "app/feed/feed_lookup.h"
#include "app/feed/feed_proxy.h"
#include "core/net/http_client.h"

namespace mirval::feed {

struct FeedHttpSettings {
  std::string user_agent = "MIRVAL-Launcher/1.0";
  std::chrono::milliseconds connect_timeout{8'000};  // the name lookup included
  std::chrono::milliseconds total_timeout{15'000};  // from connecting until the body is read
  std::size_t body_limit = 1'048'576;
  // The proxy settings; none: the process environment's, read when the client is built.
  std::optional<ProxyEnvironment> proxy;
};

struct FeedHttpAnswer {
  unsigned status = 0;
  std::optional<std::string> retry_after;  // the "retry-after" header
  std::string body;                        // read for status 200 only
};

// Used on one thread at a time: its runtime's.
class FeedHttpClient {
 public:
  // `lookup` empty: the system's name lookup. The TLS configuration is built by the first
  // request whose name lookup succeeds, not here: a start without a network, or whose feed
  // is never reached, never sets up TLS.
  FeedHttpClient(FeedHttpSettings settings, net::HttpRouting routing, NameLookup lookup = {});

  // GET https://host/target with "accept: application/json". A failure before the answer,
  // or while reading a 200 answer's body (too long, cut off, too slow), gives its text.
  boost::asio::awaitable<std::expected<FeedHttpAnswer, std::string>> get(std::string host, std::string target) const;

  // True once a request found that the TLS configuration cannot be built: no request of
  // this client can succeed, as if the client itself could not be built.
  bool tls_unavailable() const { return tls_unavailable_; }

  const FeedHttpSettings& settings() const { return settings_; }

 private:
  FeedHttpSettings settings_;
  net::HttpRouting routing_;
  ProxyEnvironment proxy_;
  NameLookup lookup_;
  mutable bool tls_unavailable_ = false;
};

}  // namespace mirval::feed
