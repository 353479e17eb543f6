// A save from the account editor writes what the player changed in it, over the account as
// the changes asked before it leave it; an editor opened while changes of its account are on
// their way shows the account as they will leave it and says so; a delete on its way is not
// undone by a save. Held against an oracle that replays what the player asked, in order, on a
// real store, with the store's work run in seeded pieces and the store held now and then.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/accounts/account_operations.h"
#include "launcher_fixture.h"
#include "platform/file_lock.h"

namespace mirval::app::test {
namespace {

using accounts::StoredAccount;

// One change the player asked for, as the oracle replays it.
struct Asked {
  enum class Kind { Star, Move, Delete, Save } kind;
  std::string account;
  bool favorite = false;
  std::string list;
  accounts::AccountEdit edit;
  // The login the row showed when a delete was asked: its words name it.
  std::string login;
};

// What the player asked, replayed: the store as the landed changes leave it, and the changes
// still on their way, in order.
struct Oracle {
  std::map<std::string, StoredAccount> landed;
  std::deque<Asked> waiting;

  bool waits(const std::string& id, std::optional<Asked::Kind> kind = std::nullopt) const {
    return std::ranges::any_of(waiting, [&](const Asked& a) { return a.account == id && (!kind || a.kind == *kind); });
  }
  // The account as every change on its way leaves it, whatever the store will make of them.
  std::optional<StoredAccount> pending(const std::string& id) const {
    std::optional<StoredAccount> account;
    if (auto found = landed.find(id); found != landed.end()) account = found->second;
    for (const Asked& a : waiting) {
      if (!account || a.account != id) continue;
      switch (a.kind) {
        case Asked::Kind::Star: account->favorite = a.favorite; break;
        case Asked::Kind::Move: account->tab_id = a.list; break;
        case Asked::Kind::Delete: account.reset(); break;
        case Asked::Kind::Save: accounts::apply_account_edit(*account, a.edit); break;
      }
    }
    return account;
  }
  // Whether the save refuses its fields before it reads the store.
  static bool refused_unread(const Asked& a) {
    return a.kind == Asked::Kind::Save &&
           ((a.edit.login && a.edit.login->empty()) || (a.edit.password && a.edit.password->empty()));
  }
  // Lands the oldest change: what the player is told of it (nothing for a move to the list
  // the account is in), and whether it was a save that landed.
  std::optional<std::string> land(bool& saved) {
    const Asked a = waiting.front();
    waiting.pop_front();
    saved = false;
    auto found = landed.find(a.account);
    const bool present = found != landed.end();
    switch (a.kind) {
      case Asked::Kind::Star:
        if (!present) return "Ошибка аккаунта: Аккаунт не найден";
        found->second.favorite = a.favorite;
        return a.favorite ? "Аккаунт добавлен в избранное" : "Аккаунт убран из избранного";
      case Asked::Kind::Move:
        if (present && found->second.tab_id == a.list) return std::nullopt;
        if (!present) return "Ошибка аккаунта: аккаунт не найден";
        found->second.tab_id = a.list;
        return fmt::format("Аккаунт {} перенесён", found->second.login);
      case Asked::Kind::Delete:
        if (!present) return "Ошибка аккаунта: Аккаунт не найден";
        landed.erase(found);
        return fmt::format("Аккаунт {} удалён", a.login);
      case Asked::Kind::Save: {
        if (refused_unread(a)) return "Ошибка аккаунта: Логин и пароль обязательны";
        if (!present) return "Ошибка аккаунта: Аккаунт не найден";
        StoredAccount next = found->second;
        accounts::apply_account_edit(next, a.edit);
        for (const auto& [id, other] : landed) {
          if (id != a.account && other.login == next.login && other.server == next.server) {
            return "Ошибка аккаунта: Аккаунт с таким логином уже существует на этом сервере";
          }
        }
        found->second = next;
        saved = true;
        return "Аккаунт сохранён";
      }
    }
    return std::nullopt;
  }
};

class AccountEditsTest : public LauncherTest {
 public:
  std::filesystem::path store_dir() const { return data_ / "accounts"; }
  std::filesystem::path lock_path() const { return store_dir() / std::string(accounts::kLockFileName); }

  static std::map<std::string, StoredAccount> by_id(const std::vector<StoredAccount>& list) {
    std::map<std::string, StoredAccount> map;
    for (const StoredAccount& account : list) map.emplace(account.id, account);
    return map;
  }
  static std::size_t saved_lines(const Launcher& launcher) {
    return static_cast<std::size_t>(std::ranges::count_if(launcher.operation_log, [](const LogEntry& entry) {
      return entry.text.substr(11).starts_with("Аккаунт сохранён (");
    }));
  }

  void run_seed(unsigned seed);
};

// One seeded run: stars, moves, deletes and saves of one account and its neighbour, the editor
// opened and closed on either, the store's work run a piece at a time and the store held by
// another holder of its lock for a brief try now and then.
void AccountEditsTest::run_seed(unsigned seed) {
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  const auto pick = [&](const auto& options) {
    return options[std::uniform_int_distribution<std::size_t>(0, std::size(options) - 1)(random)];
  };
  std::filesystem::remove_all(data_);
  auto twinks = accounts::add_tab(store_dir(), "Твинки");
  ASSERT_TRUE(twinks) << twinks.error();
  const std::string lists[] = {"main", twinks->tabs.back().id};
  ASSERT_TRUE(accounts::save_account(store_dir(), std::nullopt, {"archer", "p-0", "2", "c-archer", "main"}));
  auto saved = accounts::save_account(store_dir(), std::nullopt, {"bard", "p-0", "2", "", "main"});
  ASSERT_TRUE(saved) << saved.error();
  auto worker = std::make_shared<FakeExecutor>();
  store_worker_ = worker;
  auto launcher = build();

  Oracle oracle;
  oracle.landed = by_id(saved->accounts);
  // The archer first, then the bard.
  std::vector<std::string> ids;
  for (const auto& [id, account] : oracle.landed) ids.push_back(id);
  if (oracle.landed.at(ids[0]).login != "archer") std::swap(ids[0], ids[1]);
  // The editor's opening as the player saw it: the account and the form it showed.
  std::optional<StoredAccount> shown;
  bool front_waited = false;
  int holds = 0;
  std::size_t saves_landed = 0;

  const std::string logins[] = {"archer", "bard", "cleric"};
  const std::string passwords[] = {"p-1", "p-2", ""};
  const std::string comments[] = {"", "c-1", "c-2"};
  const std::size_t servers[] = {0, 1, 2};

  for (int step = 0; step < 60 && !HasFatalFailure(); ++step) {
    // The archer is asked for most: the bard is the neighbour whose login a save may take.
    const std::string id = chance(70) ? ids[0] : ids[1];
    const bool row_shown = oracle.landed.contains(id);
    const int roll = std::uniform_int_distribution<int>(0, 99)(random);
    if (roll < 10 && row_shown) {
      // A star: none while its star or delete is on its way; the flag the row shows, turned.
      const bool favorite = !oracle.landed.at(id).favorite;
      const bool takes = !oracle.waits(id, Asked::Kind::Star) && !oracle.waits(id, Asked::Kind::Delete);
      launcher->toggle_favorite(id);
      if (takes) oracle.waiting.push_back({Asked::Kind::Star, id, favorite, "", {}, ""});
    } else if (roll < 18 && row_shown) {
      const std::string list = pick(lists);
      const bool takes = !oracle.waits(id, Asked::Kind::Move) && !oracle.waits(id, Asked::Kind::Delete);
      launcher->move_account_to_list(id, list);
      if (takes) oracle.waiting.push_back({Asked::Kind::Move, id, false, list, {}, ""});
    } else if (roll < 20 && row_shown) {
      const bool takes = !oracle.waits(id, Asked::Kind::Delete);
      launcher->delete_account(id);
      if (takes) oracle.waiting.push_back({Asked::Kind::Delete, id, false, "", {}, oracle.landed.at(id).login});
    } else if (roll < 40 && row_shown && launcher->ui.editor_closed) {
      launcher->ui.accounts_notice.reset();
      launcher->open_account_editor(id);
      const std::optional<StoredAccount> pending = oracle.pending(id);
      if (!pending) {
        // Its delete is on its way: no editor, and the page names the account.
        EXPECT_TRUE(launcher->ui.editor_closed);
        EXPECT_EQ(launcher->ui.accounts_notice,
                  fmt::format("Аккаунт «{}» удаляется: изменить его нельзя", oracle.landed.at(id).login));
        continue;
      }
      // The form shows the account as the changes on its way will leave it, and says so.
      ASSERT_FALSE(launcher->ui.editor_closed);
      EXPECT_EQ(launcher->login_input->value(), pending->login);
      EXPECT_EQ(launcher->password_input->value(), pending->password);
      EXPECT_EQ(launcher->comment_input->value(), pending->comment);
      EXPECT_EQ(launcher->ui.form_server, server_index_of(pending->server));
      EXPECT_EQ(launcher->ui.form_list, pending->tab_id);
      EXPECT_EQ(launcher->editor_shows_waiting_change(), oracle.waits(id));
      EXPECT_EQ(launcher->account_as_pending(id), pending);
      shown = pending;
    } else if (roll < 62 && !launcher->ui.editor_closed && !launcher->editor_save_waits()) {
      // Some of the fields changed (or none), then saved.
      if (chance(50)) launcher->login_input->set_value(pick(logins));
      if (chance(50)) launcher->password_input->set_value(pick(passwords));
      if (chance(50)) launcher->comment_input->set_value(pick(comments));
      if (chance(30)) launcher->ui.form_server = pick(servers);
      if (chance(30)) launcher->ui.form_list = pick(lists);
      accounts::AccountEdit edit;
      const auto changed = [](std::optional<std::string>& field, const std::string& now, const std::string& was) {
        if (now != was) field = now;
      };
      changed(edit.login, launcher->login_input->value(), shown->login);
      changed(edit.password, launcher->password_input->value(), shown->password);
      changed(edit.comment, launcher->comment_input->value(), shown->comment);
      changed(edit.server, std::string(server_id_of(*launcher->ui.form_server)), shown->server);
      changed(edit.tab_id, *launcher->ui.form_list, shown->tab_id);
      const std::size_t queued = worker->queued();
      const bool deleted = !oracle.pending(shown->id);
      launcher->ui.editor_error.reset();
      launcher->save_account_from_editor();
      if (deleted) {
        // A delete asked since the opening: the save is not sent, and says why by name.
        EXPECT_EQ(launcher->ui.editor_error, fmt::format("Аккаунт «{}» не сохранён: он удаляется", shown->login));
        EXPECT_FALSE(launcher->editor_save_waits());
      } else {
        EXPECT_TRUE(launcher->editor_save_waits());
        oracle.waiting.push_back({Asked::Kind::Save, shown->id, false, "", edit, ""});
      }
      EXPECT_LE(worker->queued(), queued + 1);
    } else if (roll < 70 && !launcher->ui.editor_closed) {
      launcher->ui.close_editor();
    } else if (roll < 73 && holds == 0 && !front_waited && worker->queued() > 0 &&
               !Oracle::refused_unread(oracle.waiting.front())) {
      // Another holder has the store for the brief try: the change is told as waiting and
      // stays first in line.
      ++holds;
      auto lock = platform::FileLock::try_acquire(lock_path());
      ASSERT_TRUE(lock && lock->first == platform::FileLock::Outcome::Acquired);
      worker->run_one();
      EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунты заняты другим процессом");
      front_waited = true;
    } else if (roll >= 75 && worker->queued() > 0) {
      ASSERT_FALSE(oracle.waiting.empty()) << "the store works on a change nobody asked";
      launcher->ui.accounts_notice.reset();
      launcher->ui.editor_error.reset();
      const std::size_t lines = saved_lines(*launcher);
      bool landed_save = false;
      const std::optional<std::string> told = oracle.land(landed_save);
      worker->run_one();
      front_waited = false;
      // Told once: by the page's notice, or by the editor it came from.
      const std::optional<std::string> shown_words =
          launcher->ui.editor_error ? launcher->ui.editor_error : launcher->ui.accounts_notice;
      EXPECT_EQ(shown_words, told);
      EXPECT_EQ(saved_lines(*launcher), lines + (landed_save ? 1 : 0));
      saves_landed += landed_save ? 1 : 0;
      EXPECT_EQ(by_id(launcher->accounts.accounts), oracle.landed);
    }
    EXPECT_EQ(launcher->store_change_pending(), !oracle.waiting.empty());
    for (const std::string& each : ids) EXPECT_EQ(launcher->account_as_pending(each), oracle.pending(each)) << each;
    if (HasFailure()) return;
  }
  // Everything on its way lands; the store on disk is what the player asked.
  while (worker->queued() > 0) {
    bool landed_save = false;
    oracle.land(landed_save);
    saves_landed += landed_save ? 1 : 0;
    worker->run_one();
  }
  EXPECT_TRUE(oracle.waiting.empty());
  auto on_disk = accounts::load_accounts_store(store_dir());
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(by_id(on_disk->accounts), oracle.landed);
  EXPECT_EQ(saved_lines(*launcher), saves_landed);
}

TEST_F(AccountEditsTest, EachSaveWritesWhatThePlayerChangedOverTheChangesBeforeIt) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    run_seed(seed);
    if (HasFailure()) return;
  }
}

// The named rows beside the generator: the same account's changes asked again while one is on
// its way. A delete asked twice (a second click, the menu again) is asked once: the account is
// deleted and said so, and no second delete finds it gone. A save of the editor opened after a
// save that waits carries only its own change: both land, each told once.
TEST_F(AccountEditsTest, AnAccountAskedForAgainWhileItsChangeWaits) {
  ASSERT_TRUE(accounts::save_account(store_dir(), std::nullopt, {"archer", "p-0", "2", "c-archer", "main"}));
  auto saved = accounts::save_account(store_dir(), std::nullopt, {"bard", "p-0", "26", "", "main"});
  ASSERT_TRUE(saved);
  const std::string archer = saved->accounts[0].login == "archer" ? saved->accounts[0].id : saved->accounts[1].id;
  const std::string bard = saved->accounts[0].login == "bard" ? saved->accounts[0].id : saved->accounts[1].id;
  auto worker = std::make_shared<FakeExecutor>();
  store_worker_ = worker;
  auto launcher = build();

  launcher->delete_account(bard);
  launcher->delete_account(bard);
  EXPECT_EQ(worker->queued(), 1u);
  worker->run_all();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт bard удалён");
  EXPECT_FALSE(launcher->store_change_pending());

  // The comment saved (it waits), the editor closed and opened again: it shows the comment on
  // its way and says a change waits; the password changed and saved.
  launcher->open_account_editor(archer);
  launcher->comment_input->set_value("A-new");
  launcher->save_account_from_editor();
  ASSERT_TRUE(launcher->editor_save_waits());
  launcher->ui.close_editor();
  launcher->open_account_editor(archer);
  EXPECT_EQ(launcher->comment_input->value(), "A-new");
  EXPECT_TRUE(launcher->editor_shows_waiting_change());
  launcher->password_input->set_value("p-new");
  launcher->save_account_from_editor();
  const std::size_t before = saved_lines(*launcher);
  worker->run_one();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
  // The first save has landed: the open editor no longer says anything waits but its own save.
  EXPECT_FALSE(launcher->editor_shows_waiting_change());
  launcher->ui.accounts_notice.reset();
  worker->run_one();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
  EXPECT_EQ(saved_lines(*launcher), before + 2);
  auto on_disk = accounts::load_accounts_store(store_dir());
  ASSERT_TRUE(on_disk);
  ASSERT_EQ(on_disk->accounts.size(), 1u);
  EXPECT_EQ(on_disk->accounts[0].comment, "A-new");
  EXPECT_EQ(on_disk->accounts[0].password, "p-new");

  // A delete asked while the editor is open: the save is not sent, and says so by the name;
  // an editor asked for while the delete waits does not open, and the page says why.
  launcher->open_account_editor(archer);
  launcher->delete_account(archer);
  launcher->comment_input->set_value("B-new");
  launcher->save_account_from_editor();
  EXPECT_EQ(launcher->ui.editor_error, "Аккаунт «archer» не сохранён: он удаляется");
  EXPECT_FALSE(launcher->store_change_pending_of("editor"));
  launcher->ui.close_editor();
  launcher->open_account_editor(archer);
  EXPECT_TRUE(launcher->ui.editor_closed);
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт «archer» удаляется: изменить его нельзя");
  worker->run_all();
  EXPECT_EQ(launcher->ui.accounts_notice, "Аккаунт archer удалён");
  on_disk = accounts::load_accounts_store(store_dir());
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->accounts.empty());
}

}  // namespace
}  // namespace mirval::app::test
