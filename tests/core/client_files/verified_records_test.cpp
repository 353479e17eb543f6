#include "core/client_files/verified_records.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace mirval {
namespace {

CachedFile record(std::uint64_t size) { return CachedFile{std::string(64, 'a'), size, {}}; }

TEST(VerifiedRecords, FindsEveryRecordAddedOneByOneOrAppendedTogether) {
  // Enough records to outgrow the first table several times, added both ways.
  VerifiedRecords one_by_one;
  VerifiedRecords appended;
  constexpr std::uint64_t kCount = 5000;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    const std::string path = fmt::format("data/{}/file_{}.dat", i % 7, i);
    ASSERT_TRUE(one_by_one.insert(path, record(i)));
    appended.append(path, record(i));
  }
  ASSERT_TRUE(appended.index_appended());
  for (const VerifiedRecords* records : {&one_by_one, &appended}) {
    ASSERT_EQ(records->size(), kCount);
    for (std::uint64_t i = 0; i < kCount; i += 97) {
      const auto found = records->find(fmt::format("data/{}/file_{}.dat", i % 7, i));
      ASSERT_TRUE(found);
      EXPECT_EQ(found->size, i);
      EXPECT_EQ(found->hash, std::string(64, 'a'));
    }
    EXPECT_FALSE(records->find("data/0/file_1.dat"));  // a path never added
    EXPECT_FALSE(records->find(""));
    EXPECT_THROW((void)records->at("missing"), std::out_of_range);
  }
  // The list keeps the order the records came in.
  const auto list = appended.list();
  ASSERT_EQ(list.size(), kCount);
  EXPECT_EQ(list.front().first, "data/0/file_0.dat");
  EXPECT_EQ(list.back().second.size, kCount - 1);
}

TEST(VerifiedRecords, APathComesOnceAndAssignTellsWhetherAnythingChanged) {
  VerifiedRecords records;
  EXPECT_TRUE(records.insert("a", record(1)));
  EXPECT_FALSE(records.insert("a", record(2)));
  EXPECT_EQ(records.at("a").size, 1u);
  EXPECT_FALSE(records.assign("a", record(1)));  // equal: nothing to store
  EXPECT_TRUE(records.assign("a", record(3)));
  EXPECT_TRUE(records.assign("b", record(4)));  // missing: added
  EXPECT_EQ(records.at("a").size, 3u);
  EXPECT_EQ(records.size(), 2u);
  // A digest is held in the record itself, up to the length of a SHA-256 in hexadecimal.
  EXPECT_TRUE(records.insert("short", CachedFile{"ab", 1, {}}));
  EXPECT_EQ(records.at("short").to_file(), (CachedFile{"ab", 1, {}}));
  EXPECT_THROW(records.insert("long", CachedFile{std::string(65, 'a'), 1, {}}), std::length_error);

  // A path appended twice, or appended while already held, is found out by the index.
  VerifiedRecords twice;
  twice.append("x", record(1));
  twice.append("y", record(1));
  twice.append("x", record(2));
  EXPECT_FALSE(twice.index_appended());
  EXPECT_TRUE(records.insert("c", record(5)));
  records.append("c", record(6));
  EXPECT_FALSE(records.index_appended());

  VerifiedRecords other;
  other.swap(twice);
  EXPECT_TRUE(twice.empty());
  EXPECT_FALSE(twice.find("x"));
  other.clear();
  EXPECT_TRUE(other.empty());
  EXPECT_TRUE(other.insert("x", record(1)));
}

}  // namespace
}  // namespace mirval
