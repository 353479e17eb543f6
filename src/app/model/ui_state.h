#pragma once

// The main window's view state: the page shown and the page Escape returns to, the account
// editor and the choices of its form, the dialogs, pickers, confirmations and row menu of
// the accounts page, the accounts page's notice line, the settings tab and two layout
// flags. Nothing in it is saved. The views read it; only the operations below and the
// launcher's operations change it, and none of them repaints.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui_preview_options.h"
#include "core/accounts/accounts_store.h"

namespace mirval::app {

// The server index of a stored server id: "1" is 1, "26" is 2, any other text 0.
std::size_t server_index_of(std::string_view server_id);
// The stored id of a server index: 0 "2", 1 "1", 2 "26" (any other index "2").
std::string_view server_id_of(std::size_t index);

struct UiState {
  LauncherPage page = LauncherPage::Home;
  LauncherPage previous_page = LauncherPage::Home;  // never Accounts
  bool editor_closed = true;
  std::optional<std::string> editing_account;  // absent while open: a new account
  // The account as the editor showed it at its opening: a save carries only what the player
  // changed from it.
  std::optional<accounts::StoredAccount> editor_shown;
  // Counts the editor's openings: a save carries the one it came from, and lands on no other.
  std::uint64_t editor_opening = 0;
  std::optional<std::string> form_list;        // absent: the launcher's current list
  std::optional<std::size_t> form_server;      // absent: the launcher's server
  std::optional<std::string> editor_error;
  bool list_picker_open = false;
  bool server_picker_open = false;
  bool help_dialog = false;
  bool default_server_dialog = false;
  bool create_list_open = false;
  std::optional<std::string> confirm_delete_account;
  std::optional<std::string> confirm_delete_list;
  std::optional<std::string> move_picker;
  std::optional<std::string> shortcut_editor;
  std::optional<std::string> account_menu;  // "{list id}/{account id}" of the row
  std::optional<std::string> accounts_notice;
  // The account-damage notice: the home status line shows it over any later status until
  // the player opens the accounts page, where it becomes the page's notice.
  std::optional<std::string> damage_notice;
  // A change whose load met damage: its own words, and the damage notice that followed them.
  // The page shows both while its notice is that damage notice.
  struct ChangeAndDamage {
    std::string change;
    std::string damage;
  };
  std::optional<ChangeAndDamage> damage_met_by_change;
  bool settings_log_tab = false;
  bool tabs_overflow = false;
  bool check_layout = false;

  // The state at start: the preview's page, log tab and layout-check flag, and its dialog
  // (which opens on the accounts page).
  static UiState create(const UiPreviewOptions& preview);

  // Closes the single topmost overlay (help, default server, list picker, server picker,
  // delete-account and delete-list confirmations, move picker, shortcut editor, create-list
  // dialog, account menu, in that order); true when something was closed.
  bool close_topmost();
  void close_all_overlays();
  bool any_overlay_open() const;
  // Closes the overlays that ask about or act on an account or a list the store no longer
  // holds (its delete landed, or another process's): the delete confirmations, the move
  // picker, the shortcut editor and the row menu. The rest stay as they are.
  void close_overlays_of_gone(const accounts::AccountsStore& store);
  // Closes the account editor and forgets its form.
  void close_editor();
  // Opens the editor for `account` (its own list and server), or for a new account in
  // `list_id` on `server_id`.
  void open_editor(const accounts::StoredAccount* account, std::string_view list_id, std::string_view server_id);
  // Escape when no key capture or folder prompt is active.
  void handle_escape();
  // Switches the page: closes every overlay and the editor, remembers the page Accounts was
  // entered from, and clears the accounts notice when Accounts is left.
  void set_page(LauncherPage next);
};

}  // namespace mirval::app
