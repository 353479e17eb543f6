#pragma once

// The one-attempt download of a manifest document ("manifest.xml", "servers.xml") into
// memory, with a size cap and the check job's cancel flag tested before every read; the
// flag also ends the client's wait for the answer or for more of the body within a second.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/net/http_client.h"

namespace mirval::net {

inline constexpr std::uint64_t manifest_size_cap = 32ULL * 1024 * 1024;
inline constexpr std::size_t manifest_read_size = 64 * 1024;

// The whole body of `url` as UTF-8 text, or the failure's message.
std::expected<std::string, std::string> fetch_manifest_blocking(const HttpClient& client, std::string_view url,
                                                                const std::atomic<bool>& cancel);

}  // namespace mirval::net
