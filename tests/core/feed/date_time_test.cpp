/*
 * Checks reading and writing of RFC 3339 times and reading of HTTP dates. Readers return an empty
 * optional for text they refuse, so one table can hold accepted and refused forms side by side.
 * Times are compared as UTC seconds plus nanoseconds, which makes different spellings of one
 * instant equal.
 */
#include <gtest/gtest.h>

#include "core/common/date_time.h"

namespace mirval {
namespace {

using namespace std::chrono;

UtcInstant at(sys_seconds seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }
constexpr sys_seconds noon = sys_days{2025y / March / 1} + 12h + 30min;

TEST(Rfc3339, ReadsTheAcceptedFormsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<UtcInstant> expected;
  };
  // An offset is subtracted to reach UTC: 15:30 at +03:00 is 12:30, and 12:30 at -23:59 becomes
  // 12:29 on the next day.
  const Case cases[] = {
      {"2025-03-01T12:30:00Z", at(noon)},
      {"2025-03-01t12:30:00Z", at(noon)},
      {"2025-03-01 12:30:00Z", at(noon)},
      {"2025-03-01T12:30:00z", at(noon)},
      {"2025-03-01t12:30:00UTC", at(noon)},
      {"2025-03-01T12:30:00uTc", at(noon)},
      {"2025-03-01 15:30:00.250+03:00", at(noon, 250'000'000)},
      {"2025-03-01T12:30:00+03:00", at(noon - 3h)},
      {"2025-03-01T12:30:00-23:59", at(noon + 23h + 59min)},
      {"2025-03-01T12:30:00.123456789Z", at(noon, 123'456'789)},
      {"2025-03-01T12:30:00.1234567891Z", at(noon, 123'456'789)},  // beyond nanoseconds: dropped
      {"2024-02-29T00:00:00Z", at(sys_days{2024y / February / 29})},
      {"2025-03-01T12:30:00", std::nullopt},        // no zone
      {"2025-02-29T00:00:00Z", std::nullopt},       // impossible date
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T12:30:60Z", std::nullopt},       // a leap second is not kept
      {"2025-03-01T12:30:00+24:00", std::nullopt},
      {"2025-03-01T12:30:00Z ", std::nullopt},      // trailing text
      {"2025-03-01T12:30:00.Z", std::nullopt},
      {"2025-03-01X12:30:00Z", std::nullopt},
      {"2025-03-01  12:30:00Z", std::nullopt},
      {"25-03-01T12:30:00Z", std::nullopt},
      {"2025-3-01T12:30:00Z", std::nullopt},
      {"2025-03-01T12:30:00GMT", std::nullopt},
      {"2025-03-01T12:30:00+0300", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_rfc3339(c.text), c.expected) << c.text;
}

TEST(Rfc3339, WritesUtcWithTheFewestFractionDigitsThatHoldTheValue) {
  // Fractions are written in groups of three digits: none for zero, then 3, 6 or 9. 250,001,000 ns
  // needs six, giving ".250001".
  EXPECT_EQ(write_rfc3339(at(noon)), "2025-03-01T12:30:00Z");
  EXPECT_EQ(write_rfc3339(at(noon, 250'000'000)), "2025-03-01T12:30:00.250Z");
  EXPECT_EQ(write_rfc3339(at(noon, 250'001'000)), "2025-03-01T12:30:00.250001Z");
  EXPECT_EQ(write_rfc3339(at(noon, 1)), "2025-03-01T12:30:00.000000001Z");
  // An instant before 1970 has a negative second count and must still split into the right date
  // and time of day.
  EXPECT_EQ(write_rfc3339(at(sys_days{1970y / January / 1} - 1s)), "1969-12-31T23:59:59Z");
  // Reading back what was written must give the same instant, with nine, six, three and no
  // fraction digits.
  for (const UtcInstant& instant : {at(noon, 7), at(noon, 7'000), at(noon, 7'000'000), at(sys_days{9999y / December / 31})}) {
    EXPECT_EQ(read_rfc3339(write_rfc3339(instant)), instant);
  }
}

TEST(HttpDate, ReadsTheThreeFormsOfRfc9110) {
  const sys_seconds expected = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  EXPECT_EQ(read_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(read_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(read_http_date("Sun Nov  6 08:49:37 1994"), expected);
  // Two-digit years do not all fall in one century: 94 above is 1994, while 26 here is 2026.
  EXPECT_EQ(read_http_date("Thursday, 01-Jan-26 00:00:00 GMT"), sys_seconds{sys_days{2026y / January / 1}});
  // Near misses of each form. "Sun Nov 6" fails for its single space, since that form pads the day
  // to two columns.
  for (const char* refused : {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                              " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                              "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun Nov 6 08:49:37 1994", "1994-11-06", "5", ""}) {
    EXPECT_EQ(read_http_date(refused), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace mirval
