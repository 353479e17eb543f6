#pragma once

// Every change the launcher makes to the account store. Each loads the store from the
// accounts folder (finishing a leftover journal), changes that copy, saves it through the
// journal and returns the saved store; the caller then installs it with
// `replace_accounts_store`. A failed change saves nothing and returns a Russian text (with
// the kind of the store's refusal when the store refused it); when several checks fail, the
// first in the order documented below wins.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/accounts_storage.h"
#include "core/accounts/accounts_store.h"

namespace mirval::accounts {

// What the account editor hands over.
struct AccountForm {
  std::string login;
  std::string password;
  std::string server;
  std::string comment;
  std::string tab_id;
};

// What a save of an account the player edited carries: the fields the player changed, each as
// the store keeps it (login trimmed and lower-cased, password and comment trimmed). A field it
// does not name stays what the store holds when the save lands, so that changes asked before
// it and still on their way are not written over with what the editor showed.
struct AccountEdit {
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<std::string> server;
  std::optional<std::string> comment;
  std::optional<std::string> tab_id;
  bool operator==(const AccountEdit&) const = default;
};

// The fields of `form` that differ from `shown` (the account as the editor showed it), each
// compared as the store would keep it.
AccountEdit edited_fields(const StoredAccount& shown, const AccountForm& form);
// `edit` written over `account`, unchecked: what the save makes of the account once it lands.
void apply_account_edit(StoredAccount& account, const AccountEdit& edit);
// Saves `edit` over the account as the store holds it now. Checks, on the account as it would
// be saved, in `save_account`'s order: server, login and password present, comment length,
// (load), list exists, account exists, login free on that server.
StoreResult edit_account(const std::filesystem::path& folder, std::string_view account_id, const AccountEdit& edit);

// Adds an account (`edited_id` absent) or edits one. The login is trimmed and lower-cased,
// the password and comment trimmed. Checks: server, login and password present, comment
// length, (load), list exists, edited account exists, login free on that server.
StoreResult save_account(const std::filesystem::path& folder, const std::optional<std::string>& edited_id,
                         const AccountForm& form);
// Removes the account, its key binding and its shortcuts (emptied shortcut lists go too).
StoreResult remove_account(const std::filesystem::path& folder, std::string_view account_id);
// Sets the favourite flag to `favorite` and puts favourites first again.
StoreResult toggle_account_favorite(const std::filesystem::path& folder, std::string_view account_id, bool favorite);
StoreResult move_account_to_tab(const std::filesystem::path& folder, std::string_view account_id,
                                std::string_view tab_id);
StoreResult add_tab(const std::filesystem::path& folder, std::string_view name);
// Moves the list's accounts to the main list and drops its shortcut list.
StoreResult delete_tab(const std::filesystem::path& folder, std::string_view tab_id);
StoreResult add_tab_shortcut(const std::filesystem::path& folder, std::string_view account_id,
                             std::string_view tab_id);
// Neither the account nor the list needs to exist, only the shortcut.
StoreResult remove_tab_shortcut(const std::filesystem::path& folder, std::string_view account_id,
                                std::string_view tab_id);
// Binds a combination in any form `parse_key_combo` accepts; replaces the account's binding.
StoreResult bind_key_combo(const std::filesystem::path& folder, std::string_view account_id, std::string_view combo);
StoreResult unbind_key_combo(const std::filesystem::path& folder, std::string_view account_id);
StoreResult set_default_server(const std::filesystem::path& folder, std::string_view server);

}  // namespace mirval::accounts
