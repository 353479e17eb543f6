#include "core/common/unicode.h"

#include <gtest/gtest.h>

namespace mirval {
namespace {

TEST(Unicode, LowerCasesFullyAndTrimsWhiteSpace) {
  EXPECT_EQ(to_lower("System/L2.EXE"), "system/l2.exe");
  EXPECT_EQ(to_lower("ПРИВЕТ Ёж"), "привет ёж");
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // full mapping, not the single-letter one
  EXPECT_EQ(trim_white_space("\u00A0\u2003 a b\t\n\u3000"), "a b");
  EXPECT_EQ(trim_white_space("\u200B"), "\u200B");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space(" \t "), "");
}

TEST(Unicode, ValidatesAndCountsUtf8) {
  EXPECT_TRUE(is_valid_utf8("abc Ж 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_EQ(code_point_count("Жж😀a"), 4u);
}

}  // namespace
}  // namespace mirval
