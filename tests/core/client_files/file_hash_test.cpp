/*
 * Checks that a SHA-256 hash survives the trip from hex text to bytes and back. The first test
 * reads the same digits in both cases and expects one value with lower-case output. The second
 * spoils single characters and lengths to get refusals, and the last sets the empty state apart
 * from a real digest.
 */
#include "core/client_files/file_hash.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <string>

namespace mirval {
namespace {

TEST(FileHash, ReadsSixtyFourDigitsInEitherCaseAndGivesThemBackLowerCase) {
  const std::string lower = "0123456789abcdef00ff10e0" + std::string(40, '7');
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {lower, upper}) {
    auto hash = FileHash::from_hex(text);
    ASSERT_TRUE(hash) << text;
    EXPECT_FALSE(hash->empty());
    EXPECT_EQ(hash->hex(), lower);
    EXPECT_TRUE(hash->has_text(lower));
    // The comparison is exact, so even a hash read from the upper-case digits does not match them.
    EXPECT_FALSE(hash->has_text(upper));
    EXPECT_FALSE(hash->has_text(lower.substr(0, 63) + "8"));
    EXPECT_FALSE(hash->has_text(lower.substr(0, 63)));
    EXPECT_FALSE(hash->has_text(""));
    EXPECT_EQ(fmt::format("[{}]", *hash), "[" + lower + "]");
    EXPECT_EQ(hash->digest()[0], 0x01);
    // Two digits make a byte: digits 22 and 23, "e0", land in byte 11.
    EXPECT_EQ(hash->digest()[11], 0xe0);
  }
  EXPECT_EQ(FileHash::from_hex(lower), FileHash::from_hex(upper));
}

TEST(FileHash, RefusesEveryOtherText) {
  // The neighbours of each digit range, a byte above ASCII and the NUL byte among them.
  for (char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xC3'}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{63}}) {
      // The other 63 characters are valid, so a refusal can come only from the changed one. A NUL
      // does not shorten a std::string, so the length stays 64.
      std::string text(64, 'a');
      text[at] = bad;
      EXPECT_FALSE(FileHash::from_hex(text)) << static_cast<int>(bad) << " at " << at;
    }
  }
  for (std::size_t length : {0, 1, 63, 65, 128}) EXPECT_FALSE(FileHash::from_hex(std::string(length, 'a'))) << length;
}

TEST(FileHash, NoneIsEmptyTextAndDiffersFromEveryDigest) {
  FileHash none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.hex(), "");
  EXPECT_TRUE(none.has_text(""));
  EXPECT_EQ(none.text().size(), 0u);
  const FileHash zero{Sha256Digest{}};
  EXPECT_NE(none, zero) << "a digest of all zero bytes is still a digest";
  EXPECT_EQ(zero.hex(), std::string(64, '0'));
  FileHash cleared = zero;
  cleared.clear();
  EXPECT_EQ(cleared, none);
}

}  // namespace
}  // namespace mirval
