/*
 * Remembers one successful check of a client folder and lets the game start only on the strength
 * of it. record() stores the canonical path, the folded profile and the fingerprint, matches()
 * brings its arguments to the same form before comparing, and check_launch_readiness() turns a
 * mismatch into a refusal. The caller owns the optional record and passes it to each function.
 */
#include "core/repair/verified_check.h"

#include "platform/file_system.h"

namespace mirval {

std::string run_profile(std::string_view profile) { return profile == "26" ? std::string("1") : std::string(profile); }

void VerifiedCheck::record(std::optional<VerifiedCheck>& record, const std::filesystem::path& root,
                           std::string_view profile, bool fingerprint_matched,
                           const std::array<std::uint8_t, 32>& fingerprint, std::uint64_t files_checked,
                           std::uint64_t files_needing_repair, bool cancelled) {
  // Dropped before the outcome is looked at, so a failed, cancelled or empty check also revokes an
  // earlier success.
  record.reset();
  if (!fingerprint_matched || cancelled || files_checked == 0 || files_needing_repair != 0) return;
  auto canonical = platform::canonical_path(root);
  if (!canonical) return;
  record = VerifiedCheck{*canonical, run_profile(profile), fingerprint};
}

std::optional<std::array<std::uint8_t, 32>> VerifiedCheck::matches(const std::optional<VerifiedCheck>& record,
                                                                    const std::filesystem::path& root,
                                                                    std::string_view profile) {
  if (!record) return std::nullopt;
  auto canonical = platform::canonical_path(root);
  // Both paths are canonical, so two spellings of one folder still match.
  if (!canonical || *canonical != record->root) return std::nullopt;
  // A record made for "26" holds "1", so a query for either passes.
  if (run_profile(profile) != record->profile) return std::nullopt;
  return record->fingerprint;
}

std::expected<void, std::string> check_launch_readiness(const std::optional<VerifiedCheck>& record,
                                                        const std::filesystem::path& root, std::string_view profile,
                                                        bool busy, bool pending) {
  if (busy || pending) return std::unexpected(std::string("Клиент обновляется или имеет незавершённую установку"));
  if (!VerifiedCheck::matches(record, root, profile)) {
    return std::unexpected(std::string("Перед запуском выполните успешную полную проверку выбранной папки и сервера"));
  }
  return {};
}

}  // namespace mirval
