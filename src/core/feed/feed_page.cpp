/*
 * Turns the text of a feed response into a Page, or into the text of the first error met. The body
 * is parsed whole into a JSON tree, with repeated_key_allowed deciding which repeated keys to
 * tolerate; read_feed_page then looks up the fields it wants, and read_entry does the same for
 * each article. An error is passed up as soon as a helper returns it, so one bad article fails the
 * page and the caller never gets a partly filled one.
 */
#include "core/feed/feed_page.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/common/strict_json.h"

namespace mirval::feed {
namespace {

// These tables serve only repeated_key_allowed. A field newly read below must be added to its
// table too, or a repeat of it would pass unnoticed.
constexpr std::array<std::string_view, 5> kPageKeys = {"locale", "server", "data", "next_cursor", "realtime"};
constexpr std::array<std::string_view, 1> kServerKeys = {"id"};
constexpr std::array<std::string_view, 3> kRealtimeKeys = {"url", "channel", "event"};
constexpr std::array<std::string_view, 9> kEntryKeys = {"id",          "server_id",    "version",
                                                        "title",       "body",         "content_locale",
                                                        "is_fallback", "published_at", "updated_at"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

// A key repeated in one of the page's records fails the read; one the reader does not know
// is skipped anyway, so its repetition does no harm.
bool repeated_key_allowed(std::span<const std::string> path, std::string_view key) {
  // The path leads to the object that holds the key: empty for the page itself, and "data", "[]"
  // for any article. A second "title" within one article is refused.
  if (path.empty()) return !listed(kPageKeys, key);
  if (path.size() == 1 && path[0] == "server") return !listed(kServerKeys, key);
  if (path.size() == 1 && path[0] == "realtime") return !listed(kRealtimeKeys, key);
  if (path.size() == 2 && path[0] == "data" && path[1] == "[]") return !listed(kEntryKeys, key);
  // No field is read from an object at any other path, so a repeat there cannot change the page.
  return true;
}

using Failure = std::unexpected<std::string>;

// The two levels keep two cases apart: a wrong type is the error, while an absent or null field is
// a success holding no value. An empty string counts as a value, so it does not compare equal to
// an absent text.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return Failure(fmt::format("field `{}` must be a string", key));
  return it->get<std::string>();
}

std::expected<UtcInstant, std::string> date_time(const Json& object, std::string_view key) {
  auto text = require_string(object, key);
  if (!text) return Failure(text.error());
  auto instant = read_rfc3339(*text);
  if (!instant) return Failure(fmt::format("field `{}` is not an RFC 3339 date-time", key));
  return *instant;
}

std::expected<Entry, std::string> read_entry(const Json& value) {
  if (!value.is_object()) return Failure("an entry must be an object");
  Entry entry;
  auto id = require_u64(value, "id");
  if (!id) return Failure(id.error());
  entry.id = *id;
  auto server_id = require_u64(value, "server_id");
  if (!server_id) return Failure(server_id.error());
  entry.server_id = *server_id;
  auto version = optional_text(value, "version");
  if (!version) return Failure(version.error());
  entry.version = std::move(*version);
  auto title = optional_text(value, "title");
  if (!title) return Failure(title.error());
  entry.title = std::move(*title);
  auto body = require_string(value, "body");
  if (!body) return Failure(body.error());
  entry.body = std::move(*body);
  // Only an absent key keeps the default Ru. A null is present as far as contains is concerned, so
  // it goes through the string check instead of passing for absent.
  if (value.contains("content_locale")) {
    auto locale = require_string(value, "content_locale");
    if (!locale) return Failure(locale.error());
    if (*locale == "ru") {
      entry.content_locale = ContentLocale::Ru;
    } else if (*locale == "en") {
      entry.content_locale = ContentLocale::En;
    } else {
      return Failure("field `content_locale` must be \"ru\" or \"en\"");
    }
  }
  if (value.contains("is_fallback")) {
    auto fallback = require_bool(value, "is_fallback");
    if (!fallback) return Failure(fallback.error());
    entry.is_fallback = *fallback;
  }
  auto published = date_time(value, "published_at");
  if (!published) return Failure(published.error());
  entry.published_at = *published;
  auto updated = date_time(value, "updated_at");
  if (!updated) return Failure(updated.error());
  entry.updated_at = *updated;
  return entry;
}

}  // namespace

std::expected<Page, std::string> read_feed_page(std::string_view body) {
  auto document = parse_strict_json(body, repeated_key_allowed);
  if (!document) return Failure(document.error());
  const Json& root = *document;
  if (!root.is_object()) return Failure("the page must be an object");

  Page page;
  auto locale = optional_text(root, "locale");
  if (!locale) return Failure(locale.error());
  page.locale = std::move(*locale);

  // The result wraps a pointer to the field inside the parsed document, hence the double
  // dereference; it is usable only while the document lives.
  auto server = require_field(root, "server");
  if (!server) return Failure(server.error());
  if (!(*server)->is_object()) return Failure("field `server` must be an object");
  auto server_id = require_u64(**server, "id");
  if (!server_id) return Failure(server_id.error());
  page.server.id = *server_id;

  auto data = require_field(root, "data");
  if (!data) return Failure(data.error());
  if (!(*data)->is_array()) return Failure("field `data` must be an array");
  page.data.reserve((*data)->size());
  for (const Json& value : **data) {
    auto entry = read_entry(value);
    if (!entry) return Failure(entry.error());
    page.data.push_back(std::move(*entry));
  }

  auto cursor = optional_text(root, "next_cursor");
  if (!cursor) return Failure(cursor.error());
  page.next_cursor = std::move(*cursor);

  // Absent or null leaves the page without a push channel. An object has to bring all three texts,
  // since the page takes the value only after the loop has filled each of them.
  if (auto it = root.find("realtime"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return Failure("field `realtime` must be an object");
    Realtime realtime;
    for (auto [key, field] : {std::pair{"url", &realtime.url}, std::pair{"channel", &realtime.channel},
                              std::pair{"event", &realtime.event}}) {
      auto text = require_string(*it, key);
      if (!text) return Failure(text.error());
      *field = std::move(*text);
    }
    page.realtime = std::move(realtime);
  }
  return page;
}

// Lists of different lengths are unequal. Entries are compared by their own operator==, which
// leaves the rendering out, so a freshly read page can equal one whose renderings are already
// made.
bool feed_entries_equal(std::span<const Entry> a, std::span<const Entry> b) { return std::ranges::equal(a, b); }

}  // namespace mirval::feed
