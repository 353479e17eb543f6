#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirval {

// The two servers "1" and "26" share one client, so records made for either are kept
// under "1".
std::string run_profile(std::string_view profile);

// The last clean check of a client folder, kept in memory by the launcher state and
// consulted before the game starts.
struct VerifiedCheck {
  std::filesystem::path root;  // canonical
  std::string profile;         // "26" stored as "1"
  std::array<std::uint8_t, 32> fingerprint{};

  // Replaces `record` with the outcome of a finished check: kept only for a matched
  // fingerprint of a run that was not cancelled, examined files and found nothing to repair.
  static void record(std::optional<VerifiedCheck>& record, const std::filesystem::path& root, std::string_view profile,
                     bool fingerprint_matched, const std::array<std::uint8_t, 32>& fingerprint,
                     std::uint64_t files_checked, std::uint64_t files_needing_repair, bool cancelled);

  // The recorded fingerprint when the record is for this folder and profile.
  static std::optional<std::array<std::uint8_t, 32>> matches(const std::optional<VerifiedCheck>& record,
                                                              const std::filesystem::path& root,
                                                              std::string_view profile);
};

// Whether the game may start from this folder: no job or pending install, and a recorded
// clean check for the folder and profile.
std::expected<void, std::string> check_launch_readiness(const std::optional<VerifiedCheck>& record,
                                                        const std::filesystem::path& root, std::string_view profile,
                                                        bool busy, bool pending);

}  // namespace mirval
