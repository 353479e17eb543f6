// The check-and-repair job: its start, pause, stop, the way out while it runs, and the task
// that applies its events.

#include <fmt/format.h>

#include <chrono>

#include "app/model/launcher.h"
#include "app/model/messages.h"

namespace mirval::app {
namespace {

// Runs a check of the client folder from start to result. start_check_job makes fresh cancel and
// pause flags and starts the job, then follow_check_job polls it every 100 ms. On each tick
// pump_check_job turns the waiting events into status, progress and log lines. A summary goes to
// finish_check, after a background language step if the check was clean, while other endings close
// the pass at once. finish_check also settles a waiting Play, which can mean starting a second,
// full check.
bool is_kamber(std::string_view server_id) { return server_id == "1" || server_id == "26"; }

}  // namespace

// Each early return leaves without a job started, and finish_check relies on this: it calls
// job_running() afterwards to learn whether its follow-up check took. A folder not yet
// acknowledged goes to validation and the confirmation prompt instead.
void Launcher::start_check_job(bool repair, bool full_verify, CheckMode mode) {
  if (game_start_pending || job_running()) return;
  if (!client_folder) {
    status = std::string(msg::kChooseGameFolder);
    services_.window->redraw();
    return;
  }
  if (!client_acknowledged) {
    check_game_folder_choice(*client_folder, false);
    return;
  }
  cancel_flag = new_flag();
  pause_flag = new_flag();
  paused = false;
  if (!online && !manifest_path) {
    status = std::string(msg::kChooseManifest);
    services_.window->redraw();
    return;
  }
  // An earlier result must not vouch for files this run may change; finish_check records the new
  // one. A fingerprint from pick_check_mode survives the reset because mode carries its own copy.
  verified_check.reset();
  CheckJobOptions options;
  options.root = *client_folder;
  options.profile = std::string(server_id());
  if (!online) {
    options.manifest_path = manifest_path;
    options.overlay_path = overlay_path;
  }
  options.cancel = cancel_flag;
  options.pause = pause_flag;
  options.mode = mode;
  options.full_verify = full_verify;
  options.quick = false;
  options.repair = repair;
  options.install = repair;
  CheckJobHandle job = services_.check_jobs->start(std::move(options));
  job_phase = JobPhase::Running;
  job_percent = 0;
  status = std::string(msg::kReadingManifests);
  append_log(0, std::string(mode.kind == 2 ? msg::kClientCheckStarts : msg::kServerCheckStarts));
  services_.window->redraw();
  // The folder, server and mode are fixed here, so the result is recorded for what was checked
  // even if the selection changes meanwhile.
  follow_check_job(std::move(job), CheckRun{*client_folder, std::string(server_id()), mode});
}

// Gives a mode only when the switch crosses between the two groups that is_kamber separates. From
// "1" to "26" both sides are true, so the result is empty; from "1" to "2" they differ and a mode
// is chosen. Kind 1 carries the fingerprint of a stored check that matches this folder and the
// previous server, kind 0 has none to offer.
std::optional<CheckMode> Launcher::pick_check_mode(const std::filesystem::path& folder) const {
  if (!previous_server) return std::nullopt;
  std::string_view previous = server_id_of(*previous_server);
  if (is_kamber(previous) == is_kamber(server_id())) return std::nullopt;
  CheckMode mode;
  if (auto fingerprint = VerifiedCheck::matches(verified_check, folder, previous)) {
    mode.kind = 1;
    mode.fingerprint = *fingerprint;
  } else {
    mode.kind = 0;
  }
  return mode;
}

// Only asks the job to stop: the phase stays as it is until the job's own ending arrives through
// pump_check_job.
void Launcher::stop_job() {
  if (!job_running()) return;
  cancel_flag->store(true);
  // Cleared after the cancel is set, so a job leaving its pause already finds the cancel waiting.
  pause_flag->store(false);
  paused = false;
  pending_play = PendingPlay{};
  verified_check.reset();
  status = std::string(msg::kStoppingUpdate);
  services_.window->redraw();
}

void Launcher::toggle_pause() {
  // Once a stop is requested the pause may not be set again, or it would undo what stop_job
  // cleared.
  if (!job_running() || self_update_running || cancel_flag->load()) return;
  bool next = !pause_flag->load();
  pause_flag->store(next);
  paused = next;
  services_.window->redraw();
}

void Launcher::follow_check_job(CheckJobHandle job, CheckRun run) {
  auto shared = std::make_shared<CheckJobHandle>(std::move(job));
  every(std::chrono::milliseconds(100), [shared, run = std::move(run)](Launcher& self) {
    const bool more = self.pump_check_job(shared->events(), run);
    // The job's thread ends right after its last message: await it here, so that dropping
    // the handle later never takes the job for one still under way. A launcher that goes
    // away first drops the task, and the handle stops and awaits the job itself.
    if (!more) shared->wait();
    return more;
  });
}

void Launcher::end_job_pass() {
  paused = false;
  if (exit_after_stop) quit_once_saved();
}

// Drains the waiting events in one go and returns true only if the channel ran empty with the job
// still to end. Failed, Prepared and a closed channel set over; Finished sets finished. Both stop
// the loop and the polling.
bool Launcher::pump_check_job(CheckEventReceiver& events, const CheckRun& run) {
  bool over = false;
  std::optional<CheckSummary> finished;
  while (!over && !finished) {
    CheckEvent event{CheckEvent::Failed{}};
    auto got = events.try_receive(event);
    if (got == CheckEventReceiver::Status::Empty) break;
    // Finished, Prepared and Failed leave the loop before this can be seen, so a closed channel
    // here means the job ended without reporting a result.
    if (got == CheckEventReceiver::Status::Closed) {
      job_phase = JobPhase::Stopped;
      status = std::string(msg::kCheckBrokenOff);
      append_log(3, status);
      resume_pending_play(false);
      over = true;
      break;
    }
    std::visit(
        [&](auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, CheckEvent::Log>) {
            append_log(value.level, std::move(value.text));
          } else if constexpr (std::is_same_v<T, CheckEvent::Progress>) {
            set_progress(value.done, value.total, value.text, value.percent);
          } else if constexpr (std::is_same_v<T, CheckEvent::Installed>) {
            status = fmt::format(fmt::runtime(msg::kInstalledControlCheck), value.count);
            append_log(1, fmt::format(fmt::runtime(msg::kInstallDone), value.count));
          } else if constexpr (std::is_same_v<T, CheckEvent::Finished>) {
            finished = value.summary;
          } else if constexpr (std::is_same_v<T, CheckEvent::Prepared>) {
            job_phase = JobPhase::Done;
            job_percent = 100;
            status = fmt::format(fmt::runtime(msg::kPreparedNotInstalled), value.count, value.staging.string());
            append_log(0, fmt::format(fmt::runtime(msg::kPreparedFiles), value.count, value.staging.string()));
            over = true;
          } else if constexpr (std::is_same_v<T, CheckEvent::Failed>) {
            job_phase = JobPhase::Stopped;
            status = fmt::format(fmt::runtime(msg::kCheckError), value.text);
            append_log(3, std::move(value.text));
            resume_pending_play(false);
            over = true;
          }
        },
        event.value);
  }
  if (finished) {
    const CheckSummary& summary = *finished;
    // Zero checked files prove nothing about the client, so 0 checked with 0 to repair skips the
    // language step, while 500 checked with 0 to repair takes it.
    if (!summary.cancelled && summary.files_checked > 0 && summary.files_needing_repair == 0) {
      // The client's own language follows the launcher's after a clean check; the job
      // stays running until this step is over, so nothing else can start meanwhile.
      run_in_background(
          [game = services_.game, root = run.root, language = language,
           cancel = cancel_flag]() -> std::optional<std::string> {
            // A stop requested before this step begins leaves the language alone; finish_check
            // reads the same flag and reports the run as cancelled.
            if (cancel->load()) return std::nullopt;
            auto set = game->set_client_language(root, language);
            if (!set) return set.error();
            return std::nullopt;
          },
          [summary, run](Launcher& self, std::optional<std::string> error) {
            self.finish_check(summary, run, std::move(error));
          });
    } else {
      finish_check(summary, run, std::nullopt);
    }
  }
  // Only for endings without a summary: finish_check closes its own pass, possibly later, after
  // the background step.
  if (over) end_job_pass();
  services_.window->redraw();
  return !over && !finished;
}

void Launcher::finish_check(const CheckSummary& summary, const CheckRun& run,
                            std::optional<std::string> language_error) {
  // The flag is read as well as the summary because a stop can come during the language step,
  // after the job has reported success. It is read before the follow-up start below, which
  // replaces cancel_flag.
  bool cancelled = summary.cancelled || cancel_flag->load();
  VerifiedCheck::record(verified_check, run.root, run.profile, summary.fingerprint_matched, summary.fingerprint,
                        summary.files_checked, summary.files_needing_repair, cancelled);
  // Must precede the follow-up check, since start_check_job sets the phase to Running and the
  // percentage to 0, which a later assignment here would overwrite.
  job_phase = cancelled ? JobPhase::Stopped : JobPhase::Done;
  if (!cancelled) job_percent = 100;
  std::string_view title = cancelled            ? msg::kTitleCancelled
                           : summary.full_check ? msg::kTitleFullCheckDone
                           : run.mode.kind == 2 ? msg::kTitleCheckDone
                                                : msg::kTitleServerCheckDone;
  status = fmt::format(fmt::runtime(msg::kCheckResult), title, summary.files_checked, summary.files_needing_repair);
  if (cancelled) {
    append_log(2, status);
    resume_pending_play(false);
  } else if (summary.files_needing_repair > 0) {
    resume_pending_play(false);
  } else if (run.mode.kind == 2 || summary.fingerprint_matched || !pending_play.waits()) {
    resume_pending_play(true);
  } else {
    // The server files are sound but the common files were not vouched for: the waiting
    // Play needs a full check first.
    start_check_job(true, true, CheckMode{});
    // If the follow-up was refused, no later result will come to settle the waiting Play, so it is
    // settled here as failed.
    if (!job_running()) resume_pending_play(false);
  }
  // A language failure is only logged; the check keeps its result.
  if (language_error) append_log(2, std::move(*language_error));
  end_job_pass();
  services_.window->redraw();
}

void Launcher::start_startup_check() {
  if (ui_preview || !client_folder) return;
  // An unacknowledged folder is put to the player even when startup checks are off. With
  // auto_download off, the check below neither repairs nor verifies fully.
  if (!client_acknowledged) {
    check_game_folder_choice(*client_folder, false);
  } else if (check_on_startup) {
    start_check_job(auto_download, auto_download, CheckMode{});
  }
}

}  // namespace mirval::app
