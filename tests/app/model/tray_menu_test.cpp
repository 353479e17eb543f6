/*
 * Exercises the tray menu against a fake native menu that records the texts shown, the items alive
 * and a forced append failure. The fixture builds one menu per test; each rebuild then takes a
 * list of stored accounts and must leave two views in agreement: the native items on screen and
 * the published pairs of item id and account id. The open and exit items come first and survive
 * each rebuild, with account items after them. Language changes and failed rebuilds are checked
 * through the same two views, since a failure is where they may differ.
 */
#include "app/model/tray_menu.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace mirval::app {
namespace {

using accounts::StoredAccount;
using test::FakeNativeMenu;

// The list id and password are the same for each account because these tests vary just the id,
// login, server, favourite flag and comment. A non-empty comment shows up in the label between the
// login and the server name.
StoredAccount account(std::string id, std::string login, std::string server, bool favorite,
                      std::string comment = "") {
  return StoredAccount{.id = std::move(id),
                       .login = std::move(login),
                       .server = std::move(server),
                       .comment = std::move(comment),
                       .tab_id = "main",
                       .password = "pw",
                       .favorite = favorite};
}

class TrayMenuTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can dereference menu_
  // without checking it.
  void SetUp() override {
    auto built = TrayMenu::build(native_);
    ASSERT_TRUE(built) << built.error();
    menu_ = *built;
  }
  // Reads the published pairs rather than the native menu, so a test can compare the two views
  // independently.
  std::vector<std::string> account_ids() const {
    std::vector<std::string> ids;
    for (const TrayAccountItem& item : menu_->account_item_ids()->snapshot()) ids.push_back(item.account_id);
    return ids;
  }

  // Shared with the menu under test: the tests inspect and break the same object that the menu
  // appends to.
  std::shared_ptr<FakeNativeMenu> native_ = std::make_shared<FakeNativeMenu>();
  std::shared_ptr<TrayMenu> menu_;
};

TEST_F(TrayMenuTest, BuildsTheOpenAndExitItemsInRussian) {
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход"}));
  EXPECT_EQ(native_->shown()[0].id, menu_->open_item_id());
  EXPECT_EQ(native_->shown()[1].id, menu_->exit_item_id());
  EXPECT_NE(menu_->open_item_id(), menu_->exit_item_id());
  EXPECT_EQ(menu_->language(), Language::Russian);
  EXPECT_TRUE(menu_->account_item_ids()->snapshot().empty());

  // A refused append during the build must come back as the menu's own error, with no half-built
  // menu returned.
  auto refusing = std::make_shared<FakeNativeMenu>();
  refusing->fail_after(1);
  auto failed = TrayMenu::build(refusing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), refusing->append_error);
}

TEST_F(TrayMenuTest, MakesItemsForSorrelAccountsAmongTheFirstFiveFavourites) {
  // The limit of five applies before the server filter. Filtering by server first would give s1 to
  // s5, five items instead of the expected two. The non-favourite x0 is on server "2" and still
  // gets no item.
  std::vector<StoredAccount> accounts{
      account("k1", "kamber1", "1", true),  account("x0", "plain", "2", false),
      account("k2", "kamber2", "1", true),  account("s1", "player", "2", true, "main"),
      account("s2", "second", "2", true),   account("p1", "proxy", "26", true),
      account("s3", "third", "2", true),    account("s4", "sixth", "2", true),
      account("s5", "seventh", "2", true),
  };
  ASSERT_TRUE(menu_->rebuild_tray_accounts(accounts));
  // The first five favourites are k1, k2, s1, s2, p1: only the Sorrel ones get items, and
  // the favourites beyond the fifth are not considered.
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход", "player — main (Соррел)",
                                                        "second (Соррел)"}));

  // Seven favourites, the first two on server "1": items for the remaining three of five.
  std::vector<StoredAccount> seven{
      account("k1", "kamber1", "1", true), account("k2", "kamber2", "1", true), account("a", "a", "2", true),
      account("b", "b", "2", true),        account("c", "c", "2", true),        account("d", "d", "2", true),
      account("e", "e", "2", true),
  };
  ASSERT_TRUE(menu_->rebuild_tray_accounts(seven));
  EXPECT_EQ(account_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(native_->shown().size(), 5u);
  std::vector<TrayAccountItem> pairs = menu_->account_item_ids()->snapshot();
  // The offset of 2 skips the open and exit items. Pair i must belong to the native item at i + 2,
  // so the published order is also the order on screen.
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(native_->shown()[i + 2].id, pairs[i].item_id);

  // Without favourites only the open and exit items stay; released items are gone.
  ASSERT_TRUE(menu_->rebuild_tray_accounts({account("a", "a", "2", false)}));
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход"}));
  EXPECT_TRUE(account_ids().empty());
  // The texts alone would not reveal removed items that are still held, so the live count is
  // checked as well.
  EXPECT_EQ(native_->live_items(), 2u);
}

TEST_F(TrayMenuTest, LabelsFollowTheLanguage) {
  std::vector<StoredAccount> accounts{account("s1", "player", "2", true, "main"), account("s2", "player", "2", true)};
  ASSERT_TRUE(menu_->rebuild_tray_accounts(accounts));
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход", "player — main (Соррел)",
                                                        "player (Соррел)"}));
  // Relabelling is checked on the two fixed items; account labels are expected in the new language
  // after the rebuild that follows.
  menu_->relabel_tray_menu(Language::English);
  EXPECT_EQ(native_->texts()[0], "Open MIRVAL Game");
  EXPECT_EQ(native_->texts()[1], "Exit");
  ASSERT_TRUE(menu_->rebuild_tray_accounts(accounts));
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Open MIRVAL Game", "Exit", "player — main (Sorrel)",
                                                        "player (Sorrel)"}));
  menu_->relabel_tray_menu(Language::Russian);
  EXPECT_EQ(native_->texts()[0], "Открыть MIRVAL Game");
  EXPECT_EQ(native_->texts()[1], "Выход");
}

TEST_F(TrayMenuTest, AFailedAppendKeepsBothListsAndLeavesNoUnknownItem) {
  std::vector<StoredAccount> first{account("a", "a", "2", true), account("b", "b", "2", true)};
  ASSERT_TRUE(menu_->rebuild_tray_accounts(first));
  std::vector<TrayAccountItem> before = menu_->account_item_ids()->snapshot();

  native_->fail_after(1);
  std::vector<StoredAccount> next{account("c", "c", "2", true), account("d", "d", "2", true),
                                  account("e", "e", "2", true)};
  auto rebuilt = menu_->rebuild_tray_accounts(next);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error(), native_->append_error);
  // The pairs are replaced on success alone. After this failure they still name a and b, while the
  // native menu shows neither of them nor any of the new accounts.
  EXPECT_EQ(menu_->account_item_ids()->snapshot(), before);
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход"}));
  EXPECT_EQ(native_->live_items(), 2u) << "the new items are released";

  // The next successful rebuild brings the menu back in line.
  native_->fail_appends_after.reset();
  ASSERT_TRUE(menu_->rebuild_tray_accounts(next));
  EXPECT_EQ(native_->texts(), (std::vector<std::string>{"Открыть MIRVAL Game", "Выход", "c (Соррел)", "d (Соррел)",
                                                        "e (Соррел)"}));
  // Two fixed items plus c, d and e make five; a higher count would mean that something from the
  // first or the failed rebuild was still held.
  EXPECT_EQ(native_->live_items(), 5u);
}

}  // namespace
}  // namespace mirval::app
