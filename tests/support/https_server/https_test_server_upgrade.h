#pragma once

// The connection a websocket upgrade handler of the loopback HTTPS server is given.

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace mirval::test {

struct UpgradedConnection {
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream;
  boost::beast::http::request<boost::beast::http::empty_body> request;
  boost::beast::flat_buffer& buffer;  // bytes read past the request
  std::function<bool()> stopping;     // true once the server stops
};

}  // namespace mirval::test
