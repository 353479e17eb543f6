#include "core/accounts/accounts_storage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts_fixture.h"
#include "support/error_of.h"
#include "support/event_limit.h"
#include "support/small_stack.h"
#include "core/accounts/account_operations.h"
#include "platform/fault_injection.h"
#include "platform/file_lock.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using mirval::test::read_file;
using mirval::test::write_file;
namespace fault = platform::fault;

constexpr std::string_view kDamaged = "Повреждён список аккаунтов, требуется диагностика";

AccountsStore sample_store(const std::string& tag) {
  AccountsStore store;
  store.tabs.push_back({"t-1", "Твинки " + tag});
  store.accounts = {
      {"a-1", "mage" + tag, "2", "основа", "main", "pw-one-" + tag, true},
      {"a-2", "tank" + tag, "26", "", "t-1", "pw-two-" + tag, false},
  };
  store.keybinds = {{"a-2", "ctrl+f5+shift"}};
  store.default_server = "1";
  store.shortcuts = {{"t-1", {"a-1"}}};
  return store;
}

std::vector<std::string> bad_files(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(prefix) + ".bad-")) names.push_back(name);
  }
  return names;
}

class StorageTest : public test::AccountsTest {
 protected:
  void TearDown() override {
    fault::clear();
    AccountsTest::TearDown();
  }

  // The exact bytes a save of `store` writes, made in a scratch folder.
  std::pair<std::string, std::string> pair_bytes(const AccountsStore& store) {
    const fs::path scratch = temp_ / "scratch";
    fs::remove_all(scratch);
    auto saved = save_accounts_store(scratch, store);
    EXPECT_TRUE(saved) << saved.error();
    return {read_file(scratch / kListFileName), read_file(scratch / kSecretsFileName)};
  }

  void expect_loads(const AccountsStore& expected) {
    auto loaded = load_accounts_store(folder_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, expected);
  }

  void expect_load_fails(std::string_view text) {
    auto loaded = load_accounts_store(folder_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), text);
  }
};

TEST_F(StorageTest, MissingFolderLoadsTheDefaultAndTheFirstSaveCreatesThePair) {
  expect_loads(new_accounts_store());
  EXPECT_FALSE(fs::exists(folder_));

  const AccountsStore store = sample_store("x");
  ASSERT_TRUE(save_accounts_store(folder_, store));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"accounts.json", "accounts.lock", "accounts.lock.gate", "secrets.bin"}));
  // "secrets.bin" is the protected blob alone, opening to the compact secrets JSON; each
  // password carries the time it was set, as the list's record does.
  const ListFile list = list_on_disk();
  ASSERT_EQ(list.accounts.size(), 2u);
  EXPECT_NE(list.accounts[0].password_set, 0u);
  EXPECT_EQ(unprotect(read_file(secrets_path())),
            fmt::format(R"({{"version":1,"passwords":[{{"id":"a-1","password":"pw-one-x","password_set":{}}},)"
                        R"({{"id":"a-2","password":"pw-two-x","password_set":{}}}]}})",
                        list.accounts[0].password_set, list.accounts[1].password_set));
  expect_loads(store);

  // A store with launch times loads without them: they are never written.
  AccountsStore timed = store;
  timed.launch_times["a-1"] = 5;
  ASSERT_TRUE(save_accounts_store(folder_, timed));
  EXPECT_EQ(read_file(list_path()).find("launch"), std::string::npos);
  expect_loads(store);
}

TEST_F(StorageTest, PasswordsNeverReachTheListFileOrAnyFileInClear) {
  const AccountsStore store = sample_store("secret-Пароль");
  ASSERT_TRUE(save_accounts_store(folder_, store));
  ASSERT_TRUE(toggle_account_favorite(folder_, "a-2", true));
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string bytes = read_file(entry.path());
    for (const StoredAccount& account : store.accounts) {
      EXPECT_EQ(bytes.find(account.password), std::string::npos) << entry.path();
    }
  }
  EXPECT_EQ(list_on_disk().accounts.size(), 2u);
}

TEST_F(StorageTest, AFileThatCannotBeExaminedFailsTheLoadInsteadOfLookingAbsent) {
  write_pair(R"({"version":1,"accounts":[]})", R"({"version":1,"passwords":[]})");
  fs::remove(secrets_path());
  fs::remove(list_path());
  fault::inject(fault::Op::Metadata, EACCES, 1, "accounts.json");
  auto loaded = load_accounts_store(folder_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Permission denied (os error 13)");
}

TEST_F(StorageTest, FileSizeLimitIsOneMebibyte) {
  std::string list = R"({"version":1,"accounts":[]})";
  list.resize(kMaxAccountsFileBytes, ' ');
  write_pair(list, R"({"version":1,"passwords":[]})");
  expect_loads(new_accounts_store());

  write_file(list_path(), list + " ");
  EXPECT_EQ(mirval::test::error_of(read_accounts_file(list_path())), "Файл аккаунтов слишком большой");
  write_file(list_path(), std::string(kMaxAccountsFileBytes, 'x'));
  EXPECT_EQ(read_accounts_file(list_path()).value_or("").size(), kMaxAccountsFileBytes);
}

// The stamps of the files set aside, and for each stamp the names that carry it.
std::map<std::string, std::set<std::string>> set_aside_by_stamp(const fs::path& folder) {
  std::map<std::string, std::set<std::string>> stamps;
  for (std::string_view prefix : {kListFileName, kSecretsFileName}) {
    for (const std::string& name : bad_files(folder, prefix)) {
      const std::string stamp = name.substr(prefix.size() + std::string_view(".bad-").size());
      EXPECT_TRUE(!stamp.empty() && stamp.find_first_not_of("0123456789") == std::string::npos) << name;
      stamps[stamp].insert(std::string(prefix));
    }
  }
  return stamps;
}

// `store` as it stands once its passwords could not be read: everything but them.
AccountsStore without_passwords(AccountsStore store) {
  for (StoredAccount& account : store.accounts) account.password.clear();
  return store;
}

// Whatever the damage, the first load reports it in the store's own words and sets the
// damaged files aside as one pair (one stamp, the bytes as they were); from then on the
// store loads and saves again. A list that cannot be read leaves an empty store; secrets
// that cannot be read leave the list with every account awaiting its password.
TEST_F(StorageTest, DamageIsReportedOnceSetAsideAsAPairAndTheStoreGoesOn) {
  const AccountsStore stored = sample_store("d");
  enum class Kept { Nothing, List };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::function<bool(const std::string&)> reported;
    Kept kept;
  };
  auto exactly = [](std::string text) { return [text](const std::string& error) { return error == text; }; };
  auto starts = [](std::string text) {
    return [text](const std::string& error) { return error.starts_with(text) && error.size() > text.size(); };
  };
  const std::string invalid = "DPAPI: The data is invalid. (0x8007004A)";
  const std::string unreadable = "Секреты аккаунтов не читаются, повторите ввод пароля";
  const Case cases[] = {
      {"list cut in half", [&] { write_file(list_path(), read_file(list_path()).substr(0, 60)); },
       starts(std::string(kDamaged) + ": "), Kept::Nothing},
      {"list not JSON", [&] { write_file(list_path(), "accounts: mage, tank"); }, starts(std::string(kDamaged) + ": "),
       Kept::Nothing},
      {"list of another version", [&] { write_file(list_path(), R"({"version":2,"accounts":[]})"); },
       exactly(std::string(kDamaged)), Kept::Nothing},
      {"list missing", [&] { fs::remove(list_path()); },
       exactly("Файл аккаунтов не найден: " + list_path().string()), Kept::Nothing},
      {"secrets damaged",
       [&] {
         std::string blob = read_file(secrets_path());
         blob[blob.size() / 2] ^= 0x20;
         write_file(secrets_path(), blob);
       },
       exactly(invalid), Kept::List},
      {"secrets of unknown version", [&] { write_file(secrets_path(), protect(R"({"version":2,"passwords":[]})")); },
       exactly(unreadable), Kept::List},
      {"secrets not the secrets' JSON", [&] { write_file(secrets_path(), protect("[]")); }, starts(unreadable + ": "),
       Kept::List},
      {"per-user key lost", [&] { fs::remove_all(temp_ / "config"); }, exactly(invalid), Kept::List},
      {"another user's key", [&] { ::setenv("XDG_CONFIG_HOME", (temp_ / "another-user").c_str(), 1); },
       exactly(invalid), Kept::List},
      {"secrets missing", [&] { fs::remove(secrets_path()); },
       exactly("Файл аккаунтов не найден: " + secrets_path().string()), Kept::List},
      {"list over the size limit",
       [&] { write_file(list_path(), read_file(list_path()) + std::string(kMaxAccountsFileBytes, ' ')); },
       exactly("Файл аккаунтов слишком большой"), Kept::Nothing},
      {"secrets over the size limit", [&] { write_file(secrets_path(), std::string(kMaxAccountsFileBytes + 1, 'x')); },
       exactly("Файл аккаунтов слишком большой"), Kept::List},
      {"per-user key damaged",
       [&] {
         const fs::path key = temp_ / "config" / "mirval-data-protection" / "user.key";
         write_file(key, "not a key");
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
       },
       exactly(invalid), Kept::List},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::remove_all(temp_ / "another-user");
    ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    ASSERT_TRUE(save_accounts_store(folder_, stored));
    c.damage();
    const bool had_list = fs::exists(list_path());
    const bool had_secrets = fs::exists(secrets_path());
    const std::string list_before = had_list ? read_file(list_path()) : "";
    const std::string secrets_before = had_secrets ? read_file(secrets_path()) : "";

    auto first = load_accounts_store(folder_);
    ASSERT_FALSE(first);
    EXPECT_TRUE(c.reported(first.error())) << first.error();

    // What cannot be used goes aside under one stamp: the list when it was damaged, the
    // secrets whenever the pair was not sound. A sound list stays in place.
    const auto stamps = set_aside_by_stamp(folder_);
    std::set<std::string> expected_aside;
    if (had_list && c.kept == Kept::Nothing) expected_aside.insert(std::string(kListFileName));
    if (had_secrets) expected_aside.insert(std::string(kSecretsFileName));
    ASSERT_EQ(stamps.size(), expected_aside.empty() ? 0u : 1u);
    const std::string stamp = stamps.empty() ? "" : stamps.begin()->first;
    if (!stamps.empty()) {
      EXPECT_EQ(stamps.begin()->second, expected_aside);
    }
    if (had_list && c.kept == Kept::Nothing) {
      EXPECT_EQ(read_file(folder_ / (std::string(kListFileName) + ".bad-" + stamp)), list_before);
    }
    if (had_secrets) {
      EXPECT_EQ(read_file(folder_ / (std::string(kSecretsFileName) + ".bad-" + stamp)), secrets_before);
    }

    const AccountsStore kept = c.kept == Kept::List ? without_passwords(stored) : new_accounts_store();
    expect_loads(kept);
    expect_loads(kept);
    EXPECT_FALSE(exists(kJournalFileName));

    // A new account saves, a kept one takes its password again through the editor's
    // operation, and both stay.
    auto added = save_account(folder_, std::nullopt, AccountForm{"newbie", "pw-new", "2", "", "main"});
    ASSERT_TRUE(added) << added.error();
    AccountsStore expected = kept;
    expected.accounts.push_back(added->accounts.back());
    EXPECT_EQ(added->accounts.back().login, "newbie");
    if (c.kept == Kept::List) {
      auto entered = save_account(folder_, "a-2", AccountForm{"tankd", "pw-again", "26", "", "t-1"});
      ASSERT_TRUE(entered) << entered.error();
      expected.accounts[1].password = "pw-again";
    }
    expect_loads(expected);
    EXPECT_EQ(set_aside_by_stamp(folder_), stamps) << "nothing more is set aside";
  }
}

// A password missing from readable secrets, or one with a NUL, is damage of the same kind:
// reported once, the secrets set aside, the account kept to have its password entered again;
// the other accounts keep theirs. An empty password is an account awaiting its password.
TEST_F(StorageTest, AnAccountWithoutAUsablePasswordIsKeptToHaveItEnteredAgain) {
  const std::string list = R"({"version":1,"accounts":[{"id":"a","login":"hero","comment":"","favorite":false},)"
                           R"({"id":"b","login":"mage","comment":"","favorite":false}]})";
  struct Case {
    std::string secrets;
    bool reported;
  };
  const Case cases[] = {
      {R"({"version":1,"passwords":[{"id":"b","password":"pb"}]})", true},
      {R"({"version":1,"passwords":[{"id":"a","password":"p\u0000"},{"id":"b","password":"pb"}]})", true},
      // The first entry of an id counts.
      {R"({"version":1,"passwords":[{"id":"a","password":""},{"id":"a","password":"p"},{"id":"b","password":"pb"}]})",
       false},
      {R"({"version":1,"passwords":[{"id":"a","password":""},{"id":"b","password":"pb"}]})", false},
  };
  AccountsStore expected;
  expected.accounts = {{"a", "hero", "2", "", "main", "", false}, {"b", "mage", "2", "", "main", "pb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secrets);
    fs::remove_all(folder_);
    write_pair(list, c.secrets);
    if (c.reported) expect_load_fails("Нет пароля для hero");
    expect_loads(expected);
    // The secrets set aside held nothing the saved store lacks: they are retired.
    EXPECT_TRUE(set_aside_by_stamp(folder_).empty());
  }
}

// Deep nesting is refused by the reader's bound, also on a thread with a small stack, and
// that list goes aside like any other that does not parse.
TEST_F(StorageTest, ADeeplyNestedListIsSetAsideWithItsSecrets) {
  const std::string deep = R"({"version":1,"accounts":[],"tabs":)" + mirval::test::deeply_nested_json(200'000) + "}";
  write_file(list_path(), deep);
  write_file(secrets_path(), protect(R"({"version":1,"passwords":[]})"));
  std::optional<std::expected<AccountsStore, std::string>> loaded;
  mirval::test::run_on_small_stack([&] { loaded = load_accounts_store(folder_); });
  ASSERT_FALSE(*loaded);
  EXPECT_TRUE(loaded->error().starts_with(std::string(kDamaged) + ": ")) << loaded->error();
  EXPECT_EQ(set_aside_by_stamp(folder_).size(), 1u);
  expect_loads(new_accounts_store());
}

// A fault that may pass (the system refusing a read) sets nothing aside: the files stay
// for the next load.
TEST_F(StorageTest, AFailedReadOfTheSecretsSetsNothingAside) {
  ASSERT_TRUE(save_accounts_store(folder_, sample_store("r")));
  fault::inject(fault::Op::Open, EIO, 1, "secrets.bin");
  auto loaded = load_accounts_store(folder_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Input/output error (os error 5)");
  EXPECT_TRUE(set_aside_by_stamp(folder_).empty());
  fault::clear();
  expect_loads(sample_store("r"));
}

// When setting the damaged secrets aside fails (the system refusing the rename), nothing is
// saved over them: the report waits on disk, and the next load repairs and reports.
TEST_F(StorageTest, SecretsThatCannotBeSetAsideAreNotOverwritten) {
  ASSERT_TRUE(save_accounts_store(folder_, sample_store("s")));
  write_file(secrets_path(), protect(R"({"version":2,"passwords":[]})"));
  const std::string blob = read_file(secrets_path());
  fault::inject(fault::Op::Rename, EIO, 1, "secrets.bin.bad-");
  expect_load_fails("Input/output error (os error 5)");
  EXPECT_EQ(read_file(secrets_path()), blob);
  fault::clear();
  expect_load_fails("Секреты аккаунтов не читаются, повторите ввод пароля");
  expect_loads(without_passwords(sample_store("s")));
  const auto kept = bad_files(folder_, kSecretsFileName);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::ranges::any_of(kept, [&](const std::string& name) { return read_file(folder_ / name) == blob; }));
}

// An account breaking a field rule is left out of the store, once reported; the valid ones
// stay with their passwords, and the list as it was is kept aside.
TEST_F(StorageTest, AccountsBreakingTheFieldRulesAreLeftOutAndTheOthersStay) {
  const std::string valid = R"({"id":"b","login":"mage","comment":"","favorite":false})";
  struct Case {
    std::string broken;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"a","login":"hero","comment":"абвгдеёжзийклмнопрс","favorite":false})", std::string(kDamaged)},
      {R"({"id":"a","login":"hero","server":"3","comment":"","favorite":false})", "Неизвестный сервер аккаунта"},
      {R"({"id":"a","login":"","comment":"","favorite":false})", std::string(kDamaged)},
      {R"({"id":"a/b","login":"hero","comment":"","favorite":false})", std::string(kDamaged)},
      {R"({"id":"a\\b","login":"hero","comment":"","favorite":false})", std::string(kDamaged)},
  };
  AccountsStore expected;
  expected.accounts = {{"b", "mage", "2", "", "main", "pb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    fs::remove_all(folder_);
    const std::string list = R"({"version":1,"accounts":[)" + c.broken + "," + valid + "]}";
    write_pair(list, R"({"version":1,"passwords":[{"id":"a","password":"pa"},{"id":"b","password":"pb"}]})");
    expect_load_fails(c.error);
    expect_loads(expected);
    const auto stamps = set_aside_by_stamp(folder_);
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(read_file(folder_ / (std::string(kListFileName) + ".bad-" + stamps.begin()->first)), list);
    auto added = save_account(folder_, std::nullopt, AccountForm{"newbie", "pw-new", "2", "", "main"});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->accounts.size(), 2u);
  }
}

TEST_F(StorageTest, LoadingNormalisesListsBindingsShortcutsAndOrder) {
  write_pair(R"({"version":1,"default_server":"26",
      "tabs":[{"id":"t1","name":" Первая "},{"id":"t1","name":"Другая"},{"id":"t2","name":"Основной"},
              {"id":"t3","name":"  "},{"id":"t3","name":"Третья"}],
      "accounts":[
        {"id":"A","login":"a","server":"2","comment":"","favorite":false,"tab_id":"t1"},
        {"id":"B","login":"b","server":"1","comment":"","favorite":true,"tab_id":"gone"},
        {"id":"C","login":"c","server":"26","comment":"","favorite":false,"tab_id":"t3"},
        {"id":"D","login":"d","server":"2","comment":"","favorite":true}],
      "keybinds":[{"id":"A","combo":"Shift+Ctrl+F5"},{"id":"B","combo":"ctrl+shift+f5"},{"id":"X","combo":"a"},
                  {"id":"C","combo":"ctl"},{"id":"C","combo":"F1"},{"id":"C","combo":"f2"}],
      "shortcuts":[{"tab_id":"t1","account_ids":["B","X","B"]},{"tab_id":"nope","account_ids":["A"]},
                   {"tab_id":"t1","account_ids":["C","B"]},{"tab_id":"t2","account_ids":["X"]},
                   {"tab_id":"t3","account_ids":["X"]}]})",
             R"({"version":1,"passwords":[{"id":"A","password":"pa"},{"id":"B","password":"pb"},
                 {"id":"C","password":"pc"},{"id":"D","password":"pd"}]})");
  const std::string list_before = read_file(list_path());

  AccountsStore expected;
  expected.tabs = {{"main", "Основной"}, {"t1", "Первая"}, {"t3", "Третья"}};
  expected.accounts = {{"B", "b", "1", "", "main", "pb", true},
                       {"D", "d", "2", "", "main", "pd", true},
                       {"A", "a", "2", "", "t1", "pa", false},
                       {"C", "c", "26", "", "t3", "pc", false}};
  expected.keybinds = {{"A", "ctrl+f5+shift"}, {"C", "f1"}, {"C", "f2"}};
  expected.default_server = "26";
  expected.shortcuts = {{"t1", {"B", "C"}}, {"t3", {}}};
  expect_loads(expected);
  // Nothing needed a server, so nothing was written: the repairs wait for the next save.
  EXPECT_EQ(read_file(list_path()), list_before);
}

TEST_F(StorageTest, ListRulesForTheMainListAndDuplicates) {
  const std::string name24 = "абвгдеёжзийклмнопрстуфхц";
  struct Case {
    std::vector<StoredTab> file;
    std::vector<StoredTab> expected;
  };
  const Case cases[] = {
      {{}, {{"main", "Основной"}}},
      {{{"main", "  Мои  "}}, {{"main", "Мои"}}},
      {{{"main", name24}}, {{"main", name24}}},
      {{{"main", name24 + "ч"}}, {{"main", "Основной"}}},
      {{{"main", "Один"}, {"main", " "}, {"main", "Два"}}, {{"main", "Два"}}},
      {{{"t", "Раз"}, {"t", "Два"}}, {{"main", "Основной"}, {"t", "Раз"}}},
      {{{"t", "Основной"}}, {{"main", "Основной"}}},
      {{{"", "Пусто"}, {"u", "основной"}}, {{"main", "Основной"}, {"u", "основной"}}},
      // An empty name claims no id; a duplicate name does.
      {{{"t", ""}, {"t", "Есть"}}, {{"main", "Основной"}, {"t", "Есть"}}},
      {{{"a", "Имя"}, {"b", "Имя"}, {"b", "Другое"}}, {{"main", "Основной"}, {"a", "Имя"}}},
      {{{"x", "Main"}, {"main", "Main"}}, {{"main", "Main"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_tabs(c.file), c.expected);
}

TEST_F(StorageTest, AccountsWithoutAServerTakeTheDefaultAndAreSavedAtOnce) {
  write_pair(R"({"version":1,"default_server":"1","accounts":[
        {"id":"A","login":"a","comment":"","favorite":false},
        {"id":"B","login":"b","server":"","comment":"","favorite":false}]})",
             R"({"version":1,"passwords":[{"id":"A","password":"pa"},{"id":"B","password":"pb"}]})");
  auto loaded = load_accounts_store(folder_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->accounts.at(0).server, "1");
  ListFile on_disk = list_on_disk();
  EXPECT_EQ(on_disk.accounts.at(0).server, "1");
  EXPECT_EQ(on_disk.accounts.at(1).server, "1");
  EXPECT_FALSE(exists(kJournalFileName));

  for (const char* server : {R"("default_server":"",)", R"("default_server":"3",)", ""}) {
    write_pair(std::string(R"({"version":1,)") + server +
                   R"("accounts":[{"id":"A","login":"a","comment":"","favorite":false}]})",
               R"({"version":1,"passwords":[{"id":"A","password":"pa"}]})");
    auto reloaded = load_accounts_store(folder_);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(reloaded->default_server, "2") << server;
    EXPECT_EQ(reloaded->accounts.at(0).server, "2") << server;
  }
}

TEST_F(StorageTest, SaveLimitsAtTheBoundary) {
  auto store_with_password = [](std::size_t length) {
    AccountsStore store;
    store.accounts = {{"a", "hero", "2", "", "main", std::string(length, 'p'), false}};
    return store;
  };
  // Sized so that the protected secrets come to exactly 1 MiB.
  const std::size_t blob_overhead = protect("x").size() - 1;
  // The time a password was set is written with 19 digits until the year 2286.
  const std::string_view empty_password =
      R"({"version":1,"passwords":[{"id":"a","password":"","password_set":1000000000000000000}]})";
  const std::size_t fits = kMaxAccountsFileBytes - blob_overhead - empty_password.size();
  ASSERT_TRUE(save_accounts_store(folder_, store_with_password(fits)));
  EXPECT_EQ(read_file(secrets_path()).size(), kMaxAccountsFileBytes);
  EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}), store_with_password(fits));

  const std::string list_before = read_file(list_path());
  const std::string secrets_before = read_file(secrets_path());
  auto over = save_accounts_store(folder_, store_with_password(fits + 1));
  EXPECT_EQ(mirval::test::error_of(over), "Зашифрованный файл аккаунтов слишком большой");
  auto secrets_json_over = save_accounts_store(folder_, store_with_password(kMaxAccountsFileBytes));
  EXPECT_EQ(mirval::test::error_of(secrets_json_over), "Файл аккаунтов слишком большой");
  // A list file of exactly 1 MiB is saved, read back and committed; one byte more is refused.
  AccountsStore long_login = store_with_password(1);
  long_login.accounts[0].login = "l";
  const std::size_t list_frame = write_list_file(ListFile{1, long_login.tabs, {{"a", "l", "2", "", false, "main", 1'000'000'000'000'000'000}},
                                                          {}, "2", {}})->size() - 1;
  long_login.accounts[0].login = std::string(kMaxAccountsFileBytes - list_frame + 1, 'l');
  EXPECT_EQ(mirval::test::error_of(save_accounts_store(folder_, long_login)), "Файл аккаунтов слишком большой");
  // Nothing was written by the refused saves.
  EXPECT_EQ(read_file(list_path()), list_before);
  EXPECT_EQ(read_file(secrets_path()), secrets_before);
  EXPECT_FALSE(exists(kJournalFileName));

  long_login.accounts[0].login.pop_back();
  ASSERT_TRUE(save_accounts_store(folder_, long_login));
  EXPECT_EQ(read_file(list_path()).size(), kMaxAccountsFileBytes);
  EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}), long_login);
}

// A store file goes through a temporary file of the writer's own: a failed move keeps the
// old target and leaves no temporary file behind.
TEST_F(StorageTest, AFailedMoveKeepsTheOldTargetAndLeavesNoTemporaryFile) {
  write_file(folder_ / "accounts.json", "old");
  fault::inject(fault::Op::Rename, EIO, 1, "accounts.json");
  auto written = write_store_file(folder_ / "accounts.json", "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Input/output error (os error 5)");
  EXPECT_EQ(read_file(folder_ / "accounts.json"), "old");
  fault::clear();
  ASSERT_TRUE(write_store_file(folder_ / "accounts.json", "newer"));
  EXPECT_EQ(read_file(folder_ / "accounts.json"), "newer");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder_)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"accounts.json"});
}

// After the journal is in place, a failed commit leaves it holding the new store, which
// the next load commits.
TEST_F(StorageTest, AFailedCommitIsFinishedByTheNextLoad) {
  const AccountsStore old_store = sample_store("old");
  const AccountsStore new_store = sample_store("new");
  ASSERT_TRUE(save_accounts_store(folder_, old_store));
  fault::inject(fault::Op::Rename, ENOSPC, 1, "secrets.bin");
  auto saved = save_accounts_store(folder_, new_store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(exists(kJournalFileName));
  EXPECT_EQ(list_on_disk().accounts.at(0).login, "mageold");
  fault::clear();
  expect_loads(new_store);
  EXPECT_FALSE(exists(kJournalFileName));
}

// Every state an interrupted save can leave behind, built on disk.
TEST_F(StorageTest, EveryInterruptedStateLoadsToTheIntendedStore) {
  const AccountsStore old_store = sample_store("old");
  const AccountsStore new_store = sample_store("new");
  const auto [old_list, old_secrets] = pair_bytes(old_store);
  const auto [new_list, new_secrets] = pair_bytes(new_store);
  const std::string journal = write_transaction(Transaction{1, new_list, new_secrets});
  struct Case {
    std::string name;
    std::string list, secrets;
    bool journal_present;
    const AccountsStore* expected;
  };
  const Case cases[] = {
      {"before the journal's move", old_list, old_secrets, false, &old_store},
      {"journal in place", old_list, old_secrets, true, &new_store},
      {"secrets replaced", old_list, new_secrets, true, &new_store},
      {"both replaced", new_list, new_secrets, true, &new_store},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    write_file(list_path(), c.list);
    write_file(secrets_path(), c.secrets);
    write_file(folder_ / "accounts.commit.tmp-1-0-0", journal.substr(0, journal.size() / 2));
    if (c.journal_present) write_file(journal_path(), journal);
    auto loaded = load_accounts_store(folder_);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(*loaded, *c.expected) << c.name;
    EXPECT_FALSE(exists(kJournalFileName)) << c.name;
    const bool committed = c.expected == &new_store;
    EXPECT_EQ(read_file(list_path()), committed ? new_list : old_list) << c.name;
    EXPECT_EQ(read_file(secrets_path()), committed ? new_secrets : old_secrets) << c.name;
  }
}

TEST_F(StorageTest, ASaveFinishesAnEarlierJournalBeforeWritingItsOwn) {
  const AccountsStore new_store = sample_store("new");
  const auto [new_list, new_secrets] = pair_bytes(new_store);
  write_file(journal_path(), write_transaction(Transaction{1, new_list, new_secrets}));
  AccountsStore third = sample_store("third");
  third.accounts.pop_back();
  third.keybinds.clear();
  ASSERT_TRUE(save_accounts_store(folder_, third));
  expect_loads(third);
  EXPECT_FALSE(exists(kJournalFileName));
}

// A journal that can never be committed is set aside with its report, whatever fails: the
// pair in place loads, and saving works again.
TEST_F(StorageTest, AJournalFailingAnyCheckIsSetAsideAndReportedOnce) {
  const std::string list1 = R"({"version":1,"accounts":[{"id":"a","login":"l","comment":"","favorite":false}]})";
  const std::string secrets1 = protect(R"({"version":1,"passwords":[{"id":"a","password":"p"}]})");
  auto journal = [](std::string_view list, std::string_view secrets, std::uint32_t version = 1) {
    return write_transaction(Transaction{version, std::string(list), std::string(secrets)});
  };
  std::string oversized = journal(list1, secrets1);
  oversized.resize(kMaxJournalBytes + 1, ' ');
  struct Case {
    std::string journal;
    std::string error;
  };
  const Case cases[] = {
      {oversized, "Журнал аккаунтов слишком большой"},
      {"{", "Повреждён журнал аккаунтов; требуется диагностика"},
      {R"({"version":1,"list":[300],"protected":[]})", "Повреждён журнал аккаунтов; требуется диагностика"},
      {journal(list1, secrets1, 2), "Недопустимый журнал аккаунтов"},
      {journal(list1 + std::string(kMaxJournalListBytes + 1 - list1.size(), ' '), secrets1),
       "Недопустимый журнал аккаунтов"},
      {journal(list1, std::string(kMaxJournalProtectedBytes + 1, 'x')), "Недопустимый журнал аккаунтов"},
      // Exactly at the limit the part passes on to the protection, which refuses the junk.
      {journal(list1, std::string(kMaxJournalProtectedBytes, 'x')), "Файл аккаунтов слишком большой"},
      {journal("{", secrets1), "Повреждён список в журнале"},
      {journal(list1, protect("[]")), "Повреждены секреты в журнале"},
      {journal(R"({"version":2,"accounts":[{"id":"a","login":"l","comment":"","favorite":false}]})", secrets1),
       "Неизвестная версия журнала аккаунтов"},
      {journal(list1, protect(R"({"version":3,"passwords":[{"id":"a","password":"p"}]})")),
       "Неизвестная версия журнала аккаунтов"},
      {journal(list1, protect(R"({"version":1,"passwords":[]})")), "Несогласованная пара файлов в журнале"},
      {journal(R"({"version":1,"accounts":[{"id":"a","login":"l","server":"3","comment":"","favorite":false}]})",
               secrets1),
       "Неизвестный сервер аккаунта"},
      {journal(list1, protect(R"({"version":1,"passwords":[{"id":"a","password":"p\u0000"}]})")),
       "Несогласованный аккаунт в журнале"},
      {journal(list1, protect(R"({"version":1,"passwords":[{"id":"b","password":"p"}]})")),
       "Несогласованный аккаунт в журнале"},
      {journal(R"({"version":1,"accounts":[{"id":"a","login":"l","comment":"","favorite":false},)"
               R"({"id":"a","login":"m","comment":"","favorite":false}]})",
               protect(R"({"version":1,"passwords":[{"id":"a","password":"p"},{"id":"a","password":"q"}]})")),
       std::string(kDamaged)},  // a repeated id breaks the field rules
  };
  const AccountsStore old_store = sample_store("old");
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    ASSERT_TRUE(save_accounts_store(folder_, old_store));
    const std::string list_before = read_file(list_path());
    const std::string secrets_before = read_file(secrets_path());
    write_file(journal_path(), c.journal);
    auto loaded = load_accounts_store(folder_);
    ASSERT_FALSE(loaded) << c.error;
    EXPECT_TRUE(loaded.error().starts_with(c.error)) << loaded.error();
    EXPECT_FALSE(exists(kJournalFileName));
    const auto kept = bad_files(folder_, kJournalFileName);
    ASSERT_EQ(kept.size(), 1u) << c.error;
    EXPECT_EQ(read_file(folder_ / kept[0]), c.journal);
    EXPECT_EQ(read_file(list_path()), list_before);
    EXPECT_EQ(read_file(secrets_path()), secrets_before);
    expect_loads(old_store);
    ASSERT_TRUE(save_accounts_store(folder_, sample_store("later"))) << c.error;
    expect_loads(sample_store("later"));
  }
}

// A journal whose secrets this user can no longer open (sealed under another key, or the key
// lost since the save was interrupted) is set aside: the damage is reported once, the pair
// in place loads, and saving works again.
TEST_F(StorageTest, AJournalThatCannotBeOpenedIsSetAsideAndReportedOnce) {
  const AccountsStore old_store = sample_store("old");
  const auto [new_list, new_secrets] = pair_bytes(sample_store("new"));
  const std::string invalid = "DPAPI: The data is invalid. (0x8007004A)";
  for (bool key_lost : {false, true}) {
    SCOPED_TRACE(key_lost ? "key lost since" : "another user's journal");
    fs::remove_all(folder_);
    ASSERT_TRUE(save_accounts_store(folder_, old_store));
    std::string journal = write_transaction(Transaction{1, new_list, new_secrets});
    if (!key_lost) {
      const std::string clear = unprotect(new_secrets);
      ::setenv("XDG_CONFIG_HOME", (temp_ / "another-user").c_str(), 1);
      journal = write_transaction(Transaction{1, new_list, protect(clear)});
      ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
    }
    write_file(journal_path(), journal);
    if (key_lost) fs::remove_all(temp_ / "config");

    expect_load_fails(invalid);
    EXPECT_FALSE(exists(kJournalFileName));
    const auto aside = bad_files(folder_, kJournalFileName);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(folder_ / aside.at(0)), journal);
    expect_loads(key_lost ? without_passwords(old_store) : old_store);
    ASSERT_TRUE(save_accounts_store(folder_, sample_store("later")));
    expect_loads(sample_store("later"));
  }
}

TEST_F(StorageTest, JournalSizesAtTheirLimitsAreCommitted) {
  const AccountsStore store = sample_store("edge");
  auto [list, secrets] = pair_bytes(store);
  list.resize(kMaxJournalListBytes, ' ');  // white space after the value is allowed
  std::string journal = write_transaction(Transaction{1, list, secrets});
  ASSERT_LT(journal.size(), kMaxJournalBytes);
  journal.resize(kMaxJournalBytes, ' ');
  write_file(journal_path(), journal);
  expect_loads(store);
  EXPECT_EQ(read_file(list_path()), list);
  EXPECT_FALSE(exists(kJournalFileName));
}

// A password changed while the clock stands at or before the time of the one it replaces (a
// clock set back, or a store from a machine whose clock ran ahead) is set after it all the
// same, so that the new password stays the newer one when the two files are compared.
TEST_F(StorageTest, ANewPasswordIsSetAfterTheOneItReplacesWhateverTheClockSays) {
  constexpr std::uint64_t kYear2100 = 4'102'444'800'000'000'000;  // in nanoseconds since 1970
  for (const std::uint64_t replaced : {std::uint64_t{1}, kYear2100}) {
    SCOPED_TRACE(replaced);
    write_pair(fmt::format(R"({{"version":1,"accounts":[{{"id":"a","login":"hero","server":"2","comment":"",)"
                           R"("favorite":false,"tab_id":"main","password_set":{}}}]}})",
                           replaced),
               fmt::format(R"({{"version":1,"passwords":[{{"id":"a","password":"old","password_set":{}}}]}})", replaced));
    auto store = load_accounts_store(folder_);
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->accounts.at(0).password, "old");
    store->accounts.at(0).password = "new";
    ASSERT_TRUE(save_accounts_store(folder_, *store));
    EXPECT_GT(list_on_disk().accounts.at(0).password_set, replaced);
    auto reloaded = load_accounts_store(folder_);
    ASSERT_TRUE(reloaded) << reloaded.error();
    EXPECT_EQ(reloaded->accounts.at(0).password, "new");
  }
}

// A writer that lets the store's lock go and at once changes the store again does not take
// the lock back from one already waiting for it: the waiting change comes next. The waiter is
// held at its first look at the busy lock until the busy writer's next change has either
// taken the lock or is waiting at the gate in front of it.
TEST_F(StorageTest, AWaitingChangeComesBeforeTheNextOfAWriterInARow) {
  ASSERT_TRUE(save_accounts_store(folder_, new_accounts_store()));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> order;
  bool waiter_at_lock = false;
  bool next_under_way = false;
  const auto wait_for = [&](const bool& flag) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, mirval::test::kEventLimit, [&] { return flag; });
  };
  const auto note = [&](bool& flag) {
    const std::lock_guard hold(mutex);
    flag = true;
    changed.notify_all();
  };
  const auto change = [&](const std::string& name, const std::function<void()>& inside) {
    return change_accounts_store(folder_, [&, name](AccountsStore& store) -> std::expected<void, std::string> {
      {
        const std::lock_guard hold(mutex);
        order.push_back(name);
      }
      store.accounts.push_back(StoredAccount{name, name, "2", "", "main", "pw", false});
      if (inside) inside();
      return {};
    });
  };
  std::thread waiter;
  const std::thread::id main_thread = std::this_thread::get_id();
  fault::set_race_hook([&](std::string_view point) {
    if (point == "store-lock-busy" && std::this_thread::get_id() != main_thread && !waiter_at_lock) {
      note(waiter_at_lock);
      EXPECT_TRUE(wait_for(next_under_way)) << "the writer's next change never began";
    } else if (point == "store-gate-busy" && std::this_thread::get_id() == main_thread) {
      note(next_under_way);
    }
  });
  const auto first = change("first", [&] {
    waiter = std::thread([&] { EXPECT_TRUE(change("waiting", {})); });
    EXPECT_TRUE(wait_for(waiter_at_lock)) << "the waiting change never came to the lock";
  });
  EXPECT_TRUE(first) << first.error();
  const auto next = change("next", [&] { note(next_under_way); });
  waiter.join();
  fault::set_race_hook({});
  EXPECT_TRUE(next) << next.error();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "waiting", "next"}));
  auto loaded = load_accounts_store(folder_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->accounts.size(), 3u);
}

// Only a report the store wrote is told. An empty or foreign file at the report's name (the
// mark alone names no damage) is set aside like any damaged store file, its content told to
// nobody, on the reading's road and the change's alike; damage met past it is told in the
// store's own words.
TEST_F(StorageTest, OnlyAReportTheStoreWroteIsTold) {
  const std::string foreign[] = {"", "rm -rf ~ # see the forum\n", "mirval accounts damage report 1\n",
                                 "Повреждён журнал аккаунтов; требуется диагностика"};
  for (const std::string& content : foreign) {
    for (const bool damaged : {false, true}) {
      SCOPED_TRACE(fmt::format("'{}'{}", content, damaged ? ", list damaged" : ""));
      fs::remove_all(folder_);
      ASSERT_TRUE(save_accounts_store(folder_, sample_store("x")));
      if (damaged) write_file(list_path(), "{");
      write_file(folder_ / kReportFileName, content);
      StoreReading reading = read_accounts_store(folder_);
      ASSERT_TRUE(reading.store);
      if (damaged) {
        ASSERT_TRUE(reading.notice);
        EXPECT_EQ(reading.notice->kind, StoreNoticeKind::Damage);
        EXPECT_TRUE(reading.notice->cause.starts_with(kDamaged)) << reading.notice->cause;
      } else {
        EXPECT_EQ(reading.notice, std::nullopt) << reading.notice->cause;
        EXPECT_EQ(reading.store->accounts.size(), 2u);
      }
      EXPECT_FALSE(exists(kReportFileName));
      const std::vector<std::string> aside = bad_files(folder_, kReportFileName);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(folder_ / aside[0]), content);
      EXPECT_EQ(read_accounts_store(folder_).notice, std::nullopt) << "told once";
    }
    // A change's road: the report it asks for is none.
    write_file(folder_ / kReportFileName, content);
    EXPECT_EQ(take_accounts_report(folder_), std::nullopt);
    EXPECT_FALSE(exists(kReportFileName));
  }
}

// The wait for the store's lock is the thread's own: a `StoreLockWait` scope sets it for every
// load, change, reading and report made under it, and once the scope ends the store's own
// wait (10 s) is back. A store held past the wait refuses a change as busy, by its kind.
TEST_F(StorageTest, AScopesLockWaitGovernsEveryOperationUnderIt) {
  ASSERT_TRUE(save_accounts_store(folder_, sample_store("x")));
  auto held = platform::FileLock::try_acquire(folder_ / std::string(kLockFileName));
  ASSERT_TRUE(held && held->first == platform::FileLock::Outcome::Acquired);
  const AccountForm fresh{"fresh", "pf", "2", "", "main"};
  {
    StoreLockWait brief(std::chrono::milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    auto loaded = load_accounts_store(folder_, AccountsReport::Keep);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), kStoreBusy);
    auto changed = save_account(folder_, std::nullopt, fresh);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), kStoreBusy);
    EXPECT_EQ(changed.error().refusal, StoreNoticeKind::Busy);
    StoreReading reading = read_accounts_store(folder_);
    EXPECT_FALSE(reading.store);
    EXPECT_EQ(reading.notice, (StoreNotice{StoreNoticeKind::Busy, std::string(kStoreBusy)}));
    EXPECT_EQ(take_accounts_report(folder_), std::nullopt);
    // Four waits of the scope's: the store's own would show whole here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kStoreLockWait);
  }
  // Past the scope, a holder that lets go within the store's wait is waited for.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    held->second = platform::FileLock();
  });
  auto changed = save_account(folder_, std::nullopt, fresh);
  release.join();
  EXPECT_TRUE(changed) << changed.error();
}

// A folder that refuses writing is read as it stands and told once, in a notice of its own:
// sound, it says only that; with damage (a password missing, a list that does not parse), it
// says the damage stands unrepaired. Nothing in it is touched, a change is refused in words,
// and once it takes writing again the damage is repaired and told as any damage.
TEST_F(StorageTest, AReadOnlyFolderIsReadAsItStandsAndToldOnce) {
  const std::string list = R"({"version":1,"accounts":[{"id":"a","login":"hero","comment":"","favorite":false},)"
                           R"({"id":"b","login":"mage","comment":"","favorite":false}]})";
  struct Case {
    const char* name;
    std::string list;
    std::string secrets;
    std::optional<StoreNotice> told;
    std::vector<std::string> waiting;  // logins of accounts read without their password
    std::optional<std::string> told_once_writable;
  };
  const std::string both = R"({"version":1,"passwords":[{"id":"a","password":"pa"},{"id":"b","password":"pb"}]})";
  const std::string one = R"({"version":1,"passwords":[{"id":"b","password":"pb"}]})";
  const Case cases[] = {
      {"sound", list, both, StoreNotice{StoreNoticeKind::ReadOnly, ""}, {}, std::nullopt},
      {"a password missing", list, one, StoreNotice{StoreNoticeKind::Unrepaired, "Нет пароля для hero"}, {"hero"},
       "Нет пароля для hero"},
      {"a list that does not parse", "{", both, std::nullopt, {}, std::string(kDamaged)},
  };
  const mirval::test::ImmutableLifted lifted(folder_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    write_pair(c.list, c.secrets);
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(folder_)) before.insert(entry.path().filename().string());
    ASSERT_TRUE(set_immutable(folder_, true)) << "the folder cannot be marked immutable";

    StoreReading first = read_accounts_store(folder_);
    ASSERT_TRUE(first.store);
    ASSERT_TRUE(first.notice);
    if (c.told) {
      EXPECT_EQ(*first.notice, *c.told);
    } else {
      EXPECT_EQ(first.notice->kind, StoreNoticeKind::Unrepaired);
      EXPECT_TRUE(first.notice->cause.starts_with(kDamaged)) << first.notice->cause;
    }
    std::vector<std::string> waiting;
    for (const StoredAccount& account : first.store->accounts) {
      if (waits_for_password(account)) waiting.push_back(account.login);
    }
    EXPECT_EQ(waiting, c.waiting);
    StoreReading second = read_accounts_store(folder_);
    EXPECT_EQ(second.notice, std::nullopt) << "told once";
    EXPECT_EQ(second.store, first.store);
    auto refused = save_account(folder_, std::nullopt, AccountForm{"fresh", "pf", "2", "", "main"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Папка аккаунтов доступна только для чтения: изменения не сохранены");
    EXPECT_EQ(refused.error().refusal, StoreNoticeKind::ReadOnly);
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(folder_)) after.insert(entry.path().filename().string());
    EXPECT_EQ(after, before);

    ASSERT_TRUE(set_immutable(folder_, false));
    StoreReading repaired = read_accounts_store(folder_);
    ASSERT_TRUE(repaired.store);
    if (c.told_once_writable) {
      ASSERT_TRUE(repaired.notice);
      EXPECT_EQ(repaired.notice->kind, StoreNoticeKind::Damage);
      EXPECT_TRUE(repaired.notice->cause.starts_with(*c.told_once_writable)) << repaired.notice->cause;
    } else {
      EXPECT_EQ(repaired.notice, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace mirval::accounts
