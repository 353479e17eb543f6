/*
 * Orders articles by publication time and then id, and tracks for each server and language how far
 * they were read and announced. A key comes into being only through mark_feed_notified; until then
 * unread_count gives 0 and mark_feed_read does nothing. Both marks advance through later, so a
 * list of older articles never pulls one back.
 */
#include "core/feed/feed_marks.h"

#include <algorithm>

#include <fmt/format.h>

namespace mirval::feed {
namespace {

// The comparison is strict, so the marked article is not counted itself: with the mark at (T, 7),
// ids 7 and 8 published at T give 1.
std::uint64_t count_newer(std::span<const Entry> entries, const std::optional<FeedMark>& mark) {
  if (!mark) return entries.size();
  return static_cast<std::uint64_t>(
      std::ranges::count_if(entries, [&](const Entry& entry) { return mark_of(entry) > *mark; }));
}

// The greater of two optional marks, an absent side ignored.
std::optional<FeedMark> later(const std::optional<FeedMark>& a, const std::optional<FeedMark>& b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

}  // namespace

std::string_view language_code(Language language) { return language == Language::English ? "en" : "ru"; }

std::string watermark_key(unsigned feed_server, Language language) {
  return fmt::format("{}:{}", feed_server, language_code(language));
}

FeedMark mark_of(const Entry& entry) { return FeedMark{entry.published_at, entry.id}; }

std::optional<FeedMark> newest_mark(std::span<const Entry> entries) {
  std::optional<FeedMark> newest;
  for (const Entry& entry : entries) newest = later(newest, mark_of(entry));
  return newest;
}

std::uint64_t unread_count(const WatermarkMap& marks, unsigned feed_server, Language language,
                           std::span<const Entry> entries) {
  auto it = marks.find(watermark_key(feed_server, language));
  if (it == marks.end()) return 0;
  return count_newer(entries, it->second.read);
}

std::uint64_t mark_feed_notified(WatermarkMap& marks, unsigned feed_server, Language language,
                                 std::span<const Entry> entries) {
  const std::optional<FeedMark> newest = newest_mark(entries);
  // An empty first list still creates the key, with both marks absent, so a next list of three
  // entries is announced as 3.
  auto [it, inserted] = marks.try_emplace(watermark_key(feed_server, language), Watermarks{newest, newest});
  if (inserted) return 0;
  Watermarks& watermarks = it->second;
  // Counted before the mark moves: afterwards no entry would be newer than it.
  const std::uint64_t count = entries.empty() ? 0 : count_newer(entries, watermarks.notified);
  watermarks.notified = later(watermarks.notified, newest);
  return count;
}

void mark_feed_read(WatermarkMap& marks, unsigned feed_server, Language language, std::span<const Entry> entries) {
  auto it = marks.find(watermark_key(feed_server, language));
  if (it == marks.end()) return;
  it->second.read = later(it->second.read, newest_mark(entries));
}

}  // namespace mirval::feed
