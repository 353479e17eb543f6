#include "updater/replace_launcher.h"

#include <thread>
#include <vector>

#include "core/common/sha256.h"
#include "core/common/uuid.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"
#include "platform/share_mode.h"
#include "updater/recovery_record.h"
#include "updater/update_lock.h"

namespace mirval::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1 << 20;

UpdaterResult<std::string> new_uuid() {
  auto id = random_uuid_hex();
  if (!id) return fail(id.error());
  return *id;
}

// Copies the package into the new candidate file, hashing as it goes.
UpdaterResult<std::string> stage_candidate(const fs::path& package, const fs::path& candidate,
                                           std::vector<std::byte>& buffer) {
  auto source = platform::File::open_read(package);
  if (!source) return fail_io(source.error());
  platform::OpenOptions create;
  create.read = false;
  create.write = true;
  create.create_new = true;
  create.mode = 0755;  // it becomes the launcher
  auto target = platform::File::open(candidate, create);
  if (!target) return fail_io(target.error());
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    auto n = source->read(buffer);
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > kMaxCandidateBytes) return fail("candidate exceeds size limit");
    if (auto written = target->write_all(std::span(buffer.data(), *n)); !written) return fail_io(written.error());
    platform::fault::kill_point("replace.partial_candidate");
    hash.update(std::span(buffer.data(), *n));
  }
  if (auto flushed = target->flush(); !flushed) return fail_io(flushed.error());
  if (auto closed = target->close(); !closed) return fail_io(closed.error());
  return to_hex(hash.finish());
}

// Opens the staged candidate against every writer and hashes it again; the handle is kept
// until the candidate is moved into place.
UpdaterResult<platform::File> hold_and_recheck_candidate(const fs::path& candidate, const std::string& expected,
                                                         std::vector<std::byte>& buffer) {
  auto held = platform::open_shared(candidate, platform::OpenOptions{}, platform::ShareMode::ReadOnly);
  if (!held) return fail_io(held.error());
  Sha256 hash;
  std::uint64_t total = 0;
  for (;;) {
    auto n = held->read(buffer);
    if (!n) return fail_io(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > kMaxCandidateBytes) return fail("candidate exceeds size limit after parent wait");
    hash.update(std::span(buffer.data(), *n));
  }
  if (to_hex(hash.finish()) != expected) return fail("candidate changed while waiting for parent");
  return std::move(*held);
}

// A new launcher that failed its start: put the old one back and say so.
UpdaterError reject_candidate(std::optional<CandidateProcess>& slot, const LauncherLayout& layout,
                              UpdaterError start_error) {
  auto rollback = roll_back_candidate(slot, layout);
  if (auto failed = describe_rollback_failure(rollback, layout.rollback, start_error)) return std::move(*failed);
  return UpdaterError::candidate_rejected(std::move(start_error));
}

}  // namespace

UpdaterResult<void> wait_until_launcher_free(const fs::path& exe, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  platform::OpenOptions options;
  options.write = true;
  for (;;) {
    auto file = platform::open_shared(exe, options, platform::ShareMode::None);
    if (file) return {};
    if (!platform::is_file_in_use_error(file.error()) || std::chrono::steady_clock::now() - started >= limit) {
      return fail("launcher is busy; close it before updating", UpdaterError::from_io(file.error()));
    }
    std::this_thread::sleep_for(kLauncherBusyPoll);
  }
}

UpdaterResult<void> roll_back_candidate(std::optional<CandidateProcess>& slot, const LauncherLayout& layout) {
  if (slot) {
    CandidateProcess candidate = std::move(*slot);
    slot.reset();
    // Whatever the reap says, the candidate is ended once it returns: it was killed, and
    // dropping its job kills it again and collects it, in the background once the job's
    // bound has passed. A reap that ran out of time only means that the system was slow to
    // let the killed process go (a flush to a busy disk it was in must end first), which is
    // no reason to leave the rejected launcher in place, nor to wait for it.
    (void)reap_failed_candidate(std::move(candidate));
  }
  return recover_interrupted_update(layout);
}

std::optional<UpdaterError> describe_rollback_failure(const UpdaterResult<void>& rollback, const fs::path& rollback_path,
                                                      const UpdaterError& start_error) {
  if (rollback) return std::nullopt;
  return UpdaterError(start_error.message() + "; ROLLBACK FAILED; original retained at " + rollback_path.string(),
                      rollback.error());
}

UpdaterResult<void> replace_launcher(const ReplaceLauncherInputs& inputs) {
  auto layout = resolve_launcher_layout(inputs.launcher_exe);
  if (!layout) return std::unexpected(layout.error());
  auto lock = lock_launcher_update(*layout);
  if (!lock) return std::unexpected(lock.error());
  if (auto recovered = recover_interrupted_update(*layout); !recovered) return recovered;
  auto existing = inspect_plain_file(layout->exe);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return fail("existing launcher must be present");
  if (auto legacy = check_legacy_rollback(*layout); !legacy) return legacy;

  auto attempt_id = new_uuid();
  if (!attempt_id) return std::unexpected(attempt_id.error());
  const fs::path attempt = layout->attempt_folder(*attempt_id);
  if (auto created = platform::create_dirs(attempt); !created) return fail_io(created.error());
  auto nonce = new_uuid();
  if (!nonce) return std::unexpected(nonce.error());
  const StartupHandshake handshake{attempt / "ready.json", *nonce};
  const fs::path candidate = attempt / "candidate.exe";
  const fs::path snapshot = attempt / "original.exe";

  // One buffer for the copy and the second verification; the package is never held whole.
  std::vector<std::byte> buffer(kChunk);
  auto staged = stage_candidate(inputs.package_path, candidate, buffer);
  if (!staged) return std::unexpected(staged.error());
  if (*staged != inputs.expected_digest) return fail("package changed after verification");
  platform::fault::kill_point("replace.candidate_staged");

  if (inputs.stdio_handoff) {
    if (auto committed = wait_for_parent_commit(inputs.streams, inputs.version, inputs.commit_timeout); !committed) {
      (void)platform::remove_file(candidate);
      (void)platform::remove_dir(attempt);
      return fail("parent did not authorize replacement", committed.error());
    }
  }

  auto held = hold_and_recheck_candidate(candidate, inputs.expected_digest, buffer);
  if (!held) return std::unexpected(held.error());
  if (auto free = wait_until_launcher_free(layout->exe, inputs.busy_limit); !free) return free;

  auto original = snapshot_original_launcher(layout->exe, snapshot);
  if (!original) return fail("cannot preserve current launcher", original.error());
  platform::fault::kill_point("replace.snapshot_taken");

  Journal journal{1, *attempt_id, *original, inputs.expected_digest, JournalPhase::AwaitingStartup};
  if (auto published = publish_recovery_record(journal, *layout); !published) return published;
  platform::fault::kill_point("replace.record_published");

  if (auto moved = replace_file_overwriting(snapshot, layout->rollback); !moved) return moved;
  platform::fault::kill_point("replace.backup_in_place");

  held->close();
  if (auto renamed = platform::rename_over(candidate, layout->exe); !renamed) {
    return fail("cannot install candidate", UpdaterError::from_io(renamed.error()));
  }
  platform::fault::kill_point("replace.swapped");

  std::optional<CandidateProcess> slot;
  if (auto confirmed = start_and_confirm_candidate(slot, *layout, handshake, inputs.acknowledgement_limit); !confirmed) {
    return std::unexpected(reject_candidate(slot, *layout, confirmed.error()));
  }
  platform::fault::kill_point("replace.acknowledged");

  // A confirmation that cannot be recorded leaves a launcher that nobody vouches for:
  // treat it as a failed start, so the old launcher comes back and is started again.
  if (auto published = publish_confirmed_record(journal, *layout); !published) {
    return std::unexpected(reject_candidate(slot, *layout, published.error()));
  }
  platform::fault::kill_point("replace.confirmed");

  CandidateProcess running = std::move(*slot);
  slot.reset();
  if (auto released = release_candidate_job(std::move(running)); !released) return released;
  platform::fault::kill_point("replace.released");

  return recover_interrupted_update(*layout);
}

LauncherReplacer make_launcher_replacer(HandoffStreams streams, ReplacementLimits limits) {
  return [streams, limits](const ReplacementRequest& request) {
    ReplaceLauncherInputs inputs;
    inputs.launcher_exe = request.launcher_exe;
    inputs.package_path = request.package_path;
    inputs.expected_digest = request.package_sha256;
    inputs.acknowledgement_limit = limits.acknowledgement.value_or(request.acknowledgement_limit);
    inputs.busy_limit = limits.launcher_busy.value_or(request.launcher_busy_limit);
    inputs.stdio_handoff = request.options && request.options->stdio_handoff;
    inputs.version = request.feed ? request.feed->version : std::string();
    inputs.streams = streams;
    return replace_launcher(inputs);
  };
}

}  // namespace mirval::updater
