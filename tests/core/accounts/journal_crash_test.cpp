// Kills a child process (SIGKILL) at each step of a save's commit and checks that the
// next load finds the intended store and removes the journal.

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "accounts_fixture.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/account_operations.h"
#include "platform/fault_injection.h"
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

class JournalCrashTest : public test::AccountsTest {};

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
      bool temporary_left = false;
      for (const auto& entry : fs::directory_iterator(folder_)) {
        temporary_left = temporary_left || entry.path().filename().string().starts_with("accounts.commit.tmp-");
      }
      EXPECT_TRUE(temporary_left) << c.point;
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

// Every point a repair can be killed at, in order: the copies aside, the report, the
// journal's move, its commit, and the retirement of kept secrets files.
const char* const kRepairPoints[] = {
    "set-aside-copied",         "set-aside-reported",       "before-move:accounts.commit.json",
    "journal-commit",           "journal-secrets-replaced", "journal-list-replaced",
    "kept-secrets-filled",
};

// Loads until one succeeds (at most four), counting the failures that report `damage`.
struct Loads {
  std::optional<AccountsStore> store;
  int reports = 0;
  std::vector<std::string> other_failures;
};

Loads load_until_sound(const fs::path& folder, const std::string& damage) {
  Loads loads;
  for (int i = 0; i < 4 && !loads.store; ++i) {
    auto loaded = load_accounts_store(folder);
    if (loaded) {
      loads.store = std::move(*loaded);
    } else if (loaded.error() == damage) {
      ++loads.reports;
    } else {
      loads.other_failures.push_back(loaded.error());
    }
  }
  return loads;
}

// A load killed at any point of the repair of a damaged pair, and a repair whose save fails
// on a full disk: the loads that follow keep everything that could be read, report the
// damage exactly once, and keep nothing aside that the store holds.
TEST_F(JournalCrashTest, ARepairKilledAtAnyPointKeepsWhatWasReadableAndReportsOnce) {
  const std::string list = R"({"version":1,"accounts":[{"id":"a","login":"hero","comment":"","favorite":false},)"
                           R"({"id":"b","login":"mage","comment":"","favorite":false}]})";
  const std::string secrets = R"({"version":1,"passwords":[{"id":"b","password":"pb"}]})";
  AccountsStore expected;
  expected.accounts = {{"a", "hero", "2", "", "main", "", false}, {"b", "mage", "2", "", "main", "pb", false}};
  const std::string damage = "Нет пароля для hero";
  std::vector<std::string> roads(std::begin(kRepairPoints), std::end(kRepairPoints));
  roads.push_back("disk full");
  for (const std::string& road : roads) {
    SCOPED_TRACE(road);
    fs::remove_all(folder_);
    write_pair(list, secrets);
    const std::string secrets_before = read_file(secrets_path());
    if (road == "disk full") {
      platform::fault::inject(platform::fault::Op::Write, ENOSPC, 1, "accounts.commit");
      auto failed = load_accounts_store(folder_);
      platform::fault::clear();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
      bool kept = fs::exists(secrets_path()) && read_file(secrets_path()) == secrets_before;
      for (const auto& entry : fs::directory_iterator(folder_)) {
        kept = kept || (entry.path().filename().string().starts_with("secrets.bin.bad-") &&
                        read_file(entry.path()) == secrets_before);
      }
      EXPECT_TRUE(kept);
    } else {
      ASSERT_TRUE(killed_at(road, [&] { (void)load_accounts_store(folder_); }));
    }
    Loads loads = load_until_sound(folder_, damage);
    EXPECT_TRUE(loads.other_failures.empty()) << loads.other_failures.front();
    ASSERT_TRUE(loads.store);
    EXPECT_EQ(*loads.store, expected);
    EXPECT_EQ(loads.reports, 1);
    EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}), expected);
    EXPECT_FALSE(exists(kJournalFileName));
    EXPECT_FALSE(exists(kReportFileName));

    // The secrets went aside and were retired once the store held everything readable in them.
    for (const auto& entry : fs::directory_iterator(folder_)) {
      EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
    }
  }
}

// Two processes (the launcher and the migration receiver, say) loading one damaged store at
// the same moment: the repair runs once under the store's lock, nothing readable is lost,
// and the damage is reported by exactly one load.
TEST_F(JournalCrashTest, TwoProcessesLoadingOneDamagedStoreLoseNothingAndReportOnce) {
  const std::string list = R"({"version":1,"accounts":[{"id":"a","login":"hero","comment":"","favorite":false},)"
                           R"({"id":"b","login":"mage","comment":"","favorite":false}]})";
  AccountsStore expected;
  expected.accounts = {{"a", "hero", "2", "", "main", "", false}, {"b", "mage", "2", "", "main", "pb", false}};
  const std::string damage = "Нет пароля для hero";
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(folder_);
    write_pair(list, R"({"version":1,"passwords":[{"id":"b","password":"pb"}]})");
    int start[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      if (child == 0) {
        ::close(start[1]);
        char byte = 0;
        (void)::read(start[0], &byte, 1);  // returns when the parent closes its end
        auto loaded = load_accounts_store(folder_);
        const char outcome = loaded ? 's' : loaded.error() == damage ? 'r' : 'x';
        (void)::write(results[1], &outcome, 1);
        ::_exit(0);
      }
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t child : children) {
      int status = 0;
      mirval::test::reap_within(child, status);
    }
    ::close(results[1]);
    char outcomes[3] = {};
    ASSERT_EQ(::read(results[0], outcomes, 2), 2);
    ::close(results[0]);
    const std::string seen(outcomes, 2);
    EXPECT_EQ(seen.find('x'), std::string::npos) << seen;
    Loads later = load_until_sound(folder_, damage);
    ASSERT_TRUE(later.store);
    EXPECT_EQ(*later.store, expected);
    EXPECT_EQ(std::ranges::count(seen, 'r') + later.reports, 1) << seen;
  }
}

// One start under another key, and nothing entered there: back under the first key every
// password is back at once, and nothing is reported since nothing was lost.
TEST_F(JournalCrashTest, AStartUnderAnotherKeyLosesNoPassword) {
  AccountsStore stored;
  stored.accounts = {{"a", "hero", "2", "", "main", "pa", false}, {"b", "mage", "26", "", "main", "pb", false}};
  ASSERT_TRUE(save_accounts_store(folder_, stored));
  ::setenv("XDG_CONFIG_HOME", (temp_ / "other-session").c_str(), 1);
  EXPECT_FALSE(load_accounts_store(folder_));
  auto waiting = load_accounts_store(folder_);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->accounts.at(1).password, "");
  ::setenv("XDG_CONFIG_HOME", (temp_ / "config").c_str(), 1);
  for (int i = 0; i < 2; ++i) {
    auto back = load_accounts_store(folder_);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, stored);
  }
  EXPECT_NE(unprotect(read_file(secrets_path())).find("pb"), std::string::npos);
  // The kept copy that gave the passwords back is retired; the one sealed under the other
  // key stays for that key.
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (!entry.path().filename().string().starts_with("secrets.bin.bad-")) continue;
    ++kept;
    EXPECT_FALSE(protect_secrets(read_file(entry.path()), ProtectDirection::Unprotect));
  }
  EXPECT_EQ(kept, 1);
}

// Secrets sealed under a key this session does not hold (another XDG_CONFIG_HOME on the
// same data folder): that start reports the passwords as unreadable, and a kill anywhere in
// its repair changes nothing for the first key, under which every password comes back.
TEST_F(JournalCrashTest, PasswordsComeBackUnderTheirKeyAfterAStartUnderAnother) {
  AccountsStore stored;
  stored.accounts = {{"a", "hero", "2", "", "main", "pa", false}, {"b", "mage", "26", "", "main", "pb", false}};
  const std::string first_key = (temp_ / "config").string();
  const std::string other_key = (temp_ / "other-session").string();
  std::vector<std::string> roads(std::begin(kRepairPoints), std::end(kRepairPoints));
  roads.push_back("no kill");
  std::vector<std::string> killed;
  for (const std::string& road : roads) {
    SCOPED_TRACE(road);
    fs::remove_all(folder_);
    fs::remove_all(other_key);
    ::setenv("XDG_CONFIG_HOME", first_key.c_str(), 1);
    ASSERT_TRUE(save_accounts_store(folder_, stored));

    ::setenv("XDG_CONFIG_HOME", other_key.c_str(), 1);
    if (road == "no kill") {
      auto reported = load_accounts_store(folder_);
      ASSERT_FALSE(reported);
      EXPECT_EQ(reported.error(), "DPAPI: The data is invalid. (0x8007004A)");
    } else if (killed_at(road, [&] { (void)load_accounts_store(folder_); })) {
      killed.push_back(road);
    }
    // The session under the other key goes on: the accounts wait, a new one saves.
    (void)load_accounts_store(folder_);
    auto waiting = load_accounts_store(folder_);
    ASSERT_TRUE(waiting) << waiting.error();
    EXPECT_EQ(waiting->accounts.at(0).password, "");
    auto added = save_account(folder_, std::nullopt, AccountForm{"newbie", "pw-new", "2", "", "main"});
    ASSERT_TRUE(added) << added.error();

    // Under the first key every password it sealed is back; the one entered under the other
    // key is sealed under that key, and its loss is reported once.
    ::setenv("XDG_CONFIG_HOME", first_key.c_str(), 1);
    auto reported = load_accounts_store(folder_);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error(), "DPAPI: The data is invalid. (0x8007004A)");
    for (int i = 0; i < 2; ++i) {
      auto back = load_accounts_store(folder_);
      ASSERT_TRUE(back) << back.error();
      ASSERT_EQ(back->accounts.size(), 3u);
      EXPECT_EQ(back->accounts.at(0).password, "pa");
      EXPECT_EQ(back->accounts.at(1).password, "pb");
      EXPECT_EQ(back->accounts.at(2).login, "newbie");
      EXPECT_EQ(back->accounts.at(2).password, "") << "entered under the other key, sealed under it";
    }
  }
  // Every kill point lies on this repair's road: one never reached would test a plain load.
  EXPECT_EQ(killed, std::vector<std::string>(std::begin(kRepairPoints), std::end(kRepairPoints)));
}

}  // namespace
}  // namespace mirval::accounts

namespace mirval::accounts {
namespace {

// What a child process did with the store: how many of its steps failed, and the first
// failure's text.
struct ChildOutcome {
  int failures = 0;
  std::string first_failure;
};

// Two real processes at once: each runs `step(k, i)` for i < `steps` and writes how many
// failed, and the first failure, to a file of its own; they start together.
template <class Step>
std::vector<ChildOutcome> run_two_processes(const fs::path& out, int steps, Step step) {
  int start[2];
  if (::pipe(start) != 0) return {};
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = ::fork();
    if (children[k] == 0) {
      ::close(start[1]);
      char byte = 0;
      (void)::read(start[0], &byte, 1);  // returns when the parent closes its end
      ChildOutcome outcome;
      for (int i = 0; i < steps; ++i) {
        std::optional<std::string> failed = step(k, i);
        if (failed && outcome.failures++ == 0) outcome.first_failure = *failed;
      }
      mirval::test::write_file(out / std::to_string(k),
                               std::to_string(outcome.failures) + "\n" + outcome.first_failure);
      ::_exit(0);
    }
  }
  ::close(start[0]);
  ::close(start[1]);
  std::vector<ChildOutcome> outcomes;
  // Hundreds of saves each, beside each other, on a loaded machine: well over the event
  // limit, yet bounded below the test's own timeout for both of a test's runs.
  constexpr auto kWorkLimit = 3 * mirval::test::kEventLimit;
  for (int k = 0; k < 2; ++k) {
    int status = 0;
    mirval::test::reap_within(children[k], status, kWorkLimit);
    const fs::path file = out / std::to_string(k);
    ChildOutcome outcome{-1, "no outcome"};
    if (fs::exists(file)) {
      const std::string text = read_file(file);
      const auto newline = text.find('\n');
      outcome = ChildOutcome{std::stoi(text.substr(0, newline)), text.substr(newline + 1)};
    }
    outcomes.push_back(outcome);
  }
  return outcomes;
}

// Two processes each adding 300 accounts at once: every change succeeds (they wait for each
// other at the store's lock), none is lost, and the store saves afterwards. Beside them, a
// process that only loads always finds a store, never a failure, never fewer accounts.
TEST_F(JournalCrashTest, TwoProcessesChangingTheStoreAtOnceLoseNothing) {
  constexpr int kEach = 300;
  const fs::path out = temp_ / "outcomes";
  fs::create_directories(out);
  auto outcomes = run_two_processes(out, kEach, [&](int k, int i) -> std::optional<std::string> {
    auto added = save_account(folder_, std::nullopt,
                              AccountForm{fmt::format("p{}-{}", k, i), fmt::format("pw{}-{}", k, i), "2", "", "main"});
    if (added) return std::nullopt;
    return added.error().text;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const ChildOutcome& outcome : outcomes) EXPECT_EQ(outcome.failures, 0) << outcome.first_failure;
  auto loaded = load_accounts_store(folder_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->accounts.size(), 2u * kEach);
  for (const StoredAccount& account : loaded->accounts) EXPECT_EQ("pw" + account.login.substr(1), account.password);
  ASSERT_TRUE(save_account(folder_, std::nullopt, AccountForm{"after", "pw", "2", "", "main"}));
  EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}).accounts.size(), 2u * kEach + 1);

  // One saver beside a process that only loads.
  fs::remove_all(folder_);
  fs::remove_all(out);
  fs::create_directories(out);
  outcomes = run_two_processes(out, kEach, [&](int k, int i) -> std::optional<std::string> {
    if (k == 0) {
      auto added = save_account(folder_, std::nullopt, AccountForm{fmt::format("s{}", i), "pw", "2", "", "main"});
      return added ? std::nullopt : std::optional<std::string>(added.error().text);
    }
    static std::size_t seen = 0;
    auto store = load_accounts_store(folder_);
    if (!store) return store.error();
    if (store->accounts.size() < seen) return fmt::format("{} accounts after {}", store->accounts.size(), seen);
    seen = store->accounts.size();
    return std::nullopt;
  });
  ASSERT_EQ(outcomes.size(), 2u);
  for (const ChildOutcome& outcome : outcomes) EXPECT_EQ(outcome.failures, 0) << outcome.first_failure;
  EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}).accounts.size(), std::size_t{kEach});
}

}  // namespace
}  // namespace mirval::accounts
