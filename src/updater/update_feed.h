#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/http_client.h"
#include "updater/updater_error.h"

namespace mirval::updater {

class UpdaterContext;

// One offered launcher release.
struct UpdateFeed {
  std::string version;
  std::string architecture;
  std::string url;
  std::uint64_t size = 0;
  std::string hash;
  std::string signature;

  bool operator==(const UpdateFeed&) const = default;
};

inline constexpr std::string_view kUpdateArchitecture = "x86_64-pc-windows-msvc";
inline constexpr std::uint64_t kMaxPackageSize = 134'217'728;
inline constexpr std::size_t kMaxFeedBytes = 1'048'576;

// Accepts an absolute URL whose scheme is "https" (letter case as written does not
// matter) and which carries neither a user name nor a password. Host, port, path and
// query are not examined. A text that is no URL fails with the parser's message.
UpdaterResult<void> require_https_url(std::string_view url);

// The YAML form ("latest.yml", shared with another updater): one document, a mapping
// with a scalar "version" and an optional "korundLauncher" record (null or absent: none).
// No key may appear twice in any mapping. An alias reads as the node its anchor names; one
// inside its own anchor, or bringing in more than 10,000 nodes, is refused, as is nesting
// past 499 levels. Time and memory grow with the input's length only. Failures: "invalid
// shared update manifest" with the reader's error as cause, or "update manifest exceeds limit".
UpdaterResult<std::optional<UpdateFeed>> parse_shared_manifest(std::string_view body);

// The JSON form: exactly one object holding the six keys (others skipped), strings as JSON
// strings and "size" a JSON integer. Errors are the JSON reader's own texts.
UpdaterResult<UpdateFeed> parse_update_feed_json(std::string_view body);

// Tests the record and tells whether its version is newer than `current_version`.
UpdaterResult<bool> evaluate_update_feed(std::string_view current_version, const UpdateFeed& feed);

// The whole feed step: fetch, read, judge. Gives the record when something newer is
// offered, nothing when not.
UpdaterResult<std::optional<UpdateFeed>> fetch_update_feed(const UpdaterContext& context,
                                                           const HttpClientFactory& make_client);

}  // namespace mirval::updater
