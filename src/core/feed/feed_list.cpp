#include "core/feed/feed_list.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/feed/id_places.h"

namespace mirval::feed {

namespace {

IdPlaces places_of(const std::vector<Entry>& entries) {
  std::vector<IdPlaces::Place> places;
  places.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) places.emplace_back(entries[i].id, i);
  return IdPlaces(std::move(places));
}

}  // namespace

FirstPageCover::FirstPageCover(std::span<const Entry> page, const std::optional<std::string>& next_cursor)
    : whole_feed_(!next_cursor) {
  for (const Entry& entry : page) {
    if (!oldest_ || entry.published_at < *oldest_) oldest_ = entry.published_at;
  }
}

bool FirstPageCover::covers(const Entry& entry) const {
  return whole_feed_ || (oldest_ && entry.published_at > *oldest_);
}

void merge_feed_page(FeedList& list, std::vector<Entry> entries, std::optional<std::string> next_cursor, bool freeze,
                     bool reset) {
  if (!reset && list.loaded && entries.size() == list.first_page_len && list.first_page_len <= list.entries.size() &&
      feed_entries_equal(entries, std::span(list.entries).first(entries.size())) &&
      next_cursor == list.first_page_cursor) {
    list.failure.reset();
    return;
  }
  list.loaded = true;
  list.failure.reset();
  list.loading_more = false;
  list.load_more_failed = false;
  list.nothing_new = false;
  // The list as it was before this page. A page that starts the holding makes it the held
  // list: moved, not copied, so that holding a long list back costs no copy of every entry;
  // only what stays below the page is copied back into the list.
  const bool holding_starts = freeze && !list.frozen;
  std::vector<Entry> before;
  if (holding_starts) {
    list.frozen_entries = std::move(list.entries);
    list.frozen = true;
  } else {
    before = std::move(list.entries);
  }
  list.first_page_len = entries.size();
  list.first_page_cursor = next_cursor;
  list.entries = std::move(entries);
  if (!list.frozen) {
    list.next_cursor = std::move(next_cursor);
    return;
  }
  // Held: what the page does not cover stays below it, in its order, with the cursor that
  // continues it; the place the player reads in the held list stays listed.
  const FirstPageCover cover(list.entries, next_cursor);
  const IdPlaces on_page = places_of(list.entries);
  bool kept = false;
  for (Entry& entry : holding_starts ? list.frozen_entries : before) {
    if (cover.covers(entry) || on_page.find(entry.id)) continue;
    if (holding_starts) {
      list.entries.push_back(entry);
    } else {
      list.entries.push_back(std::move(entry));
    }
    kept = true;
  }
  if (!kept) list.next_cursor = std::move(next_cursor);
  refresh_frozen_entries(list);
}

void append_feed_page(FeedList& list, std::vector<Entry> entries, std::optional<std::string> next_cursor) {
  list.loading_more = false;
  list.load_more_failed = false;
  list.next_cursor = std::move(next_cursor);
  const IdPlaces listed = places_of(list.entries);
  std::unordered_set<std::uint64_t> added;  // the page's own, against a page that repeats itself
  const std::size_t before = list.entries.size();
  for (Entry& entry : entries) {
    if (listed.find(entry.id) || !added.insert(entry.id).second) continue;
    if (list.frozen) list.frozen_entries.push_back(entry);
    list.entries.push_back(std::move(entry));
  }
  list.nothing_new = list.entries.size() == before;
}

void refresh_frozen_entries(FeedList& list) {
  // Looked up by id: a search of the list per held entry cost a push the square of the list's
  // length.
  const IdPlaces current = places_of(list.entries);
  std::vector<Entry> held;
  held.reserve(list.frozen_entries.size());
  for (const Entry& entry : list.frozen_entries) {
    if (const std::optional<std::size_t> found = current.find(entry.id)) held.push_back(list.entries[*found]);
  }
  list.frozen_entries = std::move(held);
}

}  // namespace mirval::feed
