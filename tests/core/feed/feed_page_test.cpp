#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/feed/feed_page.h"
#include "support/small_stack.h"

namespace mirval::feed {
namespace {

using namespace std::chrono;

std::string entry_json(std::string_view fields = "") {
  return fmt::format(
      R"({{"id":5,"server_id":1,"body":"text","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"{}}})",
      fields);
}

std::string page_json(std::string_view entries, std::string_view fields = "") {
  return fmt::format(R"({{"server":{{"id":1}},"data":[{}]{}}})", entries, fields);
}

TEST(ReadFeedPage, ReadsAFullPage) {
  const std::string body = R"({"locale":"ru","server":{"id":3,"name":"x"},"meta":{"a":1},"next_cursor":"c+/=",
    "realtime":{"url":"wss://h/app/k","channel":"launcher-game-updates.3","event":"game-updates.changed"},
    "data":[{"id":18446744073709551615,"server_id":3,"version":"1.2","title":"T","body":"# B","content_locale":"en",
    "is_fallback":true,"published_at":"2025-03-01T12:30:00+03:00","updated_at":"2025-03-01 12:30:00.5Z","summary":"s"}]})";
  auto page = read_feed_page(body);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->locale, "ru");
  EXPECT_EQ(page->server.id, 3u);
  EXPECT_EQ(page->next_cursor, "c+/=");
  ASSERT_TRUE(page->realtime);
  EXPECT_EQ(page->realtime->channel, "launcher-game-updates.3");
  ASSERT_EQ(page->data.size(), 1u);
  const Entry& entry = page->data[0];
  EXPECT_EQ(entry.id, UINT64_MAX);
  EXPECT_EQ(entry.version, "1.2");
  EXPECT_EQ(entry.title, "T");
  EXPECT_EQ(entry.body, "# B");
  EXPECT_EQ(entry.content_locale, ContentLocale::En);
  EXPECT_TRUE(entry.is_fallback);
  EXPECT_EQ(entry.published_at, (UtcInstant{sys_days{2025y / March / 1} + 9h + 30min, 0}));
  EXPECT_EQ(entry.updated_at.nanoseconds, 500'000'000u);
}

TEST(ReadFeedPage, EdgeCases) {
  struct Case {
    std::string name;
    std::string body;
    bool reads;
  };
  const std::string e = entry_json();
  const Case cases[] = {
      {"empty data", page_json(""), true},
      {"no data", R"({"server":{"id":1}})", false},
      {"no server", R"({"data":[]})", false},
      {"server null", R"({"server":null,"data":[]})", false},
      {"null locale, cursor and realtime", page_json("", R"(,"locale":null,"next_cursor":null,"realtime":null)"), true},
      {"title null", page_json(entry_json(R"(,"title":null)")), true},
      {"title empty", page_json(entry_json(R"(,"title":"")")), true},
      {"content_locale en", page_json(entry_json(R"(,"content_locale":"en")")), true},
      {"content_locale EN", page_json(entry_json(R"(,"content_locale":"EN")")), false},
      {"content_locale null", page_json(entry_json(R"(,"content_locale":null)")), false},
      {"is_fallback null", page_json(entry_json(R"(,"is_fallback":null)")), false},
      {"body missing", page_json(R"({"id":5,"server_id":1,"published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"body empty", page_json(R"({"id":5,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), true},
      {"unlisted keys", page_json(entry_json(R"(,"summary":"x")"), R"(,"meta":{"id":"x"})"), true},
      {"no zone", page_json(R"({"id":5,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"blank separator", page_json(R"({"id":5,"server_id":1,"body":"","published_at":"2025-03-01 12:30:00Z","updated_at":"2025-03-01t12:30:00UTC"})"), true},
      {"id 2^64-1", page_json(R"({"id":18446744073709551615,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), true},
      {"id 2^64", page_json(R"({"id":18446744073709551616,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"id -1", page_json(R"({"id":-1,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"id 1.5", page_json(R"({"id":1.5,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"id 1e2", page_json(R"({"id":1e2,"server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"id string", page_json(R"({"id":"7","server_id":1,"body":"","published_at":"2025-03-01T12:30:00Z","updated_at":"2025-03-01T12:30:00Z"})"), false},
      {"server id string", R"({"server":{"id":"1"},"data":[]})", false},
      {"trailing line feed", page_json(e) + "\n \t\r\n", true},
      {"second value", page_json(e) + "{}", false},
      {"not an object", "[]", false},
      {"repeated listed page key", R"({"server":{"id":1},"data":[],"data":[]})", false},
      {"repeated listed server key", R"({"server":{"id":1,"id":1},"data":[]})", false},
      {"repeated listed entry key", page_json(entry_json(R"(,"title":"a","title":"b")")), false},
      {"repeated listed realtime key", page_json("", R"(,"realtime":{"url":"u","channel":"c","event":"e","event":"e"})"), false},
      {"repeated unlisted key", page_json(entry_json(R"(,"x":1,"x":2)"), R"(,"meta":1,"meta":{"data":1,"data":2})"), true},
      {"failing second entry", page_json(e + "," + entry_json(R"(,"id":-1)")), false},
      {"realtime without event", page_json("", R"(,"realtime":{"url":"u","channel":"c"})"), false},
      {"unlisted key nested 200,000 deep", page_json(e, R"(,"meta":)" + mirval::test::deeply_nested_json(200'000)), false},
      {"entry key nested 200,000 deep", page_json(entry_json(R"(,"x":)" + mirval::test::deeply_nested_json(200'000))), false},
  };
  // The feed thread of a Windows build has a small stack: no page may need a deep one.
  mirval::test::run_on_small_stack([&] {
    for (const Case& c : cases) {
      auto page = read_feed_page(c.body);
      EXPECT_EQ(page.has_value(), c.reads) << c.name << ": " << (page ? "" : page.error());
    }
  });
}

TEST(ReadFeedPage, AbsentTitleDiffersFromEmptyAndDefaultsApply) {
  auto null_title = read_feed_page(page_json(entry_json(R"(,"title":null)")));
  auto empty_title = read_feed_page(page_json(entry_json(R"(,"title":"")")));
  ASSERT_TRUE(null_title && empty_title);
  EXPECT_EQ(null_title->data[0].title, std::nullopt);
  EXPECT_EQ(null_title->data[0].content_locale, ContentLocale::Ru);
  EXPECT_FALSE(null_title->data[0].is_fallback);
  EXPECT_EQ(empty_title->data[0].title, "");
  EXPECT_FALSE(feed_entries_equal(null_title->data, empty_title->data));
}

TEST(FeedEntriesEqual, EveryFieldCounts) {
  auto page = read_feed_page(page_json(entry_json(R"(,"title":"a","version":"1")")));
  ASSERT_TRUE(page);
  const std::vector<Entry> base = page->data;
  EXPECT_TRUE(feed_entries_equal(base, base));
  std::vector<void (*)(Entry&)> changes = {
      [](Entry& e) { e.id++; },
      [](Entry& e) { e.server_id++; },
      [](Entry& e) { e.version.reset(); },
      [](Entry& e) { e.title = "b"; },
      [](Entry& e) { e.body += " "; },
      [](Entry& e) { e.content_locale = ContentLocale::En; },
      [](Entry& e) { e.is_fallback = true; },
      [](Entry& e) { e.published_at.nanoseconds = 1; },
      [](Entry& e) { e.updated_at.nanoseconds = 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::vector<Entry> changed = base;
    changes[i](changed[0]);
    EXPECT_FALSE(feed_entries_equal(base, changed)) << i;
  }
}

}  // namespace
}  // namespace mirval::feed
