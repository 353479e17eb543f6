#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/io_error.h"
#include "updater/updater_error.h"

namespace mirval::updater {

// What the updater asks of an HTTPS client, kept narrow so that the feed and package
// steps do not depend on how the transfer is made. A client is built fresh for each
// request with these settings: HTTPS only (also for every redirect target), at most 3
// redirects followed, connect time-out 10 s, 60 s for the response head and again for
// each body read, "Accept: */*" as the only default header, no response decompression,
// server certificates verified against the system's trust store.
struct HttpResponseHead {
  int status = 0;
  std::optional<std::string> content_encoding;     // of the final response
  std::optional<std::uint64_t> content_length;     // declared length, when there is one
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual const HttpResponseHead& head() const = 0;
  // Reads up to buffer.size() bytes of the body; 0 means the body has ended.
  virtual platform::IoResult<std::size_t> read(std::span<std::byte> buffer) = 0;
};

using HttpHeader = std::pair<std::string, std::string>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends GET with `extra_headers` added to the defaults and gives the final response
  // once its head has arrived (any status), or the transport's error.
  virtual UpdaterResult<std::unique_ptr<HttpResponse>> get(std::string_view url,
                                                           std::span<const HttpHeader> extra_headers) = 0;
};

// Builds a fresh client for one request; its failure is the client's error.
using HttpClientFactory = std::function<UpdaterResult<std::unique_ptr<HttpClient>>()>;

// The status error for a final status of 400 to 599, naming the status and the URL.
UpdaterError http_status_error(int status, std::string_view url);

}  // namespace mirval::updater
