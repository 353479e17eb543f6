/*
 * Starts a new launcher under a job, waits for proof that it came up, and then either lets it go
 * or kills it. start_and_confirm_candidate runs the first half: it starts the process and polls
 * both its exit state and the hand-shake file until the file matches, the process ends or time
 * runs out. The caller then passes the candidate to release_candidate_job or
 * reap_failed_candidate, which both consume it. The nonce, process id and executable path tie an
 * acknowledgement to this very start.
 */
#include "updater/candidate_launcher.h"

#include <thread>

#include "platform/executable_path.h"
#include "platform/file.h"
#include "platform/kill_point.h"

namespace mirval::updater {

namespace fs = std::filesystem;

UpdaterResult<CandidateProcess> start_candidate_launcher(const fs::path& exe, const fs::path& folder,
                                                         const StartupHandshake& handshake) {
  platform::JobStart start;
  start.program = exe;
  start.args = {"--handshake-file=" + handshake.file.string(), "--handshake-nonce=" + handshake.nonce};
  start.working_dir = folder;
  auto job = platform::JobProcess::start(start);
  if (!job) return fail("cannot start candidate", UpdaterError::from_io(job.error()));
  // Read before the job is moved from; the braces below evaluate left to right, so asking the job
  // there would come after the move.
  std::uint32_t pid = job->pid();
  return CandidateProcess{std::move(*job), pid};
}

UpdaterResult<std::optional<int>> poll_candidate_exit(CandidateProcess& candidate) {
  auto status = candidate.job.poll_exit();
  if (!status) return fail_io(status.error());
  return *status;
}

namespace {

enum class FileState { NotYet, Accepted };

// One look at the hand-shake file: not there or not complete yet, accepted, or refused.
UpdaterResult<FileState> read_acknowledgement(const CandidateProcess& candidate, const StartupHandshake& handshake,
                                              const fs::path& exe) {
  // Any failure to look the file up counts as not there yet, so a lasting one ends in the timeout.
  if (!platform::metadata(handshake.file)) return FileState::NotYet;
  platform::OpenOptions options;
  options.no_follow = false;
  auto file = platform::File::open(handshake.file, options);
  if (!file) return fail_io(file.error());
  // One byte more than allowed, so that an oversized file shows itself: a file of exactly the
  // limit reads as the limit, a longer one as limit + 1.
  std::string text(kMaxAcknowledgementBytes + 1, '\0');
  auto n = file->read_full(std::as_writable_bytes(std::span(text.data(), text.size())));
  if (!n) return fail_io(n.error());
  if (*n > kMaxAcknowledgementBytes) return fail("oversized acknowledgement");
  text.resize(*n);
  auto ack = parse_acknowledgement(text);
  // Text that never parses is therefore reported as a timeout, while text that parses but names
  // another start is refused at once.
  if (!ack) return FileState::NotYet;  // still being written
  if (ack->version != 1 || ack->nonce != handshake.nonce || ack->pid != candidate.pid ||
      !platform::same_path_components(ack->executable, exe)) {
    return fail("foreign or stale acknowledgement");
  }
  return FileState::Accepted;
}

}  // namespace

UpdaterResult<void> await_startup_acknowledgement(CandidateProcess& candidate, const StartupHandshake& handshake,
                                                  const fs::path& exe, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The exit is checked before the file, so a candidate that wrote its acknowledgement and has
    // already ended is still a failure.
    auto status = poll_candidate_exit(candidate);
    if (!status) return std::unexpected(status.error());
    if (*status) return fail("new launcher exited before acknowledgement: " + std::to_string(**status));
    auto state = read_acknowledgement(candidate, handshake, exe);
    if (!state) return std::unexpected(state.error());
    if (*state == FileState::Accepted) {
      // The candidate may leave at any moment from here on; the settle check must see it.
      platform::fault::race_point("acknowledgement-accepted");
      std::this_thread::sleep_for(kAcknowledgementSettle);
      auto settled = poll_candidate_exit(candidate);
      if (!settled) return std::unexpected(settled.error());
      if (*settled) return fail("new launcher exited immediately after acknowledgement");
      return {};
    }
    // Tested after a look, so even a limit of 0 gets one. With a limit of 60 ms and instant looks,
    // they fall at 0, 25, 50 and 75 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() - started >= limit) return fail("startup acknowledgement timeout");
    std::this_thread::sleep_for(kAcknowledgementPoll);
  }
}

UpdaterResult<void> start_and_confirm_candidate(std::optional<CandidateProcess>& slot, const LauncherLayout& layout,
                                                const StartupHandshake& handshake, std::chrono::milliseconds limit) {
  auto candidate = start_candidate_launcher(layout.exe, layout.folder, handshake);
  if (!candidate) return std::unexpected(candidate.error());
  // Stored before the wait, so that a failed wait leaves the running candidate with the caller.
  slot.emplace(std::move(*candidate));
  return await_startup_acknowledgement(*slot, handshake, layout.exe, limit);
}

// Taken by value, so the job is dropped on return; the release has to come first, or that drop
// would end the launcher.
UpdaterResult<void> release_candidate_job(CandidateProcess candidate) {
  if (auto released = candidate.job.release(); !released) {
    return fail("cannot set candidate job limits", UpdaterError::from_io(released.error()));
  }
  return {};
}

UpdaterResult<void> reap_failed_candidate(CandidateProcess candidate) {
  // The system may hold the candidate's end from here on (a flush to a busy disk it is in).
  platform::fault::race_point("candidate-reap");
  if (auto terminated = candidate.job.terminate(); !terminated) return fail_io(terminated.error());
  auto status = candidate.job.wait_exit(kReapLimit);
  // An error from the wait and a process still present after kReapLimit are reported alike.
  if (!status || !*status) return fail("failed to reap failed candidate");
  return {};
}

}  // namespace mirval::updater
