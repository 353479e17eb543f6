/*
 * Checks how parse_key_combo turns key text into one canonical spelling and how it refuses the
 * rest. Accepted pieces come back trimmed, lower-cased, without repeats and in byte order, so
 * "meta+alt+shift+ctrl+9" gives "9+alt+ctrl+meta+shift". Refusals carry one of two exact texts,
 * one for an unreadable piece and one for a wrong number of ordinary keys.
 */
#include "core/accounts/key_combo.h"

#include <gtest/gtest.h>

namespace mirval::accounts {
namespace {

constexpr std::string_view kInvalidKey = "Недопустимая клавиша";
// Expected both when no ordinary key is given ("ctrl+shift") and when there are two ("a+b").
constexpr std::string_view kNeedKey = "Нужна клавиша кроме модификатора";

TEST(KeyComboTest, NormalisesAcceptedForms) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Ctrl+Shift+F5", "ctrl+f5+shift"},
      {"Shift+Ctrl+F5", "ctrl+f5+shift"},
      {"shift+ctrl+f5", "ctrl+f5+shift"},
      {"Shift+A", "a+shift"},
      {" Ctrl + A ", "a+ctrl"},
      {"a+ctrl", "a+ctrl"},
      {"ctrl+ctrl+a", "a+ctrl"},
      {"ArrowUp+Alt", "alt+up"},
      {"arrowleft", "left"},
      {"F24", "f24"},
      {"f007", "f007"},
      {"f05", "f05"},
      {"Num5", "num5"},
      {"shift+space", "shift+space"},
      {"meta+alt+shift+ctrl+9", "9+alt+ctrl+meta+shift"},
      {"\u00a0Tab\u2003", "tab"},  // Unicode white space is trimmed
      {"ENTER+Alt", "alt+enter"},
      {"Escape", "escape"},
  };
  for (const Case& c : cases) {
    auto combo = parse_key_combo(c.input);
    ASSERT_TRUE(combo) << c.input << ": " << combo.error();
    EXPECT_EQ(*combo, c.expected) << c.input;
    // Feeding the result back in must change nothing, so a stored combination can be parsed again
    // and still compare equal. A failed second parse yields "" here, which differs from the
    // non-empty result and so fails too.
    EXPECT_EQ(parse_key_combo(*combo).value_or(""), *combo) << "not stable: " << c.input;
  }
}

TEST(KeyComboTest, RefusesWithTheRightText) {
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  const Case cases[] = {
      {"", kInvalidKey},        {"a+", kInvalidKey},     {"+a", kInvalidKey},      {"a++b", kInvalidKey},
      {"ctl+a", kInvalidKey},   {"f25", kInvalidKey},    {"f0", kInvalidKey},      {"f256", kInvalidKey},
      {"num10", kInvalidKey},   {"num", kInvalidKey},    {"num55", kInvalidKey},   {"ж", kInvalidKey},
      {"ctrl+ф", kInvalidKey},  {"f-1", kInvalidKey},    {"arrowup2", kInvalidKey}, {" ", kInvalidKey},
      {"shift", kNeedKey},      {"ctrl+shift", kNeedKey}, {"a+b", kNeedKey},        {"f5+up+ctrl", kNeedKey},
      // The first invalid piece decides before the counting.
      {"a+b+bogus", kInvalidKey},
  };
  for (const Case& c : cases) {
    auto combo = parse_key_combo(c.input);
    ASSERT_FALSE(combo) << c.input << " gave " << combo.value_or("");
    EXPECT_EQ(combo.error(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace mirval::accounts
