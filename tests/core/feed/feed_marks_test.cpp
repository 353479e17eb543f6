#include <gtest/gtest.h>

#include "core/feed/feed_marks.h"
#include "feed_entries.h"

namespace mirval::feed {
namespace {

using test::entry;
constexpr unsigned kServer = kFeedServerOne;
constexpr Language kRu = Language::Russian;

TEST(FeedMarks, KeysNameServerAndLanguage) {
  EXPECT_EQ(watermark_key(1, Language::Russian), "1:ru");
  EXPECT_EQ(watermark_key(3, Language::English), "3:en");
}

TEST(FeedMarks, TheFirstListSeenCountsAsReadAndAnnounced) {
  WatermarkMap marks;
  const std::vector<Entry> list = {entry(1, 10), entry(2, 30), entry(3, 20)};
  EXPECT_EQ(unread_count(marks, kServer, kRu, list), 0u);  // unknown key
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, list), 0u);
  const Watermarks expected{mark_of(list[1]), mark_of(list[1])};
  EXPECT_EQ(marks.at("1:ru"), expected);
  EXPECT_EQ(unread_count(marks, kServer, kRu, list), 0u);
  EXPECT_FALSE(marks.contains("1:en"));
}

TEST(FeedMarks, AnEmptyFirstListLeavesEveryLaterEntryUnreadAndNew) {
  WatermarkMap marks;
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, {}), 0u);
  EXPECT_EQ(marks.at("1:ru"), Watermarks{});
  const std::vector<Entry> later = {entry(1, 10), entry(2, 20)};
  EXPECT_EQ(unread_count(marks, kServer, kRu, later), 2u);
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, later), 2u);
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, later), 0u);
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, {}), 0u);
  EXPECT_EQ(marks.at("1:ru").notified, mark_of(later[1]));
  EXPECT_EQ(marks.at("1:ru").read, std::nullopt);
}

TEST(FeedMarks, EqualPublicationTimesAreOrderedById) {
  WatermarkMap marks;
  marks["1:ru"] = Watermarks{FeedMark{entry(42, 5).published_at, 42}, std::nullopt};
  EXPECT_EQ(unread_count(marks, kServer, kRu, std::vector{entry(43, 5)}), 1u);
  EXPECT_EQ(unread_count(marks, kServer, kRu, std::vector{entry(41, 5)}), 0u);
}

TEST(FeedMarks, AnEditedArticleNeverBecomesUnreadAgain) {
  WatermarkMap marks;
  std::vector<Entry> list = {entry(7, 5)};
  mark_feed_notified(marks, kServer, kRu, list);
  list[0].updated_at.seconds += std::chrono::hours(1);
  list[0].body = "edited";
  EXPECT_EQ(unread_count(marks, kServer, kRu, list), 0u);
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, list), 0u);
}

TEST(FeedMarks, ReadMarksOnlyAdvanceAndOnlyOnKnownKeys) {
  WatermarkMap marks;
  mark_feed_read(marks, kServer, kRu, std::vector{entry(1, 10)});
  EXPECT_TRUE(marks.empty());

  mark_feed_notified(marks, kServer, kRu, {});
  const std::vector<Entry> list = {entry(1, 10), entry(2, 20), entry(3, 30)};
  mark_feed_notified(marks, kServer, kRu, list);
  EXPECT_EQ(unread_count(marks, kServer, kRu, list), 3u);
  mark_feed_read(marks, kServer, kRu, std::vector{list[1]});
  EXPECT_EQ(unread_count(marks, kServer, kRu, list), 1u);
  mark_feed_read(marks, kServer, kRu, std::vector{list[0]});  // older: the mark stays
  EXPECT_EQ(marks.at("1:ru").read, mark_of(list[1]));
  EXPECT_EQ(marks.at("1:ru").notified, mark_of(list[2]));  // untouched by reading
  mark_feed_read(marks, kServer, kRu, {});
  EXPECT_EQ(marks.at("1:ru").read, mark_of(list[1]));
}

TEST(FeedMarks, NotifiedCountsOnlyEntriesNewerThanTheMark) {
  WatermarkMap marks;
  mark_feed_notified(marks, kServer, kRu, std::vector{entry(1, 10), entry(2, 20)});
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, std::vector{entry(4, 40), entry(3, 30), entry(2, 20)}), 2u);
  // A list holding only older entries does not move the mark back.
  EXPECT_EQ(mark_feed_notified(marks, kServer, kRu, std::vector{entry(1, 10)}), 0u);
  EXPECT_EQ(marks.at("1:ru").notified->id, 4u);
}

}  // namespace
}  // namespace mirval::feed
