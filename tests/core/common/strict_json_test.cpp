/*
 * Checks the strict JSON reader: what it refuses, what it keeps exactly, where repeated keys are
 * allowed, how deep nesting may go, and the messages of the field readers. Parsing returns either
 * a value or an error text, and the tests compare values through their compact written form, which
 * also shows key order.
 */
#include "core/common/strict_json.h"

#include <gtest/gtest.h>

#include "support/small_stack.h"

namespace mirval {
namespace {

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
  // The two lone numbers lie one past the 64-bit ranges: 18446744073709551616 is 2^64, and
  // -9223372036854775809 is one below the smallest signed value. They must be refused, not rounded
  // to a floating-point number.
  const char* refused[] = {
      R"({"a":1,"a":2})",
      R"({"o":{"k":1,"k":1}})",
      R"([18446744073709551616])",
      R"(-9223372036854775809)",
      R"({"a":1} x)",
      R"({"a":1}{})",
      "\"\xff\"",
      R"({"a":1,})",
      "",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_strict_json(text)) << text;
}

TEST(StrictJson, KeepsExactIntegersKeyOrderAndNestedDuplicatesApart) {
  auto value = parse_strict_json(R"( {"z":18446744073709551615,"a":[{"k":1},{"k":2}],"f":1.5e3} )");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["z"].get<std::uint64_t>(), 18446744073709551615ull);
  // 1.5e3 comes back as 1500.0, so it stays a floating-point number although its value is whole.
  EXPECT_EQ(to_compact_json(*value), R"({"z":18446744073709551615,"a":[{"k":1},{"k":2}],"f":1500.0})");
  EXPECT_EQ(parse_strict_json(R"({"a":"duplicate key text"})").value().dump(), R"({"a":"duplicate key text"})");
}

TEST(StrictJson, RepeatedKeysReplaceOnlyInsideTheNamedMaps) {
  // The repeated key keeps its first place and takes its last value: k, j, k becomes k:3, j:2. The
  // name "m" matches at any depth, here also inside "o".
  auto value = parse_strict_json(R"({"m":{"k":1,"j":2,"k":3},"o":{"m":{"x":1,"x":2}}})", last_value_wins_under({"m"}));
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(to_compact_json(*value), R"({"m":{"k":3,"j":2},"o":{"m":{"x":2}}})");
  // The record that holds the map, and the map's own nested records, stay strict.
  EXPECT_FALSE(parse_strict_json(R"({"m":{},"m":{}})", last_value_wins_under({"m"})));
  EXPECT_FALSE(parse_strict_json(R"({"m":{"k":{"a":1,"a":2}}})", last_value_wins_under({"m"})));
  EXPECT_FALSE(parse_strict_json(R"({"n":{"k":1,"k":2}})", last_value_wins_under({"m"})));
}

TEST(StrictJson, NestingPastTheBoundIsRefusedAndAnythingWithinItIsSafeOnASmallStack) {
  mirval::test::run_on_small_stack([] {
    // One level too many tests the exact bound; 200,000 levels would exhaust the small stack if
    // the reader descended before refusing.
    for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{200'000}}) {
      auto refused = parse_strict_json(mirval::test::deeply_nested_json(depth));
      ASSERT_FALSE(refused) << depth;
      EXPECT_EQ(refused.error(), "JSON nested deeper than 128 levels") << depth;
    }
    // The deepest accepted value survives what its readers do with it: copies (an object's
    // members are copied when it grows), comparison, writing and destruction.
    const std::string deepest = mirval::test::deeply_nested_json(kMaxJsonDepth);
    auto value = parse_strict_json(deepest);
    ASSERT_TRUE(value) << value.error();
    Json copy = *value;
    EXPECT_EQ(copy, *value);
    EXPECT_EQ(to_compact_json(copy), deepest);
  });
}

TEST(StrictJson, FieldAccessNamesTheField) {
  auto value = parse_strict_json(R"({"s":"x","n":-1,"b":true})").value();
  EXPECT_EQ(require_string(value, "s").value(), "x");
  EXPECT_EQ(require_u64(value, "n").error(), "field `n` must be an unsigned integer");
  EXPECT_EQ(require_bool(value, "missing").error(), "missing field `missing`");
  EXPECT_TRUE(require_bool(value, "b").value());
}

}  // namespace
}  // namespace mirval
