/*
 * Applies changes to the view state by setting plain flags and optionals, where an engaged
 * optional means that its overlay is open. Page switches and editor openings first close the
 * overlays and the editor, so nothing from the previous context stays on screen. Escape peels off
 * one layer per press: overlay, then editor, then page. An overlay added to the state has to join
 * both `close_topmost` and `any_overlay_open`, since the other closing paths build on the first.
 */
#include "app/model/ui_state.h"

#include <algorithm>
#include <utility>

namespace mirval::app {

std::size_t server_index_of(std::string_view server_id) {
  if (server_id == "1") return 1;
  if (server_id == "26") return 2;
  return 0;
}

// Undoes `server_index_of` only for "1", "2" and "26": an id such as "7" becomes index 0 and comes
// back as "2".
std::string_view server_id_of(std::size_t index) {
  switch (index) {
    case 1:
      return "1";
    case 2:
      return "26";
    default:
      return "2";
  }
}

UiState UiState::create(const UiPreviewOptions& start) {
  UiState ui;
  ui.page = start.page;
  ui.settings_log_tab = start.show_log;
  ui.check_layout = start.check_layout;
  if (!start.dialog) return ui;
  // Must come before the switch, because it closes every overlay and the editor. It also records
  // the preview's page as the one Escape returns to, unless that is Accounts.
  ui.set_page(LauncherPage::Accounts);
  switch (*start.dialog) {
    case PreviewDialog::NewList:
      ui.create_list_open = true;
      break;
    case PreviewDialog::Server:
      ui.default_server_dialog = true;
      break;
    case PreviewDialog::Help:
      ui.help_dialog = true;
      break;
    case PreviewDialog::Editor:
      ui.editor_closed = false;
      break;
    case PreviewDialog::ListMenu:
      ui.editor_closed = false;
      ui.list_picker_open = true;
      break;
    case PreviewDialog::ServerMenu:
      ui.editor_closed = false;
      ui.server_picker_open = true;
      break;
  }
  return ui;
}

namespace {

bool close_flag(bool& flag) {
  bool was = flag;
  flag = false;
  return was;
}

bool close_text(std::optional<std::string>& text) {
  bool was = text.has_value();
  text.reset();
  return was;
}

}  // namespace

bool UiState::close_topmost() {
  // The `||` chain stops at the first overlay that was open, so its order is the closing order.
  return close_flag(help_dialog) || close_flag(default_server_dialog) || close_flag(list_picker_open) ||
         close_flag(server_picker_open) || close_text(confirm_delete_account) || close_text(confirm_delete_list) ||
         close_text(move_picker) || close_text(shortcut_editor) || close_flag(create_list_open) ||
         close_text(account_menu);
}

void UiState::close_all_overlays() {
  while (close_topmost()) {
  }
}

bool UiState::any_overlay_open() const {
  return help_dialog || default_server_dialog || list_picker_open || server_picker_open ||
         confirm_delete_account || confirm_delete_list || move_picker || shortcut_editor || create_list_open ||
         account_menu;
}

void UiState::close_overlays_of_gone(const accounts::AccountsStore& store) {
  const auto gone = [&](std::optional<std::string>& account) {
    if (account && std::ranges::find(store.accounts, *account, &accounts::StoredAccount::id) == store.accounts.end()) {
      account.reset();
    }
  };
  gone(confirm_delete_account);
  gone(move_picker);
  gone(shortcut_editor);
  // The row menu is keyed "{list id}/{account id}".
  if (account_menu) {
    // For "4/ab" this yields "ab"; without a slash, `npos + 1` wraps to 0 and the whole key is
    // taken. `gone` clears only this copy, so the menu is reset separately.
    std::optional<std::string> account = account_menu->substr(account_menu->rfind('/') + 1);
    gone(account);
    if (!account) account_menu.reset();
  }
  if (confirm_delete_list && std::ranges::find(store.tabs, *confirm_delete_list, &accounts::StoredTab::id) == store.tabs.end()) {
    confirm_delete_list.reset();
  }
}

void UiState::close_editor() {
  editor_closed = true;
  editing_account.reset();
  editor_shown.reset();
  form_list.reset();
  form_server.reset();
  editor_error.reset();
  list_picker_open = false;
  server_picker_open = false;
}

void UiState::open_editor(const accounts::StoredAccount* account, std::string_view list_id,
                          std::string_view server_id) {
  // The arguments are read after this clearing, so they must not point into `form_list`,
  // `editor_shown` or other state reset here.
  close_all_overlays();
  close_editor();
  if (account) {
    editing_account = account->id;
    editor_shown = *account;
    list_id = account->tab_id;
    server_id = account->server;
  }
  form_list = std::string(list_id);
  form_server = server_index_of(server_id);
  editor_closed = false;
  ++editor_opening;
}

void UiState::handle_escape() {
  if (close_topmost()) return;
  if (!editor_closed) {
    close_editor();
    return;
  }
  if (page == LauncherPage::Accounts) {
    accounts_notice.reset();
    page = previous_page;
    return;
  }
  page = LauncherPage::Home;
}

void UiState::set_page(LauncherPage next) {
  close_all_overlays();
  close_editor();
  if (next == LauncherPage::Accounts) {
    // Re-entering Accounts keeps the earlier value; otherwise Escape would lead back to Accounts.
    if (page != LauncherPage::Accounts) previous_page = page;
    if (damage_notice) accounts_notice = std::exchange(damage_notice, std::nullopt);
  } else if (page == LauncherPage::Accounts) {
    accounts_notice.reset();
  }
  // Assigned last, because the tests above need the page being left.
  page = next;
}

}  // namespace mirval::app
