/*
 * Turns version text into a SemVer and orders two of them. Parsing cuts build metadata off first,
 * then the pre-release, and reads what is left as exactly three numbers; the first fault ends it
 * with an error that quotes the whole text. The ordering does no checks of its own and relies on
 * what parsing has ensured: identifiers are not empty and numeric ones have no leading zeros.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace mirval::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::expected<std::uint64_t, std::string> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return std::unexpected(fmt::format("empty {} version number", what));
  if (!all_digits(part)) return std::unexpected(fmt::format("{} version number is not a number", what));
  // A lone "0" passes, "01" does not.
  if (part.size() > 1 && part[0] == '0') return std::unexpected(fmt::format("{} version number has a leading zero", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The text is all digits by now, so only a value above 64 bits fails here, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return std::unexpected(fmt::format("{} version number is too large", what));
  }
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Also catches empty text and a trailing dot: for "rc." the second round starts at the end of
    // the text and finds nothing.
    if (id.empty()) return std::unexpected(fmt::format("empty {} identifier", what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::unexpected(fmt::format("invalid character in {} identifier", what));
    }
    // "0" and "01a" pass, "01" is refused; build metadata may hold "01".
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected(std::string("numeric pre-release identifier has a leading zero"));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares digit strings as text, so numeric identifiers of any length work without overflow: "10"
// is above "9" because it is longer.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = all_digits(a);
  bool b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer digit string is the larger number.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto error = [&](const std::string& why) {
    return std::unexpected(fmt::format("invalid semantic version \"{}\": {}", text, why));
  };
  SemVer v;
  std::string_view rest = text;
  // Build metadata must go before the search for "-", since it may contain hyphens itself:
  // "1.0.0+a-b" has no pre-release.
  std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return error(build.error());
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  // The first hyphen splits; later ones belong to the identifiers, as in "1.0.0-x-y".
  std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return error(pre.error());
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  std::string_view names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) {
      return error("expected three numbers separated by dots");
    }
    auto number = parse_number(rest.substr(0, dot), names[i]);
    if (!number) return error(number.error());
    *fields[i] = *number;
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.has_pre_release() != b.has_pre_release()) {
    return a.has_pre_release() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so "alpha" sorts below "alpha.1"; two releases compare
  // 0 with 0 and are equal.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace mirval::updater
