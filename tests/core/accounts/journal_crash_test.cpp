// Kills a child process (SIGKILL) at each step of a save's commit and checks that the
// next load finds the intended store and removes the journal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts_fixture.h"
#include "core/accounts/accounts_storage.h"
#include "platform/kill_point.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using mirval::test::read_file;

AccountsStore store_named(const std::string& login) {
  AccountsStore store;
  store.accounts = {{"id-" + login, login, "2", "", "main", "pw-" + login, false}};
  return store;
}

class JournalCrashTest : public test::AccountsTest {
 protected:
  // Runs `step` in a forked child armed to die at `point`; true when it was killed there.
  template <class Step>
  bool killed_at(const std::string& point, Step step) {
    const pid_t child = ::fork();
    if (child == 0) {
      platform::fault::arm_kill_point(point);
      step();
      ::_exit(0);  // the point was never reached
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

TEST_F(JournalCrashTest, EveryKilledStepOfASaveLoadsToTheIntendedStore) {
  const AccountsStore old_store = store_named("old");
  const AccountsStore new_store = store_named("new");
  struct Case {
    std::string point;
    bool journal_left;
    bool secrets_new;
    bool list_new;
    const AccountsStore* expected;
  };
  const Case cases[] = {
      {"before-move:accounts.commit.json", false, false, false, &old_store},
      {"journal-commit", true, false, false, &new_store},
      {"journal-secrets-replaced", true, true, false, &new_store},
      {"journal-list-replaced", true, true, true, &new_store},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    ASSERT_TRUE(save_accounts_store(folder_, old_store));
    const std::string old_list = read_file(list_path());
    const std::string old_secrets = read_file(secrets_path());

    ASSERT_TRUE(killed_at(c.point, [&] { (void)save_accounts_store(folder_, new_store); })) << c.point;
    EXPECT_EQ(exists(kJournalFileName), c.journal_left) << c.point;
    EXPECT_EQ(read_file(list_path()) != old_list, c.list_new) << c.point;
    EXPECT_EQ(read_file(secrets_path()) != old_secrets, c.secrets_new) << c.point;
    if (!c.journal_left) {
      EXPECT_TRUE(exists("accounts.commit.tmp")) << c.point;
    }

    auto loaded = load_accounts_store(folder_);
    ASSERT_TRUE(loaded) << c.point << ": " << loaded.error();
    EXPECT_EQ(*loaded, *c.expected) << c.point;
    EXPECT_FALSE(exists(kJournalFileName)) << c.point;
    EXPECT_EQ(list_on_disk().accounts.at(0).login, c.expected->accounts.at(0).login) << c.point;
    EXPECT_EQ(secrets_on_disk().passwords.at(0).password, c.expected->accounts.at(0).password) << c.point;
  }
}

TEST_F(JournalCrashTest, ALoadKilledWhileCommittingIsFinishedByTheNextLoad) {
  ASSERT_TRUE(save_accounts_store(folder_, store_named("old")));
  ASSERT_TRUE(killed_at("journal-commit", [&] { (void)save_accounts_store(folder_, store_named("new")); }));
  ASSERT_TRUE(killed_at("journal-secrets-replaced", [&] { (void)load_accounts_store(folder_); }));
  EXPECT_TRUE(exists(kJournalFileName));
  auto loaded = load_accounts_store(folder_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, store_named("new"));
  EXPECT_FALSE(exists(kJournalFileName));
}

// A load killed while it sets a damaged pair aside, or while it saves what it kept of it:
// the loads that follow finish the work (reporting the damage at most once more), and one
// stamp holds both files as they were.
TEST_F(JournalCrashTest, ALoadKilledWhileSettingDamageAsideIsFinishedByTheNextLoads) {
  const AccountsStore stored = store_named("kept");
  AccountsStore kept = stored;
  kept.accounts.at(0).password.clear();
  struct Case {
    std::string point;
    bool list_damaged;
  };
  const Case cases[] = {
      {"set-aside-list-copied", true},     {"set-aside-secrets-moved", true},
      {"set-aside-list-copied", false},    {"set-aside-secrets-moved", false},
      {"journal-commit", false},           {"journal-secrets-replaced", false},
      {"journal-list-replaced", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point + (c.list_damaged ? ", list damaged" : ", secrets damaged"));
    fs::remove_all(folder_);
    ASSERT_TRUE(save_accounts_store(folder_, stored));
    if (c.list_damaged) {
      mirval::test::write_file(list_path(), "{\"version\":1,");
    } else {
      mirval::test::write_file(secrets_path(), protect(R"({"version":7,"passwords":[]})"));
    }
    const std::string list_before = read_file(list_path());
    const std::string secrets_before = read_file(secrets_path());

    ASSERT_TRUE(killed_at(c.point, [&] { (void)load_accounts_store(folder_); }));
    auto loaded = load_accounts_store(folder_);
    if (!loaded) loaded = load_accounts_store(folder_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c.list_damaged ? new_accounts_store() : kept);
    EXPECT_FALSE(exists(kJournalFileName));

    bool pair_found = false;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      const std::string prefix = std::string(kListFileName) + ".bad-";
      if (!name.starts_with(prefix)) continue;
      const fs::path secrets_aside = folder_ / (std::string(kSecretsFileName) + ".bad-" + name.substr(prefix.size()));
      pair_found = pair_found || (read_file(entry.path()) == list_before && fs::exists(secrets_aside) &&
                                  read_file(secrets_aside) == secrets_before);
    }
    EXPECT_TRUE(pair_found);
  }
}

}  // namespace
}  // namespace mirval::accounts
