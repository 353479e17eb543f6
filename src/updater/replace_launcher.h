#pragma once

// The replacement of the installed launcher: stage the verified package, wait for the old
// launcher's hand-over and exit, snapshot it, publish the recovery record, swap, start the
// new launcher under supervision and confirm it or put the old one back. At every point
// the launcher path holds a complete launcher, and the next run of the updater finishes
// or undoes whatever a crash left behind.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "updater/candidate_launcher.h"
#include "updater/handoff.h"
#include "updater/launcher_layout.h"
#include "updater/package_download.h"

namespace mirval::updater {

struct ReplaceLauncherInputs {
  std::filesystem::path launcher_exe;
  std::filesystem::path package_path;
  std::string expected_digest;  // 64 lower-case hexadecimal digits
  std::chrono::milliseconds acknowledgement_limit{10'000};
  std::chrono::milliseconds busy_limit{30'000};
  bool stdio_handoff = false;
  std::string version;
  HandoffStreams streams;
  std::chrono::milliseconds commit_timeout = kParentCommitTimeout;
};

// The largest candidate accepted.
inline constexpr std::uint64_t kMaxCandidateBytes = 134'217'728;
inline constexpr std::chrono::milliseconds kLauncherBusyPoll{25};
inline constexpr std::string_view kCandidateRejected = "candidate rejected; previous launcher restored";

UpdaterResult<void> replace_launcher(const ReplaceLauncherInputs& inputs);

// Limits that replace the install step's own (tests shorten them).
struct ReplacementLimits {
  std::optional<std::chrono::milliseconds> acknowledgement;
  std::optional<std::chrono::milliseconds> launcher_busy;
};

// The install step's replacement: `replace_launcher` for the request, with the hand-over
// to the launcher on `streams` when the run has "--stdio-handoff".
LauncherReplacer make_launcher_replacer(HandoffStreams streams, ReplacementLimits limits = {});

// Waits until the launcher file can be opened exclusively (it no longer runs), retrying
// every 25 ms while it is in use, up to `limit`.
UpdaterResult<void> wait_until_launcher_free(const std::filesystem::path& exe, std::chrono::milliseconds limit);

// Ends the candidate if one was started, then restores the old launcher through the
// recovery record. The restore does not hang on the reap: a killed candidate that the
// system lets go only after the reap's bound is still ended, and the old launcher still
// comes back.
UpdaterResult<void> roll_back_candidate(std::optional<CandidateProcess>& slot, const LauncherLayout& layout);

// Nothing when the rollback succeeded; otherwise the start error's own message, then
// "; ROLLBACK FAILED; original retained at " and the rollback path, caused by the
// rollback's error.
std::optional<UpdaterError> describe_rollback_failure(const UpdaterResult<void>& rollback,
                                                      const std::filesystem::path& rollback_path,
                                                      const UpdaterError& start_error);

}  // namespace mirval::updater
