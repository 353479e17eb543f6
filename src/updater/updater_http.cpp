/*
 * Puts the launcher's network client behind the updater's own client and response interfaces. The
 * factory builds a client with fixed limits, `get` sends one request through it and wraps the
 * answer, and the caller then pulls the body through `read`. A failed build or request becomes an
 * updater error, a failed body read an I/O error.
 */
#include "updater/updater_http.h"

#include <cstdlib>

#include "core/net/http_client.h"

namespace mirval::updater {
namespace {

class NetResponse : public HttpResponse {
 public:
  // Reads the head from `response_`, because the parameter is already moved from in the body.
  explicit NetResponse(net::HttpResponse response) : response_(std::move(response)) {
    head_.status = response_.status();
    if (auto encoding = response_.header("Content-Encoding")) head_.content_encoding = std::string(*encoding);
    head_.content_length = response_.content_length();
  }
  const HttpResponseHead& head() const override { return head_; }
  platform::IoResult<std::size_t> read(std::span<std::byte> buffer) override {
    auto n = response_.read(buffer);
    // Each read failure gets the kind `Other`, so only its text tells one cause from another.
    if (!n) return std::unexpected(platform::custom_error(platform::ErrorKind::Other, n.error()));
    return *n;
  }

 private:
  net::HttpResponse response_;
  HttpResponseHead head_;
};

class NetClient : public HttpClient {
 public:
  explicit NetClient(net::HttpClient client) : client_(std::move(client)) {}
  UpdaterResult<std::unique_ptr<HttpResponse>> get(std::string_view url,
                                                   std::span<const HttpHeader> extra_headers) override {
    net::HttpRequest request;
    request.url = std::string(url);
    for (const auto& [name, value] : extra_headers) request.headers.push_back({name, value});
    auto response = client_.get(request);
    if (!response) return fail(response.error());
    // The status is not checked here; the caller finds it in `head()`.
    return std::make_unique<NetResponse>(std::move(*response));
  }

 private:
  net::HttpClient client_;
};

}  // namespace

HttpClientFactory updater_http_client_factory(net::HttpRouting base) {
  return [base = std::move(base)]() -> UpdaterResult<std::unique_ptr<HttpClient>> {
    net::HttpClientSettings settings;
    settings.user_agent.clear();
    settings.default_headers = {{"Accept", "*/*"}};
    settings.connect_timeout = std::chrono::seconds(10);
    settings.response_timeout = std::chrono::seconds(60);
    settings.max_redirects = 3;
    // A copy for each call: `build` is handed the routing by move, and `base` must stay whole for
    // the factory's next call.
    net::HttpRouting routing = base;
    // A routing that names its own authority keeps it: SSL_CERT_FILE is often set machine-wide
    // to the system bundle, which must not take the demo host's authority away.
    if (const char* ca_file = std::getenv("SSL_CERT_FILE"); ca_file && *ca_file && routing.extra_ca_file.empty()) {
      routing.extra_ca_file = ca_file;
    }
    auto client = net::HttpClient::build(std::move(settings), std::move(routing));
    if (!client) return fail(client.error());
    return std::make_unique<NetClient>(std::move(*client));
  };
}

}  // namespace mirval::updater
