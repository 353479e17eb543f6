#include <gtest/gtest.h>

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
