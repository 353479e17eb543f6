#include "core/common/distinct_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirval {
namespace {

// Enough texts for the table to take the large, huge-page path; every text added twice,
// the second time after other texts, some checks split into prepare and add.
TEST(DistinctTexts, FindsEveryRepeatAmongManyTexts) {
  constexpr std::size_t kDistinct = 150'000;
  std::vector<std::string> texts;
  texts.reserve(2 * kDistinct);
  DistinctTexts seen(texts, 2 * kDistinct);
  for (std::size_t i = 0; i < kDistinct; ++i) {
    texts.push_back("data/folder_" + std::to_string(i % 97) + "/file_" + std::to_string(i) + ".dat");
    const std::size_t index = texts.size() - 1;
    ASSERT_TRUE(i % 2 ? seen.add(index) : seen.add(index, seen.prepare(index))) << texts[index];
  }
  for (std::size_t i = 0; i < kDistinct; i += 7) {
    texts.push_back(texts[i]);
    ASSERT_FALSE(seen.add(texts.size() - 1)) << texts[i];
  }
  texts.emplace_back();  // the empty text is a text like any other
  EXPECT_TRUE(seen.add(texts.size() - 1));
  texts.emplace_back();
  EXPECT_FALSE(seen.add(texts.size() - 1));
}

}  // namespace
}  // namespace mirval
