#pragma once

// The game-updates API's answer as the launcher reads it: a page of articles, the server
// it belongs to, the cursor of the next page and the description of the live push channel.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/date_time.h"

namespace mirval::feed {

// The language an article is written in, "ru" (the default) or "en".
enum class ContentLocale { Ru, En };

// What the launcher derives from an article to show it (its rendered body). Made on the
// feed service's thread when the page arrives, so that the window never parses a body;
// its content is the launcher's business and stays opaque here.
struct EntryRendering;

struct Entry {
  std::uint64_t id = 0;
  std::uint64_t server_id = 0;
  std::optional<std::string> version;
  std::optional<std::string> title;
  std::string body;  // Markdown
  ContentLocale content_locale = ContentLocale::Ru;
  bool is_fallback = false;
  UtcInstant published_at;
  UtcInstant updated_at;
  // Derived from the fields above, so never part of an entry's equality; none until made.
  // Made from the title and body, and shared only between entries of one id whose title and
  // body are equal: two entries of one id holding the same rendering have the same body.
  std::shared_ptr<const EntryRendering> rendering;

  // Equal in every field but the body, which the caller knows equal by other means.
  friend bool equal_but_body(const Entry& a, const Entry& b) {
    return a.id == b.id && a.server_id == b.server_id && a.version == b.version && a.title == b.title &&
           a.content_locale == b.content_locale && a.is_fallback == b.is_fallback &&
           a.published_at == b.published_at && a.updated_at == b.updated_at;
  }
  friend bool operator==(const Entry& a, const Entry& b) { return equal_but_body(a, b) && a.body == b.body; }
};

struct ServerInfo {
  std::uint64_t id = 0;
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Where the live push channel of a server and language is found.
struct Realtime {
  std::string url;
  std::string channel;
  std::string event;
  friend bool operator==(const Realtime&, const Realtime&) = default;
};

struct Page {
  std::optional<std::string> locale;  // the language the service claims, any text
  ServerInfo server;
  std::vector<Entry> data;
  std::optional<std::string> next_cursor;  // opaque
  std::optional<Realtime> realtime;
};

// Reads one response body. Keys may come in any order and unknown keys are skipped at
// every level; a known key repeated in one object, a missing required key, a wrong type
// (null included where it is not allowed), an integer outside 0…2^64−1, a content locale
// other than exactly "ru" or "en", a date-time that does not read, or anything but white
// space after the value fails the whole page. The error text is for tests only.
std::expected<Page, std::string> read_feed_page(std::string_view body);

// True when two lists of equal length hold equal entries position by position: every
// field, absent texts equal only to absent ones, date-times to the nanosecond.
bool feed_entries_equal(std::span<const Entry> a, std::span<const Entry> b);

}  // namespace mirval::feed
