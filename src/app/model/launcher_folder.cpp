// Choosing the game folder: the picker, the folder's validation off the user-interface
// thread, the choice that waits for confirmation and its adoption.

#include <fmt/format.h>

#include "app/model/launcher.h"
#include "app/model/messages.h"

namespace mirval::app {

// Takes a game folder from the picker to adoption. The picker's reply goes through
// apply_game_folder_choice to check_game_folder_choice, which validates the folder in the
// background and leaves it in pending_folder. From there confirm_game_folder adopts it and starts
// a check, or cancel_game_folder drops it. folder_check_busy admits one validation at a time.
void Launcher::pick_game_folder() {
  if (game_start_pending || job_running()) return;
  std::string prompt = language == Language::Russian ? "Выберите путь для проверки" : "Select a path to check";
  services_.prompts->pick_folder(std::move(prompt), Reply<FolderChoice>(
                                                        [weak = weak_self_](FolderChoice choice) {
                                                          if (auto self = weak.lock()) {
                                                            self->apply_game_folder_choice(std::move(choice));
                                                          }
                                                        },
                                                        FolderChoice{}));
}

void Launcher::apply_game_folder_choice(FolderChoice choice) {
  // Asked again because a job may have started while the picker was open.
  if (game_start_pending || job_running()) return;
  switch (choice.kind) {
    case FolderChoice::Kind::Failed:
      status = std::string(msg::kPickerFailed);
      break;
    case FolderChoice::Kind::Cancelled:
      break;
    case FolderChoice::Kind::Chosen:
      if (!choice.paths.empty()) {
        // Only the first path is used. The early return is enough, as the validation does its own
        // redraws.
        check_game_folder_choice(std::move(choice.paths.front()), true);
        return;
      }
      break;
  }
  services_.window->redraw();
}

void Launcher::check_game_folder_choice(std::filesystem::path folder, bool auto_confirm) {
  if (job_running() || folder_check_busy) return;
  folder_check_busy = true;
  services_.window->redraw();
  run_in_background([folder = std::move(folder)] { return validate_game_folder(folder); },
                    [auto_confirm](Launcher& self, std::expected<ValidatedFolder, std::string> result) {
                      self.apply_folder_prompt_result(std::move(result), auto_confirm);
                    });
}

void Launcher::apply_folder_prompt_result(std::expected<ValidatedFolder, std::string> result, bool auto_confirm) {
  // Cleared before the job test: returning with it still set would make check_game_folder_choice
  // refuse every later folder.
  folder_check_busy = false;
  if (job_running()) return;
  if (!result) {
    status = fmt::format(fmt::runtime(msg::kFolderRefused), result.error());
  } else {
    pending_folder = std::move(result->path);
    pending_folder_not_empty = result->has_entries;
    // An empty folder the player just picked is adopted without asking. One with entries, or one
    // checked with auto_confirm false, waits for confirmation.
    if (auto_confirm && !result->has_entries) confirm_game_folder();
  }
  services_.window->redraw();
}

void Launcher::confirm_game_folder() {
  if (job_running()) return;
  // Taking the folder out makes a second confirmation find nothing and return.
  std::optional<std::filesystem::path> folder = std::exchange(pending_folder, std::nullopt);
  if (!folder) return;
  pending_folder_not_empty = false;
  client_folder = std::move(*folder);
  // Must be set before start_check_job, which would otherwise send the folder back to validation
  // instead of checking it.
  client_acknowledged = true;
  pending_play = PendingPlay{};
  previous_server.reset();
  verified_check.reset();
  save_settings();
  start_check_job(auto_download, true, CheckMode{});
}

void Launcher::cancel_game_folder() {
  pending_folder.reset();
  pending_folder_not_empty = false;
  services_.window->redraw();
}

}  // namespace mirval::app
