/*
 * Checks the default accounts store, the validation of servers and public accounts, the making of
 * ids, and the protection of secret text. The first groups call plain functions and compare
 * results or exact Russian error texts. The protection tests run on a fixture and steer the code
 * through XDG_CONFIG_HOME, which is process-wide, so the order of setenv and protect_secrets calls
 * decides what each result proves.
 */
#include "core/accounts/accounts_store.h"

#include <gtest/gtest.h>

#include <set>

#include "accounts_fixture.h"
#include "core/accounts/secrets_protection.h"

namespace mirval::accounts {
namespace {

constexpr std::string_view kListDamaged = "Повреждён список аккаунтов, требуется диагностика";
constexpr std::string_view kUnknownServer = "Неизвестный сервер аккаунта";

TEST(AccountsStoreTest, DefaultStoreHoldsOnlyTheMainList) {
  AccountsStore store = new_accounts_store();
  ASSERT_EQ(store.tabs.size(), 1u);
  EXPECT_EQ(store.tabs[0], (StoredTab{"main", "Основной"}));
  EXPECT_EQ(store.default_server, "2");
  EXPECT_TRUE(store.accounts.empty() && store.keybinds.empty() && store.shortcuts.empty() && store.launch_times.empty());
}

TEST(AccountsStoreTest, ServerCheckAcceptsOnlyTheExactIds) {
  // The fallback "x" is not in the list, so a refusal can't pass for a match, even for the empty
  // id, which is accepted.
  for (std::string_view server : {"1", "2", "26", ""}) EXPECT_EQ(check_account_server(server).value_or("x"), server);
  // Near misses rule out trimming (" 2"), numeric parsing ("02") and prefix matching ("262").
  for (std::string_view server : {" 2", "02", "3", "2 ", "262", "Соррел"}) {
    auto checked = check_account_server(server);
    // The assertion ends the test before error() is read from a result that holds a value.
    ASSERT_FALSE(checked) << server;
    EXPECT_EQ(checked.error(), kUnknownServer);
  }
}

TEST(AccountsStoreTest, PublicAccountChecksInOrder) {
  const std::string cyrillic18 = "абвгдеёжзийклмнопр";
  // Each letter takes two bytes in UTF-8, so 18 letters make 36 bytes. One more letter is refused
  // below, which pins the comment limit to 18 characters, not bytes.
  ASSERT_EQ(cyrillic18.size(), 36u);
  struct Case {
    PublicAccount account;
    std::string_view error;  // empty: passes
  };
  auto account = [](std::string id, std::string login, std::string server, std::string comment) {
    return PublicAccount{std::move(id), std::move(login), std::move(server), std::move(comment), false, "main"};
  };
  // The id with a null byte is built with an explicit length of 3; from the bare literal the
  // string would end after "a" and be a valid id.
  const Case cases[] = {
      {account("a-1", "player", "2", cyrillic18), ""},
      {account("a-1", "player", "", ""), ""},
      {account("a-1", "player", "2", cyrillic18 + "с"), kListDamaged},
      {account("", "player", "2", ""), kListDamaged},
      {account("a-1", "", "2", ""), kListDamaged},
      {account("a/1", "player", "2", ""), kListDamaged},
      {account("a\\1", "player", "2", ""), kListDamaged},
      {account(std::string("a\0b", 3), "player", "2", ""), kListDamaged},
      {account("a-1", "player", "3", ""), kUnknownServer},
      // The server is checked first.
      {account("a/1", "", "3", cyrillic18 + "с"), kUnknownServer},
  };
  for (const Case& c : cases) {
    auto checked = check_public_account(c.account);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.account.id << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.account.id;
      EXPECT_EQ(checked.error(), c.error) << c.account.id;
    }
  }
}

// Lower-case hexadecimal without leading zeros.
bool is_hex_number(std::string_view text) {
  // The empty check comes first because text[0] is read last. "0" passes, "0a" does not.
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         (text == "0" || text[0] != '0');
}

TEST(AccountsStoreTest, NewIdsAreHexTimeAndCounterAndNeverRepeat) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_account_id();
    const auto hyphen = id.find('-');
    // Without this stop, npos + 1 would wrap to 0 and the whole id would be taken as the counter.
    ASSERT_NE(hyphen, std::string::npos) << id;
    // The time part may not be zero, while the counter after the hyphen may be.
    EXPECT_TRUE(is_hex_number(id.substr(0, hyphen)) && id.substr(0, hyphen) != "0") << id;
    EXPECT_TRUE(is_hex_number(id.substr(hyphen + 1))) << id;
    ids.insert(std::move(id));
  }
  // The set drops duplicates, so one repeat would leave 999.
  EXPECT_EQ(ids.size(), 1000u);
}

class ProtectSecretsTest : public test::AccountsTest {};

TEST_F(ProtectSecretsTest, OneMebibyteIsProtectedOneByteMoreIsRefused) {
  const std::string exact(kMaxAccountsFileBytes, 'x');
  auto blob = protect_secrets(exact, ProtectDirection::Protect);
  ASSERT_TRUE(blob) << blob.error();
  for (auto direction : {ProtectDirection::Protect, ProtectDirection::Unprotect}) {
    auto refused = protect_secrets(exact + "x", direction);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Файл аккаунтов слишком большой");
  }
  // Refused before the system is asked: no key was created for it.
  ::setenv("XDG_CONFIG_HOME", (temp_ / "unused").c_str(), 1);
  EXPECT_FALSE(protect_secrets(exact + "x", ProtectDirection::Protect));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "unused"));
}

TEST_F(ProtectSecretsTest, AnotherUsersBlobAndAChangedByteFailWithTheSystemText) {
  const std::string blob = protect("{\"version\":1,\"passwords\":[]}");
  std::string changed = blob;
  // Flipping the lowest bit changes the byte whatever its value and keeps the blob's length.
  changed[changed.size() / 2] ^= 0x01;
  ::setenv("XDG_CONFIG_HOME", (temp_ / "other-user").c_str(), 1);
  auto other_user = protect_secrets(blob, ProtectDirection::Unprotect);
  ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
  auto tampered = protect_secrets(changed, ProtectDirection::Unprotect);
  for (const auto& failed : {other_user, tampered}) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("DPAPI: ")) << failed.error();
    const std::string& text = failed.error();
    // The tail is 13 characters: 4 for " (0x", 8 upper-case digits and 1 for ")". A shorter text
    // would make the unsigned subtraction wrap, and the strict comparison also demands text before
    // the code.
    ASSERT_GT(text.size(), 13u);
    const std::string code = text.substr(text.size() - 13);
    EXPECT_TRUE(code.starts_with(" (0x") && code.ends_with(")") &&
                code.substr(4, 8).find_first_not_of("0123456789ABCDEF") == std::string::npos)
        << text;
  }
}

TEST_F(ProtectSecretsTest, AnEmptyResultIsNoBuffer) {
  // Protecting empty text works; it is the way back that reports an error, so callers can't
  // round-trip an empty string.
  auto empty = protect_secrets(protect(""), ProtectDirection::Unprotect);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "DPAPI вернул пустой буфер");
}

}  // namespace
}  // namespace mirval::accounts
