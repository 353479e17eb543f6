// The launcher's own update: the job that prepares it, the restart question, the watch over
// a prepared update's updater; and the removal of the older launcher.

#include <fmt/format.h>

#include <chrono>

#include "app/model/launcher.h"
#include "app/model/messages.h"

namespace mirval::app {
namespace {

// The order of the buttons is part of the contract: show_retirement_dialog takes answer 1, the
// second button, as consent. Both languages must keep it.
Question retirement_question(Language language, bool after_game_window) {
  if (language == Language::Russian) {
    return Question{"Удалить старый лаунчер Electron?",
                    after_game_window ? "Окно игры открылось в новом лаунчере. При удалении Electron файлы игры и "
                                        "исходный профиль сохранятся."
                                      : "Подтвердите, если уже проверили запуск игры в новом лаунчере. Клиент игры и "
                                        "исходный профиль Electron сохранятся.",
                    "Отмена", "Удалить"};
  }
  return Question{"Remove the legacy Electron launcher?",
                  after_game_window ? "The game opened in the new launcher. Removing Electron keeps the game files and "
                                      "the original profile."
                                    : "Confirm if you have launched the game successfully with the new launcher. The "
                                      "game client and original Electron profile will be kept.",
                  "Cancel", "Remove"};
}

}  // namespace

// Takes over the shared job state, so a self-update and a client job exclude each other. The
// worker reports through a channel that pump_self_update_job reads every 100 ms.
void Launcher::start_self_update() {
  if (game_start_pending) return;
  // A prepared update keeps its updater waiting for the exit; a second one beside it could
  // install over the first.
  if (self_update) {
    status = std::string(msg::kSelfUpdateAlreadyPrepared);
    services_.window->redraw();
    return;
  }
  if (job_running()) return;
  // A new flag for each job keeps an earlier cancellation from stopping this one. The worker is
  // given the same flag, so it must be replaced before the worker is spawned.
  cancel_flag = new_flag();
  verified_check.reset();
  job_phase = JobPhase::Running;
  job_percent = 0;
  paused = false;
  self_update_running = true;
  exit_after_stop = false;
  status = std::string(msg::kSelfUpdateStarting);
  auto events = std::make_shared<SelfUpdateReceiver>(services_.self_update->spawn_self_update_worker(cancel_flag));
  services_.window->redraw();
  every(std::chrono::milliseconds(100), [events](Launcher& self) { return self.pump_self_update_job(*events); });
}

// With an update prepared, the button means restart: the waiting updater acts on the launcher's
// exit, so settings are saved before quitting. Otherwise it starts the job.
void Launcher::self_update_button() {
  if (job_running()) return;
  if (self_update) {
    update_prompt_open = false;
    update_prompt_version.reset();
    save_settings();
    services_.window->quit();
    return;
  }
  start_self_update();
}

// Handles at most one event per tick. True asks for another tick; false ends the polling after a
// final event.
bool Launcher::pump_self_update_job(SelfUpdateReceiver& events) {
  SelfUpdateEvent event{SelfUpdateEvent::UpToDate{}};
  SelfUpdateEvent::Failed broken{std::string(msg::kSelfUpdateWorkerGone)};
  switch (events.try_receive(event)) {
    case SelfUpdateReceiver::Status::Empty:
      return true;
    case SelfUpdateReceiver::Status::Closed:
      // A worker that goes away without a final event is turned into a failure, so the job still
      // leaves its running state.
      event.value = std::move(broken);
      break;
    case SelfUpdateReceiver::Status::Value:
      break;
  }
  if (auto* progress = std::get_if<SelfUpdateEvent::Progress>(&event.value)) {
    // The bar stops at 99 until the update is really prepared. A reported 100 gives job_percent 99
    // while the status text says 100, and only Prepared sets 100.
    job_percent = std::min<std::uint8_t>(progress->percent, 99);
    status = fmt::format(fmt::runtime(msg::kSelfUpdateProgress), progress->percent);
    services_.window->redraw();
    return true;
  }
  self_update_running = false;
  if (auto* prepared = std::get_if<SelfUpdateEvent::Prepared>(&event.value)) {
    if (self_update) {
      // The earlier updater is told to end; its pipe closes only once it has, so that it
      // never takes the closed pipe for the launcher's exit and installs.
      if (self_update->updater) self_update->updater->end();
      // Kept rather than destroyed, because destroying it would close the pipe.
      // check_update_helper_exit drops it once its updater has ended.
      replaced_updates_.push_back(std::move(*self_update));
    }
    // Copied out first, since the next line moves the whole update away.
    std::string version = prepared->update.version;
    self_update = std::move(prepared->update);
    job_phase = JobPhase::Done;
    job_percent = 100;
    status = fmt::format(fmt::runtime(msg::kSelfUpdateReady), version);
    append_log(1, status);
    update_prompt_version = std::move(version);
    update_prompt_open = true;
  } else if (std::holds_alternative<SelfUpdateEvent::UpToDate>(event.value)) {
    job_phase = JobPhase::Done;
    status = std::string(msg::kSelfUpdateCurrent);
    append_log(1, status);
  } else if (auto* failed = std::get_if<SelfUpdateEvent::Failed>(&event.value)) {
    job_phase = JobPhase::Stopped;
    status = fmt::format(fmt::runtime(msg::kSelfUpdateFailed), failed->text);
    append_log(3, status);
  }
  services_.window->redraw();
  // Progress events have returned above, so an exit waiting for the job to stop goes on only after
  // a final event, whichever kind it was.
  if (exit_after_stop) quit_once_saved();
  return false;
}

// Answering "later" closes only the question. The prepared update stays in self_update, so
// self_update_button can still restart into it.
void Launcher::answer_update_restart(bool restart_now) {
  update_prompt_open = false;
  update_prompt_version.reset();
  if (restart_now) {
    save_settings();
    services_.window->quit();
    return;
  }
  status = std::string(msg::kSelfUpdateLater);
  services_.window->redraw();
}

void Launcher::run_scheduled_self_update() {
  // A prepared update is skipped here and not left to start_self_update, which would overwrite the
  // status with its "already prepared" message on a scheduled run nobody asked for.
  if (update_prompt_open || self_update || self_update_running || job_running()) return;
  start_self_update();
}

// Sweeps the replaced updates silently, then looks at the current one. If the current updater has
// ended, nothing is left to install at exit, so the update and its question are withdrawn and the
// player is told.
void Launcher::check_update_helper_exit() {
  std::erase_if(replaced_updates_, [](PreparedUpdate& update) {
    if (!update.updater) return true;
    auto ended = update.updater->has_ended();
    // An updater whose state cannot be read counts as still running and keeps its entry for the
    // next pass.
    return ended && *ended;
  });
  if (!self_update) return;
  if (self_update->updater) {
    // An updater whose state cannot be told is asked again at the next pass: closing its
    // pipe while it still runs would let it install under the running launcher.
    std::expected<bool, std::string> ended = self_update->updater->has_ended();
    if (!ended || !*ended) return;
  }
  self_update.reset();
  update_prompt_version.reset();
  update_prompt_open = false;
  status = std::string(msg::kUpdaterEnded);
  append_log(0, status);
  services_.window->redraw();
}

void Launcher::notice_migration_pending() {
  status = std::string(msg::kMigrationPending);
  append_log(0, status);
  services_.window->redraw();
}

// Only a positive match sets retirement_available, which both the dialog and the watch over the
// game window depend on. A negative answer changes nothing, and a failed check is logged.
void Launcher::check_legacy_installation() {
  run_in_background([retirement = services_.retirement,
                     data = feed.data_folder] { return retirement->check_legacy_installation(data); },
                    // Read in place: a copy moved out of the task's result is a value GCC's
                    // flow analysis loses track of (it warns the flag may be unset).
                    [](Launcher& launcher, const std::expected<bool, std::string>& matches) {
                      if (!matches) {
                        launcher.append_log(2, fmt::format(fmt::runtime(msg::kLegacyNotOffered), matches.error()));
                        launcher.services_.window->redraw();
                      } else if (*matches) {
                        launcher.retirement_available = true;
                        launcher.services_.window->redraw();
                      }
                    });
}

void Launcher::show_retirement_dialog(bool after_game_window) {
  if (retirement_dialog_open || !retirement_available || job_running()) return;
  // Marked when the dialog opens, not when it is answered, so the automatic offer after a game
  // start comes at most once, even if the player declines.
  retirement_offered = true;
  retirement_dialog_open = true;
  services_.prompts->ask(
      retirement_question(language, after_game_window),
      Reply<std::optional<std::size_t>>(
          [weak = weak_self_](std::optional<std::size_t> answer) {
            std::shared_ptr<Launcher> self = weak.lock();
            if (!self) return;
            // Cancel gives 0 and a dismissed question gives no value; neither equals 1, so both
            // count as a refusal.
            bool confirmed = answer == std::size_t{1};
            // A refusal takes the same path as consent, because apply_legacy_removal_result is
            // what clears retirement_dialog_open. Skipping it would block later dialogs.
            self->run_in_background(
                [retirement = self->services_.retirement, data = self->feed.data_folder, confirmed] {
                  return retirement->retire_legacy_launcher(data, confirmed);
                },
                [confirmed](Launcher& launcher, std::expected<bool, std::string> outcome) {
                  launcher.apply_legacy_removal_result(confirmed, std::move(outcome));
                });
          },
          std::nullopt));
  services_.window->redraw();
}

void Launcher::offer_legacy_retirement() {
  // Asked again here because the dialog may have been opened by other means while the game window
  // was awaited.
  if (!retirement_offered) show_retirement_dialog(true);
}

// A failed removal leaves retirement_available set, so the dialog can be opened again. Success
// with false means that nothing was found, which also ends the offer but is logged at level 0
// instead of 1.
void Launcher::apply_legacy_removal_result(bool confirmed, std::expected<bool, std::string> outcome) {
  retirement_dialog_open = false;
  if (confirmed) {
    if (!outcome) {
      append_log(2, fmt::format(fmt::runtime(msg::kLegacyRemoveFailed), outcome.error()));
    } else {
      retirement_available = false;
      append_log(*outcome ? 1 : 0, std::string(*outcome ? msg::kLegacyRemoved : msg::kLegacyNotFound));
    }
  }
  services_.window->redraw();
}

}  // namespace mirval::app
