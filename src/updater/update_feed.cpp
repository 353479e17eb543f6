#include "updater/update_feed.h"

#include <curl/curl.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/common/sha256.h"
#include "core/common/strict_json.h"
#include "updater/semver.h"
#include "updater/updater_context.h"

namespace mirval::updater {
namespace {

constexpr std::array<const char*, 6> kFeedKeys = {"version", "architecture", "url", "size", "hash", "signature"};

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Parses an absolute URL; the error is the parser's own text.
UpdaterResult<CurlUrl> parse_url(std::string_view text) {
  CurlUrl url(curl_url());
  if (!url) return fail("out of memory");
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return fail("invalid URL: embedded NUL");
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(fmt::format("invalid URL: {}", curl_url_strerror(code)));
  return url;
}

// One part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

bool is_yaml_path(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  std::string path = url_part(parsed->get(), CURLUPART_PATH).value_or("");
  return path.ends_with(".yml") || path.ends_with(".yaml");
}

// Every mapping in the document, at any depth, must name each key once: the reader
// itself keeps a repeated key silently.
std::expected<void, std::string> reject_duplicate_keys(const YAML::Node& node) {
  if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& entry : node) {
      // A key that is no scalar cannot name a field the updater reads; it is left alone.
      if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second) {
        return std::unexpected(
            fmt::format("line {}: duplicate key \"{}\"", entry.first.Mark().line + 1, entry.first.Scalar()));
      }
      if (auto nested = reject_duplicate_keys(entry.second); !nested) return nested;
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) {
      if (auto nested = reject_duplicate_keys(item); !nested) return nested;
    }
  }
  return {};
}

std::expected<std::string, std::string> yaml_text(const YAML::Node& map, const char* key) {
  YAML::Node value = map[key];
  if (!value.IsDefined()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!value.IsScalar()) return std::unexpected(fmt::format("field `{}` must be a scalar", key));
  return value.Scalar();
}

// "size" is a plain (unquoted) unsigned integer scalar in decimal digits.
std::expected<std::uint64_t, std::string> yaml_size(const YAML::Node& map) {
  YAML::Node value = map["size"];
  if (!value.IsDefined()) return std::unexpected(std::string("missing field `size`"));
  const std::string expected = "field `size` must be an unsigned decimal integer";
  if (!value.IsScalar() || value.Tag() != "?") return std::unexpected(expected);
  const std::string& text = value.Scalar();
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || text[0] == '+' || text[0] == '-' || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(expected);
  }
  return size;
}

std::expected<UpdateFeed, std::string> yaml_update_feed(const YAML::Node& node) {
  if (!node.IsMap()) return std::unexpected(std::string("`korundLauncher` must be a mapping or null"));
  UpdateFeed feed;
  std::string* texts[] = {&feed.version, &feed.architecture, &feed.url, nullptr, &feed.hash, &feed.signature};
  for (std::size_t i = 0; i < kFeedKeys.size(); ++i) {
    if (!texts[i]) {
      auto size = yaml_size(node);
      if (!size) return std::unexpected(size.error());
      feed.size = *size;
      continue;
    }
    auto text = yaml_text(node, kFeedKeys[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  return feed;
}

std::expected<std::optional<UpdateFeed>, std::string> read_manifest(std::string_view body) {
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(body));
  } catch (const YAML::Exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (documents.size() != 1) {
    return std::unexpected(fmt::format("expected exactly one YAML document, found {}", documents.size()));
  }
  const YAML::Node& root = documents[0];
  if (!root.IsMap()) return std::unexpected(std::string("the top level must be a mapping"));
  if (auto unique = reject_duplicate_keys(root); !unique) return std::unexpected(unique.error());
  if (auto version = yaml_text(root, "version"); !version) return std::unexpected(version.error());
  YAML::Node launcher = root["korundLauncher"];
  if (!launcher.IsDefined() || launcher.IsNull()) return std::nullopt;
  auto feed = yaml_update_feed(launcher);
  if (!feed) return std::unexpected(fmt::format("korundLauncher: {}", feed.error()));
  return std::optional<UpdateFeed>(std::move(*feed));
}

bool is_valid_package_size(std::uint64_t size) { return size >= 1 && size <= kMaxPackageSize; }

}  // namespace

UpdaterError http_status_error(int status, std::string_view url) {
  const char* kind = status < 500 ? "client error" : "server error";
  return UpdaterError(fmt::format("HTTP status {} ({}) for url ({})", kind, status, url));
}

UpdaterResult<void> require_https_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(url.error());
  auto scheme = url_part(url->get(), CURLUPART_SCHEME);
  bool ok = scheme && *scheme == "https" && url_part(url->get(), CURLUPART_USER).value_or("").empty() &&
            !url_part(url->get(), CURLUPART_PASSWORD).has_value();
  if (!ok) return fail("HTTPS URL without credentials required");
  return {};
}

UpdaterResult<std::optional<UpdateFeed>> parse_shared_manifest(std::string_view body) {
  if (body.size() > kMaxFeedBytes) return fail("update manifest exceeds limit");
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto manifest = read_manifest(body);
  if (!manifest) return fail("invalid shared update manifest", UpdaterError(manifest.error()));
  return std::move(*manifest);
}

UpdaterResult<UpdateFeed> parse_update_feed_json(std::string_view body) {
  // The JSON reader would skip a byte-order mark; the feed's JSON form has none.
  if (body.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON at byte 0: expected value, found a byte-order mark");
  auto json = parse_strict_json(body);
  if (!json) return fail(json.error());
  if (!json->is_object()) return fail("invalid type: expected struct UpdateFeed");
  UpdateFeed feed;
  std::string* texts[] = {&feed.version, &feed.architecture, &feed.url, nullptr, &feed.hash, &feed.signature};
  for (std::size_t i = 0; i < kFeedKeys.size(); ++i) {
    if (!texts[i]) {
      auto size = require_u64(*json, "size");
      if (!size) return fail(size.error());
      feed.size = *size;
      continue;
    }
    auto text = require_string(*json, kFeedKeys[i]);
    if (!text) return fail(text.error());
    *texts[i] = std::move(*text);
  }
  return feed;
}

UpdaterResult<bool> evaluate_update_feed(std::string_view current_version, const UpdateFeed& feed) {
  auto current = parse_semver(current_version);
  if (!current) return fail(current.error());
  auto offered = parse_semver(feed.version);
  if (!offered) return fail(offered.error());
  if (feed.architecture != kUpdateArchitecture) return fail("incompatible update architecture");
  if (auto https = require_https_url(feed.url); !https) return std::unexpected(https.error());
  if (!is_valid_package_size(feed.size) || !is_lower_hex_digest(feed.hash)) {
    return fail("invalid package size or SHA-256");
  }
  if (offered->has_pre_release()) {
    bool same_channel = current->has_pre_release() && current->major == offered->major &&
                        current->minor == offered->minor && current->patch == offered->patch;
    if (!same_channel) return fail("prerelease channel mismatch");
  }
  return compare_precedence(*offered, *current) > 0;
}

UpdaterResult<std::optional<UpdateFeed>> fetch_update_feed(const UpdaterContext& context,
                                                           const HttpClientFactory& make_client) {
  if (auto https = require_https_url(context.feed_url); !https) return std::unexpected(https.error());
  auto client = make_client();
  if (!client) return std::unexpected(client.error());
  auto response = (*client)->get(context.feed_url, {});
  if (!response) return std::unexpected(response.error());
  int status = (*response)->head().status;
  if (status >= 400 && status <= 599) return std::unexpected(http_status_error(status, context.feed_url));

  // One byte past the limit is enough to know the feed is too long.
  std::string body(kMaxFeedBytes + 1, '\0');
  std::size_t received = 0;
  while (received < body.size()) {
    auto n = (*response)->read(std::as_writable_bytes(std::span(body.data() + received, body.size() - received)));
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    received += *n;
  }
  response->reset();
  body.resize(received);
  if (body.size() > kMaxFeedBytes) return fail("update feed exceeds limit");

  std::optional<UpdateFeed> feed;
  if (is_yaml_path(context.feed_url)) {
    auto manifest = parse_shared_manifest(body);
    if (!manifest) return std::unexpected(manifest.error());
    feed = std::move(*manifest);
  } else {
    auto record = parse_update_feed_json(body);
    if (!record) return std::unexpected(record.error());
    feed = std::move(*record);
  }
  if (!feed) return std::nullopt;
  auto newer = evaluate_update_feed(context.current_version, *feed);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return std::nullopt;
  return feed;
}

}  // namespace mirval::updater
