// The accounts page's tab strip in the real main window.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/ui/views/accounts/tab_strip_roads.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "main_window_fixture.h"

namespace mirval::app::test {
namespace {

// The page fixture's rule over the whole window: after the strip has shown the tab the model
// asked for (a list created, the current list deleted), a wheel away and a click on an older
// tab leave that tab in view and underlined, and the strip where the player left it.
TEST_F(MainWindowTest, TheAccountsTabStripStaysWhereThePlayerLeavesItAfterARequestedTab) {
  const auto store = accounts_store_dir();
  ASSERT_TRUE(store) << store.error();
  click("rail-accounts");
  ASSERT_EQ(launcher_->ui.page, LauncherPage::Accounts);
  for (const TabRequest road : {TabRequest::ListCreated, TabRequest::CurrentListDeleted}) {
    SCOPED_TRACE(road == TabRequest::ListCreated ? "a list created" : "the current list deleted");
    std::filesystem::remove_all(*store);
    std::vector<std::string> lists = add_many_lists(*store);
    lists.insert(lists.begin(), std::string(accounts::kMainTabId));
    auto loaded = accounts::load_accounts_store(*store);
    ASSERT_TRUE(loaded) << loaded.error();
    launcher_->refresh_tray_menu(std::move(*loaded));
    launcher_->current_list = std::string(accounts::kMainTabId);
    refresh();
    refresh();  // the strip measured its overflow in the first
    walk_tab_strip_road({window_.get(), *launcher_, [] { settle(); }, [this] { refresh(); }}, road, lists);
  }
}

}  // namespace
}  // namespace mirval::app::test
