#include "updater/semver.h"

#include <gtest/gtest.h>

namespace mirval::updater {
namespace {

TEST(SemVer, ParsesTheGrammarAndRefusesEverythingElse) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0.1.5", true},           {"1.2.3-beta.1", true},     {"1.2.3-rc.1+build.7", true},
      {"1.2.3+build.007", true}, {"1.2.3-0a.-x", true},      {"18446744073709551615.0.0", true},
      {"1.2", false},            {"v1.2.3", false},          {" 1.2.3", false},
      {"1.2.3 ", false},         {"01.2.3", false},          {"1.2.3-01", false},
      {"1.2.3-", false},         {"1.2.3-a..b", false},      {"1.2.3+", false},
      {"1.2.3-a_b", false},      {"1.2.3.4", false},         {"18446744073709551616.0.0", false},
      {"", false},               {"1..3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.ok) << c.text;
  EXPECT_NE(parse_semver("1.2").error().find("1.2"), std::string::npos);
}

TEST(SemVer, OrdersByPrecedence) {
  // Each line is strictly below the next, as in the standard's own example and beyond.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "2.0.0",            "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]).value();
    auto b = parse_semver(ordered[i + 1]).value();
    EXPECT_TRUE(compare_precedence(a, b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(b, a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_TRUE(compare_precedence(parse_semver("1.0.0+a").value(), parse_semver("1.0.0+b").value()) == 0);
  EXPECT_TRUE(compare_precedence(parse_semver("1.0.0-99999999999999999999").value(),
                                 parse_semver("1.0.0-100000000000000000000").value()) < 0);
}

}  // namespace
}  // namespace mirval::updater
