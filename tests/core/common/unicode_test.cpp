#include "core/common/unicode.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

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

// ASCII is trimmed without the Unicode tables: each ASCII character must be trimmed exactly
// when ICU calls it White_Space, also beside characters that go through the tables.
TEST(Unicode, AsciiTrimAgreesWithTheUnicodeTables) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const std::string blank(1, static_cast<char>(c));
    const std::string text = blank + "\u00A0x\u0085" + blank;
    const std::string_view expected = is_white_space(c) ? "x" : std::string_view(text);
    EXPECT_EQ(trim_white_space(text), expected) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(trim_white_space("\xFF x \xC2"), "\xFF x \xC2");  // broken sequences are not white space
}

// The UTF-8 check agrees with ICU's decoder on every lead and second byte, with third and
// fourth bytes at the edges of the continuation range.
TEST(Unicode, Utf8CheckAgreesWithIcu) {
  const auto agrees = [](std::string_view bytes) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    bool icu_valid = true;
    for (int32_t i = 0; i < length && icu_valid;) {
      UChar32 c;
      U8_NEXT(data, i, length, c);
      icu_valid = c >= 0;
    }
    return is_valid_utf8(bytes) == icu_valid;
  };
  const char tails[] = {'\x00', '\x41', '\x7F', '\x80', '\x8F', '\x90', '\x9F', '\xA0', '\xBF', '\xC0', '\xFF'};
  for (unsigned lead = 0; lead < 0x100; ++lead) {
    ASSERT_TRUE(agrees(std::string(1, static_cast<char>(lead)))) << lead;
    for (unsigned second = 0; second < 0x100; ++second) {
      std::string bytes{static_cast<char>(lead), static_cast<char>(second)};
      ASSERT_TRUE(agrees(bytes)) << lead << " " << second;
      for (char third : tails) {
        ASSERT_TRUE(agrees(bytes + third)) << lead << " " << second << " " << +third;
        for (char fourth : tails) ASSERT_TRUE(agrees(bytes + third + fourth)) << lead << " " << second << " " << +third;
      }
    }
  }
  EXPECT_EQ(first_invalid_utf8("abcdefghijklmnopqrstuvwxyz\xC3\xA9\xFF"), 28u);
  EXPECT_EQ(first_invalid_utf8("abcdefghijklmnopqrstuvwxyz\xC3\xA9"), std::string_view::npos);
}

TEST(Unicode, ValidatesAndCountsUtf8) {
  EXPECT_TRUE(is_valid_utf8("abc Ж 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_EQ(code_point_count("Жж😀a"), 4u);
}

TEST(Unicode, ControlCharactersAreCodePointsNotBytes) {
  EXPECT_TRUE(is_control_character(U'\0'));
  EXPECT_TRUE(is_control_character(0x1F));
  EXPECT_FALSE(is_control_character(U' '));
  EXPECT_TRUE(is_control_character(0x7F));
  EXPECT_TRUE(is_control_character(0x9F));
  EXPECT_FALSE(is_control_character(0xA0));
  // "р" (D1 80), "Ё" (D0 81) and "џ" (D1 9F) carry bytes of the C1 range.
  EXPECT_FALSE(has_control_character("рЁџ"));
  EXPECT_TRUE(has_control_character("р\u0085"));
  EXPECT_TRUE(has_control_character("a\tb"));
  EXPECT_TRUE(has_control_character(std::string_view("a\0", 2)));
  EXPECT_FALSE(has_control_character(""));
}

}  // namespace
}  // namespace mirval
