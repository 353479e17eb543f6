#pragma once

// The article list of one feed subscription and the operations that apply fetched pages
// to it. While the player reads, the page may hold the list still ("frozen"): newer
// articles then wait, and the held list only refreshes articles it shows or loses those
// that the service removed. A first page replaces only the part of a held list it covers:
// the pages the player loaded below it stay, so that a push never takes the place read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/feed/feed_failure.h"
#include "core/feed/feed_page.h"

namespace mirval::feed {

struct FeedList {
  std::vector<Entry> entries;         // the last first page, then the pages appended since
  std::vector<Entry> frozen_entries;  // the list shown while newer articles wait
  std::optional<std::string> next_cursor;
  std::optional<std::string> first_page_cursor;
  std::uint64_t first_page_len = 0;
  std::optional<FeedFailure> failure;  // of the last first-page load
  bool loaded = false;
  bool loading_more = false;
  bool load_more_failed = false;
  bool frozen = false;
  // The last following page added no entry (a server repeating ids it sent before): no
  // further page is asked for until a changed first page replaces the list.
  bool nothing_new = false;
};

// Whether a first page covers an entry's place, so that the entry's absence from it means
// the service removed it: every place when the page is the whole feed (no cursor), else
// every place later than the page's oldest article. The oldest instant itself is not
// covered: articles of one instant may be split between this page and the next.
class FirstPageCover {
 public:
  FirstPageCover(std::span<const Entry> page, const std::optional<std::string>& next_cursor);
  bool covers(const Entry& entry) const;

 private:
  bool whole_feed_ = false;
  std::optional<UtcInstant> oldest_;
};

// Applies a first page. A page equal to the one last accepted (same entries, same cursor)
// without `reset` only clears the failure: appended pages and the paging position stay.
// Any other page replaces the list; with `freeze` the list as it was is held first. While
// the list is held, the page replaces only what it covers: the listed entries beyond it stay
// after it, and so does the cursor that continues them.
void merge_feed_page(FeedList& list, std::vector<Entry> entries, std::optional<std::string> next_cursor, bool freeze,
                     bool reset);

// Applies a following page: appends the entries whose id the list does not hold yet, to the
// held list too while it is held (it ends where the list ends), and notes a page that
// brought none.
void append_feed_page(FeedList& list, std::vector<Entry> entries, std::optional<std::string> next_cursor);

// Replaces each held entry by the list's entry of the same id, or drops it when the list
// has none; never adds. The list holds every held entry a first page did not cover (see
// `merge_feed_page`), so only those covered and absent go.
void refresh_frozen_entries(FeedList& list);

}  // namespace mirval::feed
