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

class FeedHttpClient {
 public:
  // The client, or why it cannot be built (its TLS configuration). `lookup` empty: the
  // system's name lookup.
  static std::expected<FeedHttpClient, std::string> build(FeedHttpSettings settings, net::HttpRouting routing,
                                                          NameLookup lookup = {});

  // GET https://host/target with "accept: application/json". A failure before the answer,
  // or while reading a 200 answer's body (too long, cut off, too slow), gives its text.
  boost::asio::awaitable<std::expected<FeedHttpAnswer, std::string>> get(std::string host, std::string target) const;

  const FeedHttpSettings& settings() const { return settings_; }

 private:
  FeedHttpClient(FeedHttpSettings settings, net::HttpRouting routing, NameLookup lookup,
                 std::shared_ptr<boost::asio::ssl::context> tls);
  FeedHttpSettings settings_;
  net::HttpRouting routing_;
  ProxyEnvironment proxy_;
  NameLookup lookup_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace mirval::feed
