/*
 * Checks base64 in both directions against fixed pairs, the refusal of any other spelling, and the
 * shape of random UUID text.
 */
#include "core/common/base64.h"

#include <gtest/gtest.h>

#include "core/common/uuid.h"
#include "core/common/sha256.h"

namespace mirval {
namespace {

TEST(Base64, RoundTripsTheStandardVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain);
  }
}

TEST(Base64, DecodesOnlyTheCanonicalForm) {
  // "Zh==" differs from "Zg==" only in bits that the single decoded byte does not use; these must
  // be zero.
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm 9v", "Zg==Zg==", "Zm9v====", "-_8=",
                           "Z===", "=Zg="}) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
}

TEST(Uuid, IsVersionFourInLowerCaseHex) {
  auto a = random_uuid_hex().value();
  auto b = random_uuid_hex().value();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  // The digest check wants 64 digits, so the 32 are doubled.
  EXPECT_TRUE(is_lower_hex_digest(a + a));
  EXPECT_EQ(a[12], '4');
  // The 17th digit carries the variant, binary 10xx.
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
}

}  // namespace
}  // namespace mirval
