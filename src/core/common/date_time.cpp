/*
 * Turns date-time text into UTC instants and back by scanning characters directly. The small
 * readers share a cursor, `at`, and move it past what they matched, so each parser is a chain of
 * steps in text order that gives up at the first mismatch. The fields then meet in combine(),
 * which yields a time point only when both date and time are possible. read_rfc3339() goes on to
 * remove the zone offset, while write_rfc3339() splits an instant into fields again.
 */
#include "core/common/date_time.h"

#include <array>

#include <fmt/format.h>

namespace mirval {
namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `at`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  // The length is tested before any character is read, and `at` moves only after all digits
  // matched, so a failed read leaves the cursor in place.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// Covers ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The civil date as days, or none for an impossible date.
std::optional<sys_days> civil_date(int y, int m, int d) {
  // The constructor takes impossible values as they are; ok() then checks the month and the
  // month's length, leap years included: 2024-02-29 passes, 2023-02-29 does not.
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

std::optional<seconds> time_of_day(int h, int mi, int s) {
  // Upper bounds are enough, as digits() accepts no sign and so never gives a negative number.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return hours{h} + minutes{mi} + seconds{s};
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Matches the three letters in exact case and gives a number from 1: "Nov" is at index 10, so 11.
// The cursor moves only on a match.
std::optional<int> month_number(std::string_view text, std::size_t& at) {
  if (at + 3 > text.size()) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (text.substr(at, 3) == kMonths[i]) {
      at += 3;
      return static_cast<int>(i) + 1;
    }
  }
  return std::nullopt;
}

// Compares in exact case. Only the name is checked here, without regard to the weekday of the date
// that follows.
template <std::size_t N>
bool day_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

// "HH:MM:SS" at `at`.
std::optional<seconds> clock_time(std::string_view text, std::size_t& at) {
  const auto h = digits(text, at, 2);
  if (!h || !expect(text, at, ':')) return std::nullopt;
  const auto mi = digits(text, at, 2);
  if (!mi || !expect(text, at, ':')) return std::nullopt;
  const auto s = digits(text, at, 2);
  if (!s) return std::nullopt;
  return time_of_day(*h, *mi, *s);
}

// Takes the time as an optional so that callers may pass clock_time()'s result on untested.
std::optional<sys_seconds> combine(int y, int m, int d, std::optional<seconds> time) {
  const auto date = civil_date(y, m, d);
  if (!date || !time) return std::nullopt;
  return sys_seconds{*date} + *time;
}

}  // namespace

std::optional<UtcInstant> read_rfc3339(std::string_view text) {
  std::size_t at = 0;
  const auto y = digits(text, at, 4);
  if (!y || !expect(text, at, '-')) return std::nullopt;
  const auto m = digits(text, at, 2);
  if (!m || !expect(text, at, '-')) return std::nullopt;
  const auto d = digits(text, at, 2);
  // The separator is read without expect(), so the end of the text has to be ruled out here.
  if (!d || at >= text.size()) return std::nullopt;
  const char separator = text[at++];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
  const auto time = clock_time(text, at);
  if (!time) return std::nullopt;

  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Nine digits at most reach 999,999,999, which fits 32 bits; later digits are still counted
      // and stepped over so that the zone is found.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" leaves 25 with a count of 2, and seven
    // multiplications make it 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  seconds offset{0};
  // The zone is everything left, so trailing text fails all the comparisons below, and so does an
  // empty rest.
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z" || equals_ascii_ci(zone, "UTC")) {
    // UTC
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    // The sign and the colon are already checked by position, so the cursor starts at 1 and steps
    // over index 3: in "+03:00" it reads "03", then "00".
    std::size_t zat = 1;
    const auto oh = digits(zone, zat, 2);
    ++zat;
    const auto om = digits(zone, zat, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  const auto local = combine(*y, *m, *d, time);
  if (!local) return std::nullopt;
  // The text gives local time, so the offset is subtracted: 12:00:00+03:00 becomes 09:00:00 UTC.
  // Offsets are whole minutes and leave the fraction alone.
  return UtcInstant{*local - offset, nanos};
}

std::string write_rfc3339(const UtcInstant& instant) {
  // floor rounds down before 1970 as well, which keeps the time of day from going negative: one
  // second before the epoch is 1969-12-31 23:59:59.
  const sys_days day = floor<days>(instant.seconds);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{instant.seconds - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  const std::uint32_t n = instant.nanoseconds;
  if (n != 0) {
    // Tries the shortest form first: 250,000,000 gives ".250", while 1,500,000 is no whole number
    // of milliseconds and gives ".001500".
    if (n % 1'000'000 == 0) {
      text += fmt::format(".{:03}", n / 1'000'000);
    } else if (n % 1'000 == 0) {
      text += fmt::format(".{:06}", n / 1'000);
    } else {
      text += fmt::format(".{:09}", n);
    }
  }
  text += 'Z';
  return text;
}

std::optional<sys_seconds> read_http_date(std::string_view text) {
  // The first comma picks the form: after three characters the short day name, further on the long
  // one, and none at all means asctime.
  const std::size_t comma = text.find(',');
  std::size_t at = 0;
  if (comma == 3) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (!day_name(text.substr(0, 3), kShortDays)) return std::nullopt;
    at = 4;
    if (!expect(text, at, ' ')) return std::nullopt;
    const auto d = digits(text, at, 2);
    if (!d || !expect(text, at, ' ')) return std::nullopt;
    const auto m = month_number(text, at);
    if (!m || !expect(text, at, ' ')) return std::nullopt;
    const auto y = digits(text, at, 4);
    if (!y || !expect(text, at, ' ')) return std::nullopt;
    const auto time = clock_time(text, at);
    // The time is not tested yet, but the cursor never passes the end, so substr() cannot throw;
    // combine() rejects a missing time.
    if (text.substr(at) != " GMT") return std::nullopt;
    return combine(*y, *m, *d, time);
  }
  if (comma != std::string_view::npos) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    if (!day_name(text.substr(0, comma), kLongDays)) return std::nullopt;
    at = comma + 1;
    if (!expect(text, at, ' ')) return std::nullopt;
    const auto d = digits(text, at, 2);
    if (!d || !expect(text, at, '-')) return std::nullopt;
    const auto m = month_number(text, at);
    if (!m || !expect(text, at, '-')) return std::nullopt;
    const auto yy = digits(text, at, 2);
    if (!yy || !expect(text, at, ' ')) return std::nullopt;
    const auto time = clock_time(text, at);
    if (text.substr(at) != " GMT") return std::nullopt;
    return combine(*yy < 70 ? 2000 + *yy : 1900 + *yy, *m, *d, time);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (!day_name(text.substr(0, 3), kShortDays)) return std::nullopt;
  at = 3;
  if (!expect(text, at, ' ')) return std::nullopt;
  const auto m = month_number(text, at);
  if (!m || !expect(text, at, ' ')) return std::nullopt;
  std::optional<int> d;
  // asctime pads a one-digit day with a blank. In "Nov  6" the first blank is consumed above and
  // the second is seen here, leaving one digit to read.
  if (at < text.size() && text[at] == ' ') {
    ++at;
    d = digits(text, at, 1);
  } else {
    d = digits(text, at, 2);
  }
  if (!d || !expect(text, at, ' ')) return std::nullopt;
  const auto time = clock_time(text, at);
  if (!time || !expect(text, at, ' ')) return std::nullopt;
  const auto y = digits(text, at, 4);
  // The year comes last in this form, so the cursor must have reached the end.
  if (!y || at != text.size()) return std::nullopt;
  return combine(*y, *m, *d, time);
}

}  // namespace mirval
