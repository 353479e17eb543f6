#include "platform/virtual_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace mirval::platform {
namespace {

TEST(VirtualKeyLetter, LettersAndDigitsByTheirPlace) {
  // XKB keycodes of the US keyboard's rows: 1 is 10, Q 24, A 38, Z 52, M 58.
  EXPECT_EQ(virtual_key_letter(10), '1');
  EXPECT_EQ(virtual_key_letter(19), '0');
  EXPECT_EQ(virtual_key_letter(24), 'q');
  EXPECT_EQ(virtual_key_letter(41), 'f');
  EXPECT_EQ(virtual_key_letter(58), 'm');
  for (std::uint32_t other : {0U, 9U, 20U, 34U, 47U, 59U, 65U, 87U, 4000000000U}) {
    EXPECT_EQ(virtual_key_letter(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace mirval::platform
