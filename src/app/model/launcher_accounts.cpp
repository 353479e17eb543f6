// The account operations: each change goes to disk through one store operation, the
// launcher adopts the store it returns, and the accounts page's notice tells the outcome.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/model/launcher.h"
#include "app/model/messages.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/account_queries.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "core/common/unicode.h"

namespace mirval::app {
namespace {

const accounts::StoredAccount* find_stored(const accounts::AccountsStore& store, std::string_view id) {
  auto found = std::ranges::find(store.accounts, id, &accounts::StoredAccount::id);
  return found == store.accounts.end() ? nullptr : &*found;
}

}  // namespace

bool Launcher::tell_pending_account_damage(StoreOutcome& outcome) {
  if (!outcome.report) return false;
  // The change's own words, which its landing has just put on the page.
  std::optional<std::string> own = ui.accounts_notice;
  // A refused change hands back no store: the one the repair left is read again.
  if (outcome.repaired) refresh_tray_menu(std::move(*outcome.repaired));
  tell_account_damage(*outcome.report);
  // The damage does not take the change's words away: the page shows both.
  if (own && ui.accounts_notice && *own != *ui.accounts_notice) {
    ui.damage_met_by_change = UiState::ChangeAndDamage{std::move(*own), *ui.accounts_notice};
  }
  return true;
}

bool Launcher::tell_unlanded_change(StoreOutcome& outcome) {
  if (outcome.result) return false;
  ui.accounts_notice = tell_change_failure(msg::kAccountError, outcome.result.error());
  tell_pending_account_damage(outcome);
  services_.window->redraw();
  return true;
}

void Launcher::queue_store_change(StoreChangeId id, StoreQueue::Work work,
                                  std::function<void(Launcher&, StoreOutcome)> land,
                                  StoreQueue::Foresee foresee) {
  StoreQueue::Change change;
  change.work = std::move(work);
  change.foresee = std::move(foresee);
  // The queue lives and dies with this launcher: its landings never outlive it.
  change.land = [this, id, land = std::move(land)](StoreOutcome outcome) {
    const bool unlanded = id.action != StoreAction::Read && !outcome.result;
    if (unlanded && outcome.refused_as(accounts::StoreNoticeKind::Busy)) {
      tell_refused_change(id, outcome.result.error());
    } else {
      land(*this, std::move(outcome));
    }
    // A change that did not land while the player's end waits keeps the window for its words:
    // the editor's, where its save failed in its own editor, else the page's.
    if (unlanded && saving_before_exit_) {
      const bool in_editor = id.action == StoreAction::Save && !ui.editor_closed && ui.editor_opening == id.opening;
      refused_at_end_ = in_editor && ui.editor_error ? ui.editor_error : ui.accounts_notice;
      if (!refused_at_end_) refused_at_end_ = refused_change_words(id);
    }
  };
  change.id = std::move(id);
  store_queue_->push(std::move(change));
}

void Launcher::tell_store_waits(const StoreChangeId& id) {
  // Words of refused changes the player has not acted on stay: the wait is in the log.
  const bool refusal_shown = refusal_notice_ && ui.accounts_notice == refusal_notice_;
  if (!refusal_shown) ui.accounts_notice = std::string(accounts::kStoreBusy);
  if (id.action == StoreAction::Save && !ui.editor_closed && ui.editor_opening == id.opening) {
    ui.editor_error = std::string(accounts::kStoreBusy);
  }
  // The wait is an event of its own: a change that then lands leaves this line alone in the
  // log, one refused past the wait its refusal too.
  log_store_notice(accounts::StoreNoticeKind::Busy, std::string(accounts::kStoreBusy));
  services_.window->redraw();
}

void Launcher::tell_refused_change(const StoreChangeId& id, const accounts::StoreFailure& failure) {
  // While the end waits for it, the queue has said it on standard error too.
  std::string words = refused_change_words(id);
  // Refusals in a row are counted on the page, each one named in the log.
  const bool refusal_shown = refusal_notice_ && ui.accounts_notice == refusal_notice_;
  refusals_shown_ = refusal_shown ? refusals_shown_ + 1 : 1;
  refusal_notice_ = refusals_shown_ == 1 ? words : fmt::format(fmt::runtime(msg::kChangesRefused), refusals_shown_);
  ui.accounts_notice = refusal_notice_;
  if (id.action == StoreAction::Save && !ui.editor_closed && ui.editor_opening == id.opening) ui.editor_error = words;
  log_store_notice(*failure.refusal, std::move(words));
  services_.window->redraw();
}

void Launcher::request_exit() {
  if (game_start_pending) return;
  if (!job_running() || job_without_worker) {
    quit_once_saved();
    return;
  }
  exit_after_stop = true;
  stop_job();
  status = std::string(msg::kStoppingBeforeExit);
  services_.window->redraw();
}

void Launcher::request_exit_within(std::chrono::milliseconds store_wait) {
  exit_bounded_ = true;
  after(store_wait, [](Launcher& self) { self.store_queue_->give_up(); });
  request_exit();
}

void Launcher::end_store_changes(bool give_up) {
  store_queue_->end();
  if (give_up) store_queue_->give_up();
}

const std::string& Launcher::status_line() const {
  static const std::string saving(msg::kSavingAccounts);
  if (saving_before_exit_) return saving;
  return ui.damage_notice ? *ui.damage_notice : status;
}

void Launcher::quit_once_saved() {
  if (!store_queue_->pending()) {
    services_.window->quit();
    return;
  }
  // The player's changes are the player's: the end waits for each to land or be refused, and
  // says so where the player looks. The pages without a status line give way to the home page,
  // and a window hidden to the tray comes back; a signal's end, bounded, shows nothing.
  saving_before_exit_ = true;
  if (!exit_bounded_) {
    if (ui.page != LauncherPage::Home && ui.page != LauncherPage::Accounts) set_page(LauncherPage::Home);
    services_.window->bring_to_front();
  }
  services_.window->redraw();
  store_queue_->end();
}

void Launcher::end_after_store_drained() {
  if (exit_bounded_ || !refused_at_end_) {
    services_.window->quit();
    return;
  }
  // Words nobody would read once the window is gone: the window stays with them, the end is
  // called off, and the next close, nothing waiting, ends at once.
  saving_before_exit_ = false;
  exit_after_stop = false;
  status = *std::exchange(refused_at_end_, std::nullopt);
  store_queue_->call_off_end();
  services_.window->bring_to_front();
  services_.window->redraw();
}

// The work of a change that is one store operation.
std::function<StoreOutcome(const std::filesystem::path&)> Launcher::store_work(
    std::function<accounts::StoreResult(const std::filesystem::path&)> operation) {
  return [operation = std::move(operation)](const std::filesystem::path& folder) {
    StoreOutcome outcome;
    outcome.result = operation(folder);
    return outcome;
  };
}

void Launcher::run_store_operation(StoreChangeId id,
                                   std::function<accounts::StoreResult(const std::filesystem::path&)> operation,
                                   std::function<void(Launcher&, accounts::AccountsStore)> landed,
                                   StoreQueue::Foresee foresee) {
  queue_store_change(
      std::move(id), store_work(std::move(operation)),
      [landed = std::move(landed)](Launcher& self, StoreOutcome outcome) {
        if (self.tell_unlanded_change(outcome)) return;
        landed(self, std::move(*outcome.result));
        if (self.tell_pending_account_damage(outcome)) self.services_.window->redraw();
      },
      std::move(foresee));
}

std::optional<accounts::StoredAccount> Launcher::account_as_pending(std::string_view id) const {
  std::optional<accounts::StoredAccount> account;
  if (const accounts::StoredAccount* stored = find_stored(accounts, id)) account = *stored;
  store_queue_->foresee(account);
  return account;
}

bool Launcher::editor_shows_waiting_change() const {
  return !ui.editor_closed && ui.editing_account &&
         store_queue_->pending_for_account_but(*ui.editing_account, ui.editor_opening);
}

void Launcher::toggle_favorite(const std::string& account_id) {
  const accounts::StoredAccount* account = find_stored(accounts, account_id);
  if (!account) return;
  // The flag to set is the opposite of the one the store will hold once the account's
  // pending star lands: the star takes no click until then.
  if (store_change_pending_of("favorite", account_id) || store_change_pending_of("delete", account_id)) return;
  std::string login = account->login;
  const bool favorite = !account->favorite;
  run_store_operation(
      StoreChangeId{StoreAction::Favorite, account_id, login},
      [account_id, favorite](const auto& folder) { return accounts::toggle_account_favorite(folder, account_id, favorite); },
      [login, favorite](Launcher& self, accounts::AccountsStore next) {
        self.refresh_tray_menu(std::move(next));
        self.ui.accounts_notice = std::string(favorite ? msg::kFavoriteAdded : msg::kFavoriteRemoved);
        self.append_log(0,
                        fmt::format(fmt::runtime(favorite ? msg::kFavoriteAddedLog : msg::kFavoriteRemovedLog), login));
        self.services_.window->redraw();
      },
      [account_id, favorite](std::optional<accounts::StoredAccount>& account) {
        if (account && account->id == account_id) account->favorite = favorite;
      });
  services_.window->redraw();
}

void Launcher::move_account_to_list(const std::string& account_id, const std::string& list_id) {
  // What the store on disk says of the account before the move: read by the move's own work.
  struct Found {
    bool same_list = false;
    std::string login;
    std::vector<std::string> shortcut_lists;
  };
  // A move on its way, or a delete, is not asked again before it lands.
  const accounts::StoredAccount* shown = find_stored(accounts, account_id);
  if (store_change_pending_of("move", account_id) || store_change_pending_of("delete", account_id)) return;
  auto found = std::make_shared<Found>();
  StoreChangeId id{StoreAction::Move, account_id, shown ? shown->login : account_id};
  auto work = [found, account_id, list_id](const std::filesystem::path& folder) {
    StoreOutcome outcome;
    accounts::StoreResult on_disk = accounts::read_accounts_store(folder, accounts::AccountsReport::Keep).result();
    if (!on_disk) {
      outcome.result = std::move(on_disk);
      return outcome;
    }
    const accounts::StoredAccount* account = find_stored(*on_disk, account_id);
    // A move to the list the account is already in changes nothing; a move to the list on
    // screen from a search section is a move like any other.
    if (account && account->tab_id == list_id) {
      found->same_list = true;
      outcome.result = std::move(on_disk);
      return outcome;
    }
    found->shortcut_lists = accounts::shortcut_tabs_of_account(*on_disk, account_id);
    if (!account) {
      outcome.result = std::unexpected(std::string(msg::kAccountNotFoundLower));
      return outcome;
    }
    found->login = account->login;
    outcome.result = accounts::move_account_to_tab(folder, account_id, list_id);
    return outcome;
  };
  auto land = [found](Launcher& self, StoreOutcome outcome) {
    if (found->same_list) return;
    if (self.tell_unlanded_change(outcome)) return;
    self.refresh_tray_menu(std::move(*outcome.result));
    const std::string& login = found->login;
    const std::vector<std::string>& shortcut_lists = found->shortcut_lists;
    if (shortcut_lists.empty()) {
      self.ui.accounts_notice = fmt::format(fmt::runtime(msg::kMoved), login);
    } else if (shortcut_lists.size() == 1) {
      self.ui.accounts_notice = fmt::format(fmt::runtime(msg::kMovedShortcutLeft), login, shortcut_lists[0]);
    } else {
      self.ui.accounts_notice =
          fmt::format(fmt::runtime(msg::kMovedShortcutsLeft), login, fmt::join(shortcut_lists, ", "));
    }
    self.append_log(0, fmt::format(fmt::runtime(msg::kMovedLog), login));
    self.tell_pending_account_damage(outcome);
    self.services_.window->redraw();
  };
  queue_store_change(std::move(id), std::move(work), std::move(land),
                     [account_id, list_id](std::optional<accounts::StoredAccount>& account) {
                       if (account && account->id == account_id) account->tab_id = list_id;
                     });
}

void Launcher::delete_account(const std::string& account_id) {
  const accounts::StoredAccount* account = find_stored(accounts, account_id);
  // A delete on its way is not asked again (a second click, the menu again): it would find
  // no account once the first has landed.
  if (!account || store_change_pending_of("delete", account_id)) return;
  std::string login = account->login;
  std::string list = account->tab_id;
  run_store_operation(
      StoreChangeId{StoreAction::Delete, account_id, login}, [account_id](const auto& folder) { return accounts::remove_account(folder, account_id); },
      [login, list](Launcher& self, accounts::AccountsStore next) {
        if (self.current_list == list &&
            std::ranges::find(next.tabs, list, &accounts::StoredTab::id) == next.tabs.end()) {
          self.current_list = next.tabs.empty() ? std::string(accounts::kMainTabId) : next.tabs.front().id;
        }
        self.refresh_tray_menu(std::move(next));
        self.ui.accounts_notice = fmt::format(fmt::runtime(msg::kDeleted), login);
        self.append_log(0, fmt::format(fmt::runtime(msg::kDeletedLog), login));
        self.services_.window->redraw();
      },
      [account_id](std::optional<accounts::StoredAccount>& account) {
        if (account && account->id == account_id) account.reset();
      });
  services_.window->redraw();
}

void Launcher::create_list() {
  // One new list at a time: the dialog's button waits for the one on its way.
  if (store_change_pending_of("list")) return;
  std::string name(trim_white_space(list_name_input->value()));
  run_store_operation(
      StoreChangeId{StoreAction::NewList, "", name}, [name](const auto& folder) { return accounts::add_tab(folder, name); },
      [name](Launcher& self, accounts::AccountsStore next) {
        auto tab = std::ranges::find(next.tabs, name, &accounts::StoredTab::name);
        if (tab != next.tabs.end()) {
          self.current_list = tab->id;
          self.accounts_scroll->scroll_to_item(static_cast<std::size_t>(tab - next.tabs.begin()));
        }
        self.refresh_tray_menu(std::move(next));
        self.ui.create_list_open = false;
        self.list_name_input->clear();
        self.ui.accounts_notice = fmt::format(fmt::runtime(msg::kListCreated), name);
        self.services_.window->redraw();
      });
  services_.window->redraw();
}

void Launcher::save_account_from_editor() {
  // A closed editor has no account in hand: a save from it would make the form a new account.
  // A second save waits for the first to land, as its button does.
  if (ui.editor_closed || editor_save_waits()) return;
  accounts::AccountForm form;
  form.login = login_input->value();
  form.password = password_input->value();
  form.comment = comment_input->value();
  form.server = ui.form_server ? std::string(server_id_of(*ui.form_server))
                               : std::string(accounts::new_account_server(server_id()));
  form.tab_id = ui.form_list.value_or(current_list);
  const std::optional<std::string> edited = ui.editing_account;
  // The save belongs to this opening of the editor, and to no later one: the player may close
  // it, and open it again for the same account or for a new one, while the save is on its way.
  const std::uint64_t opening = ui.editor_opening;
  StoreChangeId id{StoreAction::Save, edited.value_or(""), form.login, opening};
  StoreQueue::Work work;
  StoreQueue::Foresee foresee;
  if (edited && ui.editor_shown) {
    // A delete of the account asked since the editor opened goes first: the save would bring
    // the account back, or find none. It is not sent, and says why by the account's name.
    if (!account_as_pending(*edited)) {
      std::string words = fmt::format(fmt::runtime(msg::kSaveAfterDelete), ui.editor_shown->login);
      append_log(2, words);
      ui.editor_error = std::move(words);
      services_.window->redraw();
      return;
    }
    // Only what the player changed goes, over the account as the store holds it at landing.
    accounts::AccountEdit edit = accounts::edited_fields(*ui.editor_shown, form);
    work = store_work([account = *edited, edit](const auto& folder) { return accounts::edit_account(folder, account, edit); });
    foresee = [account_id = *edited, edit](std::optional<accounts::StoredAccount>& account) {
      if (account && account->id == account_id) accounts::apply_account_edit(*account, edit);
    };
  } else {
    work = store_work([form](const auto& folder) { return accounts::save_account(folder, std::nullopt, form); });
  }
  auto land = [opening, form, edited](Launcher& self, StoreOutcome outcome) {
    const bool same_editor = !self.ui.editor_closed && self.ui.editor_opening == opening;
    if (!outcome.result) {
      std::string failed = self.tell_change_failure(msg::kAccountError, outcome.result.error());
      if (same_editor) {
        self.ui.editor_error = std::move(failed);
      } else {
        self.ui.accounts_notice = std::move(failed);
      }
      self.tell_pending_account_damage(outcome);
      // The editor holds the save's own words; the page's notice was never the save's.
      if (same_editor) self.ui.damage_met_by_change.reset();
      self.services_.window->redraw();
      return;
    }
    // The account as it landed: an edit keeps whatever the player left untouched.
    const accounts::StoredAccount* saved = edited ? find_stored(*outcome.result, *edited) : nullptr;
    const std::string login = saved ? saved->login : form.login;
    const std::string server = saved ? saved->server : form.server;
    self.refresh_tray_menu(std::move(*outcome.result));
    if (same_editor) {
      self.ui.close_editor();
      self.services_.window->focus(nullptr);
    }
    self.ui.accounts_notice = std::string(msg::kAccountSaved);
    self.append_log(0, fmt::format(fmt::runtime(msg::kAccountSavedLog), login, server));
    self.tell_pending_account_damage(outcome);
    self.services_.window->redraw();
  };
  queue_store_change(std::move(id), std::move(work), std::move(land), std::move(foresee));
  services_.window->redraw();
}

void Launcher::select_account(const std::string& account_id) {
  const accounts::StoredAccount* account = find_stored(accounts, account_id);
  if (!account) return;
  comment_input->set_value(account->comment);
  login_input->set_value(account->login);
  password_input->set_value(account->password);
  ui.accounts_notice = fmt::format(fmt::runtime(msg::kAccountSelected), account->login);
  switch_server(server_index_of(account->server));
  services_.window->redraw();
}

void Launcher::remove_key_binding(const std::string& account_id) {
  if (hotkey_capture == account_id) hotkey_capture.reset();
  const accounts::StoredAccount* bound = find_stored(accounts, account_id);
  run_saved_change(
      StoreChangeId{StoreAction::Unbind, account_id, bound ? bound->login : account_id}, [account_id](const auto& folder) { return accounts::unbind_key_combo(folder, account_id); },
      msg::kBindingRemoved, nullptr);
}

void Launcher::switch_server(std::size_t target) {
  if (target != 0 || job_running() || game_start_pending || folder_check_busy || pending_folder || server == 0) {
    return;
  }
  std::size_t former = server;
  server = 0;
  subscribe_game_feed();
  if (!client_folder) {
    persist_current_server();
  } else {
    previous_server = former;
    if (std::optional<CheckMode> mode = pick_check_mode(*client_folder)) start_check_job(true, true, *mode);
    if (!job_running()) resume_pending_play(false);
  }
  services_.window->redraw();
}

void Launcher::run_saved_change(StoreChangeId id,
                                std::function<accounts::StoreResult(const std::filesystem::path&)> operation,
                                std::string_view success, std::function<void(Launcher&)> saved) {
  auto land = [success = std::string(success), saved = std::move(saved)](Launcher& self, StoreOutcome outcome) {
    if (!outcome.result) {
      self.ui.accounts_notice = self.tell_change_failure(msg::kChangesNotSaved, outcome.result.error());
    } else {
      self.refresh_tray_menu(std::move(*outcome.result));
      self.ui.accounts_notice = success;
      if (saved) saved(self);
    }
    self.tell_pending_account_damage(outcome);
    self.services_.window->redraw();
  };
  queue_store_change(std::move(id), store_work(std::move(operation)), std::move(land));
  services_.window->redraw();
}

void Launcher::delete_list(const std::string& list_id) {
  auto tab = std::ranges::find(accounts.tabs, list_id, &accounts::StoredTab::id);
  run_saved_change(StoreChangeId{StoreAction::DeleteList, "", tab != accounts.tabs.end() ? tab->name : list_id},
                   [list_id](const auto& folder) { return accounts::delete_tab(folder, list_id); },
                   msg::kListDeleted, [list_id](Launcher& self) {
                     if (self.current_list == list_id) {
                       self.current_list = std::string(accounts::kMainTabId);
                       self.accounts_scroll->scroll_to_item(0);
                     }
                     self.ui.confirm_delete_list.reset();
                   });
}

void Launcher::toggle_list_shortcut(const std::string& account_id, const std::string& list_id, bool add) {
  const accounts::StoredAccount* account = find_stored(accounts, account_id);
  run_saved_change(
      StoreChangeId{StoreAction::Shortcut, account_id, account ? account->login : account_id},
      [account_id, list_id, add](const auto& folder) {
        return add ? accounts::add_tab_shortcut(folder, account_id, list_id)
                   : accounts::remove_tab_shortcut(folder, account_id, list_id);
      },
      add ? msg::kShortcutAdded : msg::kShortcutRemoved, nullptr);
}

void Launcher::open_new_account_editor() {
  ui.open_editor(nullptr, current_list, accounts::new_account_server(accounts.default_server));
  login_input->clear();
  password_input->clear();
  comment_input->clear();
  services_.window->focus(login_input.get());
  services_.window->redraw();
}

void Launcher::open_account_editor(const std::string& account_id) {
  const accounts::StoredAccount* found = find_stored(accounts, account_id);
  if (!found) return;
  // The account as the changes on their way will leave it: a save from this opening writes
  // only what the player changes over that, never back what those changes are bringing.
  std::optional<accounts::StoredAccount> pending = account_as_pending(account_id);
  if (!pending) {
    // Its delete waits: there is no account left to edit, and the page says so by its name.
    ui.accounts_notice = fmt::format(fmt::runtime(msg::kEditAfterDelete), found->login);
    services_.window->redraw();
    return;
  }
  const accounts::StoredAccount& account = *pending;
  ui.open_editor(&account, current_list, accounts.default_server);
  login_input->set_value(account.login);
  password_input->set_value(account.password);
  comment_input->set_value(account.comment);
  services_.window->focus(password_input.get());
  services_.window->redraw();
}

void Launcher::choose_default_server(std::size_t index) {
  std::string server_id(server_id_of(index));
  run_saved_change(StoreChangeId{StoreAction::DefaultServer},
                   [server_id](const auto& folder) { return accounts::set_default_server(folder, server_id); },
                   msg::kDefaultServerSaved, [](Launcher& self) { self.ui.default_server_dialog = false; });
}

void Launcher::submit_enter(EnterSource source) {
  if (ui.page != LauncherPage::Accounts || hotkey_capture) return;
  if (source == EnterSource::ListName) {
    if (ui.create_list_open) create_list();
    return;
  }
  if (source == EnterSource::Editor && !ui.editor_closed && !ui.any_overlay_open()) {
    save_account_from_editor();
  }
}

}  // namespace mirval::app
