/*
 * Checks the account queries against small stores held in memory, without touching any file. Three
 * of the four tests build their own store with sample(), so a change made in one cannot reach
 * another. Row results go through ids_of, which lets a single comparison cover membership, order
 * and whether a row is a shortcut. The expected values depend on the order of tabs and accounts in
 * sample(), so reordering that data means working them out again.
 */
#include "core/accounts/account_queries.h"

#include <gtest/gtest.h>

namespace mirval::accounts {
namespace {

std::vector<std::string> ids_of(const std::vector<AccountListRow>& rows) {
  std::vector<std::string> ids;
  for (const AccountListRow& row : rows) ids.push_back(row.account->id + (row.via_shortcut ? "*" : ""));
  return ids;
}

// Lists: main (A, B fav, E), "t" (C, D fav); "u" (F). Shortcuts: main <- D, C; t <- A.
AccountsStore sample() {
  AccountsStore store;
  store.tabs = {{"main", "Основной"}, {"t", "Твинки"}, {"u", "Крафт"}};
  store.accounts = {
      {"B", "bravo", "2", "склад", "main", "p", true},  {"D", "delta", "2", "", "t", "p", true},
      {"A", "Alpha", "2", "", "main", "p", false},      {"C", "charlie", "1", "Склад 2", "t", "p", false},
      {"E", "echo", "26", "", "main", "p", false},      {"F", "foxtrot", "2", "склад", "u", "p", false},
  };
  // Z names no account in the store, which gives the lookup a binding that leads nowhere.
  store.keybinds = {{"A", "a+ctrl"}, {"Z", "f1"}};
  store.shortcuts = {{"main", {"C", "D"}}, {"t", {"A"}}, {"u", {}}};
  return store;
}

TEST(AccountQueriesTest, TabRowsListOwnAccountsThenShortcutsFavouritesFirst) {
  const AccountsStore store = sample();
  // D is a favourite yet follows A and E, because own accounts come before shortcuts. Among the
  // shortcuts D precedes C although the stored list reads C, D.
  EXPECT_EQ(ids_of(tab_rows(store, "main")), (std::vector<std::string>{"B", "A", "E", "D*", "C*"}));
  EXPECT_EQ(ids_of(tab_rows(store, "t")), (std::vector<std::string>{"D", "C", "A*"}));
  EXPECT_EQ(ids_of(tab_rows(store, "nope")), std::vector<std::string>{});
}

TEST(AccountQueriesTest, SearchFiltersTheListAndGroupsMatchesOfOtherLists) {
  const AccountsStore store = sample();
  // A query that is empty or only white space counts as no search: the full list comes back, with
  // no groups.
  for (std::string_view blank : {"", "  \t"}) {
    AccountListView view = account_list_view(store, "main", blank);
    EXPECT_EQ(ids_of(view.rows), (std::vector<std::string>{"B", "A", "E", "D*", "C*"}));
    EXPECT_TRUE(view.other_tabs.empty());
  }
  // Comments match too, case-insensitively; shortcut rows stay searchable in the list.
  AccountListView view = account_list_view(store, "main", " СКЛАД ");
  // B matches through "склад" and C through "Склад 2", so the query must lose its outer spaces and
  // be case-folded beyond ASCII.
  EXPECT_EQ(ids_of(view.rows), (std::vector<std::string>{"B", "C*"}));
  ASSERT_EQ(view.other_tabs.size(), 2u);
  EXPECT_EQ(view.other_tabs[0].tab_id, "t");
  EXPECT_EQ(view.other_tabs[0].tab_name, "Твинки");
  // C appears twice in one result, as a shortcut in the open list and again under the list that
  // owns it.
  EXPECT_EQ(ids_of(view.other_tabs[0].rows), std::vector<std::string>{"C"});
  EXPECT_EQ(view.other_tabs[1].tab_id, "u");
  EXPECT_EQ(ids_of(view.other_tabs[1].rows), std::vector<std::string>{"F"});

  // Other lists show their own matching accounts only, never their shortcuts.
  view = account_list_view(store, "t", "alpha");
  EXPECT_EQ(ids_of(view.rows), std::vector<std::string>{"A*"});
  ASSERT_EQ(view.other_tabs.size(), 1u);
  EXPECT_EQ(view.other_tabs[0].tab_id, "main");
  // F's "foxtrot" has no "e", so the open list is empty while the other groups are still filled.
  view = account_list_view(store, "u", "e");
  EXPECT_EQ(ids_of(view.rows), std::vector<std::string>{});
  ASSERT_EQ(view.other_tabs.size(), 2u);
  EXPECT_EQ(ids_of(view.other_tabs[0].rows), (std::vector<std::string>{"E"}));
  EXPECT_EQ(ids_of(view.other_tabs[1].rows), (std::vector<std::string>{"D", "C"}));
  EXPECT_FALSE(account_matches_search(store.accounts[0], "2"));  // the server is not searched
  EXPECT_FALSE(account_matches_search(store.accounts[0], "p"));  // nor the password
}

TEST(AccountQueriesTest, TrayTakesTheFirstFiveFavourites) {
  std::vector<StoredAccount> accounts;
  // All but 2 and 4 are favourites, seven in total, so the limit of five drops 7 and 8.
  for (int i = 0; i < 9; ++i) accounts.push_back({std::to_string(i), "l", "2", "", "main", "p", i != 2 && i != 4});
  auto tray = tray_accounts(accounts);
  std::vector<std::string> ids;
  for (const StoredAccount* account : tray) ids.push_back(account->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "3", "5", "6"}));
  for (StoredAccount& account : accounts) account.favorite = false;
  EXPECT_TRUE(tray_accounts(accounts).empty());
}

TEST(AccountQueriesTest, CombosShortcutsAndStoreReplacement) {
  AccountsStore store = sample();
  // The spaced, capitalised text must be normalised to the stored form "a+ctrl" to be found.
  ASSERT_NE(account_for_combo(store, "Ctrl + A"), nullptr);
  EXPECT_EQ(account_for_combo(store, "Ctrl + A")->id, "A");
  EXPECT_EQ(account_for_combo(store, "f1"), nullptr);  // bound to no account
  EXPECT_EQ(account_for_combo(store, "ctrl"), nullptr);
  EXPECT_EQ(account_for_combo(store, "b+ctrl"), nullptr);

  EXPECT_TRUE(tab_shortcut_contains(store, "A", "t"));
  // A belongs to main as its own account, which does not count as a shortcut there.
  EXPECT_FALSE(tab_shortcut_contains(store, "A", "main"));
  EXPECT_FALSE(tab_shortcut_contains(store, "A", "nope"));
  EXPECT_EQ(shortcut_tabs_of_account(store, "D"), std::vector<std::string>{"Основной"});
  EXPECT_TRUE(shortcut_tabs_of_account(store, "F").empty());
  EXPECT_EQ(main_tab_id(), "main");

  store.launch_times = {{"A", 42}};
  AccountsStore next = new_accounts_store();
  next.launch_times = {{"B", 7}};
  // The target keeps its own launch times and takes the rest from next, whose account list is
  // empty.
  replace_accounts_store(store, next);
  EXPECT_EQ(store.launch_times, (std::map<std::string, std::uint64_t>{{"A", 42}}));
  EXPECT_TRUE(store.accounts.empty());
}

}  // namespace
}  // namespace mirval::accounts
