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
#include <fmt/ranges.h>

#include "accounts_fixture.h"
#include "core/accounts/account_files.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/secrets_protection.h"
#include "platform/fault_injection.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using mirval::test::read_file;
using mirval::test::write_file;

constexpr std::string_view kReadOnlyWords =
    "Папка аккаунтов доступна только для чтения: аккаунты загружены без исправлений, изменения не сохраняются";
constexpr std::string_view kReadOnlySaveWords = "Папка аккаунтов доступна только для чтения: изменения не сохранены";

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
Passwords readable_passwords(const fs::path& folder, bool kept_only, bool in_place_only = false) {
  Passwords found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    const bool kept = name.find(".bad-") != std::string::npos;
    if ((kept_only && !kept) || (in_place_only && kept)) continue;
    if (name.starts_with("secrets.bin") && (kept || name == "secrets.bin")) {
      add_passwords(found, read_file(entry.path()));
    } else if (name.starts_with("accounts.commit.json") && (kept || name == "accounts.commit.json")) {
      if (auto journal = parse_transaction(read_file(entry.path()))) add_passwords(found, journal->protected_secrets);
    }
  }
  return found;
}

// Entries set aside, by the name they had; with `files_only`, the kept files alone (a folder
// or a link set aside is never a kept copy: it is left as it was, however many there are).
std::map<std::string, int> kept_per_kind(const fs::path& folder, bool files_only = false) {
  std::map<std::string, int> kept;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (files_only && !fs::is_regular_file(entry.symlink_status())) continue;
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
  StoreName, KeptAhead, StartUnderB, TypedUnderB, Kill, SecondProcess,
};
constexpr std::array kMoveNames = {"flip",   "cut",  "swap",    "delete",        "repeat record", "repeat id",
                                   "key mode", "store mode", "folder", "link", "journal", "store name",
                                   "kept ahead", "start under B", "typed under B", "kill", "second process"};

// Record ids by where they are readable: the list, the journal and the kept copies of both,
// each record keeping the field rules (the first of a repeated id).
std::set<std::string> readable_records(const fs::path& folder, bool kept_only, bool in_place_only = false) {
  std::set<std::string> found;
  if (!fs::exists(folder)) return found;
  auto add = [&](const std::string& text) {
    auto list = parse_list_file(text);
    if (!list || list->version != 1) return;
    std::set<std::string> ids;
    for (const PublicAccount& account : list->accounts) {
      if (check_public_account(account) && ids.insert(account.id).second) found.insert(account.id);
    }
  };
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const std::string name = entry.path().filename().string();
    const bool kept = name.find(".bad-") != std::string::npos;
    if ((kept_only && !kept) || (in_place_only && kept)) continue;
    if (name.starts_with("accounts.json") && (kept || name == "accounts.json")) {
      add(read_file(entry.path()));
    } else if (name.starts_with("accounts.commit.json") && (kept || name == "accounts.commit.json")) {
      if (auto journal = parse_transaction(read_file(entry.path()))) add(journal->list);
    }
  }
  return found;
}

std::set<std::string> journals_aside(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("accounts.commit.json.bad-")) names.insert(name);
  }
  return names;
}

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
    use_key('B');
    saves_b_ = bytes_of(second);
    use_key('A');
    fs::remove_all(folder_);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    (void)set_immutable(folder_, false);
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
      case Move::StoreName: {
        // The lock's, the gate's or the report's name taken by a folder, a link or a FIFO (a
        // report pending is left: what it tells is the player's).
        constexpr std::string_view kNames[] = {kLockFileName, kLockGateFileName, kReportFileName};
        constexpr std::string_view kKinds[] = {"folder", "link", "dangling link", "fifo"};
        const std::string_view name = kNames[random() % std::size(kNames)];
        const std::string_view kind = kKinds[random() % std::size(kKinds)];
        if (name == kReportFileName && fs::is_regular_file(fs::symlink_status(folder_ / name))) break;
        fs::create_directories(folder_);
        write_file(root_ / "elsewhere" / "target", "target");
        place_entry(folder_ / name, kind, root_ / "elsewhere" / "target");
        break;
      }
      case Move::KeptAhead: {
        // Copies set aside while the clock was a year ahead, sealed under A or under B.
        const std::int64_t ahead = platform::now_unix_ns() + std::int64_t{365} * 24 * 3600 * 1'000'000'000;
        const int copies = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < copies; ++i) {
          const std::uint64_t which = random() % 3;
          const std::string& bytes = which == 2 ? saves_b_.secrets : saves_[which].secrets;
          write_file(folder_ / fmt::format("{}.bad-{}", kSecretsFileName, ahead + static_cast<std::int64_t>(random() % 1000)),
                     bytes);
        }
        break;
      }
      case Move::StartUnderB:
      case Move::TypedUnderB: {
        use_key('B');
        if (random() % 2) fs::remove_all(key_file('B').parent_path());  // B's first start
        if (!load_accounts_store(folder_)) ++told_in_moves_;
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
        // A load the child finishes may tell the player: it says so in a file.
        const auto told = [&](bool loaded) {
          if (!loaded) write_file(root_ / "told.txt", "told");
        };
        (void)killed_at(point, [&] {
          if (saving) {
            auto store = load_accounts_store(folder_);
            told(store.has_value());
            if (!store) {
              store = load_accounts_store(folder_);
              told(store.has_value());
            }
            if (store) {
              store->accounts.push_back({"k", "killed", "2", "", "main", "pk", false});
              (void)save_accounts_store(folder_, *store);
            }
          } else {
            told(load_accounts_store(folder_).has_value());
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

  // Puts an entry of `kind` at `path` in place of whatever is there: a folder, a link to
  // `target`, a link that leads nowhere, or a FIFO.
  static void place_entry(const fs::path& path, std::string_view kind, const fs::path& target) {
    fs::remove_all(path);
    if (kind == "folder") {
      fs::create_directories(path / "inside");
    } else if (kind == "link") {
      fs::create_symlink(target, path);
    } else if (kind == "dangling link") {
      fs::create_symlink(target.parent_path() / "nowhere", path);
    } else {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
  }

  mirval::test::TempDir temp_;
  fs::path root_;
  fs::path folder_;
  std::array<SaveBytes, 2> saves_;
  SaveBytes saves_b_;  // saves_[1] sealed under key B
  // Loads during the moves that told the player (the start under B).
  int told_in_moves_ = 0;
  AccountsStore first_;  // what saves_[0] holds
  // The account whose password the last move typed under key B.
  std::optional<std::string> typed_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtoull(text, nullptr, 10);
}

// The states are dealt to a few shards, each a test of its own, so that the suite runs them
// on several cores at once and no one test holds most of the run (the sanitizer build makes
// a state cost tens of milliseconds). Together the shards meet every seed of the range.
constexpr int kGeneratorShards = 4;

class DamageGeneratorShard : public DamageGeneratorTest, public ::testing::WithParamInterface<int> {};

TEST_P(DamageGeneratorShard, EveryMadeUpDamageEndsInAStoreThatSavesAndKeepsEveryReadablePassword) {
  const std::uint64_t all_states = env_number("MIRVAL_ACCOUNT_STATES", 2000);
  const char* seed_text = std::getenv("MIRVAL_ACCOUNT_SEED");
  const std::uint64_t range_seed = seed_text && std::string_view(seed_text) == "fresh"
                                       ? std::uint64_t{std::random_device{}()} % 1'000'000 * 10'000
                                       : env_number("MIRVAL_ACCOUNT_SEED", 1);
  const auto shard = static_cast<std::uint64_t>(GetParam());
  const std::uint64_t first_seed = range_seed + all_states * shard / kGeneratorShards;
  const std::uint64_t states = range_seed + all_states * (shard + 1) / kGeneratorShards - first_seed;
  std::map<std::string, int> tally;
  int reported = 0;
  int typed_checked = 0;
  int exactly_checked = 0;
  int read_only_states = 0;
  for (std::uint64_t seed = first_seed; seed < first_seed + states; ++seed) {
    std::mt19937_64 random(seed);
    (void)set_immutable(folder_, false);
    fs::remove_all(folder_);
    fs::remove_all(root_ / "second.txt");
    fs::remove_all(root_ / "told.txt");
    told_in_moves_ = 0;
    use_key('A');
    write_file(folder_ / kListFileName, saves_[0].list);
    write_file(folder_ / kSecretsFileName, saves_[0].secrets);
    // Process moves are dearer: about one state in six has one.
    const int moves = 1 + static_cast<int>(random() % 3);
    std::optional<pid_t> second;
    std::string trace;
    std::optional<std::string> typed_last;
    std::set<std::string> replaced;  // accounts whose password the player changed under B
    bool files_only = true;          // no other process and no other key met the damage
    Passwords before;
    Passwords before_in_place;
    bool cap_before = false;  // three copies of a kind were kept already
    std::set<std::string> records_before;
    std::set<std::string> records_in_place;
    auto snapshot = [&] {
      before = readable_passwords(folder_, false);
      before_in_place = readable_passwords(folder_, false, true);
      cap_before = std::ranges::any_of(kept_per_kind(folder_, true), [](const auto& kind) { return kind.second >= 3; });
      records_before = readable_records(folder_, false);
      // What the store is to hold: a journal in place that can be committed is the store.
      records_in_place = readable_records(folder_, false, true);
      if (fs::is_regular_file(fs::symlink_status(folder_ / kJournalFileName))) {
        auto journal = parse_transaction(read_file(folder_ / kJournalFileName));
        if (journal && parse_list_file(journal->list) && open_secrets(journal->protected_secrets)) {
          const fs::path scratch = root_ / "journal-list";
          fs::remove_all(scratch);
          write_file(scratch / kListFileName, journal->list);
          records_in_place = readable_records(scratch, false, true);
          fs::remove_all(scratch);
        }
      }
    };
    for (int m = 0; m < moves; ++m) {
      const bool process = random() % 6 == 0;
      const Move move = process ? (random() % 3 == 0 ? Move::SecondProcess : Move::Kill)
                                : static_cast<Move>(random() % static_cast<unsigned>(Move::Kill));
      trace += std::string(kMoveNames[static_cast<std::size_t>(move)]) + "; ";
      ++tally[kMoveNames[static_cast<std::size_t>(move)]];
      files_only = files_only && move < Move::StartUnderB;
      // The second process runs beside the loads that follow; the moves before it stand for
      // what the folder held when it started (nothing writes behind its lock meanwhile), and
      // what was readable then is what the checks hold the store to.
      typed_.reset();
      if (move == Move::SecondProcess) snapshot();
      if (auto child = apply(move, random)) {
        second = child;
        break;
      }
      typed_last = typed_;
      if (typed_) replaced.insert(*typed_);
    }
    // One state in twelve ends with the folder refusing writing for its first loads (never
    // beside a second process, whose changes it would refuse).
    const bool read_only = !second && random() % 12 == 0 && fs::is_directory(fs::symlink_status(folder_));
    if (read_only) trace += "read-only folder; ";
    SCOPED_TRACE(fmt::format("seed {}: {}", seed, trace));
    if (!second) snapshot();
    const std::set<std::string> journals_before = journals_aside(folder_);

    // (a), (c): at most one report, then loads succeed.
    auto settle = [&](std::vector<std::string>& failures) -> std::optional<AccountsStore> {
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto loaded = load_accounts_store(folder_);
        if (loaded) return std::move(*loaded);
        failures.push_back(loaded.error());
      }
      return std::nullopt;
    };
    if (read_only) {
      ++read_only_states;
      ASSERT_TRUE(set_immutable(folder_, true)) << "the folder cannot be marked immutable";
    }
    std::vector<std::string> failures;
    std::optional<AccountsStore> store = settle(failures);
    ASSERT_TRUE(store) << fmt::format("{}", fmt::join(failures, " | "));
    ASSERT_LE(failures.size(), 1u) << fmt::format("{}", fmt::join(failures, " | "));
    if (read_only) {
      ASSERT_EQ(failures, std::vector<std::string>{std::string(kReadOnlyWords)});
    }
    reported += static_cast<int>(failures.size());
    if (typed_last && !second) {
      ++typed_checked;
      auto account = std::ranges::find(store->accounts, *typed_last, &StoredAccount::id);
      ASSERT_NE(account, store->accounts.end());
      EXPECT_TRUE(waits_for_password(*account)) << "the password replaced under B came back: " << account->password;
      EXPECT_EQ(failures.size(), 1u) << "the player was not told";
    }

    // (b): every password and every record readable before is in the store (or, for a
    // password, a newer one is), or is kept. A folder that refuses writing keeps everything
    // in place.
    auto check_kept = [&](const AccountsStore& now, const std::string& when, bool kept_only) {
      const Passwords kept = readable_passwords(folder_, kept_only);
      const auto kept_files = kept_per_kind(folder_, true);
      const bool cap_reached = std::ranges::any_of(kept_files, [](const auto& kind) { return kind.second >= 3; });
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
        // Only kept copies held it: with three copies of a kind kept (before, or now), the
        // oldest may go when one more is set aside.
        for (const std::string& password : passwords) {
          const bool was_in_place = before_in_place.contains(id) && before_in_place.at(id).contains(password);
          if (!was_in_place && (cap_reached || cap_before)) continue;
          EXPECT_TRUE(kept.contains(id) && kept.at(id).contains(password))
              << when << ": the password of " << id << " is lost; kept files: "
              << fmt::format("{}", fmt::join(kept_files, ", "));
        }
      }
      const std::set<std::string> kept_records = readable_records(folder_, kept_only);
      for (const std::string& id : records_before) {
        EXPECT_TRUE(std::ranges::find(now.accounts, id, &StoredAccount::id) != now.accounts.end() ||
                    kept_records.contains(id))
            << when << ": the record of " << id << " is lost";
      }
    };
    // Beside a second process the folder changes under the listing: checked once it has ended.
    if (!second) check_kept(*store, "after the load", !read_only);

    // Damage the store shows (a record of the list or journal in place gone from it, an
    // account waiting for its password, a journal set aside) is told: exactly once where
    // only the files were damaged, at least once where other processes or keys met it too.
    std::vector<std::string> later;
    if (read_only) {
      ASSERT_TRUE(set_immutable(folder_, false));
      store = settle(later);
      ASSERT_TRUE(store) << fmt::format("{}", fmt::join(later, " | "));
      ASSERT_LE(later.size(), 1u) << fmt::format("{}", fmt::join(later, " | "));
      check_kept(*store, "after the folder became writable", true);
    }
    if (!second) {
      const bool shows_damage =
          std::ranges::any_of(store->accounts, waits_for_password) ||
          std::ranges::any_of(records_in_place,
                              [&](const std::string& id) {
                                return std::ranges::find(store->accounts, id, &StoredAccount::id) ==
                                       store->accounts.end();
                              }) ||
          journals_aside(folder_) != journals_before;
      const std::size_t told_at_loads = read_only ? later.size() : failures.size();
      const int told = static_cast<int>(told_at_loads) + told_in_moves_ + (fs::exists(root_ / "told.txt") ? 1 : 0);
      if (shows_damage) {
        EXPECT_GE(told, 1) << "damage that changed the store was never told";
      }
      if (shows_damage && files_only) {
        ++exactly_checked;
        EXPECT_EQ(told_at_loads, 1u) << "damage that changed the store is told exactly once";
      }
    }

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
    check_kept(*again, "after a save", true);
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
    for (const auto& [kind, count] : kept_per_kind(folder_, true)) EXPECT_LE(count, 3) << kind;
    if (HasFailure()) break;
  }
  std::string moves;
  for (const auto& [name, count] : tally) moves += fmt::format(" {}={}", name, count);
  std::cout << fmt::format(
      "{} states from seed {}, {} reports, {} ending in a password typed under B, {} told exactly once, {} with a "
      "read-only folder; moves:{}\n",
      states, first_seed, reported, typed_checked, exactly_checked, read_only_states, moves);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DamageGeneratorShard, ::testing::Range(0, kGeneratorShards));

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
  // The first store saved under the key at hand (a row above replaces key A).
  auto fresh_store = [&]() -> AccountsStore {
    EXPECT_TRUE(save_accounts_store(folder_, first_));
    return load_accounts_store(folder_).value_or(AccountsStore{});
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
         for (const auto& [kind, count] : kept_per_kind(folder_, true)) EXPECT_LE(count, 3) << kind;
       }},
      {"11: a folder, a link or a FIFO at the lock's or the gate's name is set aside, never followed",
       [&] {
         for (std::string_view name : {kLockFileName, kLockGateFileName}) {
           for (std::string_view kind : {"folder", "link", "dangling link", "fifo"}) {
             SCOPED_TRACE(fmt::format("{} as a {}", name, kind));
             fs::remove_all(folder_);
             fs::remove_all(root_ / "elsewhere");
             const AccountsStore stored = fresh_store();
             const fs::path target = root_ / "elsewhere" / "target";
             write_file(target, "not a lock");
             place_entry(folder_ / name, kind, target);
             auto loaded = load_accounts_store(folder_);
             ASSERT_TRUE(loaded) << "a sound store loads at once: " << loaded.error();
             EXPECT_EQ(*loaded, stored);
             saves_again();
             EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder_ / name)));
             EXPECT_EQ(read_file(target), "not a lock");
             EXPECT_EQ(kept_per_kind(folder_)[std::string(name)], 1);
           }
         }
       }},
      {"12: a folder, a link or a FIFO at the report's name never hides the damage",
       [&] {
         for (std::string_view kind : {"folder", "link", "dangling link", "fifo"}) {
           SCOPED_TRACE(kind);
           fs::remove_all(folder_);
           fs::remove_all(root_ / "elsewhere");
           (void)fresh_store();
           write_file(folder_ / kListFileName, "{");
           const fs::path target = root_ / "elsewhere" / "target";
           write_file(target, "not a report");
           place_entry(folder_ / kReportFileName, kind, target);
           auto first = load_accounts_store(folder_);
           ASSERT_FALSE(first) << "the player is told";
           EXPECT_TRUE(first.error().starts_with("Повреждён список аккаунтов")) << first.error();
           EXPECT_TRUE(load_accounts_store(folder_)) << "told once";
           saves_again();
           EXPECT_EQ(read_file(target), "not a report");
         }
       }},
      {"13: kept copies stamped while the clock was a year ahead do not push out the one set aside now",
       [&] {
         use_key('B');
         const SaveBytes under_b = bytes_of(first_);
         use_key('A');
         (void)fresh_store();
         const std::int64_t year_ahead = platform::now_unix_ns() + std::int64_t{365} * 24 * 3600 * 1'000'000'000;
         for (int i = 0; i < 3; ++i) {
           write_file(folder_ / fmt::format("{}.bad-{}", kSecretsFileName, year_ahead + i), under_b.secrets);
         }
         ASSERT_TRUE(save_account(folder_, "a", AccountForm{"hero", "pa-now", "2", "", "main"}));
         use_key('C');
         settle();  // A's secrets go aside: the only copy of the new password
         EXPECT_EQ(kept_per_kind(folder_)[std::string(kSecretsFileName)], 3);
         use_key('A');
         const AccountsStore back = settle();
         EXPECT_EQ(std::ranges::find(back.accounts, std::string("a"), &StoredAccount::id)->password, "pa-now");
       }},
      {"14: a folder that refuses writing loads as it stands, told once, and saving says so until it is writable",
       [&] {
         const AccountsStore stored = fresh_store();
         const std::map<std::string, int> names_before = kept_per_kind(folder_);
         ASSERT_TRUE(set_immutable(folder_, true)) << "the folder cannot be marked immutable";
         auto told = load_accounts_store(folder_);
         ASSERT_FALSE(told);
         EXPECT_EQ(told.error(), kReadOnlyWords);
         EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}), stored) << "told once, with passwords";
         auto change = save_account(folder_, std::nullopt, AccountForm{"late", "pl", "2", "", "main"});
         ASSERT_FALSE(change);
         EXPECT_EQ(change.error(), kReadOnlySaveWords);
         auto saved = save_accounts_store(folder_, first_);
         ASSERT_FALSE(saved);
         EXPECT_EQ(saved.error(), kReadOnlySaveWords);
         // Damage is read past, never repaired in place: nothing is set aside.
         ASSERT_TRUE(set_immutable(folder_, false));
         write_file(folder_ / kListFileName, "{");
         ASSERT_TRUE(set_immutable(folder_, true));
         EXPECT_EQ(load_accounts_store(folder_).value_or(stored), new_accounts_store());
         EXPECT_EQ(kept_per_kind(folder_), names_before);
         EXPECT_EQ(read_file(folder_ / kListFileName), "{");
         ASSERT_TRUE(set_immutable(folder_, false));
         auto repaired = load_accounts_store(folder_);
         ASSERT_FALSE(repaired) << "the damage is told once the folder is writable";
         EXPECT_TRUE(repaired.error().starts_with("Повреждён список аккаунтов")) << repaired.error();
         saves_again();
         // A file in the folder's place is set aside in its parent, and the folder is made.
         fs::remove_all(folder_);
         write_file(folder_, "a file");
         saves_again();
         EXPECT_EQ(read_file(root_ / "accounts.bad-1"), "a file");
       }},
      {"15: a key folder reached through a link to the user's own private folder is that folder",
       [&] {
         const AccountsStore stored = fresh_store();
         const fs::path keys = key_file('A').parent_path();
         const fs::path dotfiles = root_ / "dotfiles" / "mirval-data-protection";
         fs::create_directories(dotfiles.parent_path());
         fs::rename(keys, dotfiles);
         fs::create_symlink(dotfiles, keys);
         EXPECT_EQ(load_accounts_store(folder_).value_or(AccountsStore{}), stored);
         saves_again();
         // Any other link is refused in words, and saving says so.
         ASSERT_EQ(::chmod(dotfiles.c_str(), 0755), 0);
         auto refused = save_account(folder_, std::nullopt, AccountForm{"late", "pl", "2", "", "main"});
         ASSERT_FALSE(refused);
         EXPECT_EQ(refused.error(), fmt::format("DPAPI: Папка ключа {} — ссылка не на личную папку текущего пользователя "
                                                "(0x80070001)",
                                                keys.string()));
         ASSERT_EQ(::chmod(dotfiles.c_str(), 0700), 0);
         saves_again();
       }},
      {"16: a list or secrets that do not parse are told in the store's words, not the parser's",
       [&] {
         (void)fresh_store();
         write_file(folder_ / kListFileName, R"({"version":1,"accounts":[x)");
         auto list = load_accounts_store(folder_);
         ASSERT_FALSE(list);
         EXPECT_EQ(list.error(), "Повреждён список аккаунтов, требуется диагностика: неверный JSON в байте 26");
         write_file(folder_ / kListFileName, R"({"version":1})");
         list = load_accounts_store(folder_);
         ASSERT_FALSE(list);
         EXPECT_EQ(list.error(), "Повреждён список аккаунтов, требуется диагностика: нет поля «accounts»");
         fs::remove_all(folder_);
         (void)fresh_store();
         write_file(folder_ / kSecretsFileName, protect(R"({"version":1,"passwords":[{"id":"a"}]})"));
         auto secrets = load_accounts_store(folder_);
         ASSERT_FALSE(secrets);
         EXPECT_EQ(secrets.error(),
                   "Секреты аккаунтов не читаются, повторите ввод пароля: нет поля «password» (passwords[0])");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder_);
    fs::remove_all(root_ / "elsewhere");
    fs::remove_all(key_file('B').parent_path());
    fs::remove_all(key_file('C').parent_path());
    use_key('A');
    row.run();
    (void)set_immutable(folder_, false);
  }
}

}  // namespace
}  // namespace mirval::accounts
