#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/feed/feed_list.h"
#include "feed_entries.h"

namespace mirval::feed {
namespace {

using test::entry;
using test::ids;
using Ids = std::vector<std::uint64_t>;

// A list with a first page of 3, 2, 1 (cursor "c1") and a next page 0 appended.
FeedList paged_list() {
  FeedList list;
  merge_feed_page(list, {entry(3, 30), entry(2, 20), entry(1, 10)}, "c1", false, false);
  append_feed_page(list, {entry(0, 0)}, "c2");
  return list;
}

TEST(MergeFeedPage, TheFirstPageFillsTheList) {
  FeedList list;
  list.failure = FeedFailure::other();
  merge_feed_page(list, {entry(2), entry(1)}, "c1", false, false);
  EXPECT_TRUE(list.loaded);
  EXPECT_EQ(list.failure, std::nullopt);
  EXPECT_EQ(ids(list.entries), (Ids{2, 1}));
  EXPECT_EQ(list.first_page_len, 2u);
  EXPECT_EQ(list.first_page_cursor, "c1");
  EXPECT_EQ(list.next_cursor, "c1");
}

TEST(MergeFeedPage, AnUnchangedPageKeepsAppendedPagesButClearsTheFailure) {
  FeedList list = paged_list();
  list.failure = FeedFailure::not_found();
  list.load_more_failed = true;
  merge_feed_page(list, {entry(3, 30), entry(2, 20), entry(1, 10)}, "c1", false, false);
  EXPECT_EQ(ids(list.entries), (Ids{3, 2, 1, 0}));
  EXPECT_EQ(list.next_cursor, "c2");
  EXPECT_TRUE(list.load_more_failed);
  EXPECT_EQ(list.failure, std::nullopt);
}

TEST(MergeFeedPage, ResetAChangedCursorOrChangedEntriesReplaceTheList) {
  struct Case {
    const char* name;
    std::vector<Entry> page;
    std::optional<std::string> cursor;
    bool reset;
  };
  Entry edited = entry(2, 20);
  edited.updated_at.nanoseconds = 1;
  const Case cases[] = {
      {"reset", {entry(3, 30), entry(2, 20), entry(1, 10)}, "c1", true},
      {"other cursor", {entry(3, 30), entry(2, 20), entry(1, 10)}, "c9", false},
      {"no cursor", {entry(3, 30), entry(2, 20), entry(1, 10)}, std::nullopt, false},
      {"edited", {entry(3, 30), edited, entry(1, 10)}, "c1", false},
      {"shorter", {entry(3, 30), entry(2, 20)}, "c1", false},
  };
  for (const Case& c : cases) {
    FeedList list = paged_list();
    list.load_more_failed = true;
    merge_feed_page(list, c.page, c.cursor, false, c.reset);
    EXPECT_EQ(list.entries.size(), c.page.size()) << c.name;
    EXPECT_EQ(list.next_cursor, c.cursor) << c.name;
    EXPECT_EQ(list.first_page_cursor, c.cursor) << c.name;
    EXPECT_FALSE(list.load_more_failed) << c.name;
  }
}

TEST(MergeFeedPage, TheHeldListOnlyRefreshesOrShrinks) {
  FeedList list;
  merge_feed_page(list, {entry(3, 30), entry(2, 20), entry(1, 10)}, std::nullopt, false, false);
  // A new article arrives while the player reads: the list as it was is held.
  merge_feed_page(list, {entry(4, 40), entry(3, 30), entry(2, 20), entry(1, 10)}, std::nullopt, true, false);
  EXPECT_TRUE(list.frozen);
  EXPECT_EQ(ids(list.frozen_entries), (Ids{3, 2, 1}));
  EXPECT_EQ(ids(list.entries), (Ids{4, 3, 2, 1}));
  // Article 2 is removed, 1 is edited, 5 is new: the held list drops 2, shows the edit and
  // does not add 5; a further freeze does not replace it.
  merge_feed_page(list, {entry(5, 50), entry(4, 40), entry(3, 30), entry(1, 10, "edited")}, std::nullopt, true, false);
  EXPECT_EQ(ids(list.frozen_entries), (Ids{3, 1}));
  EXPECT_EQ(list.frozen_entries[1].body, "edited");
}

// A held list of a first page and appended pages; a push brings a first page: the named
// cases of what it covers.
TEST(MergeFeedPage, AFirstPageWhileHeldReplacesOnlyThePlacesItCovers) {
  struct Row {
    const char* what;
    std::vector<Entry> page;
    std::optional<std::string> cursor;
    Ids held;     // the held list after the page
    Ids entries;  // the list after the page
    std::optional<std::string> next_cursor;
  };
  const Row rows[] = {
      {"a new article pushes 1 to page 2: 1 and the appended 0 stay, as does their cursor",
       {entry(4, 40), entry(3, 30), entry(2, 20)}, "n1", {3, 2, 1, 0}, {4, 3, 2, 1, 0}, "c2"},
      {"2 is removed within the page's range and goes",
       {entry(4, 40), entry(3, 30), entry(1, 10)}, "n1", {3, 1, 0}, {4, 3, 1, 0}, "c2"},
      {"an article of the oldest instant on the page may stand on the next page: 2 stays",
       {entry(4, 40), entry(3, 30), entry(5, 20)}, "n1", {3, 2, 1, 0}, {4, 3, 5, 2, 1, 0}, "c2"},
      {"a page with no cursor is the whole feed: what it lacks goes",
       {entry(4, 40), entry(3, 30), entry(2, 20)}, std::nullopt, {3, 2}, {4, 3, 2}, std::nullopt},
      {"a page reaching below the list: nothing stays below it, its cursor counts",
       {entry(4, 40), entry(3, 30), entry(1, 10), entry(0, 0), entry(9, -5)}, "n1", {3, 1, 0}, {4, 3, 1, 0, 9}, "n1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeedList list = paged_list();
    merge_feed_page(list, row.page, row.cursor, true, true);
    ASSERT_TRUE(list.frozen);
    EXPECT_EQ(ids(list.frozen_entries), row.held);
    EXPECT_EQ(ids(list.entries), row.entries);
    EXPECT_EQ(list.next_cursor, row.next_cursor);
    EXPECT_EQ(list.first_page_cursor, row.cursor);
    EXPECT_EQ(list.first_page_len, row.page.size());
  }
}

// Any held list and any sequence of first pages while it is held: the server's feed changes
// by new articles on top, removals and edits anywhere, and articles pushed past the page's
// end; the service pages it 2 to 12 at a time.
TEST(MergeFeedPage, AHeldListKeepsEveryEntryAFirstPageDoesNotCover) {
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // The server's feed, newest first; times fall by 0 to 3 seconds, so instants repeat.
    std::vector<Entry> feed;
    std::uint64_t next_id = 1;
    std::int64_t oldest_second = 100'000;
    for (int i = between(1, 60); i > 0; --i) {
      oldest_second -= between(0, 3);
      feed.push_back(entry(next_id++, oldest_second));
    }
    std::int64_t newest_second = feed.front().published_at.seconds.time_since_epoch().count();
    int edits = 0;
    auto first_page = [&](std::size_t size) {
      size = std::min(size, feed.size());
      std::optional<std::string> cursor;
      if (size < feed.size() || chance(50)) cursor = fmt::format("first {}", seed);
      return std::pair(std::vector<Entry>(feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(size)), cursor);
    };

    // Loaded, paged down some way, then held by a page with new articles.
    FeedList list;
    auto [page, cursor] = first_page(static_cast<std::size_t>(between(2, 12)));
    merge_feed_page(list, page, cursor, false, false);
    for (std::size_t at = list.entries.size(); at < feed.size() && list.next_cursor && chance(70);) {
      const std::size_t size = std::min(feed.size() - at, static_cast<std::size_t>(between(2, 12)));
      const bool last = at + size == feed.size();
      append_feed_page(list, std::vector<Entry>(feed.begin() + static_cast<std::ptrdiff_t>(at),
                                                feed.begin() + static_cast<std::ptrdiff_t>(at + size)),
                       last ? std::nullopt : std::optional<std::string>(fmt::format("deep {}", at + size)));
      at += size;
    }
    for (int push = between(1, 4); push > 0; --push) {
      for (int n = between(push == 1 ? 1 : 0, 4); n > 0; --n) {
        newest_second += between(0, 3);
        feed.insert(feed.begin(), entry(next_id++, newest_second));
      }
      for (int n = between(0, 4); n > 0 && feed.size() > 1; --n) {
        feed.erase(feed.begin() + between(0, static_cast<int>(feed.size()) - 1));
      }
      for (int n = between(0, 3); n > 0; --n) {
        Entry& edited = feed[static_cast<std::size_t>(between(0, static_cast<int>(feed.size()) - 1))];
        edited.body = fmt::format("edit {}", ++edits);
      }
      const std::vector<Entry> held_before = list.frozen ? list.frozen_entries : list.entries;
      const std::vector<Entry> listed_before = list.entries;
      const std::optional<std::string> cursor_before = list.next_cursor;
      auto [pushed, pushed_cursor] = first_page(static_cast<std::size_t>(between(2, 12)));
      merge_feed_page(list, pushed, pushed_cursor, true, true);
      ASSERT_TRUE(list.frozen);

      // The rule, worked out here apart from the code: the page covers every place when it is
      // the whole feed, else every place later than its oldest instant.
      const UtcInstant page_oldest = std::ranges::min(pushed, {}, &Entry::published_at).published_at;
      auto covered = [&](const Entry& e) { return !pushed_cursor || e.published_at > page_oldest; };
      auto on_page = [&](std::uint64_t id) { return std::ranges::find(pushed, id, &Entry::id); };
      std::vector<Entry> expected;
      for (const Entry& e : held_before) {
        if (on_page(e.id) != pushed.end()) {
          expected.push_back(*on_page(e.id));  // refreshed: edits show at once
        } else if (!covered(e)) {
          expected.push_back(e);
        }
      }
      EXPECT_EQ(list.frozen_entries, expected);
      std::set<std::uint64_t> held_ids;
      for (const Entry& e : list.frozen_entries) EXPECT_TRUE(held_ids.insert(e.id).second) << "held twice: " << e.id;
      EXPECT_TRUE(std::ranges::is_sorted(list.frozen_entries, std::greater<>(), &Entry::published_at))
          << "the held list stays in order of time";

      // The list: the page, then what it does not cover of the list before it, with the
      // cursor that continued that.
      std::vector<Entry> expected_list = pushed;
      for (const Entry& e : listed_before) {
        if (on_page(e.id) == pushed.end() && !covered(e)) expected_list.push_back(e);
      }
      EXPECT_EQ(ids(list.entries), ids(expected_list));
      EXPECT_EQ(list.next_cursor, expected_list.size() > pushed.size() ? cursor_before : pushed_cursor);
      for (const Entry& e : list.frozen_entries) {
        EXPECT_NE(std::ranges::find(list.entries, e.id, &Entry::id), list.entries.end()) << "held but unlisted: " << e.id;
      }
    }

    // The next page after the held list's end joins both lists, each id once.
    if (list.next_cursor) {
      std::vector<Entry> next = {entry(next_id, oldest_second - 10), entry(list.entries.back().id)};
      const std::size_t held = list.frozen_entries.size();
      const std::size_t listed = list.entries.size();
      append_feed_page(list, next, std::nullopt);
      ASSERT_EQ(list.frozen_entries.size(), held + 1);
      ASSERT_EQ(list.entries.size(), listed + 1);
      EXPECT_EQ(list.frozen_entries.back().id, next_id);
      EXPECT_EQ(list.entries.back().id, next_id);
    }
  }
}

TEST(AppendFeedPage, RepeatedIdsAreDroppedAndNoCursorEndsPaging) {
  FeedList list;
  merge_feed_page(list, {entry(3), entry(2)}, "c1", false, false);
  list.loading_more = true;
  list.load_more_failed = true;
  append_feed_page(list, {entry(2), entry(1), entry(1), entry(0)}, std::nullopt);
  EXPECT_EQ(ids(list.entries), (Ids{3, 2, 1, 0}));
  EXPECT_EQ(list.next_cursor, std::nullopt);
  EXPECT_FALSE(list.loading_more);
  EXPECT_FALSE(list.load_more_failed);
  EXPECT_EQ(list.first_page_len, 2u);
  EXPECT_EQ(list.first_page_cursor, "c1");
}

// A following page that adds no entry is noted; an unchanged first page keeps the note, a
// changed one (a new list) drops it.
TEST(AppendFeedPage, APageThatAddsNoEntryIsNotedUntilAChangedFirstPage) {
  struct Row {
    const char* what;
    std::vector<Entry> page;
    std::optional<std::string> cursor;
    bool nothing_new;
  };
  const Row rows[] = {
      {"every id listed", {entry(3), entry(2)}, "c2", true},
      {"every id listed, paging ends", {entry(2)}, std::nullopt, true},
      {"an empty page", {}, "c2", true},
      {"one new id among listed ones", {entry(3), entry(1), entry(1)}, "c2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FeedList list;
    merge_feed_page(list, {entry(3), entry(2)}, "c1", false, false);
    append_feed_page(list, row.page, row.cursor);
    EXPECT_EQ(list.nothing_new, row.nothing_new);
    merge_feed_page(list, {entry(3), entry(2)}, "c1", false, false);
    EXPECT_EQ(list.nothing_new, row.nothing_new) << "an unchanged first page";
    merge_feed_page(list, {entry(4), entry(3), entry(2)}, "c1", false, false);
    EXPECT_FALSE(list.nothing_new) << "a changed first page";
  }
}

}  // namespace
}  // namespace mirval::feed
