/*
 * Decides whether the download plan recorded for a client folder can be continued, and if so
 * completes its staging folder. The checks come before the work: the record is parsed, matched
 * with folder, profile and scope, its staging path is confined to the staging area and disk space
 * is estimated, and only then are staged files checked or fetched. A record that is absent,
 * damaged or stale gives no value, while a plan of another folder or profile is an error and stays
 * on disk.
 */
#include "core/repair/downloads/plan_resume.h"

#include <fmt/format.h>

#include "core/client_files/file_check.h"
#include "core/client_files/safe_path.h"
#include "core/common/data_folder.h"
#include "core/common/text_failure.h"
#include "core/install/installer.h"
#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/download_pool.h"
#include "core/repair/downloads/staging.h"
#include "core/repair/job_control.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval {

namespace {

using platform::io_failure;

using platform::io_error_text;

// One text for three cases: an unknown plan version, another client folder and another server
// profile.
constexpr std::string_view kOtherProfile =
    "Незавершённая загрузка относится к другому профилю. Выберите исходный сервер.";


}  // namespace

// A failure or cancel in the file loop removes neither the record nor the copies staged so far, so
// a later call finds the finished ones valid and goes on with the rest.
std::expected<std::optional<ResumedPlan>, std::string> resume_download_plan(
    const std::filesystem::path& client_folder, std::string_view profile, const PlanScope& scope,
    const std::atomic<bool>& pause, std::atomic<bool>& cancel, CheckEventSender& events,
    const net::HttpClientFactory& client_factory) {
  // Reading the plan.
  auto plan_path = download_plan_path(client_folder);
  if (!plan_path) return std::unexpected(plan_path.error());
  auto bytes = read_record_bytes(*plan_path);
  if (!bytes) {
    if (bytes.error().kind == platform::ErrorKind::NotFound) return std::nullopt;
    return io_failure(std::move(bytes.error()));
  }
  auto parsed = Plan::from_json(*bytes);
  // A record above the size limit counts as damaged even when it parses.
  if (!parsed || bytes->size() > kPlanRecordLimit) {
    set_aside_corrupt_file(*plan_path);
    // The path is looked up again, and only NotFound proves that the damaged record is out of the
    // way; otherwise the next run would meet it again.
    auto still = platform::symlink_metadata(*plan_path);
    if (still) return fail("Не удалось убрать повреждённый план загрузки");
    if (still.error().kind != platform::ErrorKind::NotFound) return io_failure(std::move(still.error()));
    return std::nullopt;
  }
  Plan plan = std::move(*parsed);
  bytes->clear();

  // Ownership.
  if (plan.version != 1) return fail(kOtherProfile);
  auto canonical_root = platform::canonical_path(client_folder);
  if (!canonical_root) return io_failure(std::move(canonical_root.error()));
  if (!same_path(plan.root, *canonical_root)) return fail(kOtherProfile);
  if (!same_server_profile(plan.profile, profile)) return fail(kOtherProfile);
  // The result has two levels: an error ends the run with the plan untouched, while false means
  // stale and moves the plan aside.
  auto current = check_plan_scope(scope, plan.files);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    if (auto moved = set_aside_stale_plan(*plan_path); !moved) return std::unexpected(moved.error());
    return std::nullopt;
  }

  // The staging folder must lie directly in the staging area.
  auto staging_root = data_subfolder("staging");
  if (!staging_root) return std::unexpected(staging_root.error());
  auto canonical_staging_root = platform::canonical_path(*staging_root);
  if (!canonical_staging_root) return io_failure(std::move(canonical_staging_root.error()));
  // A bare name has an empty parent and a root is its own parent; neither leaves a folder to
  // compare with the staging area.
  const std::filesystem::path staging_parent = plan.staging.parent_path();
  if (staging_parent.empty() || staging_parent == plan.staging) return fail("Нет staging parent");
  auto canonical_parent = platform::canonical_path(staging_parent);
  if (!canonical_parent) return io_failure(std::move(canonical_parent.error()));
  if (!same_path(*canonical_parent, *canonical_staging_root)) return fail("Staging находится вне каталога операций");
  // Runs after the parent check, so that no folder is created outside the staging area.
  if (auto created = platform::create_dir(plan.staging, true); !created) return io_failure(std::move(created.error()));
  auto staging = platform::canonical_path(plan.staging);
  if (!staging) return io_failure(std::move(staging.error()));
  // The parent check does not cover the last component: "staging/.." has the right parent but
  // resolves outside, and "staging/." is the staging area itself. Hence the second test on the
  // resolved path.
  if (!path_is_within(*staging, *canonical_staging_root) || same_path(*staging, *canonical_staging_root) ||
      plan.files.empty()) {
    return fail("Недопустимый план загрузки");
  }

  // Space for everything the plan may still stage.
  auto need = estimate_required_space(plan.files);
  if (!need) return fail("Переполнение оценки места");
  if (auto space = install::ensure_free_space(*staging, *need); !space) return std::unexpected(space.error());

  // Every file: keep a verified copy that still checks, stage the others again.
  std::optional<net::HttpClient> client_slot;
  PlanFileContext context{client_slot, client_factory, pause};
  const std::uint64_t total = plan.files.size();
  for (std::uint64_t i = 0; i < total; ++i) {
    const FileEntry& file = plan.files[i];
    if (auto waited = wait_while_paused(pause, cancel); !waited) return std::unexpected(waited.error());
    if (auto safe = sanitize_rel_path(file.path); !safe) return std::unexpected(safe.error());
    // The copy keeps the entry's size and hash but points at the staged name, so file 3 is checked
    // as "3.verified". Clearing existence_only makes the content count, not mere presence.
    FileEntry staged = clone(file);
    staged.path = fmt::format("{}.verified", i);
    staged.existence_only = false;
    platform::fault::race_point("resume-staged-look");
    const FileCheckResult checked = check_file_entry(*staging, staged, true, false, nullptr, cancel);
    // Only a missing or wrong copy can be cured by another download; other verdicts end the run
    // with a message that names the client file, not the staged one.
    switch (checked.status.kind) {
      case FileCheckStatus::Valid:
        continue;
      case FileCheckStatus::Missing:
      case FileCheckStatus::SizeMismatch:
      case FileCheckStatus::HashMismatch:
        break;
      default:
        return std::unexpected(verdict_failure(checked.status, file.path, "Нельзя докачать {}: {}"));
    }
    // Staging opens both names with create_new and would fail on a leftover. The "part" and "meta"
    // files stay, since a transfer can continue from them.
    for (std::string_view suffix : {"verified", "transport"}) {
      auto removed = platform::remove_file(staged_file(*staging, i, suffix));
      if (!removed && removed.error().kind != platform::ErrorKind::NotFound) return io_failure(std::move(removed.error()));
    }
    // The index doubles as the count of finished files: the third of ten is announced as 2 of 10.
    send_progress_event(events, i, total, file.path);
    platform::fault::race_point("resume-download");
    if (auto downloaded = download_plan_file(context, file, *staging, i, cancel); !downloaded) {
      return std::unexpected(downloaded.error());
    }
  }
  return ResumedPlan{*staging, std::move(plan.files)};
}

}  // namespace mirval
