/*
 * Runs the account operations against real files in a test folder and checks both what they return
 * and what they leave on disk. A test usually seeds a store, then passes changes through apply,
 * which compares the result with a fresh load, or through expect_refused, which demands an exact
 * error and unchanged files. Operations share nothing but the folder, so the steps of a test build
 * on each other and their order matters. A deliberately damaged journal serves to show which
 * checks run before the store is loaded and how damage is repaired.
 */
#include "core/accounts/account_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "accounts_fixture.h"
#include "core/accounts/accounts_storage.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using mirval::test::read_file;
using mirval::test::write_file;

// Keeps the order of the file, which is what the favourites test compares.
std::vector<std::string> logins(const ListFile& file) {
  std::vector<std::string> result;
  for (const PublicAccount& account : file.accounts) result.push_back(account.login);
  return result;
}

// Adds seeding, reading back and the two ways of judging a change to the shared fixture, which
// supplies the folder and the file paths.
class OperationsTest : public test::AccountsTest {
 protected:
  // Saves accounts "a".."d" (ids "A".."D", server "2") and the list "t" ("Твинки").
  void seed(std::string_view ids = "ABCD") {
    // A new store already has the main list, so "t" becomes tabs[1] and the next list added
    // becomes tabs[2]; tests below rely on these positions.
    AccountsStore store;
    store.tabs.push_back({"t", "Твинки"});
    for (char id : ids) {
      // The login is the id in lower case: 'C' gives "c", and its password is then "pw-c".
      const std::string login(1, static_cast<char>(id - 'A' + 'a'));
      store.accounts.push_back({std::string(1, id), login, "2", "", "main", "pw-" + login, false});
    }
    // A fatal failure here leaves seed but not the calling test, which would go on with an
    // unseeded folder.
    ASSERT_TRUE(save_accounts_store(folder_, store));
  }

  // The store on disk, read back through a load.
  AccountsStore disk() {
    auto loaded = load_accounts_store(folder_);
    EXPECT_TRUE(loaded) << loaded.error();
    // After a failed load the test goes on with an empty store, and the failure is already
    // recorded above.
    return loaded.value_or(AccountsStore{});
  }

  // Runs a change that must succeed; its result must be what the disk now holds.
  AccountsStore apply(const StoreResult& result) {
    EXPECT_TRUE(result) << result.error();
    // The caller gets the loaded store instead of the operation's own result, so later checks on
    // it are checks of what was saved.
    AccountsStore on_disk = disk();
    if (result) {
      EXPECT_EQ(*result, on_disk);
    }
    return on_disk;
  }

  // Runs a change that must fail with `text` and leave both files as they were.
  template <class Op>
  void expect_refused(std::string_view text, Op op) {
    // A missing file counts as an empty text, so refusals can also be checked before anything was
    // saved. The files are read directly, because a load could repair them and hide a change.
    const std::string list = fs::exists(list_path()) ? read_file(list_path()) : "";
    const std::string secrets = fs::exists(secrets_path()) ? read_file(secrets_path()) : "";
    // The operation arrives as a callable so that it runs after the snapshot above; passing a
    // finished result would be too late to compare.
    StoreResult result = op();
    ASSERT_FALSE(result) << "expected " << text;
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(fs::exists(list_path()) ? read_file(list_path()) : "", list) << text;
    EXPECT_EQ(fs::exists(secrets_path()) ? read_file(secrets_path()) : "", secrets) << text;
  }

  // A journal that fails its checks: the change that meets it sets it aside and goes on.
  void break_journal() { write_file(journal_path(), "{"); }
  static constexpr std::string_view kBrokenJournal = "Повреждён журнал аккаунтов; требуется диагностика";
};

TEST_F(OperationsTest, SaveAccountNormalisesAndKeepsLoginsUniquePerServer) {
  // An empty optional adds an account, an id edits one. The form lists login, password, server,
  // comment and list.
  AccountsStore store = apply(save_account(folder_, std::nullopt, {"  Player ", " secret ", "2", " мой ", "main"}));
  ASSERT_EQ(store.accounts.size(), 1u);
  const StoredAccount& player = store.accounts[0];
  EXPECT_EQ(player.login, "player");
  EXPECT_EQ(player.password, "secret");
  EXPECT_EQ(player.comment, "мой");
  EXPECT_FALSE(player.favorite);
  EXPECT_EQ(secrets_on_disk().passwords.at(0).password, "secret");

  // "PLAYER" is lower-cased before the comparison and so meets the stored "player". The same login
  // on server "26" is accepted next, since the pair of login and server has to be unique.
  expect_refused("Аккаунт с таким логином уже существует на этом сервере",
                 [&] { return save_account(folder_, std::nullopt, {"PLAYER", "x", "2", "", "main"}); });
  store = apply(save_account(folder_, std::nullopt, {"PLAYER", "x", "26", "", "main"}));
  ASSERT_EQ(store.accounts.size(), 2u);
  EXPECT_EQ(store.accounts[1].login, "player");
  EXPECT_EQ(store.accounts[1].server, "26");

  // Full Unicode lower-casing.
  store = apply(save_account(folder_, std::nullopt, {"ИГРОК", "x", "2", "", "main"}));
  EXPECT_EQ(store.accounts.back().login, "игрок");
  // An empty server is stored empty; the next load gives it the default server.
  ASSERT_TRUE(save_account(folder_, std::nullopt, {"later", "x", "", "", "main"}));
  // The save above bypasses apply on purpose: its result still has the empty server while a load
  // fills in "2", so the comparison inside apply would fail.
  EXPECT_EQ(disk().accounts.back().server, "2");
}

TEST_F(OperationsTest, EditingKeepsIdAndFavouriteAndDoesNotCollideWithItself) {
  seed("AB");
  // Making B a favourite also moves it ahead of A, which is why the edited account is looked up at
  // index 0 below.
  ASSERT_TRUE(toggle_account_favorite(folder_, "B", true));
  AccountsStore store = apply(save_account(folder_, std::string("B"), {"b", "new-pw", "26", "edited", "t"}));
  ASSERT_EQ(store.accounts.size(), 2u);
  // The form has no favourite field, so the flag must come from the stored account, as must the
  // id.
  EXPECT_EQ(store.accounts[0], (StoredAccount{"B", "b", "26", "edited", "t", "new-pw", true}));
  // B now occupies login "b" on server "26", so A cannot be edited to the same pair.
  expect_refused("Аккаунт с таким логином уже существует на этом сервере",
                 [&] { return save_account(folder_, std::string("A"), {"b", "x", "26", "", "main"}); });
}

TEST_F(OperationsTest, SaveAccountChecksInOrder) {
  seed("A");
  // These are 18 letters but 36 bytes in UTF-8. They pass and a nineteenth fails, so the limit
  // counts characters, not bytes.
  const std::string comment18 = "абвгдеёжзийклмнопр";
  struct Case {
    std::optional<std::string> edited;
    AccountForm form;
    std::string_view error;
  };
  // Most rows are wrong in several ways, and the error returned shows which check comes first:
  // server, login and password, comment length, list, edited account, duplicate login. The eighth
  // row, for example, uses the taken login "a" but reports the unknown id. Strings built with a
  // length carry a zero byte, which is refused in login and password alike.
  const Case cases[] = {
      {std::nullopt, {"", "", "3", comment18 + "с", "nope"}, "Неизвестный сервер аккаунта"},
      {std::nullopt, {"  ", "pw", "2", comment18 + "с", "nope"}, "Логин и пароль обязательны"},
      {std::nullopt, {"x", " \t", "2", "", "main"}, "Логин и пароль обязательны"},
      {std::nullopt, {"x", std::string("p\0w", 3), "2", "", "main"}, "Логин и пароль обязательны"},
      {std::nullopt, {std::string("x\0y", 3), "pw", "2", "", "main"}, "Логин и пароль обязательны"},
      {std::string("nobody"), {"x", "pw", "2", comment18 + "с", "nope"}, "Слишком длинный комментарий"},
      {std::string("nobody"), {"a", "pw", "2", comment18, "nope"}, "Вкладка не найдена"},
      {std::string("nobody"), {"a", "pw", "2", comment18, "main"}, "Аккаунт не найден"},
      {std::nullopt, {"A", "pw", "2", comment18, "main"}, "Аккаунт с таким логином уже существует на этом сервере"},
  };
  for (const Case& c : cases) expect_refused(c.error, [&] { return save_account(folder_, c.edited, c.form); });
  // Three spaces around the 18 letters make 21 characters, and the comment still passes because it
  // is trimmed before it is measured.
  apply(save_account(folder_, std::nullopt, {"x", "pw", "2", "  " + comment18 + " ", "main"}));

  // The form's own checks come before the store is loaded.
  break_journal();
  expect_refused("Слишком длинный комментарий",
                 [&] { return save_account(folder_, std::nullopt, {"x", "pw", "2", comment18 + "с", "main"}); });
}

// Favourites go first by a stable sort of the current order.
TEST_F(OperationsTest, FavouritesComeFirstAndReturnBehindTheOthersFavourites) {
  seed();
  EXPECT_EQ(logins(list_on_disk()), (std::vector<std::string>{"a", "b", "c", "d"}));
  apply(toggle_account_favorite(folder_, "C", true));
  EXPECT_EQ(logins(list_on_disk()), (std::vector<std::string>{"c", "a", "b", "d"}));
  apply(toggle_account_favorite(folder_, "D", true));
  // D joins behind C, which was already a favourite, and ahead of the others.
  EXPECT_EQ(logins(list_on_disk()), (std::vector<std::string>{"c", "d", "a", "b"}));
  apply(toggle_account_favorite(folder_, "C", false));
  // C loses its flag but not its lead over A and B: from c, d, a, b just d moves forward. The
  // original place of C is not restored.
  EXPECT_EQ(logins(list_on_disk()), (std::vector<std::string>{"d", "c", "a", "b"}));
  EXPECT_TRUE(list_on_disk().accounts[0].favorite);
  EXPECT_FALSE(list_on_disk().accounts[1].favorite);
  apply(toggle_account_favorite(folder_, "D", true));  // setting the flag it already has
  EXPECT_EQ(logins(list_on_disk()), (std::vector<std::string>{"d", "c", "a", "b"}));
  expect_refused("Аккаунт не найден", [&] { return toggle_account_favorite(folder_, "Z", true); });
}

TEST_F(OperationsTest, RemovingAnAccountRemovesItsBindingAndShortcuts) {
  seed("AB");
  apply(add_tab(folder_, "Ещё"));
  // The new list's id is generated, so it has to be read back from disk.
  const std::string other_tab = disk().tabs.at(2).id;
  apply(bind_key_combo(folder_, "A", "ctrl+1"));
  apply(bind_key_combo(folder_, "B", "ctrl+2"));
  apply(add_tab_shortcut(folder_, "A", "t"));
  apply(add_tab_shortcut(folder_, "B", "t"));
  apply(add_tab_shortcut(folder_, "A", other_tab));
  AccountsStore store = apply(remove_account(folder_, "A"));
  EXPECT_EQ(logins(list_on_disk()), (std::vector<std::string>{"b"}));
  ASSERT_EQ(secrets_on_disk().passwords.size(), 1u);
  EXPECT_EQ(secrets_on_disk().passwords[0].id, "B");
  EXPECT_EQ(secrets_on_disk().passwords[0].password, "pw-b");
  // Combinations are stored with their parts sorted, and the digit sorts before the letters, so
  // "ctrl+2" comes back as "2+ctrl".
  EXPECT_EQ(store.keybinds, (std::vector<StoredBind>{{"B", "2+ctrl"}}));
  // The other list had a shortcut to A alone, so its entry disappears instead of staying behind
  // empty, while "t" keeps B.
  EXPECT_EQ(store.shortcuts, (std::map<std::string, std::vector<std::string>>{{"t", {"B"}}}));
  EXPECT_EQ(list_on_disk().shortcuts, (std::vector<StoredShortcut>{{"t", {"B"}}}));
  expect_refused("Аккаунт не найден", [&] { return remove_account(folder_, "A"); });
}

TEST_F(OperationsTest, ListsAreCreatedTrimmedUniqueAndDeletedIntoMain) {
  seed("AB");
  // The name has 24 letters, the longest accepted; one more is refused below.
  const std::string name24 = "абвгдеёжзийклмнопрстуфхц";
  AccountsStore store = apply(add_tab(folder_, "  Мейны  "));
  ASSERT_EQ(store.tabs.size(), 3u);
  EXPECT_EQ(store.tabs[2].name, "Мейны");
  EXPECT_NE(store.tabs[2].id, store.accounts[0].id);
  apply(add_tab(folder_, "мейны"));  // names compare case-sensitively
  apply(add_tab(folder_, name24));
  // Names are trimmed before they are checked, so " Основной" meets the main list's name. The wide
  // space U+3000 is trimmed as well, which leaves an empty name.
  for (auto [name, error] : {std::pair{std::string("Мейны"), "Вкладка уже есть"},
                             {std::string(" Основной"), "Вкладка уже есть"},
                             {name24 + "ц", "Недопустимое имя вкладки"},
                             {std::string(" \u3000 "), "Недопустимое имя вкладки"}}) {
    expect_refused(error, [&] { return add_tab(folder_, name); });
  }

  apply(move_account_to_tab(folder_, "A", "t"));
  apply(add_tab_shortcut(folder_, "B", "t"));
  // The store here is still the one returned by the first add_tab, so tabs[2] is "Мейны", whose
  // shortcut must outlive the deletion of "t".
  apply(add_tab_shortcut(folder_, "B", store.tabs[2].id));
  apply(bind_key_combo(folder_, "A", "f1"));
  // Deleting a list sends its accounts back to main and drops its shortcuts, but A keeps its key
  // binding.
  store = apply(delete_tab(folder_, "t"));
  EXPECT_EQ(store.accounts[0].tab_id, "main");
  EXPECT_EQ(list_on_disk().accounts[0].tab_id, "main");
  EXPECT_FALSE(store.shortcuts.contains("t"));
  // With "t" gone, "Мейны" has moved up from index 2 to 1.
  EXPECT_TRUE(store.shortcuts.contains(store.tabs[1].id));
  EXPECT_EQ(store.keybinds.size(), 1u);
  expect_refused("Вкладка не найдена", [&] { return delete_tab(folder_, "t"); });

  break_journal();
  expect_refused("Основную вкладку нельзя удалить", [&] { return delete_tab(folder_, "main"); });
  expect_refused("Недопустимое имя вкладки", [&] { return add_tab(folder_, ""); });
  // The damaged journal is still in place, so both refusals came before the store was loaded; a
  // load would have set it aside.
  EXPECT_EQ(read_file(journal_path()), "{");
}

TEST_F(OperationsTest, MovingChecksTheListFirstAndLeavesShortcuts) {
  seed("A");
  apply(add_tab_shortcut(folder_, "A", "t"));
  // Account and list are both unknown here, and the list is reported. Adding a shortcut checks the
  // other way round, as the next test shows.
  expect_refused("Вкладка не найдена", [&] { return move_account_to_tab(folder_, "Z", "nope"); });
  expect_refused("Аккаунт не найден", [&] { return move_account_to_tab(folder_, "Z", "t"); });
  expect_refused("Аккаунт уже в этой вкладке", [&] { return move_account_to_tab(folder_, "A", "main"); });
  AccountsStore store = apply(move_account_to_tab(folder_, "A", "t"));
  EXPECT_EQ(list_on_disk().accounts[0].tab_id, "t");
  // A now lives in the list its shortcut points to, and the shortcut stays all the same.
  EXPECT_EQ(store.shortcuts.at("t"), std::vector<std::string>{"A"});
}

TEST_F(OperationsTest, ShortcutsAreAddedOnceAndTheirEmptyListsRemoved) {
  seed("AB");
  expect_refused("Аккаунт не найден", [&] { return add_tab_shortcut(folder_, "Z", "nope"); });
  expect_refused("Вкладка не найдена", [&] { return add_tab_shortcut(folder_, "A", "nope"); });
  apply(add_tab_shortcut(folder_, "A", "main"));  // its own list is allowed
  apply(add_tab_shortcut(folder_, "B", "t"));
  apply(add_tab_shortcut(folder_, "A", "t"));
  // Shortcuts keep the order in which they were added, not the order of the accounts.
  EXPECT_EQ(disk().shortcuts.at("t"), (std::vector<std::string>{"B", "A"}));
  expect_refused("Ярлык уже существует", [&] { return add_tab_shortcut(folder_, "A", "t"); });

  apply(remove_tab_shortcut(folder_, "B", "t"));
  AccountsStore store = apply(remove_tab_shortcut(folder_, "A", "t"));
  // Removing the last shortcut removes the list's entry too, so an empty one is not saved.
  EXPECT_FALSE(store.shortcuts.contains("t"));
  EXPECT_EQ(list_on_disk().shortcuts, (std::vector<StoredShortcut>{{"main", {"A"}}}));
  expect_refused("Ярлык не найден", [&] { return remove_tab_shortcut(folder_, "A", "t"); });
  // Removal does not tell an unknown account or list apart: whatever is missing, the shortcut is
  // simply not found.
  expect_refused("Ярлык не найден", [&] { return remove_tab_shortcut(folder_, "Z", "nope"); });
}

TEST_F(OperationsTest, BindingsBelongToOneAccountWhateverTheModifierOrder) {
  seed("AB");
  AccountsStore store = apply(bind_key_combo(folder_, "A", "Shift+Ctrl+F5"));
  // Parts are lower-cased, sorted and joined, so one combination has one stored text and can be
  // compared as such.
  EXPECT_EQ(list_on_disk().keybinds, (std::vector<StoredBind>{{"A", "ctrl+f5+shift"}}));
  // The last spelling also has spaces and a repeated ctrl, which disappear before the comparison.
  for (std::string_view other_order : {"ctrl+shift+f5", "F5+SHIFT+ctrl", " shift + f5 + ctrl + ctrl "}) {
    expect_refused("Комбинация уже занята", [&] { return bind_key_combo(folder_, "B", other_order); });
  }
  // Binding an account to the combination it already holds is no conflict.
  store = apply(bind_key_combo(folder_, "A", "ctrl+shift+f5"));
  EXPECT_EQ(store.keybinds, (std::vector<StoredBind>{{"A", "ctrl+f5+shift"}}));
  store = apply(bind_key_combo(folder_, "A", "alt+f6"));  // replaces, never adds a second
  EXPECT_EQ(list_on_disk().keybinds, (std::vector<StoredBind>{{"A", "alt+f6"}}));
  // The combination became free when A was bound to "alt+f6", so B may take it now.
  apply(bind_key_combo(folder_, "B", "ctrl+shift+f5"));
  expect_refused("Аккаунт не найден", [&] { return bind_key_combo(folder_, "Z", "f7"); });

  apply(unbind_key_combo(folder_, "A"));
  EXPECT_EQ(list_on_disk().keybinds, (std::vector<StoredBind>{{"B", "ctrl+f5+shift"}}));
  expect_refused("Привязка не найдена", [&] { return unbind_key_combo(folder_, "A"); });

  break_journal();
  // The trailing plus leaves an empty part, which is no key. The next text has valid parts, but
  // modifiers alone are not enough.
  expect_refused("Недопустимая клавиша", [&] { return bind_key_combo(folder_, "A", "ctrl+"); });
  expect_refused("Нужна клавиша кроме модификатора", [&] { return bind_key_combo(folder_, "A", "ctrl+shift"); });
}

TEST_F(OperationsTest, DefaultServerMustBeAKnownServer) {
  seed("A");
  // The value is compared as given: " 2" is not trimmed, and the empty server that an account may
  // have is refused as a default.
  for (std::string_view server : {"", "3", " 2"}) {
    expect_refused("Неизвестный сервер аккаунта", [&] { return set_default_server(folder_, server); });
  }
  apply(set_default_server(folder_, "26"));
  EXPECT_EQ(list_on_disk().default_server, "26");
}

// Damage a change meets is repaired as a load repairs it: the change goes on, and its report
// waits to be handed out once.
TEST_F(OperationsTest, EveryChangeRepairsDamageItMeetsAndLeavesTheReportOnce) {
  seed("A");
  // The changes run in turn on one folder, so the first removes A and later ones that need it are
  // refused. That is intended: repair and report must happen whether or not the change succeeds.
  const std::vector<std::function<StoreResult()>> changes = {
      [&] { return remove_account(folder_, "A"); },
      [&] { return toggle_account_favorite(folder_, "A", true); },
      [&] { return move_account_to_tab(folder_, "A", "t"); },
      [&] { return add_tab(folder_, "Новая"); },
      [&] { return delete_tab(folder_, "t"); },
      [&] { return add_tab_shortcut(folder_, "A", "t"); },
      [&] { return remove_tab_shortcut(folder_, "A", "t"); },
      [&] { return unbind_key_combo(folder_, "A"); },
      [&] { return set_default_server(folder_, "1"); },
  };
  for (const auto& change : changes) {
    // The journal is damaged anew in each round, because the change before has set the previous
    // one aside.
    break_journal();
    const StoreResult result = change();
    // A refusal for the change's own reasons passes; what must not surface as its error is the
    // damage itself.
    EXPECT_TRUE(result || result.error() != kBrokenJournal);
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_EQ(take_accounts_report(folder_), std::optional<std::string>(std::string(kBrokenJournal)));
    // Taking the report clears it, so a second call finds nothing and the next round starts
    // without a leftover.
    EXPECT_EQ(take_accounts_report(folder_), std::nullopt);
  }
}

}  // namespace
}  // namespace mirval::accounts
