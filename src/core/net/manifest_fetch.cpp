/*
 * Fetches one document with a single GET and hands back either its text or a message for the user.
 * Checks run from cheapest to dearest: the cancel flag, the status, the declared length, then the
 * body in chunks, and last the encoding. Cancellation is tested again after each failure, so a
 * wait broken off by the flag is told apart from a network fault.
 */
#include "core/net/manifest_fetch.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "core/common/unicode.h"
#include "core/net/http_status.h"
#include "core/net/network_error.h"

namespace mirval::net {
namespace {

constexpr std::string_view cancelled = "Проверка отменена";
constexpr std::string_view too_large = "Манифест превышает 32 MiB";

}  // namespace

std::expected<std::string, std::string> fetch_manifest_blocking(const HttpClient& client, std::string_view url,
                                                                const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_relaxed)) return std::unexpected(std::string(cancelled));
  // The client gives up its waits once the flag rises; whatever it then reports, the fetch
  // was cancelled, not failed.
  auto response = client.get(HttpRequest{.url = std::string(url), .cancel = &cancel});
  if (!response) {
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(std::string(cancelled));
    return std::unexpected(fmt::format("Ошибка получения {}: {}", url, network_error_title(response.error())));
  }
  if (response->status() != 200) {
    return std::unexpected(fmt::format("{}: HTTP {}", url, http_status_text(response->status())));
  }
  // Tested before the reserve below, so a huge declared length is refused without allocating for
  // it.
  if (response->content_length() && *response->content_length() > manifest_size_cap) {
    return std::unexpected(std::string(too_large));
  }
  std::string body;
  // A declared length (already within the cap) sizes the text once instead of regrowing it.
  if (response->content_length()) body.reserve(static_cast<std::size_t>(*response->content_length()));
  std::array<std::byte, manifest_read_size> chunk;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) return std::unexpected(std::string(cancelled));
    auto n = response->read(chunk);
    if (!n && cancel.load(std::memory_order_relaxed)) return std::unexpected(std::string(cancelled));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    // Counts the bytes really received, since a length may not have been declared. A body of
    // exactly 33,554,432 bytes passes; one byte more fails before it is appended.
    if (body.size() + *n > manifest_size_cap) return std::unexpected(std::string(too_large));
    body.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  // Needs the whole body: a chunk boundary can split a multi-byte character, so single chunks
  // could fail though the text is valid.
  if (!is_valid_utf8(body)) return std::unexpected(std::string("the document is not valid UTF-8"));
  return body;
}

}  // namespace mirval::net
