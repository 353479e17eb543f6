#include "updater/update_feed.h"

#include <curl/curl.h>
#include <yaml.h>

#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// The YAML form is read from libyaml's events in one pass: nothing is built beyond what
// the updater reads, so any input costs time and memory in proportion to its length.
// Each node is summarised only where something can reach it again: the top level, the
// value of a key the updater reads, and a node carrying an anchor. An alias shares its
// anchor's summary instead of copying the node.
enum class NodeKind { null, scalar, sequence, mapping };

// The keys whose values a mapping's summary keeps: the record's six, then the top level's
// second one ("version" serves both).
constexpr std::size_t kSizeKey = 3;
constexpr std::size_t kLauncherKey = kFeedKeys.size();
constexpr std::array<std::string_view, kFeedKeys.size() + 1> kReadKeys = {
    "version", "architecture", "url", "size", "hash", "signature", "korundLauncher"};

struct YamlNode {
  NodeKind kind = NodeKind::null;
  std::string text;    // a scalar's text
  bool plain = false;  // a scalar written plain, without a tag
  // A mapping's values of the read keys, by their index in `kReadKeys`; most nodes have none.
  std::vector<std::pair<std::size_t, std::shared_ptr<const YamlNode>>> fields;

  const YamlNode* field(std::size_t index) const {
    for (const auto& [key, value] : fields) {
      if (key == index) return value.get();
    }
    return nullptr;
  }
};
using NodeRef = std::shared_ptr<const YamlNode>;

// Nesting allowed for any node, the top level counting as 1: deeper documents are refused,
// which keeps the state of the open collections small.
constexpr std::size_t kMaxYamlDepth = 499;
// Nodes an alias may bring in, counted with the nodes its own aliases bring in: it keeps
// a small document from standing for an enormous one.
constexpr std::uint64_t kMaxAliasNodes = 10'000;

std::optional<std::size_t> read_key_index(std::string_view key) {
  for (std::size_t i = 0; i < kReadKeys.size(); ++i) {
    if (kReadKeys[i] == key) return i;
  }
  return std::nullopt;
}

std::uint64_t add_nodes(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view anchor_name(const yaml_char_t* anchor) {
  return anchor ? std::string_view(reinterpret_cast<const char*>(anchor)) : std::string_view();
}

// A plain scalar without a tag whose text is one of YAML's spellings of null.
bool is_null_scalar(const yaml_event_t& event) {
  if (event.data.scalar.tag || event.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view text(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

class YamlParser {
 public:
  explicit YamlParser(std::string_view text) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    }
  }
  ~YamlParser() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  // The next event, which the caller then owns; the error is the parser's own text.
  std::expected<void, std::string> next(yaml_event_t& event) {
    if (!ready_) return std::unexpected(std::string("out of memory"));
    if (yaml_parser_parse(&parser_, &event)) return {};
    const char* problem = parser_.problem ? parser_.problem : "unknown error";
    if (parser_.context) {
      return std::unexpected(fmt::format("line {}, column {}: {} {}", parser_.problem_mark.line + 1,
                                         parser_.problem_mark.column + 1, parser_.context, problem));
    }
    return std::unexpected(
        fmt::format("line {}, column {}: {}", parser_.problem_mark.line + 1, parser_.problem_mark.column + 1, problem));
  }

 private:
  yaml_parser_t parser_{};
  bool ready_ = false;
};

struct EventGuard {
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

// Reads the single document's top level from the events, checking as they arrive that
// no mapping names a key twice and that every alias names a finished anchor of bounded size.
class ManifestEvents {
 public:
  // The top-level node, or the reader's error.
  std::expected<NodeRef, std::string> read(std::string_view body) {
    YamlParser parser(body);
    std::size_t documents = 0;
    while (true) {
      yaml_event_t event;
      if (auto next = parser.next(event); !next) return std::unexpected(next.error());
      EventGuard guard{event};
      if (event.type == YAML_STREAM_END_EVENT) break;
      if (event.type == YAML_DOCUMENT_START_EVENT) ++documents;
      // Further documents are only counted: the manifest holds one.
      if (documents != 1) continue;
      if (auto step = on_event(event); !step) return std::unexpected(step.error());
    }
    if (documents != 1) return std::unexpected(fmt::format("expected exactly one YAML document, found {}", documents));
    return root_;
  }

 private:
  struct Anchor {
    NodeRef node;            // empty while its collection is still open
    std::uint64_t size = 1;  // nodes it brings in
    std::uint64_t serial = 0;
  };
  struct Frame {
    std::shared_ptr<YamlNode> node;  // empty when nothing can reach the collection again
    std::uint64_t size = 1;
    std::string anchor;
    std::uint64_t anchor_serial = 0;
    bool mapping = false;
    // A mapping's state: the scalar keys so far, whether a key comes next and which read
    // key, if any, the coming value belongs to.
    std::unordered_set<std::string> keys;
    bool at_key = true;
    std::optional<std::size_t> field;
  };

  std::expected<void, std::string> on_event(const yaml_event_t& event) {
    const std::size_t line = event.start_mark.line + 1;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        if (auto depth = enter(line); !depth) return depth;
        const bool is_null = is_null_scalar(event);
        std::string_view text(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        std::string_view anchor = anchor_name(event.data.scalar.anchor);
        std::shared_ptr<YamlNode> node;
        if (!anchor.empty() || kept_child()) {
          node = std::make_shared<YamlNode>();
          if (!is_null) {
            node->kind = NodeKind::scalar;
            node->text = text;
            node->plain = !event.data.scalar.tag && event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
          }
        }
        if (!anchor.empty()) anchors_[std::string(anchor)] = Anchor{node, 1, ++serial_};
        return finish(is_null ? NodeKind::null : NodeKind::scalar, is_null ? std::nullopt : std::optional(text), node, 1, line);
      }
      case YAML_ALIAS_EVENT: {
        if (auto depth = enter(line); !depth) return depth;
        std::string_view name = anchor_name(event.data.alias.anchor);
        auto found = anchors_.find(std::string(name));
        if (found == anchors_.end()) return std::unexpected(fmt::format("line {}: unknown anchor in alias *{}", line, name));
        const Anchor& anchor = found->second;
        if (!anchor.node) return std::unexpected(fmt::format("line {}: alias *{} lies inside its own anchor", line, name));
        if (anchor.size > kMaxAliasNodes) {
          return std::unexpected(fmt::format("line {}: alias *{} brings in more than {} nodes", line, name, kMaxAliasNodes));
        }
        NodeRef node = anchor.node;
        std::optional<std::string_view> key;
        if (node->kind == NodeKind::scalar) key = node->text;
        return finish(node->kind, key, node, anchor.size, line);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (auto depth = enter(line); !depth) return depth;
        const bool mapping = event.type == YAML_MAPPING_START_EVENT;
        std::string_view anchor = anchor_name(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
        Frame frame;
        frame.mapping = mapping;
        if (!anchor.empty() || kept_child()) {
          frame.node = std::make_shared<YamlNode>();
          frame.node->kind = mapping ? NodeKind::mapping : NodeKind::sequence;
        }
        if (!anchor.empty()) {
          frame.anchor = anchor;
          frame.anchor_serial = ++serial_;
          anchors_[frame.anchor] = Anchor{nullptr, 1, frame.anchor_serial};
        }
        frames_.push_back(std::move(frame));
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (!frame.anchor.empty()) {
          // A later anchor of the same name, given inside this collection, stays in force.
          Anchor& anchor = anchors_[frame.anchor];
          if (anchor.serial == frame.anchor_serial) {
            anchor.node = frame.node;
            anchor.size = frame.size;
          }
        }
        return finish(frame.mapping ? NodeKind::mapping : NodeKind::sequence, std::nullopt, std::move(frame.node), frame.size,
                      line);
      }
      default:
        return {};
    }
  }

  // A node begins at one level below the open collections.
  std::expected<void, std::string> enter(std::size_t line) const {
    if (frames_.size() + 1 > kMaxYamlDepth) {
      return std::unexpected(fmt::format("line {}: nesting deeper than {} levels", line, kMaxYamlDepth));
    }
    return {};
  }

  // Whether the node now beginning is one the summaries must keep.
  bool kept_child() const {
    if (frames_.empty()) return true;
    const Frame& parent = frames_.back();
    return parent.node && parent.mapping && !parent.at_key && parent.field.has_value();
  }

  // Hands a finished node (`key`: its text when it is a non-null scalar) to its parent.
  std::expected<void, std::string> finish(NodeKind kind, std::optional<std::string_view> key, NodeRef node,
                                          std::uint64_t size, std::size_t line) {
    if (frames_.empty()) {
      if (kind != NodeKind::mapping) return std::unexpected(std::string("the top level must be a mapping"));
      root_ = std::move(node);
      return {};
    }
    Frame& parent = frames_.back();
    parent.size = add_nodes(parent.size, size);
    if (!parent.mapping) return {};
    if (!parent.at_key) {
      if (parent.field && parent.node) parent.node->fields.emplace_back(*parent.field, std::move(node));
      parent.at_key = true;
      return {};
    }
    parent.at_key = false;
    parent.field.reset();
    // A key that is no scalar cannot name a field the updater reads; it is left alone.
    if (!key) return {};
    if (!parent.keys.emplace(*key).second) return std::unexpected(fmt::format("line {}: duplicate key \"{}\"", line, *key));
    parent.field = read_key_index(*key);
    return {};
  }

  std::vector<Frame> frames_;
  std::unordered_map<std::string, Anchor> anchors_;
  std::uint64_t serial_ = 0;
  NodeRef root_;
};

std::expected<std::string, std::string> yaml_text(const YamlNode& map, std::size_t index) {
  const YamlNode* value = map.field(index);
  if (!value) return std::unexpected(fmt::format("missing field `{}`", kReadKeys[index]));
  if (value->kind != NodeKind::scalar) return std::unexpected(fmt::format("field `{}` must be a scalar", kReadKeys[index]));
  return value->text;
}

// "size" is a plain (unquoted, untagged) unsigned integer scalar in decimal digits.
std::expected<std::uint64_t, std::string> yaml_size(const YamlNode& map) {
  const YamlNode* value = map.field(kSizeKey);
  if (!value) return std::unexpected(std::string("missing field `size`"));
  const std::string expected = "field `size` must be an unsigned decimal integer";
  if (value->kind != NodeKind::scalar || !value->plain) return std::unexpected(expected);
  const std::string& text = value->text;
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (text.empty() || text[0] == '+' || text[0] == '-' || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(expected);
  }
  return size;
}

std::expected<UpdateFeed, std::string> yaml_update_feed(const YamlNode& node) {
  if (node.kind != NodeKind::mapping) return std::unexpected(std::string("`korundLauncher` must be a mapping or null"));
  UpdateFeed feed;
  std::string* texts[] = {&feed.version, &feed.architecture, &feed.url, nullptr, &feed.hash, &feed.signature};
  for (std::size_t i = 0; i < kFeedKeys.size(); ++i) {
    if (!texts[i]) {
      auto size = yaml_size(node);
      if (!size) return std::unexpected(size.error());
      feed.size = *size;
      continue;
    }
    auto text = yaml_text(node, i);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  return feed;
}

std::expected<std::optional<UpdateFeed>, std::string> read_manifest(std::string_view body) {
  auto root = ManifestEvents().read(body);
  if (!root) return std::unexpected(root.error());
  if (auto version = yaml_text(**root, 0); !version) return std::unexpected(version.error());
  const YamlNode* launcher = (*root)->field(kLauncherKey);
  if (!launcher || launcher->kind == NodeKind::null) return std::nullopt;
  auto feed = yaml_update_feed(*launcher);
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
