// The check job as the launcher drives it, over a real channel with scripted events; the
// Play that waits for it; the check at start.

#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <thread>

#include "app/model/launcher.h"
#include "app/model/settings_access.h"
#include "core/accounts/account_operations.h"
#include "launcher_fixture.h"
#include "support/event_limit.h"
#include "support/stopped_holder.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::pair<std::string, int>> log_of(const Launcher& launcher) {
  std::vector<std::pair<std::string, int>> lines;
  for (const LogEntry& entry : launcher.operation_log) lines.emplace_back(entry.text.substr(11), entry.level);
  return lines;
}

CheckEvent finished(std::uint64_t checked, std::uint64_t repair, bool full = true, bool matched = true) {
  CheckSummary summary;
  summary.full_check = full;
  summary.fingerprint_matched = matched;
  summary.fingerprint[0] = 7;
  summary.files_checked = checked;
  summary.files_needing_repair = repair;
  return CheckEvent{CheckEvent::Finished{summary}};
}

class CheckJobTest : public LauncherTest {
 public:
  // A launcher with an acknowledged client folder that holds the game program.
  std::shared_ptr<Launcher> with_client() {
    client_ = temp_.path() / "client";
    write_game_program(client_);
    auto launcher = build();
    launcher->client_folder = client_;
    launcher->client_acknowledged = true;
    return launcher;
  }
  void send(CheckEvent event) { ASSERT_TRUE(check_jobs_->last().send(std::move(event))); }
  // One pass of the 100 ms pump, then the background steps it handed over.
  void tick() {
    time_->advance(100ms);
    executor_->run_all();
  }
  void add_account(std::string login, std::string server) {
    accounts::AccountsStore store;
    store.accounts.push_back(accounts::StoredAccount{"a-" + login, login, server, "", "main", "pw", false});
    save_store(store);
  }

  std::filesystem::path client_;
};

TEST_F(CheckJobTest, PlayNotReadyRunsAFullCheckDrainsEveryEventPerPassAndStartsTheGame) {
  auto launcher = with_client();
  launcher->play_account(std::nullopt);
  ASSERT_EQ(check_jobs_->started.size(), 1u);
  const CheckJobOptions& options = check_jobs_->started[0];
  EXPECT_EQ(options.root, client_);
  EXPECT_EQ(options.profile, "2");
  EXPECT_TRUE(options.repair && options.install && options.full_verify && !options.quick);
  EXPECT_EQ(options.mode.kind, 2);
  EXPECT_EQ(options.manifest_path, std::nullopt);
  EXPECT_EQ(options.cancel, launcher->cancel_flag);
  EXPECT_EQ(launcher->status, "Чтение манифестов…");
  EXPECT_TRUE(launcher->pending_play.waits());
  EXPECT_EQ(log_of(*launcher), (std::vector<std::pair<std::string, int>>{{"Начинается проверка файлов клиента…", 0}}));

  send(CheckEvent{CheckEvent::Log{2, "строка"}});
  send(CheckEvent{CheckEvent::Progress{100, 9, 10, "файл"}});
  int redraws = window_->redraws;
  tick();
  EXPECT_EQ(launcher->status, "9/10: файл");
  EXPECT_EQ(launcher->job_percent, 99);
  EXPECT_EQ(window_->redraws, redraws + 1);  // one redraw per pass
  send(CheckEvent{CheckEvent::Installed{3}});
  tick();
  EXPECT_EQ(launcher->status, "Установлено 3 файлов. Контрольная проверка…");
  launcher->play_account(std::nullopt);  // ignored during the job
  EXPECT_EQ(check_jobs_->started.size(), 1u);

  send(finished(12, 0));
  tick();
  ASSERT_EQ(game_->languages.size(), 1u);
  EXPECT_EQ(game_->languages[0].first, client_);
  EXPECT_EQ(launcher->job_phase, JobPhase::Done);
  EXPECT_EQ(launcher->job_percent, 100);
  ASSERT_EQ(game_->requests.size(), 1u);
  EXPECT_EQ(game_->requests[0].args, std::vector<std::string>{});
  EXPECT_EQ(launcher->status, "Игра запущена");
  EXPECT_FALSE(launcher->game_start_pending);
  EXPECT_EQ(log_of(*launcher), (std::vector<std::pair<std::string, int>>{
                                   {"Начинается проверка файлов клиента…", 0},
                                   {"строка", 2},
                                   {"Установка завершена. Обновлено файлов: 3.", 1},
                                   {"Игра запущена", 1},
                               }));
  EXPECT_EQ(launcher->invariant_violations(), std::vector<std::string>{});
  EXPECT_EQ(time_->pending_timers(), 0u);  // the task is over
}

TEST_F(CheckJobTest, EndsOfARunWithTheirStatusLogAndPhase) {
  struct Case {
    std::string name;
    std::function<void(CheckJobTest&, Launcher&)> end;
    std::string status;
    std::vector<std::pair<std::string, int>> log;
    JobPhase phase;
  };
  std::vector<Case> cases{
      {"failed", [](CheckJobTest& t, Launcher&) { t.send(CheckEvent{CheckEvent::Failed{"Нет сети"}}); },
       "Ошибка: Нет сети", {{"Нет сети", 3}}, JobPhase::Stopped},
      {"channel closed", [](CheckJobTest& t, Launcher&) { t.check_jobs_->senders.clear(); },
       "Проверка неожиданно прервана", {{"Проверка неожиданно прервана", 3}}, JobPhase::Stopped},
      {"summary cancelled",
       [](CheckJobTest& t, Launcher&) {
         CheckEvent event = finished(4, 1);
         std::get<CheckEvent::Finished>(event.value).summary.cancelled = true;
         t.send(std::move(event));
       },
       "Отменено. Проверено: 4, проблем: 1", {{"Отменено. Проверено: 4, проблем: 1", 2}}, JobPhase::Stopped},
      {"cancel raised after Finished",
       [](CheckJobTest& t, Launcher& launcher) {
         t.send(finished(5, 0));
         t.time_->advance(100ms);  // Finished taken; the language step waits on the executor
         launcher.stop_job();
       },
       "Отменено. Проверено: 5, проблем: 0", {{"Отменено. Проверено: 5, проблем: 0", 2}}, JobPhase::Stopped},
      {"files to repair", [](CheckJobTest& t, Launcher&) { t.send(finished(5, 2)); },
       "Полная проверка завершена. Проверено: 5, проблем: 2", {}, JobPhase::Done},
      {"nothing examined", [](CheckJobTest& t, Launcher&) { t.send(finished(0, 0, false)); },
       "Проверка завершена. Проверено: 0, проблем: 0", {}, JobPhase::Done},
      {"prepared", [](CheckJobTest& t, Launcher&) { t.send(CheckEvent{CheckEvent::Prepared{2, "/tmp/st"}}); },
       "Подготовлено 2 файлов: /tmp/st. Установка не выполнялась.", {{"Подготовлено 2 файлов: /tmp/st", 0}},
       JobPhase::Done},
  };
  auto launcher = with_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_->languages.clear();
    launcher->operation_log.clear();
    launcher->start_check_job(true, true, CheckMode{});
    launcher->operation_log.clear();
    c.end(*this, *launcher);
    tick();
    tick();
    EXPECT_EQ(launcher->status, c.status);
    EXPECT_EQ(log_of(*launcher), c.log);
    EXPECT_EQ(launcher->job_phase, c.phase);
    EXPECT_EQ(game_->languages.size(), 0u);  // only a clean run that examined files sets the language
    EXPECT_FALSE(launcher->paused);
    EXPECT_EQ(time_->pending_timers(), 0u);
    EXPECT_EQ(launcher->invariant_violations(), std::vector<std::string>{});
  }
}

TEST_F(CheckJobTest, ALanguageStepFailureIsAWarningAndTheRunStillCounts) {
  auto launcher = with_client();
  game_->language_error = "Option.ini недоступен";
  launcher->start_check_job(false, false, CheckMode{});
  send(finished(3, 0, false));
  tick();
  EXPECT_EQ(launcher->status, "Проверка завершена. Проверено: 3, проблем: 0");
  EXPECT_EQ(log_of(*launcher).back(), (std::pair<std::string, int>{"Option.ini недоступен", 2}));
  EXPECT_EQ(launcher->job_phase, JobPhase::Done);
}

TEST_F(CheckJobTest, AnAccountPlayOnAnotherServerSwitchesAndAStopUndoesTheSwitch) {
  add_account("hero", "26");
  auto launcher = with_client();
  launcher->play_account("a-hero");
  EXPECT_EQ(launcher->server, 2u);
  EXPECT_EQ(launcher->previous_server, 0u);
  EXPECT_EQ(check_jobs_->started.back().profile, "26");
  EXPECT_EQ(feed_->subscriptions.size(), 2u);
  launcher->stop_job();
  EXPECT_EQ(launcher->status, "Остановка обновления…");
  EXPECT_FALSE(launcher->pending_play.waits());
  EXPECT_TRUE(launcher->cancel_flag->load());
  CheckEvent event = finished(1, 0);
  std::get<CheckEvent::Finished>(event.value).summary.cancelled = true;
  send(std::move(event));
  tick();
  EXPECT_EQ(launcher->server, 0u);
  EXPECT_EQ(launcher->previous_server, std::nullopt);
  EXPECT_NE(settings_on_disk().find(R"("server":"2")"), std::string::npos) << settings_on_disk();
  EXPECT_EQ(game_->requests.size(), 0u);
}

// Server "1" selected, Play: once the client is ready, Play stores "1" as the store's default
// server and the game starts. A new account saved from the editor afterwards is still one the accounts page
// shows (it never shows servers "1" and "26").
TEST_F(CheckJobTest, APlayOnServerOneLeavesTheNextNewAccountOnThePage) {
  auto launcher = with_client();
  launcher->server = 1;
  launcher->play_account(std::nullopt);
  send(finished(4, 0));
  tick();
  ASSERT_EQ(game_->requests.size(), 1u);
  // The client is ready now: this Play stores the server before it starts the game.
  launcher->play_account(std::nullopt);
  tick();
  ASSERT_EQ(game_->requests.size(), 2u);
  ASSERT_EQ(launcher->accounts.default_server, "1");

  launcher->set_page(LauncherPage::Accounts);
  launcher->open_new_account_editor();
  launcher->login_input->set_value("newbie");
  launcher->password_input->set_value("pw");
  launcher->save_account_from_editor();
  ASSERT_EQ(launcher->ui.accounts_notice, "Аккаунт сохранён");
  ASSERT_EQ(launcher->accounts.accounts.size(), 1u);
  const std::string server = launcher->accounts.accounts[0].server;
  EXPECT_TRUE(server != "1" && server != "26") << server;
}

// The default server that Play and a server switch store is a store change like any other.
// While a stopped second process holds the store, the interface call that stores it returns at
// once (a Play starts the game), the change waits on the store's worker, the page says the store
// is busy, and the change lands once the store is free: the store it returns is installed, the
// tray showing what another process starred meanwhile. A holder that outlasts the store's wait
// ends the change in its refusal, logged once, the default left as it was.
TEST_F(CheckJobTest, PlayAndAServerSwitchStoreTheDefaultServerWithoutWaitingForTheStore) {
  const std::filesystem::path store_dir = data_ / "accounts";
  const std::string busy = "Аккаунты заняты другим процессом";
  struct Road {
    const char* name;
    bool client;
    std::function<void(Launcher&)> before_hold;  // what leads up to the call, store free
    std::function<void(Launcher&)> call;         // the interface call that stores the default
    std::string stored;
    bool starts_game;
    bool freed;  // the holder ends after the change's first try, or outlasts the store's wait
  };
  const auto play_on_server_one = [&](Launcher& l) {
    l.server = 1;
    VerifiedCheck::record(l.verified_check, client_, "1", true, {}, 1, 0, false);
  };
  const auto check_passes = [&](Launcher&) {
    send(finished(4, 0));
    tick();
  };
  const Road roads[] = {
      {"Play", true, play_on_server_one, [](Launcher& l) { l.play_account(std::nullopt); }, "1", true, true},
      {"an account's Play, after the check its server switch ran", true,
       [](Launcher& l) { l.play_account("a-mage"); }, check_passes, "26", true, true},
      {"a server switch without a client folder", false, [](Launcher& l) { l.server = 1; },
       [](Launcher& l) { l.switch_server(0); }, "2", false, true},
      {"a server switch, after its check", true,
       [](Launcher& l) {
         l.server = 1;
         l.switch_server(0);
       },
       check_passes, "2", false, true},
      {"Play, the holder outlasting the store's wait", true, play_on_server_one,
       [](Launcher& l) { l.play_account(std::nullopt); }, "1", true, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    std::filesystem::remove_all(data_);
    accounts::AccountsStore store;
    store.accounts.push_back(accounts::StoredAccount{"a-hero", "hero", "2", "", "main", "pw", false});
    store.accounts.push_back(accounts::StoredAccount{"a-mage", "mage", "26", "", "main", "pw", false});
    // A default the road does not store, so that its landing shows.
    store.default_server = road.stored == "2" ? "26" : "2";
    save_store(store);
    auto worker = std::make_shared<FakeExecutor>();
    store_worker_ = worker;
    auto launcher = road.client ? with_client() : build();
    road.before_hold(*launcher);
    ASSERT_EQ(worker->queued(), 0u);
    const std::size_t games = game_->requests.size();
    const std::size_t logged_before = launcher->operation_log.size();

    // Another process stars hero (the tray shows favourites of Sorrel), then holds the store.
    ASSERT_TRUE(accounts::toggle_account_favorite(store_dir, "a-hero", true));
    std::optional<mirval::test::StoppedHolder> holder(std::in_place,
                                                      store_dir / std::string(accounts::kLockFileName));
    ASSERT_TRUE(holder->stopped());
    const auto started = std::chrono::steady_clock::now();
    road.call(*launcher);
    const auto took = std::chrono::steady_clock::now() - started;
    // The window never waits for the store: no interface event over 100 ms (a loaded machine
    // may add its allowance; the fault is the store's wait of 10 s).
    EXPECT_LT(took, 100ms + mirval::test::kLoadAllowance);
    RecordProperty(std::string("call_us_") + std::to_string(&road - roads),
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // Nothing of the store was done on the interface thread: the change waits on the worker.
    EXPECT_EQ(worker->queued(), 1u);
    EXPECT_TRUE(launcher->store_change_pending());
    EXPECT_EQ(launcher->accounts.default_server, store.default_server);
    executor_->run_all();
    EXPECT_EQ(game_->requests.size(), games + (road.starts_game ? 1 : 0));
    EXPECT_EQ(launcher->server_id(), road.stored);

    worker->run_one();  // the change's first, brief try
    EXPECT_EQ(launcher->ui.accounts_notice, busy);
    ASSERT_EQ(worker->queued(), 1u);
    if (road.freed) holder.reset();
    worker->run_one();
    EXPECT_EQ(worker->queued(), 0u);
    EXPECT_FALSE(launcher->store_change_pending());
    holder.reset();
    const auto reloaded = accounts::load_accounts_store(store_dir);
    ASSERT_TRUE(reloaded);
    const std::string on_disk = reloaded->default_server;
    // The warnings and errors logged since the hold (the game's start is information).
    std::vector<std::pair<int, std::string>> logged;
    for (std::size_t i = logged_before; i < launcher->operation_log.size(); ++i) {
      const LogEntry& entry = launcher->operation_log[i];
      if (entry.level >= 2) logged.emplace_back(entry.level, entry.text.substr(11));
    }
    bool hero_in_tray = false;
    for (const std::string& text : native_menu_->texts()) hero_in_tray |= text.starts_with("hero (");
    if (road.freed) {
      EXPECT_EQ(launcher->accounts.default_server, road.stored);
      EXPECT_EQ(on_disk, road.stored);
      EXPECT_TRUE(hero_in_tray);
      // The busy words went with the wait.
      EXPECT_NE(launcher->ui.accounts_notice, busy);
      EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{2, busy}}));
    } else {
      const std::string refused = "Сервер аккаунтов не сохранён: " + busy;
      EXPECT_EQ(launcher->accounts.default_server, store.default_server);
      EXPECT_EQ(on_disk, store.default_server);
      EXPECT_FALSE(hero_in_tray);
      EXPECT_EQ(launcher->ui.accounts_notice, refused);
      EXPECT_EQ(logged, (std::vector<std::pair<int, std::string>>{{2, busy}, {2, refused}}));
    }
    // The selected server is kept in the settings as it always was, whatever the store did.
    EXPECT_NE(settings_on_disk().find(R"("server":")" + road.stored + '"'), std::string::npos);
  }
}

TEST_F(CheckJobTest, ACleanRunKeepsTheSwitchStoresItAndStartsTheAccount) {
  add_account("hero", "26");
  auto launcher = with_client();
  launcher->play_account("a-hero");
  send(finished(4, 0));
  tick();
  ASSERT_EQ(game_->requests.size(), 1u);
  EXPECT_EQ(launcher->server, 2u);
  EXPECT_EQ(launcher->ui.accounts_notice, "Игра запущена");
  EXPECT_EQ(launcher->accounts.default_server, "26");
  EXPECT_NE(settings_on_disk().find(R"("server":"26")"), std::string::npos);
  EXPECT_TRUE(launcher->accounts.launch_times.contains("a-hero"));

  // Within the relaunch pause the second Play is refused.
  time_->advance(5s);
  launcher->play_account("a-hero");
  EXPECT_EQ(launcher->status, "Ошибка запуска игры: Повторный запуск через 10 с");
  EXPECT_EQ(log_of(*launcher).back().second, 3);
  EXPECT_FALSE(launcher->game_start_pending);
}

// An account waiting for its password (its secrets could not be read) does not start, and
// is refused before anything runs: no check (nor its download) on a client that is not
// ready, and no switch to the account's server.
TEST_F(CheckJobTest, AnAccountAwaitingItsPasswordIsRefusedBeforeAnyCheck) {
  for (const char* server : {"2", "26"}) {
    for (bool verified : {true, false}) {
      SCOPED_TRACE(std::string(server) + (verified ? ", client vouched for" : ", client not checked"));
      accounts::AccountsStore store;
      store.accounts.push_back(accounts::StoredAccount{"a-hero", "hero", server, "", "main", "", false});
      save_store(store);
      auto launcher = with_client();
      ASSERT_EQ(launcher->accounts, store);
      if (verified) VerifiedCheck::record(launcher->verified_check, client_, "2", true, {}, 1, 0, false);
      const std::size_t jobs_before = check_jobs_->started.size();
      launcher->play_account("a-hero");
      EXPECT_FALSE(launcher->game_start_pending);
      EXPECT_FALSE(launcher->job_running());
      EXPECT_FALSE(launcher->pending_play.waits());
      EXPECT_EQ(launcher->server, 0u);
      EXPECT_EQ(launcher->status, "Ошибка запуска игры: Пароль аккаунта hero не прочитан, введите его заново");
      EXPECT_EQ(launcher->ui.accounts_notice, launcher->status);
      EXPECT_EQ(log_of(*launcher).back(), std::pair(launcher->status, 3));
      EXPECT_TRUE(game_->requests.empty());
      EXPECT_EQ(check_jobs_->started.size(), jobs_before);
    }
  }
}

// A vouched-for client whose game program is gone or may not run: the start fails before
// anything runs in the background, and the start flag stays clear.
TEST_F(CheckJobTest, AStartWithoutARunnableGameFailsAtOnce) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* text;
  } cases[] = {
      {"missing", [](const std::filesystem::path& exe) { std::filesystem::remove(exe); },
       "Ошибка запуска игры: Исполняемый файл игры не найден: "},
      {"not runnable",
       [](const std::filesystem::path& exe) {
         std::filesystem::permissions(exe, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
       },
       "Ошибка запуска игры: Файл игры не является исполняемым: "},
  };
  auto launcher = with_client();
  const std::filesystem::path exe = client_ / "system" / "l2.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_game_program(client_);
    c.damage(exe);
    VerifiedCheck::record(launcher->verified_check, client_, "2", true, {}, 1, 0, false);
    launcher->play_account(std::nullopt);
    EXPECT_FALSE(launcher->game_start_pending);
    EXPECT_EQ(executor_->queued(), 0u);
    EXPECT_EQ(launcher->status, c.text + exe.string());
    EXPECT_EQ(log_of(*launcher).back(), std::pair(launcher->status, 3));
    EXPECT_TRUE(game_->requests.empty());
  }
}

TEST_F(CheckJobTest, ACleanServerFilesRunWithAWaitingPlayStartsAFullCheckAndARefusedOneDropsThePlay) {
  add_account("hero", "1");
  auto launcher = with_client();
  launcher->play_account("a-hero");  // "2" to "1": no verified check, so a full check
  EXPECT_EQ(check_jobs_->started.back().mode.kind, 2);
  // A server-files run that did not vouch for the common files, with the Play waiting.
  launcher->stop_job();
  send(finished(1, 0));
  tick();
  launcher->pending_play.value = PendingPlay::WithoutAccount{};
  launcher->start_check_job(true, true, CheckMode{0, {}});
  EXPECT_EQ(launcher->operation_log.back().text.substr(11), "Начинается проверка файлов сервера…");
  launcher->pending_play.value = PendingPlay::WithoutAccount{};
  send(finished(2, 0, false, false));
  tick();
  EXPECT_EQ(check_jobs_->started.back().mode.kind, 2);
  EXPECT_TRUE(launcher->job_running());
  EXPECT_TRUE(launcher->pending_play.waits());

  // The same run again, but the full check cannot start: the Play is dropped.
  launcher->stop_job();
  send(finished(1, 0));
  tick();
  launcher->start_check_job(true, true, CheckMode{0, {}});
  launcher->pending_play.value = PendingPlay::WithoutAccount{};
  launcher->online = false;
  std::size_t starts = check_jobs_->started.size();
  send(finished(2, 0, false, false));
  tick();
  EXPECT_EQ(check_jobs_->started.size(), starts);
  EXPECT_EQ(launcher->status, "Выберите manifest.xml");
  EXPECT_FALSE(launcher->pending_play.waits());
  EXPECT_FALSE(launcher->job_running());
  EXPECT_EQ(game_->requests.size(), 0u);
}

TEST_F(CheckJobTest, RefusedStarts) {
  auto launcher = build();
  launcher->start_check_job(true, true, CheckMode{});
  EXPECT_EQ(launcher->status, "Выберите папку игры");
  launcher->play_account(std::nullopt);
  EXPECT_EQ(launcher->status, "Сначала выберите папку игры");
  add_account("hero", "2");
  launcher = with_client();
  launcher->play_account("a-hero");
  EXPECT_EQ(launcher->ui.accounts_notice, std::nullopt);
  launcher->stop_job();
  send(finished(0, 0));
  tick();

  // Offline without a manifest: no job, fresh flags already in place; the Play is dropped
  // and an account Play copies the refusal into the notice.
  launcher->online = false;
  SharedFlag old_cancel = launcher->cancel_flag;
  std::size_t starts = check_jobs_->started.size();
  launcher->play_account("a-hero");
  EXPECT_EQ(check_jobs_->started.size(), starts);
  EXPECT_EQ(launcher->status, "Выберите manifest.xml");
  EXPECT_EQ(launcher->ui.accounts_notice, "Выберите manifest.xml");
  EXPECT_NE(launcher->cancel_flag, old_cancel);
  EXPECT_FALSE(launcher->cancel_flag->load());
  EXPECT_FALSE(launcher->pending_play.waits());

  // An offline run takes the manifest and overlay paths.
  launcher->manifest_path = temp_.path() / "manifest.xml";
  launcher->start_check_job(false, false, CheckMode{});
  EXPECT_EQ(check_jobs_->started.back().manifest_path, launcher->manifest_path);
  EXPECT_FALSE(check_jobs_->started.back().repair);
}

TEST_F(CheckJobTest, PauseOnlyForARunningCheckWithoutACancel) {
  auto launcher = with_client();
  launcher->toggle_pause();
  EXPECT_FALSE(launcher->paused);
  launcher->start_check_job(true, true, CheckMode{});
  SharedFlag first_pause = launcher->pause_flag;
  launcher->toggle_pause();
  EXPECT_TRUE(launcher->paused);
  EXPECT_TRUE(first_pause->load());
  launcher->stop_job();
  EXPECT_FALSE(launcher->paused);
  EXPECT_FALSE(first_pause->load());
  launcher->toggle_pause();  // the cancel is raised
  EXPECT_FALSE(launcher->paused);
  send(finished(1, 0));
  tick();
  launcher->start_check_job(true, true, CheckMode{});
  EXPECT_NE(launcher->pause_flag, first_pause);  // fresh flags per job
}

TEST_F(CheckJobTest, ExitDuringAJobQuitsOnlyOnceItsEndIsApplied) {
  auto launcher = with_client();
  launcher->start_check_job(true, true, CheckMode{});
  launcher->request_exit();
  EXPECT_EQ(launcher->status, "Остановка операции перед закрытием…");
  EXPECT_TRUE(launcher->cancel_flag->load());
  tick();
  EXPECT_EQ(window_->quits, 0);
  send(CheckEvent{CheckEvent::Failed{"Отменено пользователем"}});
  tick();
  EXPECT_EQ(window_->quits, 1);
  EXPECT_EQ(launcher->status, "Ошибка: Отменено пользователем");

  // Without a job the exit is at once; during a game start it is ignored.
  launcher->game_start_pending = true;
  launcher->request_exit();
  EXPECT_EQ(window_->quits, 1);
  launcher->game_start_pending = false;
  launcher->request_exit();
  EXPECT_EQ(window_->quits, 2);
}

TEST_F(CheckJobTest, AFullChannelBlocksTheWorkerUntilAPassDrainsIt) {
  auto launcher = with_client();
  launcher->start_check_job(true, true, CheckMode{});
  CheckEventSender sender = check_jobs_->last();
  std::atomic<int> sent = 0;
  std::thread worker([&] {
    for (int i = 0; i < 65; ++i) {
      sender.send(CheckEvent{CheckEvent::Progress{1, static_cast<std::uint64_t>(i), 65, "f"}});
      ++sent;
    }
  });
  while (sent.load() < 64) std::this_thread::yield();
  EXPECT_EQ(sent.load(), 64);  // the 65th waits for room
  while (sent.load() < 65) tick();
  worker.join();
  tick();
  EXPECT_EQ(launcher->status, "64/65: f");
}

TEST_F(CheckJobTest, PickCheckModeTable) {
  auto launcher = with_client();
  std::optional<VerifiedCheck> verified;
  std::array<std::uint8_t, 32> print{};
  print[0] = 9;
  VerifiedCheck::record(verified, client_, "2", true, print, 3, 0, false);
  ASSERT_TRUE(verified);
  struct Case {
    std::optional<std::size_t> previous;
    std::size_t current;
    bool recorded;
    std::optional<int> kind;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 1, true, std::nullopt},
           {1, 2, true, std::nullopt},  // "1" to "26": one client
           {2, 1, true, std::nullopt},
           {0, 1, true, 1},  // "2" to "1" after a full check of "2"
           {0, 2, false, 0},
           {1, 0, true, 0},  // the record is for "2", not "1"
       }) {
    launcher->previous_server = c.previous;
    launcher->server = c.current;
    launcher->verified_check = c.recorded ? verified : std::nullopt;
    std::optional<CheckMode> mode = launcher->pick_check_mode(client_);
    EXPECT_EQ(mode ? std::optional<int>(mode->kind) : std::nullopt, c.kind) << c.previous.value_or(9) << c.current;
    if (mode && mode->kind == 1) {
      EXPECT_EQ(mode->fingerprint, print);
    }
  }
}

TEST_F(CheckJobTest, TheCheckAtStartFollowsTheSettings) {
  client_ = temp_.path() / "client";
  std::filesystem::create_directories(client_);
  struct Case {
    bool acknowledged;
    bool on_startup;
    bool auto_download;
    bool preview;
    int jobs;
    bool validating;
  };
  for (const Case& c : std::initializer_list<Case>{
           {true, true, true, false, 1, false},
           {true, true, false, false, 1, false},
           {true, false, true, false, 0, false},
           {false, true, true, false, 0, true},
           {true, true, true, true, 0, false},
           {false, true, true, true, 0, false},
       }) {
    LauncherSettings settings = settings::default_settings();
    settings.client = client_;
    settings.client_acknowledged = c.acknowledged;
    settings.check_on_startup = c.on_startup;
    settings.auto_download = c.auto_download;
    ASSERT_TRUE(write_launcher_settings(settings));
    check_jobs_->started.clear();
    LauncherStart start;
    start.ui_preview = c.preview;
    auto launcher = build(std::move(start));
    EXPECT_EQ(static_cast<int>(check_jobs_->started.size()), c.jobs);
    if (c.jobs) {
      EXPECT_EQ(check_jobs_->started[0].repair, c.auto_download);
      EXPECT_EQ(check_jobs_->started[0].full_verify, c.auto_download);
    }
    EXPECT_EQ(launcher->folder_check_busy, c.validating);
    executor_->run_all();
    if (c.validating) {
      EXPECT_EQ(launcher->pending_folder, std::filesystem::canonical(client_));  // waits though empty
      EXPECT_FALSE(launcher->client_acknowledged);
    }
  }
}

}  // namespace
}  // namespace mirval::app::test
