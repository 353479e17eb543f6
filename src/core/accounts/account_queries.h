#pragma once

// Questions the interface asks of a store in memory; they never touch the disk. Rows
// point into the store they were made from and must be rebuilt after the store is
// replaced.

#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts_store.h"

namespace mirval::accounts {

struct AccountListRow {
  const StoredAccount* account = nullptr;
  bool via_shortcut = false;  // the account belongs to another list and is pinned here
};

struct TabMatches {
  std::string tab_id;
  std::string tab_name;
  std::vector<AccountListRow> rows;
};

struct AccountListView {
  std::vector<AccountListRow> rows;
  std::vector<TabMatches> other_tabs;  // only while a search text is given
};

// The built-in list's id, "main".
std::string_view main_tab_id();

// The servers the account editor offers: Sorrel ("2") alone.
inline constexpr std::string_view kOfferedServers[] = {"2"};
// Whether the accounts page shows an account of this server: never one of "1" or "26".
bool shown_on_accounts_page(std::string_view server);
// The server a new account starts with in the editor: the store's default when the editor
// offers it, else the first server it offers. Play stores the selected server as the default,
// which may be one the page never shows; an account saved there could be neither seen,
// edited nor deleted in the window.
std::string_view new_account_server(std::string_view default_server);

// The account bound to a combination (in any accepted form), or nullptr.
const StoredAccount* account_for_combo(const AccountsStore& store, std::string_view combo);

bool tab_shortcut_contains(const AccountsStore& store, std::string_view account_id, std::string_view tab_id);

// The list's own accounts, then the accounts pinned to it from other lists; own rows
// first, favourites first within each group, otherwise in the order of the store.
std::vector<AccountListRow> tab_rows(const AccountsStore& store, std::string_view tab_id);

// The rows of a list filtered by the search text (trimmed, lower-cased), and, while a
// search text is given, the matching own accounts of every other list that has some.
AccountListView account_list_view(const AccountsStore& store, std::string_view tab_id, std::string_view search);

// Whether the lower-cased login, or else the lower-cased comment, contains `key`.
bool account_matches_search(const StoredAccount& account, std::string_view key);

// The first five favourites, in list order.
std::vector<const StoredAccount*> tray_accounts(const std::vector<StoredAccount>& accounts);

// The names of the lists whose shortcuts hold the account, in list order.
std::vector<std::string> shortcut_tabs_of_account(const AccountsStore& store, std::string_view account_id);

// Installs `next` in place of `current`, carrying over the in-memory launch times.
void replace_accounts_store(AccountsStore& current, AccountsStore next);

}  // namespace mirval::accounts
