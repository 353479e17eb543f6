// The account operations: each change goes to disk through one store operation, the
// launcher adopts the store it returns, and the accounts page's notice tells the outcome.

#include <fmt/format.h>

#include <algorithm>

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

std::string account_error(std::string_view cause) { return fmt::format(fmt::runtime(msg::kAccountError), cause); }

}  // namespace

bool Launcher::tell_pending_account_damage() {
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  if (!folder) return false;
  std::optional<std::string> report = accounts::take_accounts_report(*folder);
  if (!report) return false;
  // A refused change hands back no store: the one the repair left is read again.
  if (auto stored = accounts::load_accounts_store(*folder, accounts::AccountsReport::Keep)) {
    refresh_tray_menu(std::move(*stored));
  }
  tell_account_damage(*report);
  return true;
}

std::optional<accounts::AccountsStore> Launcher::run_store_operation(
    const std::function<accounts::StoreResult(const std::filesystem::path&)>& operation) {
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  accounts::StoreResult result = folder ? operation(*folder) : std::unexpected(folder.error());
  if (!result) ui.accounts_notice = account_error(result.error());
  if (tell_pending_account_damage() || !result) {
    services_.window->redraw();
    return std::nullopt;
  }
  return std::move(*result);
}

void Launcher::toggle_favorite(const std::string& account_id) {
  const accounts::StoredAccount* account = find_stored(accounts, account_id);
  if (!account) return;
  std::string login = account->login;
  bool favorite = !account->favorite;
  auto next = run_store_operation(
      [&](const auto& folder) { return accounts::toggle_account_favorite(folder, account_id, favorite); });
  if (!next) return;
  refresh_tray_menu(std::move(*next));
  ui.accounts_notice = std::string(favorite ? msg::kFavoriteAdded : msg::kFavoriteRemoved);
  append_log(0, fmt::format(fmt::runtime(favorite ? msg::kFavoriteAddedLog : msg::kFavoriteRemovedLog), login));
  services_.window->redraw();
}

void Launcher::move_account_to_list(const std::string& account_id, const std::string& list_id) {
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  if (!folder) {
    ui.accounts_notice = account_error(folder.error());
    services_.window->redraw();
    return;
  }
  std::expected<accounts::AccountsStore, std::string> on_disk =
      accounts::load_accounts_store(*folder, accounts::AccountsReport::Keep);
  if (!on_disk) {
    ui.accounts_notice = account_error(on_disk.error());
    services_.window->redraw();
    return;
  }
  const accounts::StoredAccount* account = find_stored(*on_disk, account_id);
  // A move to the list the account is already in changes nothing; a move to the list on
  // screen from a search section is a move like any other.
  if (account && account->tab_id == list_id) return;
  std::vector<std::string> shortcut_lists = accounts::shortcut_tabs_of_account(*on_disk, account_id);
  if (!account) {
    ui.accounts_notice = account_error(msg::kAccountNotFoundLower);
    services_.window->redraw();
    return;
  }
  std::string login = account->login;
  auto next = run_store_operation(
      [&](const auto& store_folder) { return accounts::move_account_to_tab(store_folder, account_id, list_id); });
  if (!next) return;
  refresh_tray_menu(std::move(*next));
  if (shortcut_lists.empty()) {
    ui.accounts_notice = fmt::format(fmt::runtime(msg::kMoved), login);
  } else if (shortcut_lists.size() == 1) {
    ui.accounts_notice = fmt::format(fmt::runtime(msg::kMovedShortcutLeft), login, shortcut_lists[0]);
  } else {
    ui.accounts_notice = fmt::format(fmt::runtime(msg::kMovedShortcutsLeft), login, fmt::join(shortcut_lists, ", "));
  }
  append_log(0, fmt::format(fmt::runtime(msg::kMovedLog), login));
  services_.window->redraw();
}

void Launcher::delete_account(const std::string& account_id) {
  const accounts::StoredAccount* account = find_stored(accounts, account_id);
  if (!account) return;
  std::string login = account->login;
  std::string list = account->tab_id;
  auto next = run_store_operation([&](const auto& folder) { return accounts::remove_account(folder, account_id); });
  if (!next) return;
  if (current_list == list && std::ranges::find(next->tabs, list, &accounts::StoredTab::id) == next->tabs.end()) {
    current_list = next->tabs.empty() ? std::string(accounts::kMainTabId) : next->tabs.front().id;
  }
  refresh_tray_menu(std::move(*next));
  ui.accounts_notice = fmt::format(fmt::runtime(msg::kDeleted), login);
  append_log(0, fmt::format(fmt::runtime(msg::kDeletedLog), login));
  services_.window->redraw();
}

void Launcher::create_list() {
  std::string name(trim_white_space(list_name_input->value()));
  auto next = run_store_operation([&](const auto& folder) { return accounts::add_tab(folder, name); });
  if (!next) return;
  auto tab = std::ranges::find(next->tabs, name, &accounts::StoredTab::name);
  if (tab != next->tabs.end()) {
    current_list = tab->id;
    accounts_scroll->scroll_to_item(static_cast<std::size_t>(tab - next->tabs.begin()));
  }
  refresh_tray_menu(std::move(*next));
  ui.create_list_open = false;
  list_name_input->clear();
  ui.accounts_notice = fmt::format(fmt::runtime(msg::kListCreated), name);
  services_.window->redraw();
}

void Launcher::save_account_from_editor() {
  // A closed editor has no account in hand: a save from it would make the form a new account.
  if (ui.editor_closed) return;
  accounts::AccountForm form;
  form.login = login_input->value();
  form.password = password_input->value();
  form.comment = comment_input->value();
  form.server = ui.form_server ? std::string(server_id_of(*ui.form_server))
                               : std::string(accounts::new_account_server(server_id()));
  form.tab_id = ui.form_list.value_or(current_list);
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  accounts::StoreResult next = folder ? accounts::save_account(*folder, ui.editing_account, form)
                                      : std::unexpected(folder.error());
  if (!next) {
    ui.editor_error = account_error(next.error());
    tell_pending_account_damage();
    services_.window->redraw();
    return;
  }
  refresh_tray_menu(std::move(*next));
  ui.close_editor();
  services_.window->focus(nullptr);
  ui.accounts_notice = std::string(msg::kAccountSaved);
  append_log(0, fmt::format(fmt::runtime(msg::kAccountSavedLog), form.login, form.server));
  tell_pending_account_damage();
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
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  accounts::StoreResult next =
      folder ? accounts::unbind_key_combo(*folder, account_id) : std::unexpected(folder.error());
  if (!next) {
    ui.accounts_notice = fmt::format(fmt::runtime(msg::kChangesNotSaved), next.error());
  } else {
    refresh_tray_menu(std::move(*next));
    ui.accounts_notice = std::string(msg::kBindingRemoved);
  }
  tell_pending_account_damage();
  if (hotkey_capture == account_id) hotkey_capture.reset();
  services_.window->redraw();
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

bool Launcher::apply_store_result(accounts::StoreResult result, std::string_view success) {
  if (!result) {
    ui.accounts_notice = fmt::format(fmt::runtime(msg::kChangesNotSaved), result.error());
    tell_pending_account_damage();
    services_.window->redraw();
    return false;
  }
  refresh_tray_menu(std::move(*result));
  ui.accounts_notice = std::string(success);
  tell_pending_account_damage();
  services_.window->redraw();
  return true;
}

void Launcher::delete_list(const std::string& list_id) {
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  if (!apply_store_result(folder ? accounts::delete_tab(*folder, list_id) : std::unexpected(folder.error()),
                          msg::kListDeleted)) {
    return;
  }
  if (current_list == list_id) {
    current_list = std::string(accounts::kMainTabId);
    accounts_scroll->scroll_to_item(0);
  }
  ui.confirm_delete_list.reset();
}

void Launcher::toggle_list_shortcut(const std::string& account_id, const std::string& list_id, bool add) {
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  accounts::StoreResult next = std::unexpected(folder ? std::string() : folder.error());
  if (folder) {
    next = add ? accounts::add_tab_shortcut(*folder, account_id, list_id)
               : accounts::remove_tab_shortcut(*folder, account_id, list_id);
  }
  apply_store_result(std::move(next), add ? msg::kShortcutAdded : msg::kShortcutRemoved);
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
  accounts::StoredAccount account = *found;
  ui.open_editor(&account, current_list, accounts.default_server);
  login_input->set_value(account.login);
  password_input->set_value(account.password);
  comment_input->set_value(account.comment);
  services_.window->focus(password_input.get());
  services_.window->redraw();
}

void Launcher::choose_default_server(std::size_t index) {
  std::string server_id(server_id_of(index));
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  if (apply_store_result(folder ? accounts::set_default_server(*folder, server_id) : std::unexpected(folder.error()),
                         msg::kDefaultServerSaved)) {
    ui.default_server_dialog = false;
  }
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
