#pragma once

// A loopback HTTP proxy for tests that only opens CONNECT tunnels: every tunnel, whatever
// host it names, leads to one loopback port (the test server), so a client that verifies
// the real host name through the tunnel reaches the test server. It records each request's
// target and Proxy-Authorization header, and can refuse tunnels with a status instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirval::test {

struct ProxyRequest {
  std::string request_line;  // e.g. "CONNECT host:443 HTTP/1.1"
  std::string target;        // e.g. "host:443"
  std::optional<std::string> authorization;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t forward_port);
  ~ConnectProxy();  // closes every connection and joins its threads
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // Answer tunnels from now on with this status (e.g. 407, 403) and close; none: tunnel.
  void refuse_with(std::optional<unsigned> status);
  std::vector<ProxyRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirval::test
