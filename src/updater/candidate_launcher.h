#pragma once

// The supervised first start of a freshly installed launcher: it runs inside a job that
// ends it unless the updater releases it, and it proves that it came up by writing its
// acknowledgement into the hand-shake file.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/self_update/update_ack.h"
#include "platform/job_guard.h"
#include "updater/launcher_layout.h"

namespace mirval::updater {

struct CandidateProcess {
  platform::JobProcess job;
  std::uint32_t pid = 0;
};

inline constexpr std::chrono::milliseconds kAcknowledgementPoll{25};
inline constexpr std::chrono::milliseconds kAcknowledgementSettle{150};
inline constexpr std::chrono::milliseconds kReapLimit{5000};

// Starts `exe` in `folder` inside a kill-on-close job with the hand-shake options
// "--handshake-file=<file>" and "--handshake-nonce=<nonce>".
UpdaterResult<CandidateProcess> start_candidate_launcher(const std::filesystem::path& exe,
                                                         const std::filesystem::path& folder,
                                                         const StartupHandshake& handshake);

// Nothing while the candidate runs, else its exit code. Does not wait.
UpdaterResult<std::optional<int>> poll_candidate_exit(CandidateProcess& candidate);

// Polls every 25 ms for an acknowledgement that names the hand-shake's nonce, the
// candidate's process id and `exe`, until `limit`; accepts it when the candidate still
// runs 150 ms later.
UpdaterResult<void> await_startup_acknowledgement(CandidateProcess& candidate, const StartupHandshake& handshake,
                                                  const std::filesystem::path& exe, std::chrono::milliseconds limit);

// Starts the candidate into `slot` (left empty when the start fails) and awaits its
// acknowledgement. After a failed wait the candidate stays in the slot for the caller to
// reap.
UpdaterResult<void> start_and_confirm_candidate(std::optional<CandidateProcess>& slot, const LauncherLayout& layout,
                                                const StartupHandshake& handshake, std::chrono::milliseconds limit);

// Lifts the job's kill-on-close: the new launcher lives on by itself.
UpdaterResult<void> release_candidate_job(CandidateProcess candidate);

// Ends the candidate's job and waits up to 5 s for it to be gone. Either way the candidate
// is killed, with its group, before this returns: dropping its job collects the killed
// process within the job's bound, or in the background once the system lets it go.
UpdaterResult<void> reap_failed_candidate(CandidateProcess candidate);

}  // namespace mirval::updater
