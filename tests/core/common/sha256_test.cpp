/*
 * Checks SHA-256 against known digests, in one call and fed in pieces, and the test for digest
 * text.
 */
#include "core/common/sha256.h"

#include <gtest/gtest.h>

namespace mirval {
namespace {

TEST(Sha256, KnownAnswersAndIncrementalFeedingAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string million(1'000'000, 'a');
  Sha256 hash;
  // The last piece is shorter: 244 pieces of 4096 bytes leave 576, so input that does not fill a
  // whole piece is covered too.
  for (std::size_t i = 0; i < million.size(); i += 4096) hash.update(std::string_view(million).substr(i, 4096));
  EXPECT_EQ(to_hex(hash.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(to_hex(hash.finish()), sha256_hex(""));  // starts over
}

TEST(Sha256, DigestTextIsLowerCaseHex) {
  EXPECT_TRUE(is_lower_hex_digest(sha256_hex("x")));
  // Right length but upper case; the next two fail on length and on a letter beyond "f".
  EXPECT_FALSE(is_lower_hex_digest(std::string(64, 'A')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a')));
  EXPECT_FALSE(is_lower_hex_digest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace mirval
