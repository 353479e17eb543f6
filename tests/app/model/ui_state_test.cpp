/*
 * Checks the launcher's UI state as plain data, without a window: tests set fields or call its
 * methods, then read the fields back. Overlays, the account editor and the current page form
 * layers, which Escape peels off one at a time in that order. Changing the page closes the
 * overlays and the editor together, while the notice on the Accounts page has a lifetime of its
 * own. The last test compares the closing of outdated overlays with an independent calculation
 * over seeded random stores.
 */
#include "app/model/ui_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace mirval::app {
namespace {

// One overlay: how a test opens it and whether it is open.
struct Overlay {
  // Used in failure messages, to tell which overlay was closed and which one was in the wrong
  // state.
  std::string name;
  std::function<void(UiState&)> open;
  std::function<bool(const UiState&)> is_open;
};

// The position in this table is the expected closing order, topmost first, and the test below
// relies on it. A new overlay belongs at the place where it should close. The account menu holds a
// list id and an account id joined by a slash, while the other optional overlays hold a single id.
std::vector<Overlay> overlays_in_close_order() {
  return {
      {"help", [](UiState& ui) { ui.help_dialog = true; }, [](const UiState& ui) { return ui.help_dialog; }},
      {"default server", [](UiState& ui) { ui.default_server_dialog = true; },
       [](const UiState& ui) { return ui.default_server_dialog; }},
      {"list picker", [](UiState& ui) { ui.list_picker_open = true; },
       [](const UiState& ui) { return ui.list_picker_open; }},
      {"server picker", [](UiState& ui) { ui.server_picker_open = true; },
       [](const UiState& ui) { return ui.server_picker_open; }},
      {"delete account", [](UiState& ui) { ui.confirm_delete_account = "a1"; },
       [](const UiState& ui) { return ui.confirm_delete_account.has_value(); }},
      {"delete list", [](UiState& ui) { ui.confirm_delete_list = "t1"; },
       [](const UiState& ui) { return ui.confirm_delete_list.has_value(); }},
      {"move picker", [](UiState& ui) { ui.move_picker = "a1"; }, [](const UiState& ui) { return ui.move_picker.has_value(); }},
      {"shortcut editor", [](UiState& ui) { ui.shortcut_editor = "a1"; },
       [](const UiState& ui) { return ui.shortcut_editor.has_value(); }},
      {"create list", [](UiState& ui) { ui.create_list_open = true; },
       [](const UiState& ui) { return ui.create_list_open; }},
      {"account menu", [](UiState& ui) { ui.account_menu = "main/a1"; },
       [](const UiState& ui) { return ui.account_menu.has_value(); }},
  };
}

TEST(UiState, CloseTopmostClosesOverlaysOneAtATimeInTheFixedOrder) {
  std::vector<Overlay> overlays = overlays_in_close_order();
  UiState ui = UiState::create({});
  for (const Overlay& overlay : overlays) overlay.open(ui);
  // The editor is open as well, to show that closing overlays never reaches it.
  ui.editor_closed = false;
  for (std::size_t closed = 0; closed < overlays.size(); ++closed) {
    ASSERT_TRUE(ui.close_topmost());
    for (std::size_t i = 0; i < overlays.size(); ++i) {
      // Everything up to the closed index must be shut and everything after it still open. With
      // closed at 2, help, default server and list picker are shut, while server picker and the
      // rest remain.
      EXPECT_EQ(overlays[i].is_open(ui), i > closed) << "after closing " << overlays[closed].name << ": "
                                                      << overlays[i].name;
    }
  }
  EXPECT_FALSE(ui.any_overlay_open());
  // The result tells whether something was closed, so it is false here even though the editor is
  // still open.
  EXPECT_FALSE(ui.close_topmost());
  EXPECT_FALSE(ui.editor_closed) << "the editor is no overlay";
}

TEST(UiState, CloseTopmostWithNothingOrOnlyTheAccountMenu) {
  UiState ui = UiState::create({});
  UiState before = ui;
  EXPECT_FALSE(ui.close_topmost());
  EXPECT_EQ(ui.page, before.page);
  EXPECT_TRUE(ui.editor_closed);
  ui.account_menu = "main/a1";
  EXPECT_TRUE(ui.close_topmost());
  EXPECT_FALSE(ui.account_menu);
}

TEST(UiState, EscapeOnPagesAndAcrossTheEditor) {
  struct Case {
    std::string name;
    // An empty list leaves the state on its starting page, Home.
    std::vector<LauncherPage> visits;  // through set_page, in order
    LauncherPage after_escape;
  };
  std::vector<Case> cases{
      {"home stays home", {}, LauncherPage::Home},
      {"settings goes home", {LauncherPage::Settings}, LauncherPage::Home},
      {"accounts twice returns home", {LauncherPage::Accounts, LauncherPage::Accounts}, LauncherPage::Home},
      {"from game updates back there",
       {LauncherPage::GameUpdates, LauncherPage::Accounts, LauncherPage::Accounts},
       LauncherPage::GameUpdates},
      {"game updates goes home", {LauncherPage::GameUpdates}, LauncherPage::Home},
  };
  for (const Case& c : cases) {
    UiState ui = UiState::create({});
    // Entering Accounts a second time must not record Accounts as its own previous page, or Escape
    // would have nowhere to go. After GameUpdates, Accounts, Accounts the remembered page is still
    // GameUpdates, and Escape returns there.
    for (LauncherPage page : c.visits) ui.set_page(page);
    LauncherPage previous = ui.previous_page;
    ui.handle_escape();
    EXPECT_EQ(ui.page, c.after_escape) << c.name;
    EXPECT_EQ(ui.previous_page, previous) << c.name << ": Escape keeps the previous page";
  }

  // Three layers are stacked here: the page, the editor over it and a picker on top. Each Escape
  // removes just one, so the first two leave the page at Accounts and the third goes Home.
  UiState ui = UiState::create({});
  ui.set_page(LauncherPage::Accounts);
  ui.open_editor(nullptr, "main", "2");
  ui.list_picker_open = true;
  ui.handle_escape();
  EXPECT_FALSE(ui.list_picker_open);
  EXPECT_FALSE(ui.editor_closed);
  ui.handle_escape();
  EXPECT_TRUE(ui.editor_closed);
  EXPECT_EQ(ui.page, LauncherPage::Accounts);
  ui.accounts_notice = "Аккаунт сохранён";
  ui.handle_escape();
  EXPECT_EQ(ui.page, LauncherPage::Home);
  // Leaving Accounts through Escape drops the notice, just as leaving it through set_page does.
  EXPECT_FALSE(ui.accounts_notice);
}

TEST(UiState, SetPageClosesEverythingAndKeepsTheNoticeUntilAccountsIsLeft) {
  UiState ui = UiState::create({});
  ui.accounts_notice = "Аккаунт сохранён";
  ui.set_page(LauncherPage::Accounts);
  EXPECT_EQ(ui.accounts_notice, "Аккаунт сохранён") << "entering Accounts keeps a notice set elsewhere";
  ui.help_dialog = true;
  ui.account_menu = "main/a1";
  ui.open_editor(nullptr, "main", "2");
  // Opening the editor closes overlays too, so the menu is set again to give set_page an overlay
  // to close.
  ui.account_menu = "main/a1";
  ui.editor_error = "Ошибка аккаунта: x";
  // Going to the page already shown still closes overlays and the editor and clears the editor's
  // error. It does not count as leaving Accounts, so the notice stays and the previous page is
  // still Home.
  ui.set_page(LauncherPage::Accounts);
  EXPECT_FALSE(ui.any_overlay_open());
  EXPECT_TRUE(ui.editor_closed);
  EXPECT_FALSE(ui.editor_error);
  EXPECT_EQ(ui.accounts_notice, "Аккаунт сохранён");
  EXPECT_EQ(ui.previous_page, LauncherPage::Home);
  ui.set_page(LauncherPage::Settings);
  EXPECT_FALSE(ui.accounts_notice);
  EXPECT_EQ(ui.page, LauncherPage::Settings);
}

TEST(UiState, OpenEditorTakesTheAccountsOwnListAndServer) {
  struct Case {
    std::string server;
    std::size_t index;
  };
  // The expected value is a position in the server choices: "2" is 0, "1" is 1 and "26" is 2.
  // Unknown or empty values fall back to 0, and the match is exact, so "26 " with its trailing
  // blank falls back too.
  for (const Case& c : std::vector<Case>{{"26", 2}, {"1", 1}, {"2", 0}, {"", 0}, {"3", 0}, {"26 ", 0}}) {
    accounts::StoredAccount account;
    account.id = "a1";
    account.login = "player";
    account.server = c.server;
    account.tab_id = "t2";
    UiState ui = UiState::create({});
    ui.move_picker = "a9";
    // The list and server passed here deliberately differ from the account's own. The account's
    // values win, and even an unknown server such as "3" gives 0 rather than index 1 of the passed
    // "1".
    ui.open_editor(&account, "main", "1");
    EXPECT_EQ(ui.form_server, c.index) << "server '" << c.server << "'";
    EXPECT_EQ(ui.form_list, "t2");
    EXPECT_EQ(ui.editing_account, "a1");
    EXPECT_FALSE(ui.editor_closed);
    EXPECT_FALSE(ui.move_picker);
  }
  UiState ui = UiState::create({});
  // With no account the editor is for a new one, so the passed list and server fill the form.
  ui.open_editor(nullptr, "t3", "26");
  EXPECT_FALSE(ui.editing_account);
  EXPECT_EQ(ui.form_list, "t3");
  EXPECT_EQ(ui.form_server, 2u);
}

TEST(UiState, CreateFromThePreviewOptions) {
  UiPreviewOptions options;
  options.page = LauncherPage::Settings;
  options.show_log = true;
  options.check_layout = true;
  UiState plain = UiState::create(options);
  EXPECT_EQ(plain.page, LauncherPage::Settings);
  // Starting straight on Settings still leaves Home as the page to go back to.
  EXPECT_EQ(plain.previous_page, LauncherPage::Home);
  EXPECT_TRUE(plain.settings_log_tab);
  EXPECT_TRUE(plain.check_layout);
  EXPECT_TRUE(plain.editor_closed);
  EXPECT_FALSE(plain.any_overlay_open());
  EXPECT_FALSE(plain.accounts_notice);

  struct Case {
    PreviewDialog dialog;
    std::function<bool(const UiState&)> opened;
    // Expected editor state: the list and server menus belong to the form, so those previews open
    // the editor beneath them.
    bool editor_open;
  };
  std::vector<Case> cases{
      {PreviewDialog::NewList, [](const UiState& ui) { return ui.create_list_open; }, false},
      {PreviewDialog::Server, [](const UiState& ui) { return ui.default_server_dialog; }, false},
      {PreviewDialog::Help, [](const UiState& ui) { return ui.help_dialog; }, false},
      {PreviewDialog::Editor, [](const UiState& ui) { return !ui.any_overlay_open(); }, true},
      {PreviewDialog::ListMenu, [](const UiState& ui) { return ui.list_picker_open && !ui.server_picker_open; }, true},
      {PreviewDialog::ServerMenu, [](const UiState& ui) { return ui.server_picker_open && !ui.list_picker_open; },
       true},
  };
  for (const Case& c : cases) {
    // The dialogs live on Accounts, so each one is tried from several starting pages to show that
    // the requested page does not win.
    for (LauncherPage start : {LauncherPage::Home, LauncherPage::Settings, LauncherPage::Accounts}) {
      UiPreviewOptions options;
      options.page = start;
      options.dialog = c.dialog;
      UiState ui = UiState::create(options);
      std::string name = "dialog " + std::to_string(static_cast<int>(c.dialog)) + " from page " +
                         std::to_string(static_cast<int>(start));
      EXPECT_EQ(ui.page, LauncherPage::Accounts) << name;
      // The requested page becomes the one to return to, except that Accounts cannot precede
      // itself and is replaced by Home.
      EXPECT_EQ(ui.previous_page, start == LauncherPage::Accounts ? LauncherPage::Home : start) << name;
      EXPECT_TRUE(c.opened(ui)) << name;
      EXPECT_EQ(ui.editor_closed, !c.editor_open) << name;
      EXPECT_FALSE(ui.editing_account || ui.form_list || ui.form_server) << name << ": a new account, nothing chosen";
      // Counting closes the overlays, so it works on a copy.
      UiState copy = ui;
      int overlays = 0;
      while (copy.close_topmost()) ++overlays;
      // The comparisons depend on the declaration order of the enum: Editor has to lie between
      // Help and ListMenu. It alone expects no overlay; the other five dialogs expect exactly one.
      // Reordering the enumerators or adding one needs a look at this line.
      EXPECT_EQ(overlays, c.dialog <= PreviewDialog::Help || c.dialog >= PreviewDialog::ListMenu ? 1 : 0) << name;
    }
  }
}

// An overlay about an account or a list closes once the store it is shown over no longer holds
// that account or list (its delete landed, or another process's), and nothing else does: seeded
// stores and overlays, against the oracle of what each one names.
TEST(UiState, OverlaysAboutWhatTheStoreNoLongerHoldsCloseAndOnlyThey) {
  const std::vector<std::string> account_pool = {"a1", "a2", "a3", "a4"};
  const std::vector<std::string> list_pool = {"main", "t1", "t2"};
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The generator is seeded with the loop counter, and the trace above names it, so a failing
    // case can be repeated.
    std::mt19937 random(seed);
    const auto coin = [&] { return std::uniform_int_distribution<int>(0, 1)(random) == 1; };
    const auto pick = [&](const std::vector<std::string>& pool) {
      return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
    };
    accounts::AccountsStore store = accounts::new_accounts_store();
    // A new store may already hold lists; clearing them lets the coin alone decide which lists
    // exist.
    store.tabs.clear();
    for (const std::string& list : list_pool) {
      if (coin()) store.tabs.push_back({list, list});
    }
    for (const std::string& account : account_pool) {
      // Each account names the list "main" even when that list is absent, since what matters here
      // is whether the account id is present.
      if (coin()) store.accounts.push_back({account, "login-" + account, "2", "", "main", "pw", false});
    }
    const auto holds_account = [&](const std::string& id) {
      return std::ranges::find(store.accounts, id, &accounts::StoredAccount::id) != store.accounts.end();
    };
    const auto holds_list = [&](const std::string& id) {
      return std::ranges::find(store.tabs, id, &accounts::StoredTab::id) != store.tabs.end();
    };
    UiState ui = UiState::create({});
    const auto maybe = [&](const std::vector<std::string>& pool) {
      // Picks from the whole pool, not from the store, so an overlay may name something that is
      // gone.
      return coin() ? std::optional<std::string>(pick(pool)) : std::nullopt;
    };
    ui.confirm_delete_account = maybe(account_pool);
    ui.move_picker = maybe(account_pool);
    ui.shortcut_editor = maybe(account_pool);
    std::optional<std::string> menu_account = maybe(account_pool);
    // The list part is picked without regard to the store. A menu "t1/a2" must stay as long as a2
    // exists, even when t1 does not; the expectation below looks at the account part alone.
    if (menu_account) ui.account_menu = pick(list_pool) + "/" + *menu_account;
    ui.confirm_delete_list = maybe(list_pool);
    ui.help_dialog = coin();
    ui.create_list_open = coin();
    ui.editor_closed = coin();
    // The edited account may be missing from the store too, and the editor must still stay open on
    // it.
    if (!ui.editor_closed) ui.editing_account = pick(account_pool);
    const UiState before = ui;

    ui.close_overlays_of_gone(store);

    // An overlay that was closed stays closed, because both branches then give an empty value.
    // Callers test the optional before dereferencing it, so an empty one never reaches the lookup.
    const auto kept_if = [](const std::optional<std::string>& was, bool held) { return held ? was : std::nullopt; };
    EXPECT_EQ(ui.confirm_delete_account,
              kept_if(before.confirm_delete_account, before.confirm_delete_account && holds_account(*before.confirm_delete_account)));
    EXPECT_EQ(ui.move_picker, kept_if(before.move_picker, before.move_picker && holds_account(*before.move_picker)));
    EXPECT_EQ(ui.shortcut_editor,
              kept_if(before.shortcut_editor, before.shortcut_editor && holds_account(*before.shortcut_editor)));
    EXPECT_EQ(ui.account_menu, kept_if(before.account_menu, menu_account && holds_account(*menu_account)));
    EXPECT_EQ(ui.confirm_delete_list,
              kept_if(before.confirm_delete_list, before.confirm_delete_list && holds_list(*before.confirm_delete_list)));
    // What names nothing of the store, and the editor, stay as they were.
    EXPECT_EQ(ui.help_dialog, before.help_dialog);
    EXPECT_EQ(ui.create_list_open, before.create_list_open);
    EXPECT_EQ(ui.editor_closed, before.editor_closed);
    EXPECT_EQ(ui.editing_account, before.editing_account);
  }
}

}  // namespace
}  // namespace mirval::app
