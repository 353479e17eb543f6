#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirval::updater {

// A semantic version by the grammar of Semantic Versioning 2.0.0: major.minor.patch,
// an optional pre-release after "-" and optional build metadata after "+".
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty = none
  std::string build;                     // kept for display; plays no part in precedence

  bool has_pre_release() const { return !pre_release.empty(); }
};

// Strict: no leading "v", no blanks, no leading zeros in numeric parts, no empty
// identifiers, numbers within 64 bits. The error names the text and the fault.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers first, then a release above any of its pre-releases, then the
// pre-release identifiers field by field (numeric ones numerically and below
// alphanumeric ones, others in ASCII order, fewer fields lower). Build metadata ignored.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace mirval::updater
