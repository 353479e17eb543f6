// A Play: from the request to a running game, with a check run first when the client is
// not ready, and the settling of a Play that waited for one.

#include <fmt/format.h>

#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "core/launch/client_paths.h"
#include "core/launch/relaunch_pause.h"
#include "core/repair/downloads/download_plan.h"

namespace mirval::app {
namespace {

// The pointer leads into the store itself, so use it at once and do not keep it across a change of
// accounts. An unknown id gives nullptr.
const accounts::StoredAccount* find_account(const accounts::AccountsStore& store, std::string_view id) {
  for (const accounts::StoredAccount& account : store.accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

// A Play without an account and no Play at all both give nullopt here, so resume_pending_play asks
// waits() before it relies on the answer.
std::optional<std::string> play_account_id(const PendingPlay& play) {
  if (const auto* account = std::get_if<PendingPlay::Account>(&play.value)) return account->id;
  return std::nullopt;
}

}  // namespace

// Passes the request through a row of gates, then either launches at once or parks it in
// pending_play and starts a check, whose end settles it through resume_pending_play. A request
// made during another start, a job or a folder check is dropped without a message.
void Launcher::play_account(std::optional<std::string> account) {
  if (game_start_pending || job_running() || folder_check_busy || pending_folder) return;
  if (account) {
    // An account waiting for its password cannot start whatever the client's state: it is
    // refused before a check (or a download) runs for nothing, and before any server switch.
    const accounts::StoredAccount* stored = find_account(accounts, *account);
    if (stored && accounts::waits_for_password(*stored)) {
      finish_game_start(std::unexpected(fmt::format(fmt::runtime(msg::kPasswordToEnterAgain), stored->login)),
                        std::nullopt, true);
      return;
    }
  }
  if (!client_folder) {
    status = std::string(msg::kChooseFolderFirst);
    if (account) ui.accounts_notice = status;
    services_.window->redraw();
    return;
  }
  // An unconfirmed folder goes to the folder check instead. pending_play is not set on this path,
  // so this request is not among those that wait.
  if (!client_acknowledged) {
    check_game_folder_choice(*client_folder, false);
    return;
  }
  std::size_t target = server;
  if (account) {
    const accounts::StoredAccount* stored = find_account(accounts, *account);
    if (!stored) return;
    target = server_index_of(stored->server);
  }
  // The server must follow the account before readiness is judged, since readiness depends on the
  // server. With server 0 selected and an account on server 2, previous_server becomes 0 and
  // server becomes 2, so that a failed check can put 0 back.
  if (target != server) {
    previous_server = server;
    server = target;
    subscribe_game_feed();
  }
  std::expected<bool, std::string> pending = pending_install_exists(*client_folder);
  // A failed look for a pending install counts as not ready, which leads to a check rather than an
  // error. The job argument is plain false because the first gate has already ruled out a running
  // job.
  bool ready = pending && check_launch_readiness(verified_check, *client_folder, server_id(), false, *pending);
  if (ready) {
    // The switch is final from here, so the way back is forgotten before the new server is stored.
    previous_server.reset();
    persist_current_server();
    launch_game(std::move(account));
    return;
  }
  // The request is parked before the check starts, so that it is already in place whenever the job
  // ends.
  pending_play.value = account ? PendingPlay::Account{*account} : decltype(pending_play.value){PendingPlay::WithoutAccount{}};
  std::optional<CheckMode> picked = pick_check_mode(*client_folder);
  CheckMode mode = picked && picked->kind == 1 ? *picked : CheckMode{};
  start_check_job(true, true, mode);
  // If the check did not start, no job end will come to settle the Play. It is settled here as
  // failed, which also returns the server to the earlier choice.
  if (!job_running()) resume_pending_play(false);
}

// Prepares the start on the calling thread and hands only the start itself to the background. A
// refused preparation and a finished start both end in finish_game_start, so messages and launch
// times are handled in one place.
void Launcher::launch_game(std::optional<std::string> account) {
  if (!client_folder) return;
  std::expected<PreparedStart, std::string> prepared;
  if (!account) {
    prepared = prepare_game_launch(*client_folder, server_id(), std::nullopt);
  } else {
    const accounts::StoredAccount* stored = find_account(accounts, *account);
    if (!stored) return;
    prepared = prepare_game_launch(*client_folder, stored->server, std::pair{stored->login, stored->password});
  }
  bool had_account = account.has_value();
  if (!prepared) {
    finish_game_start(std::unexpected(std::move(prepared.error())), std::nullopt, had_account);
    return;
  }
  // Set before the work is queued, so that a second Play or a self-update is refused until
  // finish_game_start clears it.
  game_start_pending = true;
  status = std::string(msg::kStartingGame);
  if (had_account) ui.accounts_notice = status;
  services_.window->redraw();
  // The task captures what it needs instead of reaching into the launcher, whose state is touched
  // again only in the completion callback.
  run_in_background(
      [game = services_.game, request = std::move(prepared->request), language = language]() mutable {
        return game->start_game(std::move(request), language);
      },
      [account_id = std::move(prepared->account_id), had_account](
          Launcher& self, std::expected<launch::GameProcess, std::string> outcome) mutable {
        self.finish_game_start(std::move(outcome), std::move(account_id), had_account);
      });
}

// Checks folder, readiness and cooldown again at the moment of launch, because a parked Play
// arrives here long after its first gates. The first refusal is returned as text. Without
// credentials the account id stays empty, so no launch time is recorded and no cooldown applies.
std::expected<PreparedStart, std::string> Launcher::prepare_game_launch(
    const std::filesystem::path& folder, std::string_view server_id,
    std::optional<std::pair<std::string, std::string>> credentials) {
  if (!client_acknowledged || pending_folder || folder_check_busy) {
    return std::unexpected(std::string(msg::kConfirmClientFolder));
  }
  std::expected<bool, std::string> pending = pending_install_exists(folder);
  if (!pending) return std::unexpected(pending.error());
  if (auto ready = check_launch_readiness(verified_check, folder, server_id, job_running(), *pending); !ready) {
    return std::unexpected(ready.error());
  }
  if (!credentials) {
    auto request = launch::resolve_client_paths(folder);
    if (!request) return std::unexpected(request.error());
    return PreparedStart{std::move(*request), std::nullopt};
  }
  std::vector<launch::LaunchAccount> known;
  known.reserve(accounts.accounts.size());
  for (const accounts::StoredAccount& account : accounts.accounts) {
    known.push_back(launch::LaunchAccount{account.id, account.login, account.server});
  }
  launch::LaunchTimes times(accounts.launch_times.begin(), accounts.launch_times.end());
  // The id that comes out of this check travels with the request to finish_game_start, which
  // stores the launch time under it for the next cooldown check.
  auto matched =
      launch::check_relaunch_cooldown(known, times, credentials->first, server_id, services_.clock->unix_ms());
  if (!matched) return std::unexpected(matched.error());
  auto request = launch::build_game_args(folder, server_id, credentials->first, credentials->second);
  if (!request) return std::unexpected(request.error());
  return PreparedStart{std::move(*request), std::move(*matched)};
}

// Also called directly for a Play refused before any process existed, so it must not assume that
// game_start_pending was set.
void Launcher::finish_game_start(std::expected<launch::GameProcess, std::string> outcome,
                                 std::optional<std::string> account_id, bool had_account) {
  game_start_pending = false;
  std::string message;
  std::uint8_t level = 0;
  if (!outcome) {
    message = fmt::format(fmt::runtime(msg::kGameStartError), outcome.error());
    level = 3;
  } else {
    std::uint64_t now = services_.clock->unix_ms();
    // The account may have gone from the store while the game was starting. Looking it up first
    // keeps launch_times from gaining an entry for an id that no longer exists.
    if (account_id && find_account(accounts, *account_id)) accounts.launch_times[*account_id] = now;
    if (retirement_available && !retirement_offered) {
      watch_game_window(std::move(*outcome));
    }
    // Otherwise the handle is closed here; the game goes on by itself.
    message = std::string(msg::kGameStarted);
    level = 1;
  }
  // The status and the notice are copied before the log takes the message by move.
  status = message;
  if (had_account) ui.accounts_notice = message;
  append_log(level, std::move(message));
  services_.window->redraw();
}

// Waiting for the window can take long, so it runs in the background and owns the process handle
// for that time. Enumerator and clock can be supplied through the services; otherwise the system
// ones are used.
void Launcher::watch_game_window(launch::GameProcess process) {
  std::shared_ptr<platform::WindowEnumerator> windows = services_.game_windows;
  if (!windows) windows = platform::system_window_enumerator();
  run_in_background(
      [windows = std::move(windows), clock = services_.watch_clock, process = std::move(process)]() mutable {
        return launch::wait_for_game_window(std::move(process), *windows,
                                            clock ? *clock : launch::steady_watch_clock());
      },
      [](Launcher& self, bool seen) {
        if (seen) self.offer_legacy_retirement();
      });
}

// Settles a parked Play once the check has ended. Both fields are emptied first, so the same
// request cannot be settled twice.
void Launcher::resume_pending_play(bool proceed) {
  std::optional<std::size_t> switched_from = std::exchange(previous_server, std::nullopt);
  PendingPlay play = std::exchange(pending_play, PendingPlay{});
  bool account_play = std::holds_alternative<PendingPlay::Account>(play.value);
  if (switched_from && !proceed) {
    server = *switched_from;
    subscribe_game_feed();
    // The check result belonged to the server being left, so it must not vouch for the one that is
    // restored.
    verified_check.reset();
    save_settings();
    // The status still holds the words of whatever stopped the Play, and the accounts page repeats
    // them.
    if (account_play) ui.accounts_notice = status;
    return;
  }
  // A switched server becomes the stored default only now, after the check has passed.
  if (switched_from) persist_current_server();
  if (!play.waits()) return;
  if (proceed) {
    launch_game(play_account_id(play));
  } else if (account_play) {
    ui.accounts_notice = status;
  }
}

// The default server is written in two places: the accounts store through the queue, and the
// launcher settings at once at the end.
void Launcher::persist_current_server() {
  // A store change like any other: the window goes on (the game starts) while another process
  // holds the store, and a later account change, queued behind it, sees this default.
  auto work = store_work([server_id = std::string(server_id())](const std::filesystem::path& folder) {
    return accounts::set_default_server(folder, server_id);
  });
  auto land = [](Launcher& self, StoreOutcome outcome) {
    // The busy words on the page were this change's, said while it waited: it has landed, or
    // its refusal takes their place.
    const bool told_busy = self.ui.accounts_notice == accounts::kStoreBusy;
    if (outcome.result) {
      self.refresh_tray_menu(std::move(*outcome.result));
      if (told_busy) self.ui.accounts_notice.reset();
    } else {
      // The store's refusal is logged as its notice; any other failure as information.
      std::string failed = self.tell_change_failure(msg::kServerNotStored, outcome.result.error());
      if (told_busy) self.ui.accounts_notice = failed;
      if (!outcome.result.error().refusal) self.append_log(0, std::move(failed));
    }
    self.tell_pending_account_damage(outcome);
    self.services_.window->redraw();
  };
  queue_store_change(StoreChangeId{StoreAction::DefaultServer}, std::move(work), std::move(land));
  save_settings();
}

}  // namespace mirval::app
