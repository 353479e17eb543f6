#pragma once

// The launcher's one blocking HTTPS client. It speaks HTTPS only (any other address is
// refused before a connection is made), always verifies the server's certificate, takes
// proxies from the environment, follows a bounded number of redirects, and hands the body
// out in chunks that the caller pulls, so that a caller can test its cancel flag between
// reads. One client may be used by many threads at once: each request borrows a
// connection pool of its own for as long as its response lives, and name lookups and TLS
// sessions are shared between them all.
//
// Time-outs are idle limits, not deadlines: the wait for the response (connection
// included) and every later wait for more body data are each bounded by the response
// time-out, so a long transfer on a slow but steady link never runs out of time. A request
// may carry a cancel flag: raised, it ends any of those waits within a second with
// `kRequestCancelled`, however long the time-out still runs.
//
// The client's failure texts never quote the address they concern, and each names its
// kind of failure in words the network failure classifier recognises ("dns error",
// "connection reset", "connection refused", "timed out", "TLS", "network unreachable").

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirval::net {

namespace detail {
struct ClientState;
class Transfer;
}  // namespace detail

// The failure of a request whose cancel flag was raised while it waited. Callers test their
// flag rather than this text: a raised flag makes any failure the caller's own cancel.
inline constexpr std::string_view kRequestCancelled = "the request was cancelled";

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpClientSettings {
  std::string user_agent;                   // empty: no User-Agent header
  std::vector<HttpHeader> default_headers;  // sent with every request
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds response_timeout{30'000};
  unsigned max_redirects = 3;  // one more redirect in a row fails the request
  std::size_t max_idle_connections = 8;
};

// Where the client's connections really go. Empty in the product: the system resolver,
// the system's trusted certificates and the environment's proxy. Tests route the service's
// host names to a loopback server and trust their own certificate authority besides the
// system's; certificate and host-name verification stay on.
struct HttpRouting {
  // Entries of the form "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT": a request for
  // HOST:PORT connects to the other address but still verifies the certificate for HOST.
  // Such a route is direct: no proxy applies while any is given.
  std::vector<std::string> connect_to;
  // A PEM file of further certificate authorities to trust.
  std::filesystem::path extra_ca_file;
};

struct HttpRequest {
  std::string url;
  std::vector<HttpHeader> headers = {};  // besides the client's own
  // Replaces the client's response time-out for this request.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // Read during every wait of the request and of its response's body; it must outlive the
  // response. None: only the time-outs end a wait.
  const std::atomic<bool>* cancel = nullptr;
};

// An answer whose header block has arrived. The body is read with `read`; dropping the
// response before the end of the body closes its connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  std::uint16_t status() const;
  // The first header of that name (compared without regard to ASCII case), as sent.
  std::optional<std::string_view> header(std::string_view name) const;
  const std::vector<HttpHeader>& headers() const;
  // The announced body length; none for a chunked or close-delimited body.
  std::optional<std::uint64_t> content_length() const;
  // The address that answered, after redirects.
  const std::string& url() const;

  // Waits for body bytes and copies up to `buffer.size()` (which must not be 0) of them;
  // 0 at the end of the body. A failure (the connection dropped, a time-out, a body shorter
  // than announced, the request's cancel flag) gives its text; reading on after a failure
  // or the end gives the same outcome again.
  std::expected<std::size_t, std::string> read(std::span<std::byte> buffer);

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<detail::Transfer> transfer);
  std::unique_ptr<detail::Transfer> transfer_;
};

class HttpClient {
 public:
  static std::expected<HttpClient, std::string> build(HttpClientSettings settings, HttpRouting routing = {});

  // Sends a GET and waits for the final answer's header block, following redirects
  // (301, 302, 303, 307, 308) to HTTPS addresses only. Any status is an answer; a
  // failure before an answer arrives gives the client's text.
  std::expected<HttpResponse, std::string> get(const HttpRequest& request) const;
  std::expected<HttpResponse, std::string> get(std::string_view url) const;

  const HttpClientSettings& settings() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ClientState> state_;
};

// The settings of the launcher's client: its User-Agent, 10 s to connect, 30 s of
// waiting, at most 3 redirects, at most 8 idle connections per host.
HttpClientSettings blocking_http_client_settings();
std::expected<HttpClient, std::string> build_blocking_http_client(const HttpRouting& routing = {});

// What a check job is given to create its client when it needs the network.
using HttpClientFactory = std::function<std::expected<HttpClient, std::string>()>;

}  // namespace mirval::net
