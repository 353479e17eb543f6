/*
 * Answers lookups over an in-memory store by scanning its vectors in order, so results follow the
 * order of the store unless favourites are moved ahead. Filtering starts from the rows of one
 * list: `account_list_view` takes them from `tab_rows`, drops those that don't match, then gathers
 * matches from the other lists. Rows and account pointers refer to elements of the store passed
 * in. `replace_accounts_store` is the one function here that changes a store, and it ends the life
 * of such pointers.
 */
#include "core/accounts/account_queries.h"

#include <algorithm>
#include <utility>

#include "core/accounts/key_combo.h"
#include "core/common/unicode.h"

namespace mirval::accounts {
namespace {

constexpr std::size_t kTrayAccounts = 5;

const std::vector<std::string>* shortcut_ids(const AccountsStore& store, std::string_view tab_id) {
  auto entry = store.shortcuts.find(std::string(tab_id));
  return entry == store.shortcuts.end() ? nullptr : &entry->second;
}

// The partition is stable, so each of the two groups keeps the order it came in.
void favorites_first(std::vector<AccountListRow>& rows) {
  std::ranges::stable_partition(rows, [](const AccountListRow& row) { return row.account->favorite; });
}

}  // namespace

std::string_view main_tab_id() { return kMainTabId; }

bool shown_on_accounts_page(std::string_view server) { return server != "1" && server != "26"; }

// An offered default comes back as the caller's own view, so the text behind `default_server` must
// outlive the result.
std::string_view new_account_server(std::string_view default_server) {
  const bool offered = std::ranges::find(kOfferedServers, default_server) != std::end(kOfferedServers);
  return offered ? default_server : kOfferedServers[0];
}

const StoredAccount* account_for_combo(const AccountsStore& store, std::string_view combo) {
  // The comparison below is exact, so the combination must first be brought to the normalized form
  // in which a loaded store keeps its bindings.
  auto normalized = parse_key_combo(combo);
  if (!normalized) return nullptr;
  auto bind = std::ranges::find(store.keybinds, *normalized, &StoredBind::combo);
  if (bind == store.keybinds.end()) return nullptr;
  auto account = std::ranges::find(store.accounts, bind->id, &StoredAccount::id);
  return account == store.accounts.end() ? nullptr : &*account;
}

bool tab_shortcut_contains(const AccountsStore& store, std::string_view account_id, std::string_view tab_id) {
  const auto* ids = shortcut_ids(store, tab_id);
  return ids && std::ranges::find(*ids, account_id) != ids->end();
}

std::vector<AccountListRow> tab_rows(const AccountsStore& store, std::string_view tab_id) {
  std::vector<AccountListRow> own;
  std::vector<AccountListRow> pinned;
  const auto* ids = shortcut_ids(store, tab_id);
  for (const StoredAccount& account : store.accounts) {
    // Ownership is tested first: an account that is also among its own list's shortcuts gives one
    // row, not two.
    if (account.tab_id == tab_id) {
      own.push_back(AccountListRow{&account, false});
    } else if (ids && std::ranges::find(*ids, account.id) != ids->end()) {
      pinned.push_back(AccountListRow{&account, true});
    }
  }
  // Each group is partitioned before they are joined; partitioning the joined rows would put
  // pinned favourites ahead of the list's own plain accounts.
  favorites_first(own);
  favorites_first(pinned);
  own.insert(own.end(), pinned.begin(), pinned.end());
  return own;
}

// `key` must already be lower-cased, since only the account's side is converted here; an empty key
// matches every account.
bool account_matches_search(const StoredAccount& account, std::string_view key) {
  return to_lower(account.login).find(key) != std::string::npos ||
         to_lower(account.comment).find(key) != std::string::npos;
}

AccountListView account_list_view(const AccountsStore& store, std::string_view tab_id, std::string_view search) {
  const std::string key = to_lower(trim_white_space(search));
  AccountListView view{tab_rows(store, tab_id), {}};
  if (key.empty()) return view;
  std::erase_if(view.rows, [&](const AccountListRow& row) { return !account_matches_search(*row.account, key); });
  for (const StoredTab& tab : store.tabs) {
    if (tab.id == tab_id) continue;
    std::vector<AccountListRow> rows;
    for (const StoredAccount& account : store.accounts) {
      // Pinned accounts are not searched here, so a match owned by another list but pinned to the
      // open one appears twice: in `view.rows` and under its owner.
      if (account.tab_id == tab.id && account_matches_search(account, key)) rows.push_back(AccountListRow{&account, false});
    }
    if (rows.empty()) continue;
    favorites_first(rows);
    view.other_tabs.push_back(TabMatches{tab.id, tab.name, std::move(rows)});
  }
  return view;
}

std::vector<const StoredAccount*> tray_accounts(const std::vector<StoredAccount>& accounts) {
  std::vector<const StoredAccount*> favorites;
  for (const StoredAccount& account : accounts) {
    if (favorites.size() == kTrayAccounts) break;
    if (account.favorite) favorites.push_back(&account);
  }
  return favorites;
}

std::vector<std::string> shortcut_tabs_of_account(const AccountsStore& store, std::string_view account_id) {
  std::vector<std::string> names;
  for (const StoredTab& tab : store.tabs) {
    if (tab_shortcut_contains(store, account_id, tab.id)) names.push_back(tab.name);
  }
  return names;
}

void replace_accounts_store(AccountsStore& current, AccountsStore next) {
  // The times are taken out before the assignment below overwrites `current`; whatever `next` held
  // in `launch_times` is discarded.
  next.launch_times = std::exchange(current.launch_times, {});
  current = std::move(next);
}

}  // namespace mirval::accounts
