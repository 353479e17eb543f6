#pragma once

// Read marks: per feed server and language, up to which article the player has seen the
// feed ("read", which drives the unread badge) and up to which article new ones have been
// announced ("notified", which drives the toast). Articles are ordered by (published_at,
// id); updated_at plays no part, so an edited article never becomes unread again.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "core/common/date_time.h"
#include "core/feed/feed_page.h"
#include "core/launch/language.h"

namespace mirval::feed {

using launch::Language;

struct FeedMark {
  UtcInstant published_at;
  std::uint64_t id = 0;

  friend auto operator<=>(const FeedMark&, const FeedMark&) = default;
  friend bool operator==(const FeedMark&, const FeedMark&) = default;
};

struct Watermarks {
  std::optional<FeedMark> read;
  std::optional<FeedMark> notified;
  friend bool operator==(const Watermarks&, const Watermarks&) = default;
};

// Watermark key ("1:ru", "3:en", ...) → marks, ordered by the key's bytes.
using WatermarkMap = std::map<std::string, Watermarks>;

// The feed servers of the API.
inline constexpr unsigned kFeedServerOne = 1;
inline constexpr unsigned kFeedServerThree = 3;

// The API's language code: "en" for English, "ru" otherwise.
std::string_view language_code(Language language);
// The feed server number in decimal, a colon and the language code.
std::string watermark_key(unsigned feed_server, Language language);

FeedMark mark_of(const Entry& entry);
// The greatest (published_at, id) of the list; none for an empty list.
std::optional<FeedMark> newest_mark(std::span<const Entry> entries);

// Entries newer than the read mark; all of them without one; 0 for an unknown key.
std::uint64_t unread_count(const WatermarkMap& marks, unsigned feed_server, Language language,
                           std::span<const Entry> entries);

// Counts the entries not announced before and advances the notified mark. The first list
// seen for a key counts as read and announced: the key is created with both marks at its
// newest entry and 0 is returned.
std::uint64_t mark_feed_notified(WatermarkMap& marks, unsigned feed_server, Language language,
                                 std::span<const Entry> entries);

// Advances the read mark of an existing key to the list's newest entry; an unknown key
// stays unknown (only `mark_feed_notified` creates keys).
void mark_feed_read(WatermarkMap& marks, unsigned feed_server, Language language, std::span<const Entry> entries);

}  // namespace mirval::feed
