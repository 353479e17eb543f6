/*
 * Takes a run from its repair list, or from a download plan that an earlier run left, through
 * staging to installed and rechecked files. Fresh and resumed downloads meet in one hand-over,
 * which replaces the download plan by a pending record when the run installs; the install then
 * works from that record and not from the list in memory. The run object carries the state between
 * the steps: a conflict with another server's records, or files installed from earlier work, raise
 * its full-check flag, and the mode decides the scope, the cache and the clean-up. A failing step
 * returns its text at once, so the steps after it do not run.
 */
#include "core/repair/repair_run.h"

#include <fmt/format.h>

#include "core/client_files/client_cleanup.h"
#include "core/client_files/file_check.h"
#include "core/client_files/free_space.h"
#include "core/install/installer.h"
#include "core/repair/check_run.h"
#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/download_pool.h"
#include "core/repair/downloads/plan_resume.h"
#include "core/repair/downloads/staging.h"
#include "core/repair/job_control.h"
#include "core/repair/staged_install.h"
#include "platform/directory.h"
#include "platform/kill_point.h"

namespace mirval {
namespace {

// Built anew for each call, because switch_to_full_check_if_needed may set the mode to 2, which
// turns the second field from true to false.
PlanScope scope_of(const CheckRun& run) { return PlanScope{run.manifest.files, run.mode.kind != 2}; }

// An empty optional is no error: there was no pending record, or it was unreadable or no longer
// fitted the scope and was set aside. The mode changes only the wording of the progress events.
std::expected<std::optional<std::uint64_t>, std::string> staged_install(CheckRun& run, StagingRunMode mode) {
  CheckRequest& request = run.request;
  return run_staging_recovery(request.root, run.run_profile, scope_of(run), *request.pause, *request.cancel,
                              request.events, request.client_factory, mode);
}

// Installs what the run has just recorded as pending.
std::expected<void, std::string> install_recorded(CheckRun& run) {
  auto installed = staged_install(run, StagingRunMode::Install);
  if (!installed) return std::unexpected(installed.error());
  // record_staged has just written the record, so the empty result that finish_pending_install
  // accepts is a failure here.
  if (!*installed) return std::unexpected(std::string("Не найден план установки"));
  run.request.events.send(CheckEvent{CheckEvent::Installed{**installed}});
  return {};
}

std::expected<void, std::string> flush_staged_files(const std::filesystem::path& staging) {
  auto folder = platform::Directory::open(staging);
  if (!folder) return std::unexpected(platform::io_error_text(folder.error()));
  if (auto flushed = folder->flush_volume(); !flushed) return std::unexpected(platform::io_error_text(flushed.error()));
  return {};
}

// Hands staged files over: the list of verified files, the pending record when the run
// installs, and the end of the download plan. The download pool leaves the staged files'
// flush to one flush of their volume here, so that every staged file is durable before the
// records that rely on it, whether this run staged it or a resumed plan kept it from a run
// that ended before its flush.
std::expected<void, std::string> record_staged(CheckRun& run, const std::filesystem::path& staging,
                                               const std::vector<FileEntry>& files) {
  CheckRequest& request = run.request;
  if (auto flushed = flush_staged_files(staging); !flushed) return flushed;
  platform::fault::kill_point("repair-staged-flushed");
  if (auto listed = write_verified_files_list(staging, files); !listed) return listed;
  if (request.install) {
    if (auto pending = write_pending_plan(request.root, run.run_profile, staging, files); !pending) return pending;
    platform::fault::kill_point("repair-pending-written");
  }
  // The plan goes last, so a process that dies earlier in the hand-over can still resume from it.
  // If it dies after the pending record is written, both are on disk; finish_pending_install then
  // installs from the record and removes the plan itself.
  return remove_download_plan(request.root);
}

// Checks every file of the run list once more after an install, and rewrites the cache
// from these fresh digests.
std::expected<void, std::string> run_control_check(CheckRun& run) {
  CheckRequest& request = run.request;
  const bool server_files_only = run.mode.kind != 2;
  const auto& files = run.manifest.files;
  const std::uint64_t total = files.size();
  std::vector<std::pair<std::string, CachedFile>> records;
  std::uint64_t n = 0;
  std::optional<std::string> failure;
  const auto check = [&](const FileEntry& entry, ClientFolderWalk& walk) {
    return check_file_entry(walk, entry, true, false, nullptr, *request.cancel);
  };
  // Judges one result and passes a failure out through `failure`, which is looked at once
  // check_in_order has returned. A skipped file counts as passed.
  const auto take = [&](const FileEntry& entry, FileCheckResult& result) {
    // A cancel ends the control check with "Отменено" like every other step of the run.
    if (result.status != FileCheckStatus::Valid && result.status != FileCheckStatus::Skipped) {
      failure = verdict_failure(result.status, entry.path, "Контроль после установки: {}: {}");
      return false;
    }
    // Records are gathered only in mode 2, the one mode in which the cache is rewritten below.
    if (!server_files_only && result.record) records.emplace_back(entry.path, std::move(*result.record));
    ++n;
    // The counter is raised first, so the first event carries 1 and not 0.
    if (!send_progress(request.events, {progress_percent(n, total), n, total, fmt::format("Контроль: {}", entry.path)})) {
      // A receiver that is gone ends the control check with an error, whereas during the download
      // run_repair ends quietly with success.
      failure = "sending on a closed channel";
    }
    return !failure;
  };
  const auto entries = collect_entries_to_check(files, false);
  check_in_order(request, entries, check, take);
  if (failure) return std::unexpected(std::move(*failure));
  // Catches a cancel raised after the last file was judged, and holds a paused run, before the
  // cache is written and files are removed from the client folder.
  if (auto waited = wait_while_paused(*request.pause, *request.cancel); !waited) return waited;
  if (!server_files_only) {
    auto folder = cache_dir();
    if (!folder) return std::unexpected(folder.error());
    if (auto saved = save_verified_cache(*folder, request.root, run.run_profile, true, records); !saved) {
      // As after a check: the cache only saves work next time.
      send_log(request.events, 2,
               fmt::format("Кэш проверенных файлов не сохранён: {}", platform::io_error_text(saved.error())));
    }
    // Reached only when no file failed the check, so a failed control check removes nothing.
    run_client_cleanup(request.root, run.manifest, *request.cancel, request.events);
  }
  send_log(request.events, 1, fmt::format("Контрольная проверка завершена. Проверено файлов: {}", total));
  return {};
}

}  // namespace

std::expected<void, std::string> switch_to_full_check_if_needed(CheckRun& run) {
  const auto& root = run.request.root;
  auto pending = pending_owner_conflict(root, run.run_profile);
  if (!pending) return std::unexpected(pending.error());
  auto plan = plan_owner_conflict(root, run.run_profile);
  if (!plan) return std::unexpected(plan.error());
  // Both calls are made before either answer is used: joined in one condition, a conflict in the
  // pending record would leave the other server's download plan unexamined.
  if (*pending || *plan) {
    send_log(run.request.events, 0, "План обновления другого сервера отложен. Проверяем весь клиент.");
    run.full_verify = true;
    run.mode.kind = 2;
  }
  return {};
}

std::expected<void, std::string> finish_pending_install(CheckRun& run) {
  auto installed = staged_install(run, StagingRunMode::Recovery);
  if (!installed) return std::unexpected(installed.error());
  // With nothing installed the download plan is left alone, for resume_interrupted_plan to pick
  // up.
  if (!*installed) return {};
  // A plan can still lie here when the process died between writing the pending record and
  // removing the plan. Its files are now in place, so resuming it would fetch them again.
  if (auto removed = remove_download_plan(run.request.root); !removed) return removed;
  run.request.events.send(CheckEvent{CheckEvent::Installed{**installed}});
  run.full_verify = true;
  return {};
}

std::expected<ResumeOutcome, std::string> resume_interrupted_plan(CheckRun& run) {
  CheckRequest& request = run.request;
  auto resumed = resume_download_plan(request.root, run.run_profile, scope_of(run), *request.pause, *request.cancel,
                                      request.events, request.client_factory);
  if (!resumed) return std::unexpected(resumed.error());
  if (!*resumed) return ResumeOutcome::Continue;
  const ResumedPlan& plan = **resumed;
  // The folder and the files come from the plan, not from this run's repair list, so the record
  // describes what was really staged.
  if (auto recorded = record_staged(run, plan.staging, plan.files); !recorded) return std::unexpected(recorded.error());
  if (!request.install) {
    request.events.send(CheckEvent{CheckEvent::Prepared{plan.files.size(), plan.staging}});
    // The files are staged but the client folder is unchanged, so the run ends here instead of
    // going on to a check.
    return ResumeOutcome::Ended;
  }
  if (auto installed = install_recorded(run); !installed) return std::unexpected(installed.error());
  run.full_verify = true;
  return ResumeOutcome::Continue;
}

std::expected<void, std::string> run_repair(CheckRun& run) {
  CheckRequest& request = run.request;
  const auto& list = run.repair_list;
  send_log(request.events, 0, fmt::format("Начинается загрузка файлов: {}", list.size()));
  auto staging = create_staging_dir();
  if (!staging) return std::unexpected(staging.error());
  // For one file of 10 MiB that travels as 4 MiB the estimate is 64 + 3 x 10 + 2 x 4 = 102 MiB. An
  // overflowing sum gives no value and ends the run before any download.
  auto estimate = estimate_required_space(list);
  if (!estimate) return std::unexpected(std::string("Переполнение оценки места"));
  if (auto space = install::ensure_free_space(*staging, *estimate); !space) return space;
  // The staging folder and the client folder may lie on different volumes, so the client folder's
  // room is checked separately, and only when something will be installed there.
  if (request.install) {
    if (auto space = free_space_check(list, request.root); !space) return space;
  }
  // Written after the space checks and before the first download: a run short of space leaves no
  // plan behind, and an interrupted download has one to resume from.
  if (auto plan = write_download_plan(request.root, run.run_profile, *staging, list); !plan) return plan;
  platform::fault::kill_point("repair-plan-written");

  auto client = request.client_factory();
  if (!client) return std::unexpected(client.error());
  DownloadPoolState pool(list, *client, *staging, *request.pause, *request.cancel, request.events);
  PoolResult downloaded = run_download_pool(pool);
  switch (downloaded.outcome) {
    case PoolOutcome::Completed:
      break;
    case PoolOutcome::Failed:
      // A pool that failed without recording an error is reported with the cancel text.
      return std::unexpected(pool.first_error.value_or(kCancelledText));
    case PoolOutcome::ReceiverGone:
      // Nobody listens any more: stop here and keep the plan, so that the next run
      // resumes the download instead of trusting files that were never staged.
      return {};
  }
  if (auto recorded = record_staged(run, *staging, list); !recorded) return recorded;
  if (!request.install) {
    request.events.send(CheckEvent{CheckEvent::Prepared{list.size(), *staging}});
    return {};
  }
  if (auto installed = install_recorded(run); !installed) return installed;
  // The Finished event below is sent only when this check succeeds; on failure the caller gets the
  // error text instead.
  if (auto controlled = run_control_check(run); !controlled) return controlled;

  CheckSummary summary;
  // Read afresh, so a cancel raised after the control check's last poll, for instance during the
  // clean-up, still shows in the summary.
  summary.cancelled = request.cancel->load();
  summary.full_check = run.mode.kind == 2;
  summary.fingerprint_matched = run.fingerprint_matched;
  summary.fingerprint = run.fingerprint;
  summary.files_checked = run.manifest.files.size();
  // Zero is known without counting: the control check fails on the first file that is neither
  // valid nor skipped.
  summary.files_needing_repair = 0;
  request.events.send(CheckEvent{CheckEvent::Finished{summary}});
  return {};
}

void run_client_cleanup(const std::filesystem::path& root, const EffectiveManifest& manifest,
                        const std::atomic<bool>& cancel, CheckEventSender& events) {
  auto removed = cleanup_client_folder(root, ManifestScope{manifest.files, manifest.known_paths, manifest.complete},
                                       cancel);
  if (!removed) {
    send_log(events, 2, fmt::format("Очистка не завершена: {}", removed.error()));
  } else if (removed->files + removed->folders > 0) {
    // Two folders and no files are still reported; when nothing at all was removed the log stays
    // silent.
    send_log(events, 0, fmt::format("Очистка: удалено {} файлов и {} папок", removed->files, removed->folders));
  }
}

}  // namespace mirval
