// The account store's rule over any damage, checked on made-up states: from a sound store
// under key A, a seeded generator makes a state of the accounts folder by a random mix of
// damage moves (byte flips and cuts in any file, a file swapped with the same file of
// another save, a file deleted, a record or an id repeated, modes and file types, a link, a
// start under key B, a kill at a kill point, a second process changing the store at the
// same time), then loads and saves, and checks:
//   (a) after at most one report a save succeeds and a later load returns it;
//   (b) every password that opens under the current key in the damaged folder is in the
//       store (or a newer one is), or stays in a kept file that opens under that key; and
//       an account whose password the player just changed under key B waits for it under
//       key A rather than going back to the one replaced;
//   (c) the report is given once;
//   (d) kept files stay few.
// MIRVAL_ACCOUNT_STATES sets how many states run, and MIRVAL_ACCOUNT_SEED the first seed;
// "fresh" draws one for each run (tools/stress.sh does, so its repeated runs meet new states).
// A failure names its seed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "accounts_fixture.h"
#include "core/accounts/account_files.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/secrets_protection.h"
#include "platform/fault_injection.h"
#include "platform/kill_point.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using mirval::test::read_file;
using mirval::test::write_file;

// Passwords by account id.
using Passwords = std::map<std::string, std::set<std::string>>;

void add_passwords(Passwords& into, const std::string& blob) {
  auto clear = open_secrets(blob);
  if (!clear) return;
  auto secrets = parse_secret_file(*clear);
  if (!secrets || secrets->version != 1) return;
  for (const Secret& secret : secrets->passwords) {
    if (!secret.password.empty() && !has_nul(secret.password)) into[secret.id].insert(secret.password);
  }
}

// Every password that opens under the key at hand in the folder's regular files (a link is
// never followed, so what only a link reaches does not count): the secrets, the journal and
// the kept copies of both.
Passwords readable_passwords(const fs::path& folder, bool kept_only) {
  Passwords found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    const bool kept = name.find(".bad-") != std::string::npos;
    if (kept_only && !kept) continue;
    if (name.starts_with("secrets.bin") && (kept || name == "secrets.bin")) {
      add_passwords(found, read_file(entry.path()));
    } else if (name.starts_with("accounts.commit.json") && (kept || name == "accounts.commit.json")) {
      if (auto journal = parse_transaction(read_file(entry.path()))) add_passwords(found, journal->protected_secrets);
    }
  }
  return found;
}

std::map<std::string, int> kept_per_kind(const fs::path& folder) {
  std::map<std::string, int> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const auto mark = name.find(".bad-");
    if (mark != std::string::npos) ++kept[name.substr(0, mark)];
  }
  return kept;
}

// The bytes one save writes.
struct SaveBytes {
  std::string list;
  std::string secrets;
  std::string journal;
};

enum class Move {
  Flip, Cut, Swap, Delete, RepeatRecord, RepeatId, KeyMode, StoreMode, Folder, Link, Journal,
  StartUnderB, TypedUnderB, Kill, SecondProcess,
};
constexpr std::array kMoveNames = {"flip",   "cut",  "swap",    "delete",        "repeat record", "repeat id",
                                   "key mode", "store mode", "folder", "link", "journal", "start under B",
                                   "typed under B", "kill", "second process"};

const char* const kKillPoints[] = {
    "set-aside-reported", "set-aside-copied",  "before-move:accounts.commit.json", "journal-commit",
    "journal-secrets-replaced", "journal-list-replaced", "kept-secrets-filled",     "before-move:accounts.report.txt",
};

class DamageGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a memory file system when there is one: the rule is about what the files hold, and
    // thousands of states would otherwise wait on the disk's flushes.
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : temp_.path().string();
    std::string pattern = base + "/mirval-accounts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / "accounts";
    use_key('A');
    AccountsStore first;
    first.accounts = {{"a", "hero", "2", "", "main", "pa", false},
                      {"b", "mage", "26", "маг", "main", "pb", true},
                      {"c", "tank", "1", "", "main", "pc", false}};
    first.tabs.push_back({"t", "Твинки"});
    AccountsStore second = first;
    second.accounts[1].password = "pb-new";
    second.accounts.push_back({"d", "rogue", "2", "", "t", "pd", false});
    first_ = first;
    saves_[0] = bytes_of(first);
    saves_[1] = bytes_of(second);
    fs::remove_all(folder_);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  void use_key(char key) { ::setenv("XDG_CONFIG_HOME", (root_ / fmt::format("key-{}", key)).c_str(), 1); }
  fs::path key_file(char key) const {
    return root_ / fmt::format("key-{}", key) / "mirval-data-protection" / "user.key";
  }

  SaveBytes bytes_of(const AccountsStore& store) {
    const fs::path scratch = root_ / "scratch";
    fs::remove_all(scratch);
    EXPECT_TRUE(save_accounts_store(scratch, store));
    SaveBytes bytes{read_file(scratch / kListFileName), read_file(scratch / kSecretsFileName), ""};
    bytes.journal = write_transaction(Transaction{1, bytes.list, bytes.secrets});
    fs::remove_all(scratch);
    return bytes;
  }

  // A regular store file of the folder, picked at random; nothing when there is none.
  std::optional<fs::path> pick_file(std::mt19937_64& random) const {
    std::vector<fs::path> files;
    for (std::string_view name : {kListFileName, kSecretsFileName, kJournalFileName}) {
      if (fs::is_regular_file(fs::symlink_status(folder_ / name))) files.push_back(folder_ / name);
    }
    if (files.empty()) return std::nullopt;
    return files[random() % files.size()];
  }

  // Absent or a regular file: a link or a folder in the place is left as it is.
  static bool writable(const fs::path& path) {
    const auto status = fs::symlink_status(path);
    return !fs::exists(status) || fs::is_regular_file(status);
  }

  // Changes the list's records in place, when it parses.
  template <class Edit>
  void edit_list(Edit edit) {
    if (!fs::is_regular_file(fs::symlink_status(folder_ / kListFileName))) return;
    auto list = parse_list_file(read_file(folder_ / kListFileName));
    if (!list || list->accounts.size() < 2) return;
    edit(*list);
    if (auto text = write_list_file(*list)) write_file(folder_ / kListFileName, *text);
  }


  // Applies one move; gives the child of a second process still running, if it started one.
  std::optional<pid_t> apply(Move move, std::mt19937_64& random) {
    auto file = pick_file(random);
    switch (move) {
      case Move::Flip:
        if (file) {
          std::string bytes = read_file(*file);
          if (!bytes.empty()) bytes[random() % bytes.size()] ^= static_cast<char>(1 << (random() % 8));
          write_file(*file, bytes);
        }
        break;
      case Move::Cut:
        if (file) {
          std::string bytes = read_file(*file);
          write_file(*file, bytes.substr(0, bytes.empty() ? 0 : random() % bytes.size()));
        }
        break;
      case Move::Swap: {
        const SaveBytes& other = saves_[random() % 2];
        const int which = static_cast<int>(random() % 2);
        const fs::path target = folder_ / (which == 0 ? kListFileName : kSecretsFileName);
        if (writable(target)) write_file(target, which == 0 ? other.list : other.secrets);
        break;
      }
      case Move::Delete:
        if (file) fs::remove(*file);
        break;
      case Move::RepeatRecord:
        edit_list([&](ListFile& list) { list.accounts.push_back(list.accounts[random() % list.accounts.size()]); });
        break;
      case Move::RepeatId:
        edit_list([](ListFile& list) { list.accounts[1].id = list.accounts[0].id; });
        break;
      case Move::KeyMode:
        if (fs::exists(key_file('A'))) ::chmod(key_file('A').c_str(), random() % 2 ? 0644 : 0640);
        break;
      case Move::StoreMode:
        if (file) ::chmod(file->c_str(), random() % 2 ? 0644 : 0400);
        break;
      case Move::Folder:
        if (file) {
          fs::remove(*file);
          fs::create_directories(*file / "inside");
        }
        break;
      case Move::Link:
        if (file) {
          const fs::path copy = root_ / "elsewhere" / file->filename();
          write_file(copy, read_file(*file));
          fs::remove(*file);
          fs::create_symlink(copy, *file);
        }
        break;
      case Move::Journal:
        if (writable(folder_ / kJournalFileName)) write_file(folder_ / kJournalFileName, saves_[1].journal);
        break;
      case Move::StartUnderB:
      case Move::TypedUnderB: {
        use_key('B');
        if (random() % 2) fs::remove_all(key_file('B').parent_path());  // B's first start
        (void)load_accounts_store(folder_);
        if (move == Move::TypedUnderB) {
          auto store = load_accounts_store(folder_);
          if (store && !store->accounts.empty()) {
            const StoredAccount& account = store->accounts[random() % store->accounts.size()];
            if (save_account(folder_, account.id,
                             AccountForm{account.login, "typed-under-b", account.server, account.comment,
                                         account.tab_id})) {
              typed_ = account.id;
            }
          }
        }
        use_key('A');
        break;
      }
      case Move::Kill: {
        const std::string point = kKillPoints[random() % std::size(kKillPoints)];
        const bool saving = random() % 2;
        (void)killed_at(point, [&] {
          if (saving) {
            auto store = load_accounts_store(folder_);
            if (!store) store = load_accounts_store(folder_);
            if (store) {
              store->accounts.push_back({"k", "killed", "2", "", "main", "pk", false});
              (void)save_accounts_store(folder_, *store);
            }
          } else {
            (void)load_accounts_store(folder_);
          }
        });
        break;
      }
      case Move::SecondProcess: {
        const pid_t child = ::fork();
        if (child == 0) {
          std::string added;
          for (int i = 0; i < 5; ++i) {
            auto done = save_account(folder_, std::nullopt, AccountForm{fmt::format("second{}", i), "p2", "2", "", "main"});
            if (done) added += fmt::format("second{}\n", i);
          }
          write_file(root_ / "second.txt", added);
          ::_exit(0);
        }
        return child;
      }
    }
    return std::nullopt;
  }

  mirval::test::TempDir temp_;
  fs::path root_;
  fs::path folder_;
  std::array<SaveBytes, 2> saves_;
  AccountsStore first_;  // what saves_[0] holds
  // The account whose password the last move typed under key B.
  std::optional<std::string> typed_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

TEST_F(DamageGeneratorTest, EveryMadeUpDamageEndsInAStoreThatSavesAndKeepsEveryReadablePassword) {
  const std::uint64_t states = env_number("MIRVAL_ACCOUNT_STATES", 2000);
  const char* seed_text = std::getenv("MIRVAL_ACCOUNT_SEED");
  const std::uint64_t first_seed = seed_text && std::string_view(seed_text) == "fresh"
                                       ? std::uint64_t{std::random_device{}()} % 1'000'000 * 10'000
                                       : env_number("MIRVAL_ACCOUNT_SEED", 1);
  std::map<std::string, int> tally;
  int reported = 0;
  int typed_checked = 0;
  for (std::uint64_t seed = first_seed; seed < first_seed + states; ++seed) {
    std::mt19937_64 random(seed);
    fs::remove_all(folder_);
    fs::remove_all(root_ / "second.txt");
    use_key('A');
    write_file(folder_ / kListFileName, saves_[0].list);
    write_file(folder_ / kSecretsFileName, saves_[0].secrets);
    // Process moves are dearer: about one state in six has one.
    const int moves = 1 + static_cast<int>(random() % 3);
    std::optional<pid_t> second;
    std::string trace;
    std::optional<std::string> typed_last;
    std::set<std::string> replaced;  // accounts whose password the player changed under B
    for (int m = 0; m < moves; ++m) {
      const bool process = random() % 6 == 0;
      const Move move = process ? (random() % 3 == 0 ? Move::SecondProcess : Move::Kill)
                                : static_cast<Move>(random() % static_cast<unsigned>(Move::Kill));
      trace += std::string(kMoveNames[static_cast<std::size_t>(move)]) + "; ";
      ++tally[kMoveNames[static_cast<std::size_t>(move)]];
      // The second process runs beside the loads that follow; the moves before it stand for
      // what the folder held when it started (nothing writes behind its lock meanwhile).
      typed_.reset();
      if (auto child = apply(move, random)) {
        second = child;
        break;
      }
      typed_last = typed_;
      if (typed_) replaced.insert(*typed_);
    }
    SCOPED_TRACE(fmt::format("seed {}: {}", seed, trace));
    const Passwords before = second ? Passwords{} : readable_passwords(folder_, false);

    // (a), (c): at most one report, then loads succeed.
    std::optional<AccountsStore> store;
    std::vector<std::string> failures;
    for (int attempt = 0; attempt < 3 && !store; ++attempt) {
      auto loaded = load_accounts_store(folder_);
      if (loaded) {
        store = std::move(*loaded);
      } else {
        failures.push_back(loaded.error());
      }
    }
    ASSERT_TRUE(store) << fmt::format("{}", fmt::join(failures, " | "));
    ASSERT_LE(failures.size(), 1u) << fmt::format("{}", fmt::join(failures, " | "));
    reported += static_cast<int>(failures.size());
    if (typed_last && !second) {
      ++typed_checked;
      auto account = std::ranges::find(store->accounts, *typed_last, &StoredAccount::id);
      ASSERT_NE(account, store->accounts.end());
      EXPECT_TRUE(waits_for_password(*account)) << "the password replaced under B came back: " << account->password;
      EXPECT_EQ(failures.size(), 1u) << "the player was not told";
    }

    // (b): every password readable before is in the store (or a newer one is), or is kept.
    auto check_kept = [&](const AccountsStore& now, const std::string& when) {
      if (second) return;
      const Passwords kept = readable_passwords(folder_, true);
      for (const auto& [id, passwords] : before) {
        auto account = std::ranges::find(now.accounts, id, &StoredAccount::id);
        const bool has_one = account != now.accounts.end() && !account->password.empty();
        if (has_one) {
          EXPECT_TRUE(passwords.contains(account->password) || account->password == "typed-under-b")
              << when << ": " << id << " holds a password from nowhere";
          continue;
        }
        // A password the player replaced may go once the account waits for the newer one.
        if (account != now.accounts.end() && replaced.contains(id)) continue;
        for (const std::string& password : passwords) {
          EXPECT_TRUE(kept.contains(id) && kept.at(id).contains(password))
              << when << ": the password of " << id << " is lost";
        }
      }
    };
    check_kept(*store, "after the load");

    if (second) {
      int status = 0;
      mirval::test::reap_within(*second, status);
    }
    // (a): a change saves, and a later load returns it without a report.
    auto changed = save_account(folder_, std::nullopt, AccountForm{"fresh", "pf", "2", "", "main"});
    ASSERT_TRUE(changed) << changed.error();
    auto again = load_accounts_store(folder_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *changed);
    check_kept(*again, "after a save");
    if (second) {
      for (std::string line; const char c : read_file(root_ / "second.txt")) {
        if (c != '\n') {
          line += c;
          continue;
        }
        EXPECT_NE(std::ranges::find(again->accounts, line, &StoredAccount::login), again->accounts.end()) << line;
        line.clear();
      }
    }
    // (d): a few kept files of each kind at most.
    for (const auto& [kind, count] : kept_per_kind(folder_)) EXPECT_LE(count, 3) << kind;
    if (HasFailure()) break;
  }
  std::string moves;
  for (const auto& [name, count] : tally) moves += fmt::format(" {}={}", name, count);
  std::cout << fmt::format("{} states from seed {}, {} reports, {} ending in a password typed under B; moves:{}\n",
                           states, first_seed, reported, typed_checked, moves);
}


// The damage the generator's moves stand for, as rows: each found a fault of the last round.
// (Two processes changing the store at once have their own test beside the kill tests.)
TEST_F(DamageGeneratorTest, ExamplesOfTheRuleHoldAsRows) {
  const std::string hero_mage =
      R"({"version":1,"accounts":[{"id":"a","login":"hero","comment":"","favorite":false},)"
      R"({"id":"b","login":"mage","comment":"абвгдеёжзийклмнопрс","favorite":false}]})";
  const std::string hero_waits = R"({"version":1,"passwords":[{"id":"a","password":""},{"id":"b","password":"pm"}]})";
  const std::string hero_has = R"({"version":1,"passwords":[{"id":"a","password":"pa"},{"id":"b","password":"pm"}]})";
  auto protect = [](std::string_view clear) { return protect_secrets(clear, ProtectDirection::Protect).value_or(""); };
  // Loads until one succeeds; at most one failure (the report) may come first.
  auto settle = [&]() -> AccountsStore {
    auto first = load_accounts_store(folder_);
    if (first) return *first;
    auto second = load_accounts_store(folder_);
    EXPECT_TRUE(second) << first.error() << " | " << second.error();
    return second.value_or(AccountsStore{});
  };
  int fresh = 0;
  auto saves_again = [&] {
    auto added =
        save_account(folder_, std::nullopt, AccountForm{fmt::format("fresh{}", fresh++), "pf", "2", "", "main"});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}), *added);
  };
  auto kept_holds = [&](const std::string& id, const std::string& password) {
    const Passwords kept = readable_passwords(folder_, true);
    return kept.contains(id) && kept.at(id).contains(password);
  };
  auto sound_store = [&] {
    write_file(folder_ / kListFileName, saves_[0].list);
    write_file(folder_ / kSecretsFileName, saves_[0].secrets);
  };
  struct Row {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"1: a rule break beside an account waiting for its password keeps the dropped password",
       [&] {
         write_file(folder_ / kListFileName, hero_mage);
         write_file(folder_ / kSecretsFileName, protect(hero_waits));
         settle();
         settle();
         EXPECT_TRUE(kept_holds("b", "pm"));
         saves_again();
         EXPECT_TRUE(kept_holds("b", "pm"));
       }},
      {"1: the dropped password outlives a start under another key",
       [&] {
         write_file(folder_ / kListFileName, hero_mage);
         write_file(folder_ / kSecretsFileName, protect(hero_has));
         settle();
         use_key('B');
         settle();
         use_key('A');
         settle();
         EXPECT_TRUE(kept_holds("b", "pm"));
       }},
      {"2: a damaged journal is set aside, never a dead end",
       [&] {
         for (std::string journal :
              {saves_[1].journal.substr(0, saves_[1].journal.size() / 2), std::string(), std::string("\x01\x02"),
               write_transaction(Transaction{2, saves_[1].list, saves_[1].secrets})}) {
           sound_store();
           write_file(folder_ / kJournalFileName, journal);
           EXPECT_EQ(settle().accounts.size(), 3u);
           saves_again();
         }
         sound_store();
         auto list = parse_list_file(saves_[1].list).value();
         list.accounts[0].server = "3";
         write_file(folder_ / kJournalFileName,
                    write_transaction(Transaction{1, write_list_file(list).value(), saves_[1].secrets}));
         settle();
         saves_again();
       }},
      {"3: a repeated id never shares a password, and the next change commits",
       [&] {
         auto list = parse_list_file(saves_[0].list).value();
         list.accounts[1].id = list.accounts[0].id;
         write_file(folder_ / kListFileName, write_list_file(list).value());
         write_file(folder_ / kSecretsFileName, saves_[0].secrets);
         const AccountsStore store = settle();
         EXPECT_EQ(std::ranges::count(store.accounts, std::string("a"), &StoredAccount::id), 1);
         EXPECT_EQ(std::ranges::count(store.accounts, std::string("pa"), &StoredAccount::password), 1);
         saves_again();
         saves_again();
       }},
      {"4: a journal kept aside under one key is read again under its own",
       [&] {
         use_key('B');
         sound_store();
         settle();  // the pair sealed under A goes aside; B's key is made by the save
         auto store = load_accounts_store(folder_).value();
         std::ranges::find(store.accounts, std::string("a"), &StoredAccount::id)->password = "saved-under-b";
         ASSERT_TRUE(killed_at("journal-commit", [&] { (void)save_accounts_store(folder_, store); }));
         use_key('A');
         settle();
         use_key('B');
         const AccountsStore back = settle();
         EXPECT_EQ(std::ranges::find(back.accounts, std::string("a"), &StoredAccount::id)->password, "saved-under-b");
       }},
      {"5: the user's key with a loose mode is used; a key that is a folder is a damaged key",
       [&] {
         sound_store();
         ::chmod(key_file('A').c_str(), 0644);
         const AccountsStore store = settle();
         EXPECT_EQ(std::ranges::find(store.accounts, std::string("a"), &StoredAccount::id)->password, "pa");
         saves_again();
         fs::remove(key_file('A'));
         fs::create_directories(key_file('A'));
         settle();
         saves_again();
       }},
      {"6: a link or a folder in a store file's place is set aside, never followed",
       [&] {
         for (std::string_view name : {kListFileName, kSecretsFileName}) {
           fs::remove_all(folder_);
           sound_store();
           const fs::path copy = root_ / "elsewhere" / name;
           write_file(copy, read_file(folder_ / name));
           fs::remove(folder_ / name);
           fs::create_symlink(copy, folder_ / name);
           settle();
           saves_again();
           EXPECT_EQ(read_file(copy), name == kListFileName ? saves_[0].list : saves_[0].secrets);
         }
         fs::remove_all(folder_);
         sound_store();
         fs::remove(folder_ / kListFileName);
         fs::create_directories(folder_ / kListFileName);
         settle();
         saves_again();
       }},
      {"10: a password changed under another key waits under the first, and is told",
       [&] {
         ASSERT_TRUE(save_accounts_store(folder_, first_));  // sealed under this row's key A
         use_key('B');
         settle();  // A's secrets go aside: every account waits under B
         ASSERT_TRUE(save_account(folder_, "a", AccountForm{"hero", "newpa", "2", "", "main"}));
         use_key('A');
         EXPECT_FALSE(load_accounts_store(folder_)) << "the player is told";
         const AccountsStore under_a = settle();
         EXPECT_TRUE(waits_for_password(*std::ranges::find(under_a.accounts, std::string("a"), &StoredAccount::id)));
         EXPECT_EQ(std::ranges::find(under_a.accounts, std::string("b"), &StoredAccount::id)->password, "pb");
         EXPECT_TRUE(load_accounts_store(folder_)) << "told once";
         use_key('B');
         const AccountsStore under_b = settle();
         EXPECT_EQ(std::ranges::find(under_b.accounts, std::string("a"), &StoredAccount::id)->password, "newpa");
         saves_again();
         // Under one key too: secrets older than the list's password, put back from a copy.
         fs::remove_all(folder_);
         use_key('A');
         ASSERT_TRUE(save_accounts_store(folder_, first_));
         const std::string older = read_file(folder_ / kSecretsFileName);
         ASSERT_TRUE(save_account(folder_, "a", AccountForm{"hero", "pa2", "2", "", "main"}));
         write_file(folder_ / kSecretsFileName, older);
         EXPECT_FALSE(load_accounts_store(folder_)) << "the player is told";
         const AccountsStore restored = settle();
         EXPECT_TRUE(waits_for_password(*std::ranges::find(restored.accounts, std::string("a"), &StoredAccount::id)));
         EXPECT_EQ(std::ranges::find(restored.accounts, std::string("c"), &StoredAccount::id)->password, "pc");
         saves_again();
       }},
      {"8: kept copies stay few over starts alternating two keys and loads on a full disk",
       [&] {
         sound_store();
         for (int start = 0; start < 20; ++start) {
           use_key(start % 2 ? 'A' : 'B');
           settle();
         }
         use_key('A');
         write_file(folder_ / kListFileName, "{");
         for (int load = 0; load < 5; ++load) {
           platform::fault::inject(platform::fault::Op::Write, ENOSPC, 1, "accounts.commit");
           (void)load_accounts_store(folder_);
           platform::fault::clear();
         }
         settle();
         for (const auto& [kind, count] : kept_per_kind(folder_)) EXPECT_LE(count, 3) << kind;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder_);
    fs::remove_all(root_ / "elsewhere");
    fs::remove_all(key_file('B').parent_path());
    use_key('A');
    row.run();
  }
}

}  // namespace
}  // namespace mirval::accounts
