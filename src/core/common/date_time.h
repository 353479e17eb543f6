#pragma once

// Date-time texts of the service's protocols: RFC 3339 date-times (read in their usual
// variants, written in one fixed UTC form) and the HTTP dates of RFC 9110.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirval {

// A UTC instant to the nanosecond over the whole range of four-digit years, which a
// 64-bit nanosecond count cannot hold.
struct UtcInstant {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000

  friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
};

// Reads an RFC 3339 date-time: a four-digit year, month and day joined by hyphens; "T",
// "t" or one blank; hours, minutes and seconds joined by colons, optionally a point and a
// fraction (digits past the ninth are dropped); then "Z" or "z", a signed offset below 24
// hours such as +03:00, or "UTC" in any letter case. No zone, an impossible date or time
// (a 60th second included) or any trailing text gives none.
std::optional<UtcInstant> read_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", then a point and 3, 6 or 9 fraction digits (the fewest that hold
// the nanoseconds exactly) unless the nanoseconds are zero, then "Z".
std::string write_rfc3339(const UtcInstant& instant);

// Reads an HTTP date in any of RFC 9110's three forms: IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT", a two-digit
// year below 70 counting as 20xx) and asctime ("Sun Nov  6 08:49:37 1994"). Anything else
// gives none.
std::optional<std::chrono::sys_seconds> read_http_date(std::string_view text);

}  // namespace mirval
